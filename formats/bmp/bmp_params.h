// The BMP group of the parameter set.
#pragma once

#include <cstdint>

namespace velmora {

struct TIEBmpParams {
    uint8_t BmpVersion = 1;
    uint8_t BmpCompression = 0;
    bool BmpUseAlpha = false;

    void SetGroupDefaults() { *this = TIEBmpParams{}; }
    void ResetGroupInfo() {}
    void AssignGroupCompression(const TIEBmpParams& s) {
        BmpVersion = s.BmpVersion;
        BmpCompression = s.BmpCompression;
        BmpUseAlpha = s.BmpUseAlpha;
    }
};

}  // namespace velmora
