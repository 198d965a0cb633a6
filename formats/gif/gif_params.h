// The GIF group of the parameter set.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "image/pixel_layout.h"

namespace velmora {

class TStream;

// GIF LZW decoder: reads the minimum code size and the data sub-blocks at the
// stream position and fills width x height indexes (in interlaced row order
// when asked). On failure it returns false and puts the stream back where the
// call began.
using TGifLZWDecoder = bool (*)(TStream& stream, int32_t height, int32_t width, uint8_t* indexes,
                                bool interlaced);
// GIF LZW encoder: writes the minimum code size, the data sub-blocks and the
// zero-length terminator. Returns false when the stream took fewer bytes.
using TGifLZWEncoder = bool (*)(TStream& stream, int32_t height, int32_t width, int32_t bitsPerPixel,
                                const uint8_t* indexes, bool interlaced);

// The module-wide routines every parameter set copies when it is reset. They
// start as the library's own; set them only at start-up (read without locks).
TGifLZWDecoder DefaultGifLZWDecoder();
TGifLZWEncoder DefaultGifLZWEncoder();
void SetDefaultGifLZWHooks(TGifLZWDecoder decoder, TGifLZWEncoder encoder);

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
    TGifLZWDecoder GifLzwDecoder = DefaultGifLZWDecoder();
    TGifLZWEncoder GifLzwEncoder = DefaultGifLZWEncoder();

    void OnImageIndex(int32_t v) { GifImageIndex = v; }
    void OnImageCount(int32_t v) { GifImageCount = v; }
    void SetGroupDefaults() { *this = TIEGifParams{}; }
    void ResetGroupInfo() { GifComments.clear(); }
    void AssignGroupCompression(const TIEGifParams& s) {
        GifInterlaced = s.GifInterlaced;
        GifTransparent = s.GifTransparent;
        GifTransparentColor = s.GifTransparentColor;
        GifLzwDecoder = s.GifLzwDecoder;
        GifLzwEncoder = s.GifLzwEncoder;
    }
};

}  // namespace velmora
