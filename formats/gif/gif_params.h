// The GIF group of the parameter set.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "image/pixel_layout.h"

namespace velmora {

struct TIEGifParams {
    std::string GifVersion = "GIF89a";
    int32_t GifImageIndex = 0;
    int32_t GifImageCount = 0;
    int32_t GifLeft = 0, GifTop = 0;
    int32_t GifDelay = 0;
    bool GifTransparent = false;
    TRGB GifTransparentColor{};
    bool GifInterlaced = false;
    int32_t GifScreenWidth = 0, GifScreenHeight = 0;
    TRGB GifBackground{};
    int32_t GifAspect = 0;
    std::vector<std::string> GifComments;
    uint8_t GifDisposal = 2;

    void SetGroupDefaults() { *this = TIEGifParams{}; }
    void ResetGroupInfo() { GifComments.clear(); }
    void AssignGroupCompression(const TIEGifParams& s) {
        GifInterlaced = s.GifInterlaced;
        GifTransparent = s.GifTransparent;
        GifTransparentColor = s.GifTransparentColor;
    }
};

}  // namespace velmora
