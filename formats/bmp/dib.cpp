/*
 * Reads and converts the device-independent bitmap pieces declared in dib.h. ReadDibHeader is the
 * entry point for the header. It peeks at the size field and refuses sizes that KnownHeaderSize
 * does not list. It then fills TDibHeader through the core or the extended field reader, and for a
 * 40-byte bit-field header through the mask reader, with every read kept before the caller's
 * `end`. TBitField turns masks into a shift and a width, the colour table readers turn stored
 * entries into a 256-entry lookup, and ToExactPalette builds an iePal8 copy that keeps a short
 * palette's colours exactly.
 */
#include "formats/bmp/dib.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

#include <unordered_map>

#include "image/bitmap.h"
#include "io/stream.h"
#include "io/stream_util.h"

namespace velmora::dib {

namespace {

// Where the masks sit inside headers that carry them.
constexpr uint32_t kMasksOffset = 40;
// Header sizes from which the red, green and blue masks (bytes 40 to 51) and, from 56, the alpha
// mask (bytes 52 to 55) lie inside the header itself.
constexpr uint32_t kHeaderWithMasks = 52;
constexpr uint32_t kHeaderWithAlphaMask = 56;
// The V5 header's colour space type, and where its embedded profile lies.
constexpr uint32_t kColorSpaceOffset = 56;
constexpr uint32_t kProfileEmbedded = 0x4D424544;  // "MBED"
// The V5 profile offset, with its size four bytes on; both are read only when the colour space
// field at byte 56 holds kProfileEmbedded.
constexpr uint32_t kProfileOffsetField = 112;

// True when `count` bytes from the current position end at or before `end`.
bool Fits(TStream& stream, int64_t end, int64_t count) { return stream.Position() + count <= end; }

bool ReadCoreFields(TStream& stream, TDibHeader& h) {
    uint8_t b[kCoreHeaderSize];
    if (!ReadExact(stream, b, sizeof b)) return false;
    h.Width = LoadLE16(b + 4);
    h.Height = LoadLE16(b + 6);
    h.Planes = LoadLE16(b + 8);
    h.Bits = LoadLE16(b + 10);
    return true;
}

bool ReadInfoFields(TStream& stream, TDibHeader& h) {
    // Zeroed so that fields lying past the end of a short extended header, such as a 16-byte one,
    // read 0.
    uint8_t b[kV5HeaderSize] = {};
    const uint32_t readSize = std::min(h.Size, kV5HeaderSize);
    if (!ReadExact(stream, b, readSize)) return false;
    // Leaves the stream at the header's end when the header is longer than the buffer.
    if (h.Size > readSize) stream.Seek(h.Size - readSize, soCurrent);
    h.Width = int32_t(LoadLE32(b + 4));
    h.Height = int32_t(LoadLE32(b + 8));
    h.Planes = LoadLE16(b + 12);
    h.Bits = LoadLE16(b + 14);
    h.Compression = LoadLE32(b + 16);
    h.ImageSize = LoadLE32(b + 20);
    h.XPelsPerMeter = int32_t(LoadLE32(b + 24));
    h.YPelsPerMeter = int32_t(LoadLE32(b + 28));
    h.ColorsUsed = LoadLE32(b + 32);
    if (h.Size >= kHeaderWithMasks) {
        h.HasMasks = true;
        h.RedMask = LoadLE32(b + kMasksOffset);
        h.GreenMask = LoadLE32(b + kMasksOffset + 4);
        h.BlueMask = LoadLE32(b + kMasksOffset + 8);
        if (h.Size >= kHeaderWithAlphaMask) h.AlphaMask = LoadLE32(b + kMasksOffset + 12);
    }
    if (h.Size >= kV5HeaderSize && LoadLE32(b + kColorSpaceOffset) == kProfileEmbedded) {
        h.ProfileOffset = LoadLE32(b + kProfileOffsetField);
        h.ProfileSize = LoadLE32(b + kProfileOffsetField + 4);
    }
    return true;
}

// The three masks that follow a 40-byte header of a bit-field image.
bool ReadTrailingMasks(TStream& stream, int64_t end, TDibHeader& h) {
    uint8_t b[12];
    if (!Fits(stream, end, sizeof b) || !ReadExact(stream, b, sizeof b)) return false;
    h.HasMasks = true;
    h.RedMask = LoadLE32(b);
    h.GreenMask = LoadLE32(b + 4);
    h.BlueMask = LoadLE32(b + 8);
    return true;
}

}  // namespace

TBitField TBitField::FromMask(uint32_t mask) {
    TBitField f;
    f.Mask = mask;
    if (mask == 0) return f;
    // Shift counts the trailing zero bits and Width the run of ones above them: 0x7C00 gives Shift
    // 10 and Width 5.
    f.Shift = std::countr_zero(mask);
    f.Width = std::countr_one(mask >> f.Shift);
    return f;
}

bool TBitField::Usable(int pixelBits) const {
    if (Width < 1 || Width > 32) return false;
    // 0x0F0F gives Width 4 but shifts to 0xF0F, not 0xF, so it is refused; 0x7C00 passes for
    // 16-bit pixels because 10 + 5 is at most 16.
    if ((uint64_t(Mask) >> Shift) != (uint64_t(1) << Width) - 1) return false;  // a broken run of bits
    return Shift + Width <= pixelBits;
}

bool KnownHeaderSize(uint32_t size) {
    return size == kCoreHeaderSize || (size >= 16 && size <= kHeaderReadSize) || size == kV4HeaderSize ||
           size == kV5HeaderSize;
}

bool ReadDibHeader(TStream& stream, int64_t end, TDibHeader& header) {
    header = TDibHeader{};
    uint8_t sizeField[4];
    if (!Fits(stream, end, 4) || !ReadExact(stream, sizeField, 4)) return false;
    header.Size = LoadLE32(sizeField);
    // Steps back so that both field readers take the header from its first byte, size field
    // included, and their offsets count from there.
    stream.Seek(-4, soCurrent);
    if (!KnownHeaderSize(header.Size) || !Fits(stream, end, header.Size)) return false;
    if (header.IsCore()) return ReadCoreFields(stream, header);
    if (!ReadInfoFields(stream, header)) return false;
    // A 40-byte header has no room for masks, so bit-field images keep them in the 12 bytes that
    // follow it.
    if (header.Size == kInfoHeaderSize && header.Compression == dcBitFields)
        return ReadTrailingMasks(stream, end, header);
    return true;
}

int32_t DpiFromPelsPerMeter(int32_t pelsPerMeter) {
    if (pelsPerMeter <= 0) return 0;
    // 3780 pixels per metre give 96.012, so the result is 96.
    return int32_t(std::nearbyint(pelsPerMeter / 100.0 * 2.54));
}

int32_t PelsPerMeterFromDpi(int32_t dpi) {
    if (dpi <= 0) return 0;
    // A resolution read from another format can be any 32-bit value; the
    // metric one saturates rather than wrapping.
    const double perMeter = std::nearbyint(dpi / 2.54 * 100.0);
    // 96 dpi give 3779.53, which is stored as 3780.
    return perMeter >= double(INT32_MAX) ? INT32_MAX : int32_t(perMeter);
}

bool ReadColorTable(TStream& stream, int32_t count, int entrySize, std::vector<TRGB>& colors) {
    colors.clear();
    if (count <= 0) return true;
    // Sized in size_t so that count times entry size cannot overflow int; any bytes of an entry
    // past the third are skipped.
    std::vector<uint8_t> raw(size_t(count) * size_t(entrySize));
    if (!ReadExact(stream, raw.data(), int64_t(raw.size()))) return false;
    colors.resize(size_t(count));
    for (int32_t i = 0; i < count; ++i) {
        const uint8_t* e = &raw[size_t(i) * size_t(entrySize)];
        colors[size_t(i)] = TRGB{e[0], e[1], e[2]};
    }
    return true;
}

TColorLookup MakeColorLookup(const std::vector<TRGB>& colors) {
    TColorLookup lookup{};
    // Value-initialised entries are zero; colours past the 256th are dropped.
    for (size_t i = 0; i < colors.size() && i < lookup.size(); ++i) lookup[i] = colors[i];
    return lookup;
}

bool IsBlackWhite(const TColorLookup& colors, bool& inverted) {
    constexpr TRGB kBlack{0, 0, 0}, kWhite{255, 255, 255};
    inverted = colors[0] == kWhite && colors[1] == kBlack;
    return inverted || (colors[0] == kBlack && colors[1] == kWhite);
}

int32_t ToExactPalette(const TIEBitmap& rgb, int32_t maxColors, TIEBitmap& pal8) {
    if (rgb.Layout() != ieRGB24 || rgb.IsEmpty() || maxColors < 1 || maxColors > 256) return 0;
    std::unordered_map<uint32_t, uint8_t> index;
    std::vector<TRGB> palette;
    for (int32_t y = 0; y < rgb.Height(); ++y) {
        const uint8_t* p = rgb.Scanline(y);
        for (int32_t x = 0; x < rgb.Width(); ++x, p += 3) {
            const TRGB c{p[0], p[1], p[2]};
            // try_emplace keeps the first index a colour was given, so a repeat continues and a
            // new colour takes the next palette slot.
            if (!index.try_emplace(RGBToColor(c), uint8_t(palette.size())).second) continue;
            // A colour beyond maxColors returns before pal8 is allocated, which leaves it
            // untouched. With maxColors 2, the pixels red, blue, red give palette {red, blue} and
            // indexes 0, 1, 0; a third colour returns 0.
            if (int32_t(palette.size()) == maxColors) return 0;
            palette.push_back(c);
        }
    }
    if (!pal8.Allocate(rgb.Width(), rgb.Height(), iePal8)) return 0;
    pal8.SetPalette(palette.data(), int32_t(palette.size()));
    for (int32_t y = 0; y < rgb.Height(); ++y) {
        const uint8_t* p = rgb.Scanline(y);
        uint8_t* out = pal8.Scanline(y);
        for (int32_t x = 0; x < rgb.Width(); ++x, p += 3) out[x] = index[RGBToColor(TRGB{p[0], p[1], p[2]})];
    }
    return int32_t(palette.size());
}

}  // namespace velmora::dib
