// The few operating-system services the library needs, behind one small layer:
// the missing-file message, temporary files, memory status and file paths.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace velmora::platform {

// The modal message of the conversion entry. On this platform it is one line
// on stderr ("<caption>: <text>"). Tests capture it through the hook instead.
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
// $TMPDIR, else /tmp. Always ends without a separator.
std::string TempDirectory();
void SetTempDirectoryOverride(const std::string& dir);

// Creates a temporary file "<dir>/<prefix>-XXXXXXXX.tmp" (random hex digits),
// opened read-write, and unlinks it at once so the system deletes it when the
// descriptor closes. Returns the descriptor or -1; `path` gets the name used.
int CreateTempFile(const std::string& prefix, std::string* path = nullptr);

// Creates a new empty file beside `target` (same directory) for an atomic
// save. Returns the descriptor or -1; `path` receives its name.
int CreateSiblingTempFile(const std::string& target, std::string* path);

bool FileExists(const std::string& path);       // exists and is not a directory
std::string FullPath(const std::string& path);  // absolute form, for messages
std::string SystemErrorText(int err);           // strerror for the message texts

// Path pieces, on the last path component.
std::string ExtractFileExt(const std::string& path);  // from the last dot, dot included
std::string ExtractFileDir(const std::string& path);  // with its trailing separator, or empty
std::string ExtractFileNameNoExt(const std::string& path);
std::string LowerCase(std::string s);

// "1048576", "512K", "300M", "4G" (binary multiples) as a byte count; false
// for anything else or a count above 2^62.
bool ParseByteCount(const std::string& text, int64_t& bytes);
std::string UpperCase(std::string s);

}  // namespace velmora::platform
