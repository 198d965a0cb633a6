// The parts of the platform layer that are the same everywhere: path pieces,
// case mapping, byte counts and the message hook.
#include "platform/platform.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace velmora::platform {

namespace {

std::mutex g_hookMutex;
MessageHook g_messageHook;

}  // namespace

// The system's own way of showing a message (platform_posix.cpp, platform_win32.cpp).
void ShowSystemMessage(const std::string& caption, const std::string& text);

void ShowMessage(const std::string& caption, const std::string& text) {
    // The hook is copied under the lock and called outside it, so a hook that itself calls
    // SetMessageHook or ShowMessage does not block on the non-recursive mutex.
    MessageHook hook;
    {
        std::lock_guard lock(g_hookMutex);
        hook = g_messageHook;
    }
    if (hook) {
        hook(caption, text);
        return;
    }
    ShowSystemMessage(caption, text);
}

MessageHook SetMessageHook(MessageHook hook) {
    std::lock_guard lock(g_hookMutex);
    // After the swap `hook` holds the previous one; installing an empty function sends messages to
    // the system again.
    std::swap(g_messageHook, hook);
    return hook;
}

namespace {
#ifdef _WIN32
constexpr const char* kSeparators = "/\\:";
#else
constexpr const char* kSeparators = "/";
#endif

size_t LastComponentStart(const std::string& path) {
    size_t slash = path.find_last_of(kSeparators);
    // "a/b.c" gives 2; a path with no separator gives 0, the whole path.
    return slash == std::string::npos ? 0 : slash + 1;
}
}  // namespace

std::string ExtractFileExt(const std::string& path) {
    size_t start = LastComponentStart(path);
    size_t dot = path.find_last_of('.');
    // A dot before the last component belongs to a directory: "x.d/file" has no extension, while
    // ".profile" is all extension.
    if (dot == std::string::npos || dot < start) return {};
    return path.substr(dot);
}

std::string ExtractFileDir(const std::string& path) { return path.substr(0, LastComponentStart(path)); }

std::string ExtractFileNameNoExt(const std::string& path) {
    size_t start = LastComponentStart(path);
    std::string ext = ExtractFileExt(path);
    // For "dir/name.tar.gz": start 4, extension ".gz", so the result is "name.tar".
    return path.substr(start, path.size() - start - ext.size());
}

std::string LowerCase(std::string s) {
    // ASCII letters only; bytes of 0x80 and above pass unchanged, so UTF-8 sequences survive.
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
        // The value is at most 2^62 before each step, so value * 10 + 9 stays below 2^64 and
        // cannot wrap.
        if (value > (uint64_t(1) << 62)) return false;
        ++digits;
    }
    if (digits == 0) return false;
    int shift = 0;
    // The unit follows the digits directly and is matched without case: "300M" and "300mib" pass,
    // "300 M" does not.
    const std::string unit = LowerCase(text.substr(digits));
    if (unit == "k" || unit == "kb" || unit == "kib")
        shift = 10;
    else if (unit == "m" || unit == "mb" || unit == "mib")
        shift = 20;
    else if (unit == "g" || unit == "gb" || unit == "gib")
        shift = 30;
    else if (!unit.empty())
        return false;
    // For "4G": shift 30, limit 2^62 >> 30 = 2^32, 4 is within it, so bytes = 2^32.
    if (value > ((uint64_t(1) << 62) >> shift)) return false;
    bytes = int64_t(value << shift);
    return true;
}

int TReplacement::Begin(const std::string& target) {
    m_target = target;
    m_failure = "";
    // Cleared first so that a refusal with no system error, such as a directory target, leaves
    // m_error 0 and Reason shows the text alone.
    errno = 0;
    const int fd = Open();
    if (fd < 0) m_error = errno;
    return fd;
}

bool TReplacement::Commit() {
    // Refused when Open left no descriptor or after a successful Commit; on failure m_error keeps
    // errno for Reason.
    if (m_fd < 0 || m_committed) return false;
    errno = 0;
    if (PutInPlace()) return true;
    m_error = errno;
    return false;
}

std::string TReplacement::Reason() const {
    if (m_error == 0) return m_failure;
    return std::string(m_failure) + ": " + SystemErrorText(m_error);
}

namespace {
// SOURCE_DATE_EPOCH when it holds a plain count of seconds.
bool FixedTime(std::time_t& t) {
    const char* text = std::getenv("SOURCE_DATE_EPOCH");
    if (!text || !*text) return false;
    char* end = nullptr;
    errno = 0;
    const long long v = std::strtoll(text, &end, 10);
    // Trailing text, a value out of range (ERANGE) and a negative count all fall back to the
    // clock.
    if (*end != '\0' || errno != 0 || v < 0) return false;
    t = std::time_t(v);
    return true;
}
}  // namespace

size_t DecodeUtf8(const std::string& s, size_t i, uint32_t& cp) {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = byte(i);
    size_t n = 0;
    // ASCII bytes, continuation bytes and the leads C0, C1 and F5 upward all give 0; C0 and C1
    // could only start overlong two-byte forms.
    if (c >= 0xC2 && c <= 0xDF)
        n = 2, cp = c & 0x1F;
    else if (c >= 0xE0 && c <= 0xEF)
        n = 3, cp = c & 0x0F;
    else if (c >= 0xF0 && c <= 0xF4)
        n = 4, cp = c & 0x07;
    else
        return 0;
    if (i + n > s.size()) return 0;
    for (size_t k = 1; k < n; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
        // For E2 82 AC: cp starts at 2, becomes 0x82, then 0x20AC, with n = 3.
        cp = cp << 6 | (byte(i + k) & 0x3F);
    }
    // Three- and four-byte forms below their range are overlong; an F4 lead can still reach
    // 0x13FFFF, hence the upper bound.
    const bool overlong = (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000);
    return overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF) ? 0 : n;
}

std::time_t CurrentTime() {
    std::time_t t = 0;
    return FixedTime(t) ? t : std::time(nullptr);
}

std::tm CurrentCalendarTime() {
    std::time_t t = 0;
    const bool fixed = FixedTime(t);
    if (!fixed) t = std::time(nullptr);
    std::tm out{};
#ifdef _WIN32
    if (fixed)
        gmtime_s(&out, &t);
    else
        localtime_s(&out, &t);
#else
    if (fixed)
        gmtime_r(&t, &out);
    else
        localtime_r(&t, &out);
#endif
    return out;
}

std::string RandomHex8() {
    // One generator per thread, seeded once, so threads share no state; %08X pads to eight digits
    // and buf keeps a byte for the terminator.
    static thread_local std::mt19937 rng{std::random_device{}()};
    char buf[9];
    std::snprintf(buf, sizeof buf, "%08X", static_cast<unsigned>(rng()));
    return buf;
}

bool TReplacement::TakeHiddenName(const std::function<bool(const std::string&)>& make) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string name = SiblingTempName(m_target, RandomHex8());
        // Listed before the file is made, so the file never exists unlisted; a full table gives -1
        // and creation goes on unlisted.
        m_slot = RegisterPendingFile(name);
        if (make(name)) {
            m_tempPath = name;
            return true;
        }
        // errno is saved around ForgetPendingFile so the caller sees the creation error; only a
        // name in use is retried, at most 100 times.
        const int err = errno;
        ForgetPendingFile(m_slot);
        m_slot = -1;
        errno = err;
        if (err != EEXIST) return false;
    }
    return false;
}

std::string SiblingTempName(const std::string& target, const std::string& hex) {
    const std::string dir = ExtractFileDir(target);
    std::string base = target.substr(dir.size());
    // "." + base + "." + hex + ".part" within 255 bytes.
    const size_t room = 255 - (1 + 1 + hex.size() + 5);
    if (base.size() > room) {
        // With eight hex digits room is 240; if base[240] is a continuation byte, cut steps back
        // to that sequence's lead byte, so the kept part ends on a whole character.
        size_t cut = room;
        while (cut > 0 && (static_cast<unsigned char>(base[cut]) & 0xC0) == 0x80) --cut;
        base.resize(cut);
    }
    return dir + "." + base + "." + hex + ".part";
}

// The hidden names of replacements in progress, for RemovePendingFiles. A
// fixed table of fixed buffers: a signal handler can read it without locks
// or allocation. A slot is claimed by its owner, filled, then published.
namespace {
constexpr size_t kPendingSlots = 64;
constexpr size_t kPendingPathBytes = 4096;
struct TPendingSlot {
    std::atomic<int> State{0};  // 0 free, 1 claimed, 2 published
    char Path[kPendingPathBytes];
};
std::array<TPendingSlot, kPendingSlots> g_pending;
}  // namespace

int RegisterPendingFile(const std::string& path) {
    // Paths of 4096 bytes or more are not listed.
    if (path.size() >= kPendingPathBytes) return -1;
    for (size_t i = 0; i < kPendingSlots; ++i) {
        int expected = 0;
        // The compare-exchange from 0 to 1 gives the slot to one thread only; others move on.
        if (!g_pending[i].State.compare_exchange_strong(expected, 1)) continue;
        std::memcpy(g_pending[i].Path, path.c_str(), path.size() + 1);
        // Published only after the copy, terminator included, so a reader that sees 2 sees the
        // whole path.
        g_pending[i].State.store(2);
        return int(i);
    }
    return -1;
}

void ForgetPendingFile(int slot) {
    // A slot of -1 or out of range is ignored; the path bytes stay but are no longer read.
    if (slot >= 0 && size_t(slot) < kPendingSlots) g_pending[size_t(slot)].State.store(0);
}

void RemovePendingFiles() {
    for (TPendingSlot& slot : g_pending) {
        // Only published slots: a claimed one may be half copied. Slots are not freed here.
        if (slot.State.load() != 2) continue;
#ifdef _WIN32
        _unlink(slot.Path);
#else
        ::unlink(slot.Path);
#endif
    }
}

}  // namespace velmora::platform
