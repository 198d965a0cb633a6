/*
 * Maps each result code to a short label for messages; a value outside the enumeration falls past
 * the switch to "?".
 */
#include "io/result.h"

namespace velmora {

const char* ResultCodeName(TIEResultCode code) {
    switch (code) {
        case TIEResultCode::Ok: return "ok";
        case TIEResultCode::Truncated: return "truncated";
        case TIEResultCode::Invalid: return "invalid";
        case TIEResultCode::Unsupported: return "unsupported";
        case TIEResultCode::OverLimit: return "over a limit";
        case TIEResultCode::IOError: return "I/O error";
    }
    return "?";
}

}  // namespace velmora
