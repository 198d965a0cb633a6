#include "platform/platform.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>

namespace velmora::platform {

namespace {

std::mutex g_mutex;
MessageHook g_messageHook;
std::string g_tempOverride;

std::string RandomHex8() {
    static thread_local std::mt19937 rng{std::random_device{}()};
    char buf[9];
    std::snprintf(buf, sizeof buf, "%08X", static_cast<unsigned>(rng()));
    return buf;
}

}  // namespace

void ShowMessage(const std::string& caption, const std::string& text) {
    MessageHook hook;
    {
        std::lock_guard lock(g_mutex);
        hook = g_messageHook;
    }
    if (hook) {
        hook(caption, text);
        return;
    }
    std::fprintf(stderr, "%s: %s\n", caption.c_str(), text.c_str());
    std::fflush(stderr);
}

MessageHook SetMessageHook(MessageHook hook) {
    std::lock_guard lock(g_mutex);
    std::swap(g_messageHook, hook);
    return hook;
}

uint64_t TotalPhysicalMemory() {
    long pages = sysconf(_SC_PHYS_PAGES);
    long pageSize = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || pageSize <= 0) return 0;
    return uint64_t(pages) * uint64_t(pageSize);
}

uint64_t AvailablePhysicalMemory() {
    // MemAvailable counts the page cache the kernel would give up; free
    // memory alone is small on any machine that has been reading files.
    if (FILE* f = std::fopen("/proc/meminfo", "r")) {
        char line[128];
        unsigned long long kb = 0;
        bool found = false;
        while (!found && std::fgets(line, sizeof line, f))
            found = std::sscanf(line, "MemAvailable: %llu kB", &kb) == 1;
        std::fclose(f);
        if (found) return uint64_t(kb) * 1024;
    }
    long pages = sysconf(_SC_AVPHYS_PAGES);
    long pageSize = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || pageSize <= 0) return 0;
    return uint64_t(pages) * uint64_t(pageSize);
}

void AdviseLargePages(void* block, size_t size) {
#ifdef MADV_HUGEPAGE
    constexpr uintptr_t kLargePage = uintptr_t(2) << 20;
    if (!block || size < 2 * kLargePage) return;
    const uintptr_t begin = (reinterpret_cast<uintptr_t>(block) + kLargePage - 1) & ~(kLargePage - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(block) + size) & ~(kLargePage - 1);
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)block;
    (void)size;
#endif
}

std::string TempDirectory() {
    std::string dir;
    {
        std::lock_guard lock(g_mutex);
        dir = g_tempOverride;
    }
    if (dir.empty()) {
        const char* env = std::getenv("TMPDIR");
        dir = (env && *env) ? env : "/tmp";
    }
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return dir;
}

void SetTempDirectoryOverride(const std::string& dir) {
    std::lock_guard lock(g_mutex);
    g_tempOverride = dir;
}

int CreateTempFile(const std::string& prefix, std::string* path) {
    const std::string dir = TempDirectory();
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = dir + "/" + prefix + "-" + RandomHex8() + ".tmp";
        int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ::unlink(name.c_str());
            if (path) *path = name;
            return fd;
        }
        if (errno != EEXIST) return -1;
    }
    return -1;
}

int CreateSiblingTempFile(const std::string& target, std::string* path) {
    std::string dir = ExtractFileDir(target);
    std::string base = target.substr(dir.size());
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = dir + "." + base + "." + RandomHex8() + ".part";
        int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            if (path) *path = name;
            return fd;
        }
        if (errno != EEXIST) return -1;
    }
    return -1;
}

bool FileExists(const std::string& path) {
    struct stat st;
    if (path.empty() || ::stat(path.c_str(), &st) != 0) return false;
    return !S_ISDIR(st.st_mode);
}

std::string FullPath(const std::string& path) {
    if (!path.empty() && path[0] == '/') return path;
    char buf[PATH_MAX];
    if (!::getcwd(buf, sizeof buf)) return path;
    return std::string(buf) + "/" + path;
}

std::string SystemErrorText(int err) { return std::strerror(err); }

namespace {
size_t LastComponentStart(const std::string& path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? 0 : slash + 1;
}
}  // namespace

std::string ExtractFileExt(const std::string& path) {
    size_t start = LastComponentStart(path);
    size_t dot = path.find_last_of('.');
    if (dot == std::string::npos || dot < start) return {};
    return path.substr(dot);
}

std::string ExtractFileDir(const std::string& path) { return path.substr(0, LastComponentStart(path)); }

std::string ExtractFileNameNoExt(const std::string& path) {
    size_t start = LastComponentStart(path);
    std::string ext = ExtractFileExt(path);
    return path.substr(start, path.size() - start - ext.size());
}

std::string LowerCase(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return (c >= 'A' && c <= 'Z') ? char(c + 32) : char(c); });
    return s;
}

std::string UpperCase(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return (c >= 'a' && c <= 'z') ? char(c - 32) : char(c); });
    return s;
}

bool ParseByteCount(const std::string& text, int64_t& bytes) {
    if (text.empty()) return false;
    size_t digits = 0;
    uint64_t value = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
        value = value * 10 + uint64_t(text[digits] - '0');
        if (value > (uint64_t(1) << 62)) return false;
        ++digits;
    }
    if (digits == 0) return false;
    int shift = 0;
    const std::string unit = LowerCase(text.substr(digits));
    if (unit == "k" || unit == "kb" || unit == "kib")
        shift = 10;
    else if (unit == "m" || unit == "mb" || unit == "mib")
        shift = 20;
    else if (unit == "g" || unit == "gb" || unit == "gib")
        shift = 30;
    else if (!unit.empty())
        return false;
    if (value > ((uint64_t(1) << 62) >> shift)) return false;
    bytes = int64_t(value << shift);
    return true;
}

}  // namespace velmora::platform
