// The PNG group of the parameter set.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "image/pixel_layout.h"

namespace velmora {

// SetGroupDefaults restores every field, with compression back at 5. ResetGroupInfo clears only
// the text lists. AssignGroupCompression copies interlacing, filter and compression and leaves the
// background and texts alone.
struct TIEPngParams {
    bool PngInterlaced = false;
    TRGB PngBackground{};
    uint8_t PngFilter = 0;
    int32_t PngCompression = 5;
    std::vector<std::string> PngTextKeys, PngTextValues;

    void SetGroupDefaults() { *this = TIEPngParams{}; }
    void ResetGroupInfo() {
        PngTextKeys.clear();
        PngTextValues.clear();
    }
    void AssignGroupCompression(const TIEPngParams& s) {
        PngInterlaced = s.PngInterlaced;
        PngFilter = s.PngFilter;
        PngCompression = s.PngCompression;
    }
};

}  // namespace velmora
