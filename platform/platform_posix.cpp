// The POSIX side of the platform layer.
#include "platform/platform.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace velmora::platform {

namespace {

std::mutex g_mutex;
// Set by SetTempDirectoryOverride and read by TempDirectory, both under g_mutex.
std::string g_tempOverride;

}  // namespace

void ShowSystemMessage(const std::string& caption, const std::string& text) {
    std::fprintf(stderr, "%s: %s\n", caption.c_str(), text.c_str());
    std::fflush(stderr);
}

uint64_t TotalPhysicalMemory() {
    long pages = sysconf(_SC_PHYS_PAGES);
    long pageSize = sysconf(_SC_PAGESIZE);
    // Either query failing or reporting no pages gives 0, the unknown value.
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
        // Stops at the first MemAvailable line; other lines fail the pattern's literal prefix.
        while (!found && std::fgets(line, sizeof line, f))
            found = std::sscanf(line, "MemAvailable: %llu kB", &kb) == 1;
        std::fclose(f);
        if (found) return uint64_t(kb) * 1024;
    }
    // Without /proc or that line, the free pages alone.
    long pages = sysconf(_SC_AVPHYS_PAGES);
    long pageSize = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || pageSize <= 0) return 0;
    return uint64_t(pages) * uint64_t(pageSize);
}

void AdviseLargePages(void* block, size_t size) {
#ifdef MADV_HUGEPAGE
    constexpr uintptr_t kLargePage = uintptr_t(2) << 20;
    // Only blocks spanning at least two 2 MB pages are advised.
    if (!block || size < 2 * kLargePage) return;
    const uintptr_t begin = (reinterpret_cast<uintptr_t>(block) + kLargePage - 1) & ~(kLargePage - 1);
    // Begin rounds up and end rounds down to 2 MB: a 5 MB block at 0x7f0000123000 advises
    // 0x7f0000200000 to 0x7f0000600000, 4 MB.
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
    // An empty override counts as none, as does an empty TMPDIR; trailing slashes are then
    // stripped, keeping a lone "/".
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
        // O_EXCL makes a name in use fail with EEXIST, the only error retried, at most 100 times.
        int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ::unlink(name.c_str());
            // The name was unlinked once opened, so the path returned no longer exists; the
            // descriptor alone keeps the file.
            if (path) *path = name;
            return fd;
        }
        if (errno != EEXIST) return -1;
    }
    return -1;
}

namespace {

// Read by Open on each Begin; SetNamelessReplacements changes it.
std::atomic<bool> g_nameless{true};

// The directory part of a path, for the calls that need one ("." for none).
std::string DirectoryOf(const std::string& path) {
    const std::string dir = ExtractFileDir(path);
    // ExtractFileDir keeps its trailing '/', which open and the directory sync accept.
    return dir.empty() ? "." : dir;
}

// Makes a rename or link in `dir` durable; a hint, as some file systems
// refuse to sync directories.
void SyncDirectory(const std::string& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A directory that cannot be opened is skipped, and fsync's result is ignored.
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

}  // namespace

void SetNamelessReplacements(bool allowed) { g_nameless = allowed; }

int TReplacement::Open() {
    // A copy, as m_target may be replaced by the link's resolved name below.
    const std::string target = m_target;
    // A link is followed: the file it names is the one replaced.
    if (char* real = ::realpath(target.c_str(), nullptr)) {
        struct stat lst;
        // Resolved only when the target itself is a link; realpath fails for a missing target or a
        // dangling link, leaving the name as given.
        if (::lstat(target.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) m_target = real;
        std::free(real);
    }
    struct stat st;
    const bool exists = ::stat(m_target.c_str(), &st) == 0;
    if (exists) {
        // Renaming over a device or a pipe would replace it.
        if (!S_ISREG(st.st_mode)) {
            m_failure = S_ISDIR(st.st_mode) ? "it is a directory" : "it is not a regular file";
            errno = 0;
            return -1;
        }
        // AT_EACCESS checks the effective ids; a refusal leaves errno (such as EACCES) for Reason.
        if (::faccessat(AT_FDCWD, m_target.c_str(), W_OK, AT_EACCESS) != 0) {
            m_failure = "it may not be written";
            return -1;
        }
    }
    // Set before either way of creating, so their failures report it; cleared on success.
    m_failure = "cannot create a file beside it";
#ifdef O_TMPFILE
    // A file with no name: nothing is left if the run dies. Putting it in
    // place links it through /proc, so that must be there.
    if (g_nameless.load() && ::access("/proc/self/fd", X_OK) == 0) {
        m_fd = ::open(DirectoryOf(m_target).c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
        // These errors mean no O_TMPFILE here, and the named way is tried with m_fd still
        // negative; any other error fails.
        if (m_fd < 0 && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL && errno != ENOENT)
            return -1;
    }
#endif
    if (m_fd < 0 && !TakeHiddenName([this](const std::string& name) {
            m_fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            return m_fd >= 0;
        }))
        return -1;
    if (exists) {
        // What `cp` keeps of a file it replaces: the owner where allowed, and
        // the permission bits.
        const bool owned =
            ::fchown(m_fd, st.st_uid, st.st_gid) == 0 || ::fchown(m_fd, uid_t(-1), st.st_gid) == 0;
        // chown tries owner and group, then the group alone; failures are ignored. The 07777 mask
        // keeps the setuid, setgid and sticky bits.
        const bool moded = ::fchmod(m_fd, st.st_mode & 07777) == 0;
        (void)owned;
        (void)moded;
    }
    m_failure = "";
    return m_fd;
}

bool TReplacement::PutInPlace() {
    // EINVAL from fsync, a file that does not support syncing, is not a failure.
    if (::fsync(m_fd) != 0 && errno != EINVAL) {
        m_failure = "cannot write it";
        return false;
    }
    m_failure = "cannot put it in place";
    if (m_tempPath.empty()) {
        // A nameless file has m_tempPath empty; linking its /proc descriptor path with
        // AT_SYMLINK_FOLLOW names the open file itself.
        const std::string self = "/proc/self/fd/" + std::to_string(m_fd);
        // A new target takes the file's name directly.
        if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, m_target.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            m_committed = true;
            SyncDirectory(DirectoryOf(m_target));
            return true;
        }
        // Only an existing target goes on to the hidden-name rename; other link errors fail with
        // errno set.
        if (errno != EEXIST) return false;
        // An existing one is replaced through a hidden name, held only for
        // the moment between the link and the rename.
        if (!TakeHiddenName([&](const std::string& name) {
                return ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0;
            }))
            return false;
    }
    // rename replaces the target in one step; on failure the hidden name stays in m_tempPath for
    // the destructor.
    if (::rename(m_tempPath.c_str(), m_target.c_str()) != 0) return false;
    // Once renamed, the hidden name is the target: left listed, RemovePendingFiles or the
    // destructor would delete the new file.
    ForgetPendingFile(m_slot);
    m_slot = -1;
    m_tempPath.clear();
    m_committed = true;
    m_failure = "";
    SyncDirectory(DirectoryOf(m_target));
    return true;
}

TReplacement::~TReplacement() {
    // Only an uncommitted hidden name is removed, with errno kept for a caller still reading it;
    // the descriptor is the caller's and stays open.
    if (!m_tempPath.empty()) {
        const int err = errno;
        ::unlink(m_tempPath.c_str());
        errno = err;
    }
    ForgetPendingFile(m_slot);
}

bool FileExists(const std::string& path) {
    struct stat st;
    if (path.empty() || ::stat(path.c_str(), &st) != 0) return false;
    // Links are followed; a directory does not count.
    return !S_ISDIR(st.st_mode);
}

std::string FullPath(const std::string& path) {
    // No normalisation: "../a" becomes the cwd + "/../a"; a failed getcwd returns the path
    // unchanged.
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
    // Opening a directory read-only succeeds here, so the type is checked after the open.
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
        // Retried only on EINTR; a short count goes back to the caller.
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

bool FdReserve(int fd, int64_t size) {
    // posix_fallocate returns the error instead of setting errno.
    const int err = ::posix_fallocate(fd, 0, off_t(size));
    if (err == 0) return true;
    errno = err;
    return false;
}

void FdClose(int fd) { ::close(fd); }

void* FdMap(int fd, int64_t size) {
    void* p = ::mmap(nullptr, size_t(size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    // MAP_FAILED becomes nullptr for callers.
    return p == MAP_FAILED ? nullptr : p;
}

void FdUnmap(void* block, int64_t size) { ::munmap(block, size_t(size)); }

bool RemoveFile(const std::string& path) { return ::unlink(path.c_str()) == 0; }

void ReadPathArguments(const void* input, const void* output, std::string& inputPath,
                       std::string& outputPath) {
    // A null argument reads as an empty path.
    inputPath = input ? static_cast<const char*>(input) : "";
    outputPath = output ? static_cast<const char*>(output) : "";
}

// Always empty here, so the profile is read from the system's profile folder.
TEmbeddedProfile EmbeddedCMYKProfile() { return {}; }

}  // namespace velmora::platform
