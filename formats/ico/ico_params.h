// The icon and cursor group of the parameter set.
#pragma once

#include <array>
#include <cstdint>

#include "image/pixel_layout.h"

namespace velmora {

struct TIEIcoSize {
    int32_t Width = 0, Height = 0;
    friend bool operator==(const TIEIcoSize&, const TIEIcoSize&) = default;
};

struct TIEIcoParams {
    int32_t IcoImageIndex = 0;
    TRGB IcoBackground{255, 255, 255};
    // Only the first size is set, to 64 x 64; the rest are 0 x 0, and a width of 0 ends the list
    // SaveICO reads.
    std::array<TIEIcoSize, 16> IcoSizes{{{64, 64}}};
    // Only the first bit count is 8; the rest are 0, which makes EncodeICO take the depth from the
    // parameters.
    std::array<int32_t, 16> IcoBitCounts{{8}};
    int32_t CurImageIndex = 0;
    int32_t CurHotSpotX = 0, CurHotSpotY = 0;
    TRGB CurBackground{255, 255, 255};

    // One index is stored for both the icon and the cursor.
    void OnImageIndex(int32_t v) {
        IcoImageIndex = v;
        CurImageIndex = v;
    }
    void SetGroupDefaults() { *this = TIEIcoParams{}; }
    void ResetGroupInfo() {}
    void AssignGroupCompression(const TIEIcoParams&) {}
};

}  // namespace velmora
