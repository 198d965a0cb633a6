// Pixel layouts of TIEBitmap and the colour record shared by palettes.
#pragma once

#include <cstdint>

#include "platform/rgb.h"

namespace velmora {

// Layouts a bitmap can hold. The numeric values appear in saved parameter
// sets, so they never change.
enum TIEPixelLayout : uint8_t {
    ieNone = 0,
    ieBW1 = 1,     // 8 pixels per byte, MSB first; 1 = white
    iePal8 = 2,    // palette index
    ieGray8 = 3,   // 0 black .. 255 white
    ieGray16 = 4,  // little-endian word
    ieRGB24 = 5,   // blue, green, red
    ie32f = 6,     // float, 0.0 black .. 1.0 white
    ieCMYK = 7,    // complemented inks: 255-C, 255-M, 255-Y, 255-K
    ieRGB48 = 8,   // red, green, blue little-endian words (red first)
    ieCIELab = 9,  // L unsigned, a and b signed bytes
    ieRGB32 = 10,  // blue, green, red, fourth byte
};

constexpr int kLayoutCount = 11;

constexpr int LayoutBits(TIEPixelLayout l) {
    constexpr int bits[kLayoutCount] = {0, 1, 8, 8, 16, 24, 32, 32, 48, 24, 32};
    return l < kLayoutCount ? bits[l] : 0;
}

constexpr int LayoutChannels(TIEPixelLayout l) {
    constexpr int channels[kLayoutCount] = {0, 1, 1, 1, 1, 3, 1, 4, 3, 3, 4};
    return l < kLayoutCount ? channels[l] : 0;
}

const char* LayoutName(TIEPixelLayout l);

// One palette entry or pixel of ieRGB24 is a TRGB, in memory order.

// Colours passed as one integer are 0x00RRGGBB.
constexpr TRGB ColorToRGB(uint32_t c) { return TRGB{uint8_t(c), uint8_t(c >> 8), uint8_t(c >> 16)}; }
constexpr uint32_t RGBToColor(TRGB c) { return uint32_t(c.r) << 16 | uint32_t(c.g) << 8 | c.b; }

// The grey of a colour, as every conversion of the library computes it.
constexpr int GrayOf(int r, int g, int b) { return (r * 21 + g * 71 + b * 8) / 100; }
constexpr int GrayOf(TRGB c) { return GrayOf(c.r, c.g, c.b); }

// Row length in bytes for a width, a bit count and a row alignment in bits.
constexpr int64_t RowLength(int64_t width, int bits, int alignBits = 32) {
    return ((width * bits + alignBits - 1) / alignBits) * (alignBits / 8);
}

}  // namespace velmora
