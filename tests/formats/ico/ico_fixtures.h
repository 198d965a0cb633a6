// Icon and cursor files built in memory, and decoding them through the codec.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "formats/ico/ico.h"
#include "tests/formats/bmp/bmp_fixtures.h"

namespace velmora::test {

// One entry's data: a 40-byte header, the colour table, XOR rows, AND mask.
struct IconImageRecipe {
    int32_t width = 2;
    int32_t height = 2;
    uint16_t bits = 32;
    std::vector<TRGB> palette;                   // 2^bits entries are written (missing ones black)
    std::vector<std::vector<uint32_t>> pixels;   // top row first: indexes, 0xRRGGBB or 0xAARRGGBB
    std::vector<std::vector<uint32_t>> andMask;  // top row first, 1 = transparent; empty: none written
    int32_t headerWidth = -1;                    // -1: width
    int32_t headerHeight = -1;                   // -1: twice the height
    uint16_t headerBits = 0xFFFF;                // 0xFFFF: bits
    uint32_t compression = 0;
    int32_t pelsPerMeter = 0;
};

// Builds one entry's image data in stream order: a 40-byte header with planes fixed at 1, a blue,
// green, red, zero colour table only for depths up to 8, the XOR rows, then the AND rows if any.
// Rows are flipped to bottom-up before PackRows gets them at their bit depth. The header* fields
// let a test write sizes or depths that disagree with the data that follows.
inline std::vector<uint8_t> MakeIconImage(const IconImageRecipe& s) {
    std::vector<uint8_t> f(40, 0);
    StoreLE32(&f[0], 40);
    StoreLE32(&f[4], uint32_t(s.headerWidth >= 0 ? s.headerWidth : s.width));
    // The default counts XOR and AND rows together, so a 2 x 2 entry writes 4 here.
    StoreLE32(&f[8], uint32_t(s.headerHeight >= 0 ? s.headerHeight : 2 * s.height));
    StoreLE16(&f[12], 1);
    StoreLE16(&f[14], s.headerBits == 0xFFFF ? s.bits : s.headerBits);
    StoreLE32(&f[16], s.compression);
    StoreLE32(&f[24], uint32_t(s.pelsPerMeter));
    StoreLE32(&f[28], uint32_t(s.pelsPerMeter));
    if (s.bits <= 8) {
        std::vector<TRGB> table = s.palette;
        // resize pads a short palette and cuts a long one, so the table always has exactly 2^bits
        // entries: 2 for 1 bit, 16 for 4 bits, 256 for 8 bits.
        table.resize(size_t(1) << s.bits);
        for (const TRGB& c : table) f.insert(f.end(), {c.b, c.g, c.r, 0});
    }
    // Takes the rows by value and returns them reversed, so the recipe keeps top-first order while
    // the file holds the bottom row first.
    auto bottomUp = [](std::vector<std::vector<uint32_t>> rows) {
        return std::vector<std::vector<uint32_t>>(rows.rbegin(), rows.rend());
    };
    std::vector<std::vector<uint32_t>> stored = bottomUp(s.pixels);
    // A 24-bit entry stores three bytes per pixel, so any alpha byte in a 0xAARRGGBB value is
    // cleared here; 32-bit values keep it.
    if (s.bits == 24)
        for (auto& row : stored)
            for (auto& v : row) v &= 0xFFFFFF;
    const auto xorRows = PackRows(stored, s.bits);
    f.insert(f.end(), xorRows.begin(), xorRows.end());
    // With an empty andMask the data ends right after the XOR rows, which lets tests build entries
    // whose mask is missing.
    if (!s.andMask.empty()) {
        const auto andRows = PackRows(bottomUp(s.andMask), 1);
        f.insert(f.end(), andRows.begin(), andRows.end());
    }
    return f;
}

// One 16-byte directory entry plus the data it points to; the two 16-bit fields hold planes and
// bits for an icon, and are named for the hotspot they hold in a cursor.
struct IconEntryRecipe {
    uint8_t width = 2, height = 2, colorCount = 0, reserved = 0;
    uint16_t planesOrHotX = 1, bitsOrHotY = 32;
    std::vector<uint8_t> data;
    int64_t bytesField = -1;   // -1: the data's size
    int64_t offsetField = -1;  // -1: where the data is put
};

// Writes the 6-byte file header (reserved zero, type, entry count) and all directory entries, then
// appends each entry's data in entry order right after the directory.
inline std::vector<uint8_t> MakeIco(uint16_t type, const std::vector<IconEntryRecipe>& entries) {
    // The directory size is known before any data is added: two entries give 6 + 32 = 38 bytes, so
    // the first entry's data starts at 38.
    std::vector<uint8_t> f(6 + 16 * entries.size(), 0);
    StoreLE16(&f[2], type);
    StoreLE16(&f[4], uint16_t(entries.size()));
    for (size_t i = 0; i < entries.size(); ++i) {
        const IconEntryRecipe& e = entries[i];
        uint8_t* d = &f[6 + 16 * i];
        d[0] = e.width, d[1] = e.height, d[2] = e.colorCount, d[3] = e.reserved;
        StoreLE16(d + 4, e.planesOrHotX);
        StoreLE16(d + 6, e.bitsOrHotY);
        // bytesField and offsetField override the real values only when they are 0 or more, so a
        // test can write a size or offset that lies.
        StoreLE32(d + 8, uint32_t(e.bytesField >= 0 ? e.bytesField : int64_t(e.data.size())));
        // f.size() is read before this entry's data is appended, so the default offset is exactly
        // where the data lands; with two entries and 100 bytes of first data, the second gets 38 +
        // 100 = 138.
        StoreLE32(d + 12, uint32_t(e.offsetField >= 0 ? e.offsetField : int64_t(f.size())));
        f.insert(f.end(), e.data.begin(), e.data.end());
    }
    return f;
}

// index and background are copied into both the icon and the cursor parameters, so one options
// value works with either decoder.
struct IconDecodeOptions {
    bool cursor = false;
    int32_t index = 0;
    bool skipMask = false;
    bool native = false;
    bool parametersOnly = false;
    TRGB background{255, 255, 255};
};

// Runs DecodeCUR or DecodeICO over an in-memory copy of the bytes. The decoder reports failure
// through the abort flag, which points at d->aborted, so callers read the outcome from the
// returned Decoded.
inline std::unique_ptr<Decoded> DecodeIconBytes(const std::vector<uint8_t>& bytes, IconDecodeOptions o = {}) {
    auto d = std::make_unique<Decoded>();
    d->params.NativePixelFormat = o.native;
    d->params.IcoImageIndex = d->params.CurImageIndex = o.index;
    d->params.IcoBackground = d->params.CurBackground = o.background;
    TIEMemStream stream(bytes.data(), int64_t(bytes.size()));
    TIEProgressInfo progress;
    progress.AbortFlag = &d->aborted;
    if (o.cursor)
        DecodeCUR(stream, d->bitmap, d->params, o.skipMask, d->mask, progress, o.parametersOnly);
    else
        DecodeICO(stream, d->bitmap, d->params, o.skipMask, d->mask, progress, o.parametersOnly);
    return d;
}

// The decoder's mask as a picture (255 everywhere without one).
inline PixelImage MaskImage(const Decoded& d) {
    PixelImage img;
    img.width = d.bitmap.Width(), img.height = d.bitmap.Height(), img.channels = 1;
    // Samples are pushed row by row, top row first, giving one byte per pixel at index y * width +
    // x.
    for (int y = 0; y < img.height; ++y)
        for (int x = 0; x < img.width; ++x) img.samples.push_back(d.mask ? d.mask->GetPixel(x, y) : 255);
    return img;
}

}  // namespace velmora::test
