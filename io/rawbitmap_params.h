// The headerless raw bitmap group of the parameter set.
#pragma once

#include <cstdint>

namespace velmora {

struct TIERawBitmapParams {
    uint8_t BmpRawDataFormat = 0;
    int32_t BmpRawRowAlign = 8;
    int32_t BmpRawDataOffset = 0;
    bool BmpRawBGR = false;
    uint8_t BmpRawPlanar = 0;

    void SetGroupDefaults() { *this = TIERawBitmapParams{}; }
    void ResetGroupInfo() {}
    void AssignGroupCompression(const TIERawBitmapParams&) {}
};

}  // namespace velmora
