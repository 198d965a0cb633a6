// The few operating-system services the library needs, behind one small layer:
// the missing-file message, temporary files, memory status and file paths.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace velmora::platform {

// The modal message of the conversion entry: a message box with an OK button
// on Windows, one line on stderr ("<caption>: <text>") elsewhere. Tests
// capture it through the hook instead.
using MessageHook = std::function<void(const std::string& caption, const std::string& text)>;
void ShowMessage(const std::string& caption, const std::string& text);
// Installs a hook that receives messages instead of stderr; returns the previous one.
MessageHook SetMessageHook(MessageHook hook);

// Total physical memory in bytes, or 0 when it cannot be told.
uint64_t TotalPhysicalMemory();
// Physical memory currently available, or 0 when unknown.
uint64_t AvailablePhysicalMemory();
// Asks for large pages behind a fresh, untouched block of at least a few
// megabytes (pixel buffers): the first write to each 4 KB page otherwise costs
// a fault, which can take longer than decoding the pixels. A hint only.
void AdviseLargePages(void* block, size_t size);

// Process-wide temporary directory: the override when one is set, else
// $TMPDIR, else /tmp (on Windows the system's temporary path). Always ends
// without a separator.
std::string TempDirectory();
void SetTempDirectoryOverride(const std::string& dir);

// Creates a temporary file "<dir>/<prefix>-XXXXXXXX.tmp" (random hex digits),
// opened read-write, that the system deletes when the descriptor closes
// (unlinked at once; on Windows opened delete-on-close). Returns the
// descriptor or -1; `path` gets the name used.
int CreateTempFile(const std::string& prefix, std::string* path = nullptr);

// Creates a new empty file beside `target` (same directory) for an atomic
// save. Returns the descriptor or -1; `path` receives its name.
int CreateSiblingTempFile(const std::string& target, std::string* path);

// Paths are UTF-8 everywhere in the library; the Windows side opens files by
// their UTF-16 form. Descriptors are those of the C runtime (binary mode, not
// inherited by child processes); failures return -1 (or false) with errno set.
enum class TFileAccess { Read, Write, ReadWrite, Create };   // Create truncates
int OpenFile(const std::string& path, TFileAccess access);   // a directory fails with EISDIR
int64_t FdRead(int fd, void* buffer, int64_t count);         // bytes read, 0 at the end
int64_t FdWrite(int fd, const void* buffer, int64_t count);  // bytes written
int64_t FdSeek(int fd, int64_t offset, int whence);          // SEEK_SET, SEEK_CUR, SEEK_END
int64_t FdSize(int fd);
bool FdTruncate(int fd, int64_t size);
void FdClose(int fd);
// A shared read-write mapping of the first `size` bytes of the file.
void* FdMap(int fd, int64_t size);
void FdUnmap(void* block, int64_t size);
bool RemoveFile(const std::string& path);
// Renames `from` to `to`, replacing an existing `to`.
bool RenameFile(const std::string& from, const std::string& to);

// The two path arguments of the exported function, as UTF-8. Here they are
// UTF-8 already. On Windows each is read as UTF-16 first (the scan kept to
// readable memory); when that names no existing input file, both are read
// again as ANSI text in the system code page.
void ReadPathArguments(const void* input, const void* output, std::string& inputPath,
                       std::string& outputPath);

// The built-in CMYK output profile compiled into the library, or an empty
// block (size 0) when the profile is read from the system's profile folder.
struct TEmbeddedProfile {
    const uint8_t* Data = nullptr;
    size_t Size = 0;
};
TEmbeddedProfile EmbeddedCMYKProfile();

bool FileExists(const std::string& path);       // exists and is not a directory
std::string FullPath(const std::string& path);  // absolute form, for messages
std::string SystemErrorText(int err);           // strerror for the message texts

// Path pieces, on the last path component (after the last '/'; on Windows
// also '\\' and a drive's ':').
std::string ExtractFileExt(const std::string& path);  // from the last dot, dot included
std::string ExtractFileDir(const std::string& path);  // with its trailing separator, or empty
std::string ExtractFileNameNoExt(const std::string& path);
std::string LowerCase(std::string s);

// "1048576", "512K", "300M", "4G" (binary multiples) as a byte count; false
// for anything else or a count above 2^62.
bool ParseByteCount(const std::string& text, int64_t& bytes);
std::string UpperCase(std::string s);

}  // namespace velmora::platform
