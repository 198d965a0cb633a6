// TIEProgressInfo: the progress and abort record every codec takes.
//
// A codec reports failure through Fail (a code and a reason; it sets the flag
// AbortFlag points to), polls the same flag between rows and stops when it is
// set (the user may cancel from a progress handler), and reports progress as
// Trunc(Counter * Factor) percent. A decoder that runs out of data after some
// rows keeps them and calls Warn instead of Fail.
#pragma once

#include <cstdint>
#include <string>

#include "io/result.h"

namespace velmora {

using TIEProgressProc = void (*)(void* data, void* sender, int percent);

struct TIEProgressInfo {
    TIEProgressProc ProgressProc = nullptr;
    void* ProgressData = nullptr;
    void* Sender = nullptr;
    int32_t Counter = 0;
    int32_t Total = 0;
    double Factor = 0;
    double Factor2 = 0;
    bool* AbortFlag = nullptr;
    int32_t LastPercent = -1;     // last value passed to ProgressProc
    TIEResult* Result = nullptr;  // where Fail and Warn leave their reason

    bool Aborted() const { return AbortFlag && *AbortFlag; }
    // Stops the operation without a reason of its own (a cancel, or a codec
    // that has none to give: the I/O layer then names the format).
    void Abort() const {
        if (AbortFlag) *AbortFlag = true;
    }
    // Stops the operation and says why.
    void Fail(TIEResultCode code, std::string message) const {
        if (Result) Result->Set(code, std::move(message));
        Abort();
    }
    // Records a problem the operation survived (rows missing at the end).
    void Warn(TIEResultCode code, std::string message) const {
        if (Result) Result->Set(code, std::move(message));
    }
    // Calls ProgressProc with `percent` when it is set.
    void Report(int percent) {
        LastPercent = percent;
        if (ProgressProc) ProgressProc(ProgressData, Sender, percent);
    }
    // Reports Trunc(Counter * Factor) when that integer changed.
    void Step() {
        const int p = int(Counter * Factor);
        if (p != LastPercent) Report(p);
    }
    // Starts a loop of `total` units: Counter 0, Factor 100 / total.
    void Begin(int32_t total) {
        Counter = 0;
        Total = total;
        Factor = total > 0 ? 100.0 / total : 0;
    }
    // Counts one unit done and reports; returns false once aborted.
    bool Advance() {
        ++Counter;
        Step();
        return !Aborted();
    }
};

}  // namespace velmora
