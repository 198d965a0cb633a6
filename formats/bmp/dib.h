// The parts of the device-independent bitmap layout that the BMP and icon
// codecs share: the information header, bit-field masks, colour tables and
// packed rows of palette indexes.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "image/pixel_layout.h"

namespace velmora {

class TStream;
class TIEBitmap;

namespace dib {

constexpr uint32_t kCoreHeaderSize = 12;
constexpr uint32_t kInfoHeaderSize = 40;
constexpr uint32_t kV4HeaderSize = 108;
constexpr uint32_t kV5HeaderSize = 124;
// The longest extended header before V4 (the V4 and V5 headers are read
// whole).
constexpr uint32_t kHeaderReadSize = 64;

enum TDibCompression : uint32_t { dcNone = 0, dcRLE8 = 1, dcRLE4 = 2, dcBitFields = 3 };

// One colour or alpha field of a bit-field pixel.
struct TBitField {
    uint32_t Mask = 0;
    int Shift = 0;  // position of the lowest bit of the mask
    int Width = 0;  // consecutive bits from there; 0 for a zero mask

    static TBitField FromMask(uint32_t mask);
    // A mask whose bits are one unbroken run lying inside a pixel of
    // `pixelBits` bits.
    bool Usable(int pixelBits) const;
    uint32_t Extract(uint32_t pixel) const { return (pixel & Mask) >> Shift; }
    // The field as a colour sample: a narrow field's bits at the top of the
    // byte, the rest 0 (so 5-bit 31 reads 248); a wide field's top 8 bits.
    uint8_t Sample(uint32_t pixel) const {
        return Width <= 8 ? uint8_t(Extract(pixel) << (8 - Width)) : uint8_t(Extract(pixel) >> (Width - 8));
    }
    // The field scaled to 0..255 (full opacity stays 255 at every width).
    uint8_t Scaled(uint32_t pixel) const {
        const uint64_t max = (uint64_t(1) << Width) - 1;
        return uint8_t((Extract(pixel) * uint64_t(255) + max / 2) / max);
    }
};

// The information header as stored (the core header's fields widened).
struct TDibHeader {
    uint32_t Size = 0;
    int32_t Width = 0;
    int32_t Height = 0;  // negative: rows stored top-down (not in the core header)
    uint16_t Planes = 0;
    uint16_t Bits = 0;
    uint32_t Compression = dcNone;
    uint32_t ImageSize = 0;
    int32_t XPelsPerMeter = 0;
    int32_t YPelsPerMeter = 0;
    uint32_t ColorsUsed = 0;
    // Masks of bit-field images: inside headers of 52 bytes or more (alpha from
    // 56 bytes), or in the 12 bytes after a 40-byte header.
    bool HasMasks = false;
    uint32_t RedMask = 0, GreenMask = 0, BlueMask = 0, AlphaMask = 0;
    // A V5 header's embedded colour profile: its offset from the start of
    // the header and its length (0 without one).
    uint32_t ProfileOffset = 0, ProfileSize = 0;

    bool IsCore() const { return Size == kCoreHeaderSize; }
    // Bytes of one colour table entry.
    int PaletteEntrySize() const { return IsCore() ? 3 : 4; }
};

// True for the header sizes that exist: the core header, the extended headers
// of 16 to 64 bytes (40 among them), V4 and V5.
bool KnownHeaderSize(uint32_t size);

// Reads the header at the stream position and, for a 40-byte header with
// bit-field compression, the three masks after it. False for an unknown header size or when what
// it must read does not lie before `end`. Leaves the stream after the header
// (and masks).
bool ReadDibHeader(TStream& stream, int64_t end, TDibHeader& header);

// Pixels per metre to dots per inch (nearest, ties to even); 0 when the field
// gives no resolution.
int32_t DpiFromPelsPerMeter(int32_t pelsPerMeter);
// Dots per inch to pixels per metre (nearest, ties to even).
int32_t PelsPerMeterFromDpi(int32_t dpi);

// Reads `count` entries of `entrySize` bytes (blue, green, red[, reserved]).
bool ReadColorTable(TStream& stream, int32_t count, int entrySize, std::vector<TRGB>& colors);

// A full 256-entry lookup table over a file's colours: indexes beyond the
// colours the file gives read black.
using TColorLookup = std::array<TRGB, 256>;
TColorLookup MakeColorLookup(const std::vector<TRGB>& colors);

// True when the first two lookup entries are black and white in that order
// (the meaning of ieBW1 bits), or white and black (`inverted`).
bool IsBlackWhite(const TColorLookup& colors, bool& inverted);

// An iePal8 copy of an ieRGB24 picture of at most `maxColors` distinct
// colours, whose palette starts with exactly those colours (in the order
// first met). Returns their number; 0 (and `pal8` untouched) when the picture
// has more. Writers use it before the quantizer, whose grey ramp would shift
// the greys of a picture that a short palette can hold exactly.
int32_t ToExactPalette(const TIEBitmap& rgb, int32_t maxColors, TIEBitmap& pal8);

// Index x of a row packed at 1, 2, 4 or 8 bits per pixel, leftmost pixel in
// the most significant bits.
inline uint8_t PackedIndex(const uint8_t* row, int bits, int32_t x) {
    switch (bits) {
        case 1: return (row[x >> 3] >> (7 - (x & 7))) & 1;
        case 2: return (row[x >> 2] >> (6 - 2 * (x & 3))) & 3;
        case 4: return (x & 1) ? row[x >> 1] & 0x0F : row[x >> 1] >> 4;
        default: return row[x];
    }
}

}  // namespace dib
}  // namespace velmora
