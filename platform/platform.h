// The few operating-system services the library needs, behind one small layer:
// the missing-file message, temporary files, memory status and file paths.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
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

// A new file written beside `target` and put in its place in one step:
// readers, and a crash or power loss, see the old file or the whole new one.
// The new file takes an existing target's permission bits (and owner, where
// the system allows); a target the caller may not write is refused, as `cp`
// refuses it; a symbolic link is followed, and the file it names replaced.
// Where the file system allows, the new file has no name until it is put in
// place, so an interrupted run leaves nothing behind; elsewhere its hidden
// name is removed on failure, or by RemovePendingFiles from a signal handler.
class TReplacement {
public:
    TReplacement() = default;
    ~TReplacement();  // removes the new file unless it was put in place
    TReplacement(const TReplacement&) = delete;
    TReplacement& operator=(const TReplacement&) = delete;

    // Creates the new file; its descriptor belongs to the caller, who keeps
    // it open until Commit. -1 on failure, with Reason() saying why.
    int Begin(const std::string& target);
    // Makes the written bytes durable and puts the file in place; false on
    // failure, with the target untouched.
    bool Commit();
    // What refused, and the system's word for it: "it may not be written:
    // Permission denied".
    std::string Reason() const;

private:
    // The system's halves; they set m_failure and leave errno set.
    int Open();
    bool PutInPlace();
    // Gives the new file a hidden name beside the target, listed for
    // RemovePendingFiles: `make` creates it under the name it is given
    // (false with errno set); a name in use is tried again with other digits.
    bool TakeHiddenName(const std::function<bool(const std::string&)>& make);

    std::string m_target;    // the file replaced, symbolic links followed
    std::string m_tempPath;  // empty while the new file has no name
    int m_fd = -1;
    int m_slot = -1;
    bool m_committed = false;
    const char* m_failure = "";
    int m_error = 0;
};

// Whether a replacement may be a nameless file (the default where the file
// system allows it); tests turn it off to take the named way.
void SetNamelessReplacements(bool allowed);

// Eight random hexadecimal digits, for names that must not collide.
std::string RandomHex8();

// The hidden name a new file has beside `target` while it is written:
// ".<name>.<hex>.part", the name shortened so that it stays within the
// system's 255-byte limit whatever the target's length (never cutting a
// UTF-8 sequence).
std::string SiblingTempName(const std::string& target, const std::string& hex);

// Removes the hidden files of replacements in progress. Safe to call from a
// signal handler (the command-line tool calls it on SIGINT and SIGTERM; the
// library never installs a handler).
void RemovePendingFiles();
// The table RemovePendingFiles reads: a slot number, or -1 when full.
int RegisterPendingFile(const std::string& path);
void ForgetPendingFile(int slot);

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
// Sets the size and claims the disk space for it, so that writing through a
// mapping can never find the file system full (a fault that kills the
// process); false when the space is not there.
bool FdReserve(int fd, int64_t size);
void FdClose(int fd);
// A shared read-write mapping of the first `size` bytes of the file.
void* FdMap(int fd, int64_t size);
void FdUnmap(void* block, int64_t size);
bool RemoveFile(const std::string& path);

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

// The code point of the well-formed UTF-8 sequence at s[i] and its length,
// or length 0 (a stray, overlong, surrogate or out-of-range sequence).
size_t DecodeUtf8(const std::string& s, size_t i, uint32_t& cp);

// The time writers stamp into files: now, or the SOURCE_DATE_EPOCH of the
// environment when it is set (the reproducible-builds convention: seconds
// since 1970), so that two runs give the same bytes.
std::time_t CurrentTime();
// CurrentTime() as a calendar date: local time, or UTC for a fixed
// SOURCE_DATE_EPOCH, so that the bytes do not depend on the time zone either.
std::tm CurrentCalendarTime();
std::string UpperCase(std::string s);

}  // namespace velmora::platform
