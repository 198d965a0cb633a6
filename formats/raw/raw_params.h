// The camera raw group of the parameter set.
#pragma once

#include <cstdint>
#include <string>

#include "image/pixel_layout.h"

namespace velmora {

struct TIERawBitmapParams;

// The size and layout of headerless data and the raw bitmap group's options,
// from the command-line form "WxH:LAYOUT[:option...]": LAYOUT is one of bw1,
// pal8, gray8, gray16, rgb24, 32f, cmyk, rgb48; the options are bgr, planar,
// dec or hex (text numbers), align=BITS and offset=BYTES. False with a
// reason in `error` for anything else.
bool ParseRawBitmapForm(const std::string& form, int32_t& width, int32_t& height, TIEPixelLayout& layout,
                        TIERawBitmapParams& raw, std::string& error);

struct TIECameraRawParams {
    bool RawHalfSize = false;  // decode at half size (faster)
    bool RawAutoWhiteBalance = false;

    void SetGroupDefaults() { *this = TIECameraRawParams{}; }
    void ResetGroupInfo() {}
    void AssignGroupCompression(const TIECameraRawParams&) {}
};

}  // namespace velmora
