// The POSIX side of the platform layer.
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
std::string g_tempOverride;

std::string RandomHex8() {
    static thread_local std::mt19937 rng{std::random_device{}()};
    char buf[9];
    std::snprintf(buf, sizeof buf, "%08X", static_cast<unsigned>(rng()));
    return buf;
}

}  // namespace

void ShowSystemMessage(const std::string& caption, const std::string& text) {
    std::fprintf(stderr, "%s: %s\n", caption.c_str(), text.c_str());
    std::fflush(stderr);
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

int OpenFile(const std::string& path, TFileAccess access) {
    int flags = O_CLOEXEC;
    switch (access) {
        case TFileAccess::Read: flags |= O_RDONLY; break;
        case TFileAccess::Write: flags |= O_WRONLY; break;
        case TFileAccess::ReadWrite: flags |= O_RDWR; break;
        case TFileAccess::Create: flags |= O_RDWR | O_CREAT | O_TRUNC; break;
    }
    const int fd = ::open(path.c_str(), flags, 0666);
    if (fd < 0) return -1;
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        errno = EISDIR;
        return -1;
    }
    return fd;
}

int64_t FdRead(int fd, void* buffer, int64_t count) {
    for (;;) {
        const ssize_t n = ::read(fd, buffer, size_t(count));
        if (n >= 0 || errno != EINTR) return n;
    }
}

int64_t FdWrite(int fd, const void* buffer, int64_t count) {
    for (;;) {
        const ssize_t n = ::write(fd, buffer, size_t(count));
        if (n >= 0 || errno != EINTR) return n;
    }
}

int64_t FdSeek(int fd, int64_t offset, int whence) { return ::lseek(fd, off_t(offset), whence); }

int64_t FdSize(int fd) {
    struct stat st;
    return ::fstat(fd, &st) == 0 ? int64_t(st.st_size) : -1;
}

bool FdTruncate(int fd, int64_t size) { return ::ftruncate(fd, off_t(size)) == 0; }

void FdClose(int fd) { ::close(fd); }

void* FdMap(int fd, int64_t size) {
    void* p = ::mmap(nullptr, size_t(size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    return p == MAP_FAILED ? nullptr : p;
}

void FdUnmap(void* block, int64_t size) { ::munmap(block, size_t(size)); }

bool RemoveFile(const std::string& path) { return ::unlink(path.c_str()) == 0; }

bool RenameFile(const std::string& from, const std::string& to) {
    return ::rename(from.c_str(), to.c_str()) == 0;
}

void ReadPathArguments(const void* input, const void* output, std::string& inputPath,
                       std::string& outputPath) {
    inputPath = input ? static_cast<const char*>(input) : "";
    outputPath = output ? static_cast<const char*>(output) : "";
}

TEmbeddedProfile EmbeddedCMYKProfile() { return {}; }

}  // namespace velmora::platform
