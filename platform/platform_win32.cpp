// The Windows side of the platform layer: files by wide path, temporary files
// in the system's temporary folder, the memory status, the message box and
// the reading of the exported function's path arguments.
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>

#include "platform/platform.h"

namespace velmora::platform {

namespace {

std::mutex g_mutex;
std::string g_tempOverride;

// The longest path the system accepts, in UTF-16 units; an argument with no
// terminator within it is not read as a path of that encoding.
constexpr size_t kMaxPathUnits = 32768;

std::wstring Widen(const std::string& text) {
    if (text.empty()) return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0);
    if (n <= 0) return {};
    std::wstring out(size_t(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), out.data(), n);
    return out;
}

std::string Narrow(const wchar_t* text, size_t length) {
    if (length == 0) return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, text, int(length), nullptr, 0, nullptr, nullptr);
    if (n <= 0) return {};
    std::string out(size_t(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, int(length), out.data(), n, nullptr, nullptr);
    return out;
}

std::string Narrow(const std::wstring& text) { return Narrow(text.data(), text.size()); }

std::string AnsiToUtf8(const char* text, size_t length) {
    if (length == 0) return {};
    const int n = MultiByteToWideChar(CP_ACP, 0, text, int(length), nullptr, 0);
    if (n <= 0) return {};
    std::wstring wide(size_t(n), L'\0');
    MultiByteToWideChar(CP_ACP, 0, text, int(length), wide.data(), n);
    return Narrow(wide);
}

// errno for the last system error, so that callers report file failures the
// same way on every platform.
int ErrnoOfLastError() {
    switch (GetLastError()) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_DRIVE:
        case ERROR_BAD_NETPATH: return ENOENT;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
        case ERROR_WRITE_PROTECT: return EACCES;
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS: return EEXIST;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL: return ENOSPC;
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY: return ENOMEM;
        case ERROR_INVALID_NAME:
        case ERROR_FILENAME_EXCED_RANGE: return EINVAL;
        default: return EIO;
    }
}

// A new file made with CreateFileW, as a C runtime descriptor (binary mode).
int CreateNewFile(const std::string& name, DWORD attributes) {
    HANDLE h = CreateFileW(Widen(name).c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                           attributes, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        errno = ErrnoOfLastError();
        return -1;
    }
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDWR | _O_BINARY);
    if (fd < 0) {
        CloseHandle(h);
        errno = EMFILE;
    }
    return fd;
}

// Bytes readable from `p` on, stopping at the first page that is not
// committed and readable; at most `limit`.
size_t ReadableBytes(const void* p, size_t limit) {
    size_t total = 0;
    auto* at = static_cast<const uint8_t*>(p);
    constexpr DWORD kReadable = PAGE_READONLY | PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READ |
                                PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
    while (total < limit) {
        MEMORY_BASIC_INFORMATION mi;
        if (VirtualQuery(at, &mi, sizeof mi) != sizeof mi || mi.State != MEM_COMMIT ||
            (mi.Protect & (PAGE_NOACCESS | PAGE_GUARD)) || !(mi.Protect & kReadable))
            break;
        const size_t piece = size_t(static_cast<const uint8_t*>(mi.BaseAddress) + mi.RegionSize - at);
        if (piece == 0) break;
        total += piece;
        at += piece;
    }
    return std::min(total, limit);
}

// The argument read as UTF-16; false when no terminator lies in readable
// memory within the longest path. A string of 8-bit text of odd length that
// ends at the last byte of a page would otherwise be read past its end.
bool ReadWideArgument(const void* arg, std::string& out) {
    if (!arg) return false;
    const size_t units = ReadableBytes(arg, kMaxPathUnits * sizeof(wchar_t)) / sizeof(wchar_t);
    const auto* w = static_cast<const wchar_t*>(arg);
    size_t length = 0;
    while (length < units && w[length] != L'\0') ++length;
    if (length == units) return false;
    out = Narrow(w, length);
    return true;
}

// The argument read as 8-bit text in the system code page, the scan kept to
// readable memory in the same way; empty when unterminated.
std::string ReadAnsiArgument(const void* arg) {
    if (!arg) return {};
    const size_t bytes = ReadableBytes(arg, kMaxPathUnits);
    const auto* a = static_cast<const char*>(arg);
    size_t length = 0;
    while (length < bytes && a[length] != '\0') ++length;
    if (length == bytes) return {};
    return AnsiToUtf8(a, length);
}

std::string Trimmed(const std::string& s) {
    size_t a = 0, b = s.size();
    while (a < b && static_cast<unsigned char>(s[a]) <= 32) ++a;
    while (b > a && static_cast<unsigned char>(s[b - 1]) <= 32) --b;
    return s.substr(a, b - a);
}

}  // namespace

void ShowSystemMessage(const std::string& caption, const std::string& text) {
    MessageBoxW(nullptr, Widen(text).c_str(), Widen(caption).c_str(), MB_OK | MB_ICONERROR | MB_TASKMODAL);
}

uint64_t TotalPhysicalMemory() {
    MEMORYSTATUSEX ms;
    ms.dwLength = sizeof ms;
    return GlobalMemoryStatusEx(&ms) ? uint64_t(ms.ullTotalPhys) : 0;
}

uint64_t AvailablePhysicalMemory() {
    MEMORYSTATUSEX ms;
    ms.dwLength = sizeof ms;
    return GlobalMemoryStatusEx(&ms) ? uint64_t(ms.ullAvailPhys) : 0;
}

void AdviseLargePages(void*, size_t) {}

std::string TempDirectory() {
    std::string dir;
    {
        std::lock_guard lock(g_mutex);
        dir = g_tempOverride;
    }
    if (dir.empty()) {
        wchar_t buf[MAX_PATH + 2];
        const DWORD n = GetTempPathW(DWORD(std::size(buf)), buf);
        dir = (n > 0 && n < std::size(buf)) ? Narrow(buf, n) : std::string(".");
    }
    while (dir.size() > 1 && (dir.back() == '\\' || dir.back() == '/')) dir.pop_back();
    return dir;
}

void SetTempDirectoryOverride(const std::string& dir) {
    std::lock_guard lock(g_mutex);
    g_tempOverride = dir;
}

int CreateTempFile(const std::string& prefix, std::string* path) {
    const std::string dir = TempDirectory();
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = dir + "\\" + prefix + "-" + RandomHex8() + ".tmp";
        const int fd = CreateNewFile(name, FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE);
        if (fd >= 0) {
            if (path) *path = name;
            return fd;
        }
        if (errno != EEXIST) return -1;
    }
    return -1;
}

// Windows has no nameless files: the named way is the only one.
void SetNamelessReplacements(bool) {}

int TReplacement::Open() {
    const std::string target = m_target;
    const DWORD a = GetFileAttributesW(Widen(target).c_str());
    if (a != INVALID_FILE_ATTRIBUTES) {
        if (a & FILE_ATTRIBUTE_DIRECTORY) {
            m_failure = "it is a directory";
            errno = 0;
            return -1;
        }
        if (a & FILE_ATTRIBUTE_READONLY) {
            m_failure = "it may not be written";
            errno = EACCES;
            return -1;
        }
    }
    m_failure = "cannot create a file beside it";
    if (!TakeHiddenName([this](const std::string& name) {
            m_fd = CreateNewFile(name, FILE_ATTRIBUTE_NORMAL);
            return m_fd >= 0;
        }))
        return -1;
    m_failure = "";
    return m_fd;
}

bool TReplacement::PutInPlace() {
    if (!FlushFileBuffers(reinterpret_cast<HANDLE>(_get_osfhandle(m_fd)))) {
        errno = ErrnoOfLastError();
        m_failure = "cannot write it";
        return false;
    }
    if (!MoveFileExW(Widen(m_tempPath).c_str(), Widen(m_target).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        errno = ErrnoOfLastError();
        m_failure = "cannot put it in place";
        return false;
    }
    ForgetPendingFile(m_slot);
    m_slot = -1;
    m_tempPath.clear();
    m_committed = true;
    return true;
}

TReplacement::~TReplacement() {
    if (!m_tempPath.empty()) {
        const int err = errno;
        DeleteFileW(Widen(m_tempPath).c_str());
        errno = err;
    }
    ForgetPendingFile(m_slot);
}

bool FileExists(const std::string& path) {
    if (path.empty()) return false;
    const DWORD a = GetFileAttributesW(Widen(path).c_str());
    return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

std::string FullPath(const std::string& path) {
    const std::wstring wide = Widen(path);
    const DWORD n = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
    if (n == 0) return path;
    std::wstring full(n, L'\0');
    const DWORD got = GetFullPathNameW(wide.c_str(), n, full.data(), nullptr);
    if (got == 0 || got >= n) return path;
    full.resize(got);
    return Narrow(full);
}

std::string SystemErrorText(int err) { return std::strerror(err); }

int OpenFile(const std::string& path, TFileAccess access) {
    const std::wstring wide = Widen(path);
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        errno = EISDIR;
        return -1;
    }
    int flags = _O_BINARY | _O_NOINHERIT;
    switch (access) {
        case TFileAccess::Read: flags |= _O_RDONLY; break;
        case TFileAccess::Write: flags |= _O_WRONLY; break;
        case TFileAccess::ReadWrite: flags |= _O_RDWR; break;
        case TFileAccess::Create: flags |= _O_RDWR | _O_CREAT | _O_TRUNC; break;
    }
    return _wopen(wide.c_str(), flags, _S_IREAD | _S_IWRITE);
}

int64_t FdRead(int fd, void* buffer, int64_t count) {
    return _read(fd, buffer, unsigned(std::min<int64_t>(count, 1 << 30)));
}

int64_t FdWrite(int fd, const void* buffer, int64_t count) {
    return _write(fd, buffer, unsigned(std::min<int64_t>(count, 1 << 30)));
}

int64_t FdSeek(int fd, int64_t offset, int whence) { return _lseeki64(fd, offset, whence); }

int64_t FdSize(int fd) { return _filelengthi64(fd); }

bool FdTruncate(int fd, int64_t size) {
    HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    if (h == INVALID_HANDLE_VALUE || size < 0) return false;
    LARGE_INTEGER here{}, zero{}, to{};
    to.QuadPart = size;
    if (!SetFilePointerEx(h, zero, &here, FILE_CURRENT)) return false;
    const bool ok = SetFilePointerEx(h, to, nullptr, FILE_BEGIN) && SetEndOfFile(h);
    if (!ok) errno = ErrnoOfLastError();
    SetFilePointerEx(h, here, nullptr, FILE_BEGIN);
    return ok;
}

// Setting the end of a file allocates its clusters: a file that is not
// sparse cannot run out of space under a mapping.
bool FdReserve(int fd, int64_t size) { return FdTruncate(fd, size); }

void FdClose(int fd) { _close(fd); }

void* FdMap(int fd, int64_t size) {
    if (size <= 0 || uint64_t(size) > SIZE_MAX) return nullptr;
    HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    if (h == INVALID_HANDLE_VALUE) return nullptr;
    HANDLE mapping = CreateFileMappingW(h, nullptr, PAGE_READWRITE, DWORD(uint64_t(size) >> 32),
                                        DWORD(uint64_t(size) & 0xFFFFFFFFu), nullptr);
    if (!mapping) return nullptr;
    // The view keeps the mapping alive; its handle is not needed afterwards.
    void* view = MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, size_t(size));
    CloseHandle(mapping);
    return view;
}

void FdUnmap(void* block, int64_t) { UnmapViewOfFile(block); }

bool RemoveFile(const std::string& path) {
    if (DeleteFileW(Widen(path).c_str())) return true;
    errno = ErrnoOfLastError();
    return false;
}

void ReadPathArguments(const void* input, const void* output, std::string& inputPath,
                       std::string& outputPath) {
    std::string wideInput;
    if (ReadWideArgument(input, wideInput) && FileExists(Trimmed(wideInput))) {
        inputPath = wideInput;
        if (!ReadWideArgument(output, outputPath)) outputPath.clear();
        return;
    }
    // Not an existing file as UTF-16: both arguments are ANSI text. When the
    // input does not exist this way either, its ANSI reading is the name the
    // missing-file message shows.
    inputPath = ReadAnsiArgument(input);
    outputPath = ReadAnsiArgument(output);
}

#ifdef VELMORA_EMBEDDED_CMYK_PROFILE
// The profile's bytes, placed in the read-only data by the assembler.
#define VELMORA_TEXT(x) #x
#define VELMORA_EXPAND(x) VELMORA_TEXT(x)
#define VELMORA_SYMBOL(name) VELMORA_EXPAND(__USER_LABEL_PREFIX__) #name
extern "C" const uint8_t velmora_cmyk_profile_begin[];
extern "C" const uint8_t velmora_cmyk_profile_end[];
#define VELMORA_PROFILE_BEGIN VELMORA_SYMBOL(velmora_cmyk_profile_begin)
#define VELMORA_PROFILE_END VELMORA_SYMBOL(velmora_cmyk_profile_end)
__asm__(
    ".section .rdata,\"dr\"\n.balign 16\n"
    ".globl " VELMORA_PROFILE_BEGIN "\n" VELMORA_PROFILE_BEGIN
    ":\n"
    ".incbin \"" VELMORA_EMBEDDED_CMYK_PROFILE
    "\"\n"
    ".globl " VELMORA_PROFILE_END "\n" VELMORA_PROFILE_END
    ":\n"
    ".text\n");

TEmbeddedProfile EmbeddedCMYKProfile() {
    return {velmora_cmyk_profile_begin, size_t(velmora_cmyk_profile_end - velmora_cmyk_profile_begin)};
}
#else
TEmbeddedProfile EmbeddedCMYKProfile() { return {}; }
#endif

}  // namespace velmora::platform
