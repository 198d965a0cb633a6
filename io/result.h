// What a load or save came to: a code and one short line that says what was
// wrong, where, and in the C library's own words when one was involved.
#pragma once

#include <cstdint>
#include <string>

namespace velmora {

enum class TIEResultCode : uint8_t {
    Ok,
    Truncated,    // the data ends early (a warning when some rows were decoded)
    Invalid,      // the data breaks the format's rules
    Unsupported,  // a valid variant this library does not read or write
    OverLimit,    // larger than the pixel limit or than the data can hold
    IOError,      // the file system refused (open, read, write, rename, disk full)
};

const char* ResultCodeName(TIEResultCode code);

struct TIEResult {
    TIEResultCode Code = TIEResultCode::Ok;
    std::string Message;

    bool IsOk() const { return Code == TIEResultCode::Ok; }
    void Clear() {
        Code = TIEResultCode::Ok;
        Message.clear();
    }
    // Keeps the first reason: what went wrong first explains what followed.
    void Set(TIEResultCode code, std::string message) {
        if (Code != TIEResultCode::Ok && Code != TIEResultCode::Truncated) return;
        if (Code == TIEResultCode::Truncated && code == TIEResultCode::Truncated) return;
        Code = code;
        Message = std::move(message);
    }
};

}  // namespace velmora
