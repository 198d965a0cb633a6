// The parts of the platform layer that are the same everywhere: path pieces,
// case mapping, byte counts and the message hook.
#include "platform/platform.h"

#include <algorithm>
#include <cstdint>
#include <mutex>

namespace velmora::platform {

namespace {

std::mutex g_hookMutex;
MessageHook g_messageHook;

}  // namespace

// The system's own way of showing a message (platform_posix.cpp, platform_win32.cpp).
void ShowSystemMessage(const std::string& caption, const std::string& text);

void ShowMessage(const std::string& caption, const std::string& text) {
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
