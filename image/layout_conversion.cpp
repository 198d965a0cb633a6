// Pixel layout conversion: ChangeLayout, CopyAndConvert, reading any pixel as a
// colour, and the two-colour reduction.
//
// Every pair either has a direct rule or goes through ieRGB24: the source is
// turned into ieRGB24 in place (and stays so) and the ieRGB24 rule runs.
// Conversions work row by row through Scanline.
#include "image/layout_conversion.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <vector>

#include "image/bitmap.h"
#include "image/color_rules.h"
#include "image/quantizer.h"

namespace velmora {

// Threshold table of the ordered dither in ToBW1. It is indexed by x % 8 and y % 8, and the entry
// is compared with the pixel's grey shifted right by two.
const uint8_t kDitherMatrix[8][8] = {
    {0, 32, 8, 40, 2, 34, 10, 42},    {48, 16, 56, 24, 50, 18, 58, 26}, {12, 44, 4, 36, 14, 46, 6, 38},
    {60, 28, 52, 20, 62, 30, 54, 22}, {3, 35, 11, 43, 1, 33, 9, 41},    {51, 19, 59, 27, 49, 17, 57, 25},
    {15, 47, 7, 39, 13, 45, 5, 37},   {63, 31, 55, 23, 61, 29, 53, 21},
};

namespace {

using TPalette256 = std::array<TRGB, 256>;

// The palette as 256 entries, missing ones black, so any index byte is safe.
TPalette256 FullPalette(const TIEBitmap& bmp) {
    // Starts value-initialised, so entries past the palette's count, or all of them when there is
    // no palette, are black.
    TPalette256 pal{};
    // At most 256 entries are copied, even when the palette reports more.
    if (const TRGB* p = bmp.Palette()) std::copy_n(p, std::min(bmp.PaletteCount(), 256), pal.begin());
    return pal;
}

// f * scale truncated toward zero and kept to 0..max; NaN gives 0. Products
// are formed in extended precision, as every floating-point rule here.
inline int32_t FloatToInt(float f, long double scale, int32_t max) {
    // For example, f = 0.5 with scale 255 gives 127.5, which truncates to 127.
    const long double v = static_cast<long double>(f) * scale;
    // Written as !(v > 0) so that NaN, zero and negatives all give 0.
    if (!(v > 0)) return 0;
    // For example, f = 1.2 with scale 255 gives 306, which is held to max.
    if (v >= max) return max;
    return int32_t(v);
}

// Little-endian 16-bit words. StoreWord keeps only the low 16 bits of v.
inline uint16_t LoadWord(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
inline void StoreWord(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
// memcpy reads the float without needing 4-byte alignment in the row.
inline float LoadFloat(const uint8_t* p) {
    float f;
    std::memcpy(&f, p, 4);
    return f;
}
inline void StoreFloat(uint8_t* p, long double v) {
    const float f = float(v);
    std::memcpy(p, &f, 4);
}
// Reads bits most significant first, as in the bilevel rows everywhere.
inline bool Bit(const uint8_t* row, int32_t x) { return (row[x >> 3] >> (7 - (x & 7))) & 1; }

// Luminance weights of the 16-bit and floating-point grey rules.
inline uint32_t Gray16Of(uint32_t r, uint32_t g, uint32_t b) {
    // The three weights add up to 257000, so white gives 255 * 257000 / 1000 = 65535.
    return (r * 54484 + g * 183241 + b * 19275) / 1000;
}
inline long double FloatGrayOf(long double r, long double g, long double b) {
    // The weights add up to 1, so white gives 1.0 and black 0.0.
    return (r * 0.2126L + g * 0.7152L + b * 0.0722L) / 255.0L;
}

// --- which pairs have a rule of their own ----------------------------------

bool HasDirectRule(TIEPixelLayout src, TIEPixelLayout dst, uint8_t bwConversion) {
    // The order of the tests matters. Any source reaches ieRGB24 and ieRGB32 directly. ieCMYK,
    // ieCIELab and ieRGB32 sources reach nothing else. ieCMYK and ieCIELab targets are reached
    // only from ieRGB24. ieRGB48 goes directly everywhere except iePal8 and thresholded ieBW1.
    // Pairs answered false go through ieRGB24.
    if (dst == ieRGB24 || dst == ieRGB32) return true;
    if (src == ieCMYK || src == ieCIELab || src == ieRGB32) return false;
    if (dst == ieCMYK || dst == ieCIELab) return src == ieRGB24;
    if (src == ieRGB48) return dst != iePal8 && !(dst == ieBW1 && bwConversion != 0);
    return true;
}

// --- rows as colours and greys ---------------------------------------------

void BW1RowToBGR(const uint8_t* s, uint8_t* d, int32_t w) {
    // A set bit reads as white (255) and a clear bit as black.
    for (int32_t x = 0; x < w; ++x, d += 3) d[0] = d[1] = d[2] = Bit(s, x) ? 255 : 0;
}

void Gray16RowToBGR(const uint8_t* s, uint8_t* d, int32_t w) {
    // Takes the high byte of each little-endian word, so 0x1234 gives 0x12.
    for (int32_t x = 0; x < w; ++x, d += 3) d[0] = d[1] = d[2] = s[2 * x + 1];
}

}  // namespace

// `d` must hold 3 * width bytes. Layouts without a case give a black row.
void ReadRowAsBGR(const TIEBitmap& bmp, int32_t y, uint8_t* d) {
    const int32_t w = bmp.Width();
    const uint8_t* s = bmp.Scanline(y);
    switch (bmp.Layout()) {
        case ieBW1: BW1RowToBGR(s, d, w); break;
        case iePal8: {
            const TPalette256 pal = FullPalette(bmp);
            for (int32_t x = 0; x < w; ++x, d += 3) {
                const TRGB c = pal[s[x]];
                d[0] = c.b;
                d[1] = c.g;
                d[2] = c.r;
            }
            break;
        }
        case ieGray8:
            for (int32_t x = 0; x < w; ++x, d += 3) d[0] = d[1] = d[2] = s[x];
            break;
        case ieGray16: Gray16RowToBGR(s, d, w); break;
        case ieRGB24: std::memcpy(d, s, size_t(w) * 3); break;
        case ie32f:
            for (int32_t x = 0; x < w; ++x, d += 3)
                d[0] = d[1] = d[2] = uint8_t(FloatToInt(LoadFloat(s + 4 * x), 255, 255));
            break;
        case ieCMYK: CMYKRowToBGR(s, d, w); break;
        case ieRGB48:
            for (int32_t x = 0; x < w; ++x, s += 6, d += 3) {
                // ieRGB48 holds R, G, B little-endian words. The high bytes sit at offsets 1, 3
                // and 5 and are written out in B, G, R order.
                d[0] = s[5];
                d[1] = s[3];
                d[2] = s[1];
            }
            break;
        case ieCIELab:
            for (int32_t x = 0; x < w; ++x, s += 3, d += 3) {
                const TRGB c = LabToRGB(s);
                d[0] = c.b;
                d[1] = c.g;
                d[2] = c.r;
            }
            break;
        case ieRGB32:
            // The fourth byte of each pixel is dropped.
            for (int32_t x = 0; x < w; ++x, s += 4, d += 3) {
                d[0] = s[0];
                d[1] = s[1];
                d[2] = s[2];
            }
            break;
        default: std::memset(d, 0, size_t(w) * 3); break;
    }
}

TRGB TIEBitmap::ReadPixelAsColor(int32_t x, int32_t y) const {
    switch (m_layout) {
        case ieBW1: {
            const uint8_t v = PixelBit(x, y) ? 255 : 0;
            return TRGB{v, v, v};
        }
        case iePal8: {
            TRGB c;
            ReadPaletteEntry(PixelByte(x, y), c);
            return c;
        }
        case ieGray8: {
            const uint8_t v = PixelByte(x, y);
            return TRGB{v, v, v};
        }
        case ieGray16: {
            // Keeps the high byte of the word, as Gray16RowToBGR does.
            const auto v = uint8_t(PixelWord(x, y) >> 8);
            return TRGB{v, v, v};
        }
        case ieRGB24: return PixelRGB(x, y);
        case ie32f: {
            const auto v = uint8_t(FloatToInt(PixelFloat(x, y), 255, 255));
            return TRGB{v, v, v};
        }
        case ieCMYK: return CMYKToRGB(Scanline(y) + 4 * int64_t(x));
        case ieRGB48: {
            uint16_t r, g, b;
            PixelRGB48(x, y, r, g, b);
            // TRGB is filled in b, g, r order, as the other cases here show.
            return TRGB{uint8_t(b >> 8), uint8_t(g >> 8), uint8_t(r >> 8)};
        }
        case ieCIELab: return LabToRGB(Scanline(y) + 3 * int64_t(x));
        case ieRGB32: {
            const uint8_t* p = Scanline(y) + 4 * int64_t(x);
            return TRGB{p[0], p[1], p[2]};
        }
        default: return TRGB{};
    }
}

namespace {

// Grey (the Y8 rule) of every pixel of row y.
void GrayRow(const TIEBitmap& s, int32_t y, std::vector<uint8_t>& bgr, uint8_t* out) {
    // `bgr` is scratch space of 3 * width bytes and is used only for layouts other than ieRGB24
    // and ieGray8, which are read directly.
    const int32_t w = s.Width();
    const uint8_t* p;
    if (s.Layout() == ieRGB24) {
        p = s.Scanline(y);
    } else if (s.Layout() == ieGray8) {
        std::memcpy(out, s.Scanline(y), size_t(w));
        return;
    } else {
        ReadRowAsBGR(s, y, bgr.data());
        p = bgr.data();
    }
    // The row is in B, G, R order, while GrayOf takes red first.
    for (int32_t x = 0; x < w; ++x, p += 3) out[x] = uint8_t(GrayOf(p[2], p[1], p[0]));
}

// Mean colour of the image: per channel the row sums divided by the width
// (truncating), these row means summed and divided by the height.
TRGB MeanColor(const TIEBitmap& s) {
    const int32_t w = s.Width(), h = s.Height();
    // An image with no pixels gives mid-grey.
    if (w <= 0 || h <= 0) return TRGB{128, 128, 128};
    std::vector<uint8_t> bgr(size_t(w) * 3);
    int64_t total[3] = {0, 0, 0};
    for (int32_t y = 0; y < h; ++y) {
        ReadRowAsBGR(s, y, bgr.data());
        int64_t sum[3] = {0, 0, 0};
        for (int32_t x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c) sum[c] += bgr[size_t(3 * x + c)];
        // Each row mean is truncated before it is added. For w = 3 and values 1, 1, 2, the sum is
        // 4 and the row mean is 1.
        for (int c = 0; c < 3; ++c) total[c] += sum[c] / w;
    }
    return TRGB{uint8_t(total[0] / h), uint8_t(total[1] / h), uint8_t(total[2] / h)};
}

// --- destination ieBW1: ordered dither or threshold at the mean grey -------

void ToBW1(TIEBitmap& s, TIEBitmap& d) {
    const int32_t w = s.Width(), h = s.Height();
    std::vector<uint8_t> bgr(size_t(w) * 3), gray(static_cast<size_t>(w));
    // BWConversion 0 selects the ordered dither. Any other value thresholds at the grey of the
    // mean colour.
    const bool dither = d.BWConversion() == 0;
    const int threshold = dither ? 0 : GrayOf(MeanColor(s));
    for (int32_t y = 0; y < h; ++y) {
        GrayRow(s, y, bgr, gray.data());
        uint8_t* row = d.Scanline(y);
        // The row is cleared because only white bits are set below.
        std::memset(row, 0, size_t((w + 7) / 8));
        for (int32_t x = 0; x < w; ++x) {
            // A dithered pixel is white when its table entry is below gray / 4, so grey 0 is
            // always black. A thresholded pixel is white at or above the threshold.
            const bool white =
                dither ? kDitherMatrix[x & 7][y & 7] < (gray[size_t(x)] >> 2) : gray[size_t(x)] >= threshold;
            if (white) row[x >> 3] |= uint8_t(0x80 >> (x & 7));
        }
    }
}

// --- destination iePal8 -------------------------------------------------------

void SetGrayRamp(TIEBitmap& d) {
    // An identity ramp, so each index equals its grey level.
    TPalette256 ramp;
    for (int i = 0; i < 256; ++i) ramp[size_t(i)] = TRGB{uint8_t(i), uint8_t(i), uint8_t(i)};
    d.SetPalette(ramp.data(), 256);
}

void QuantizeToPal8(TIEBitmap& s, TIEBitmap& d) {
    // Starts from the target's current palette. That buffer and the target's colour count go to
    // the quantizer, and the whole 256-entry buffer then becomes the target's palette.
    TPalette256 pal = FullPalette(d);
    const TIEQuantizer q(s, d.PaletteColors(), pal.data());
    d.SetPalette(pal.data(), 256);
    // The lookup depends on the colour alone; a direct-mapped cache spares most
    // of the network's searches on photographs, whose colours repeat.
    constexpr uint32_t kCacheBits = 16;
    // Only the neural-net strategy gets the cache. Other strategies call Index for every change of
    // colour.
    const bool cached = q.Strategy() == TIEQuantizer::qsNeuralNet;
    // 0xFFFFFFFF marks an empty slot. It can never match, because a packed colour uses only 24
    // bits.
    std::vector<uint32_t> keys(cached ? size_t(1) << kCacheBits : 0, 0xFFFFFFFFu);
    std::vector<uint8_t> values(keys.size());
    auto lookup = [&](uint32_t c) -> uint8_t {
        if (!cached) return uint8_t(q.Index(c));
        // Keeps the top 16 bits of the 32-bit product as the slot. Colours that share a slot
        // overwrite each other, and a miss simply asks the quantizer again.
        const uint32_t slot = (c * 2654435761u) >> (32 - kCacheBits);
        if (keys[slot] != c) {
            keys[slot] = c;
            values[slot] = uint8_t(q.Index(c));
        }
        return values[slot];
    };
    const int32_t w = s.Width(), h = s.Height();
    for (int32_t y = 0; y < h; ++y) {
        const uint8_t* p = s.Scanline(y);
        uint8_t* o = d.Scanline(y);
        // Runs of one colour within a row reuse the previous index. The impossible start value
        // forces a lookup for the first pixel.
        uint32_t last = 0xFFFFFFFFu;
        uint8_t lastIndex = 0;
        for (int32_t x = 0; x < w; ++x, p += 3) {
            // The B, G, R bytes are packed as R << 16 | G << 8 | B.
            const uint32_t c = uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
            if (c != last) {
                last = c;
                lastIndex = lookup(c);
            }
            o[x] = lastIndex;
        }
    }
}

void ToPal8(TIEBitmap& s, TIEBitmap& d) {
    const int32_t w = s.Width(), h = s.Height();
    if (s.Layout() == ieRGB24) {
        QuantizeToPal8(s, d);
        return;
    }
    // Bilevel images get black at index 0 and white at index 1, so each bit value is the index.
    // Grey sources use the ramp, so the grey byte is the index.
    if (s.Layout() == ieBW1) {
        TPalette256 pal{};
        pal[1] = TRGB{255, 255, 255};
        d.SetPalette(pal.data(), 256);
    } else {
        SetGrayRamp(d);
    }
    for (int32_t y = 0; y < h; ++y) {
        const uint8_t* p = s.Scanline(y);
        uint8_t* o = d.Scanline(y);
        switch (s.Layout()) {
            case ieBW1:
                for (int32_t x = 0; x < w; ++x) o[x] = Bit(p, x);
                break;
            case ieGray8: std::memcpy(o, p, size_t(w)); break;
            case ieGray16:
                // The high byte of each word becomes the index.
                for (int32_t x = 0; x < w; ++x) o[x] = p[2 * x + 1];
                break;
            case ie32f:
                for (int32_t x = 0; x < w; ++x) o[x] = uint8_t(FloatToInt(LoadFloat(p + 4 * x), 255, 255));
                break;
            default: break;
        }
    }
}

// --- destination ieGray8, ieGray16, ie32f -------------------------------------

void ToGray8(TIEBitmap& s, TIEBitmap& d) {
    std::vector<uint8_t> bgr(size_t(s.Width()) * 3);
    for (int32_t y = 0; y < s.Height(); ++y) GrayRow(s, y, bgr, d.Scanline(y));
}

// Gray8 expands by * 257, so 128 becomes 32896 and 255 becomes 65535.
void ToGray16(TIEBitmap& s, TIEBitmap& d) {
    const int32_t w = s.Width();
    const TPalette256 pal = FullPalette(s);
    for (int32_t y = 0; y < s.Height(); ++y) {
        const uint8_t* p = s.Scanline(y);
        uint8_t* o = d.Scanline(y);
        for (int32_t x = 0; x < w; ++x, o += 2) {
            uint32_t v = 0;
            switch (s.Layout()) {
                case ieBW1: v = Bit(p, x) ? 65535 : 0; break;
                case iePal8: {
                    const TRGB c = pal[p[x]];
                    v = Gray16Of(c.r, c.g, c.b);
                    break;
                }
                case ieGray8: v = p[x] * 257u; break;
                case ieRGB24: v = Gray16Of(p[3 * x + 2], p[3 * x + 1], p[3 * x]); break;
                case ie32f: v = uint32_t(FloatToInt(LoadFloat(p + 4 * x), 65535, 65535)); break;
                case ieRGB48: {
                    const uint8_t* q = p + 6 * x;
                    // ieRGB48 words are R, G, B at offsets 0, 2 and 4. The weights add up to 1000,
                    // so full white stays 65535.
                    v = (uint32_t(LoadWord(q)) * 212 + uint32_t(LoadWord(q + 2)) * 713 +
                         uint32_t(LoadWord(q + 4)) * 75) /
                        1000;
                    break;
                }
                default: break;
            }
            StoreWord(o, v);
        }
    }
}

void To32f(TIEBitmap& s, TIEBitmap& d) {
    const int32_t w = s.Width();
    const TPalette256 pal = FullPalette(s);
    for (int32_t y = 0; y < s.Height(); ++y) {
        const uint8_t* p = s.Scanline(y);
        uint8_t* o = d.Scanline(y);
        for (int32_t x = 0; x < w; ++x, o += 4) {
            long double v = 0;
            switch (s.Layout()) {
                case ieBW1: v = Bit(p, x) ? 1.0L : 0.0L; break;
                case iePal8: {
                    const TRGB c = pal[p[x]];
                    v = FloatGrayOf(c.r, c.g, c.b);
                    break;
                }
                case ieGray8: v = p[x] / 255.0L; break;
                case ieGray16: v = LoadWord(p + 2 * x) / 65535.0L; break;
                case ieRGB24: v = FloatGrayOf(p[3 * x + 2], p[3 * x + 1], p[3 * x]); break;
                case ieRGB48: {
                    const uint8_t* q = p + 6 * x;
                    // Each word is divided by 256 to reach the 8-bit scale, then the sum is
                    // divided by 255 as in FloatGrayOf.
                    v = (LoadWord(q) * 0.2126L / 256 + LoadWord(q + 2) * 0.7152L / 256 +
                         LoadWord(q + 4) * 0.0722L / 256) /
                        255.0L;
                    break;
                }
                default: break;
            }
            StoreFloat(o, v);
        }
    }
}

// --- destination ieRGB24, ieRGB32, ieRGB48 ---------------------------------------

void Gray16RangeRow(const uint8_t* s, uint8_t* d, int32_t w, double low, double high) {
    // The clamping bounds are truncated, but the span uses the exact values. With low 1000 and
    // high 3000, a word of 2000 gives 1000 / 2000 * 255 = 127.5, stored as 127. Words below 1000
    // give 0.
    const long double lo = std::trunc(low), hi = std::trunc(high);
    const long double span = static_cast<long double>(high) - static_cast<long double>(low);
    for (int32_t x = 0; x < w; ++x, d += 3) {
        long double v = LoadWord(s + 2 * x);
        if (v < lo) v = lo;
        if (v > hi) v = hi;
        const long double out = (v - lo) / span * 255.0L;
        const uint8_t b = !(out > 0) ? 0 : out >= 255 ? 255 : uint8_t(out);
        d[0] = d[1] = d[2] = b;
    }
}

void ToRGB24(TIEBitmap& s, TIEBitmap& d) {
    // A Gray16 range is applied only when the destination's range is non-zero. Otherwise the high
    // byte is used.
    const bool range = s.Layout() == ieGray16 && d.Gray16High() - d.Gray16Low() != 0;
    for (int32_t y = 0; y < s.Height(); ++y) {
        if (range)
            Gray16RangeRow(s.Scanline(y), d.Scanline(y), s.Width(), d.Gray16Low(), d.Gray16High());
        else
            ReadRowAsBGR(s, y, d.Scanline(y));
    }
}

void ToRGB32(TIEBitmap& s, TIEBitmap& d) {
    const int32_t w = s.Width();
    std::vector<uint8_t> bgr(size_t(w) * 3);
    for (int32_t y = 0; y < s.Height(); ++y) {
        ReadRowAsBGR(s, y, bgr.data());
        uint8_t* o = d.Scanline(y);
        const uint8_t* p = bgr.data();
        for (int32_t x = 0; x < w; ++x, p += 3, o += 4) {
            o[0] = p[0];
            o[1] = p[1];
            o[2] = p[2];
            // The fourth byte is always set to 255.
            o[3] = 255;
        }
    }
}

void ToRGB48(TIEBitmap& s, TIEBitmap& d) {
    const int32_t w = s.Width();
    std::vector<uint8_t> bgr(size_t(w) * 3);
    for (int32_t y = 0; y < s.Height(); ++y) {
        const uint8_t* p = s.Scanline(y);
        uint8_t* o = d.Scanline(y);
        // ieGray16 and ie32f keep 16-bit precision by skipping the 8-bit B, G, R row. A float of
        // 1.0 gives 65535 in all three words.
        if (s.Layout() == ieGray16 || s.Layout() == ie32f) {
            for (int32_t x = 0; x < w; ++x, o += 6) {
                const uint32_t v = s.Layout() == ieGray16
                                       ? LoadWord(p + 2 * x)
                                       : uint32_t(FloatToInt(LoadFloat(p + 4 * x), 65535, 65535));
                StoreWord(o, v);
                StoreWord(o + 2, v);
                StoreWord(o + 4, v);
            }
            continue;
        }
        ReadRowAsBGR(s, y, bgr.data());
        const uint8_t* c = bgr.data();
        for (int32_t x = 0; x < w; ++x, c += 3, o += 6) {
            // Multiplying by 257 expands a byte to a word, so 255 gives 65535. The words are
            // written in R, G, B order.
            StoreWord(o, c[2] * 257u);
            StoreWord(o + 2, c[1] * 257u);
            StoreWord(o + 4, c[0] * 257u);
        }
    }
}

// --- destination ieCMYK, ieCIELab (from ieRGB24 only) -----------------------------

void ToCMYK(TIEBitmap& s, TIEBitmap& d) {
    for (int32_t y = 0; y < s.Height(); ++y) BGRRowToCMYK(s.Scanline(y), d.Scanline(y), s.Width());
}

void ToLab(TIEBitmap& s, TIEBitmap& d) {
    for (int32_t y = 0; y < s.Height(); ++y) {
        const uint8_t* p = s.Scanline(y);
        uint8_t* o = d.Scanline(y);
        // The bytes are packed into TRGB in its b, g, r order.
        for (int32_t x = 0; x < s.Width(); ++x, p += 3, o += 3) RGBToLab(TRGB{p[0], p[1], p[2]}, o);
    }
}

// Callers reach this only for pairs that HasDirectRule accepts, or with an ieRGB24 source.
void ConvertDirect(TIEBitmap& s, TIEBitmap& d) {
    switch (d.Layout()) {
        case ieBW1: ToBW1(s, d); break;
        case iePal8: ToPal8(s, d); break;
        case ieGray8: ToGray8(s, d); break;
        case ieGray16: ToGray16(s, d); break;
        case ie32f: To32f(s, d); break;
        case ieRGB24: ToRGB24(s, d); break;
        case ieRGB32: ToRGB32(s, d); break;
        case ieRGB48: ToRGB48(s, d); break;
        case ieCMYK: ToCMYK(s, d); break;
        case ieCIELab: ToLab(s, d); break;
        default: break;
    }
}

}  // namespace

void TIEBitmap::CopyAndConvert(TIEBitmap& source) {
    // Source and target must be distinct and the same size. Otherwise nothing changes.
    if (&source == this || source.m_width != m_width || source.m_height != m_height) return;
    if (m_location == ieTBitmap || source.IsEmpty() || IsEmpty()) return;
    // Both access modes are saved and set to 1 for the source and 2 for the target while rows are
    // read and written. They are restored once conversion ends.
    const uint8_t sourceMode = source.m_accessMode, destMode = m_accessMode;
    source.m_accessMode = 1;
    m_accessMode = 2;
    if (source.m_layout == m_layout) {
        // Same layout: a plain copy (pixels and palette), so that a caller who
        // allocates "the layout it needs" never gets a blank image.
        CopyRowsFrom(source);
        if (!source.m_palette.empty()) SetPalette(source.m_palette.data(), int32_t(source.m_palette.size()));
    } else if (HasDirectRule(source.m_layout, m_layout, m_bwConversion)) {
        ConvertDirect(source, *this);
    } else {
        // No rule of its own: through ieRGB24. A source in a platform raster that
        // cannot take ieRGB24 in place is converted into a temporary copy instead.
        const bool inPlace = source.m_location != ieTBitmap || source.m_layout == ieBW1;
        if (inPlace) source.ChangeLayout(ieRGB24);
        // A failed ChangeLayout leaves the source in another layout, and then nothing is written.
        if (inPlace && source.m_layout == ieRGB24 && !source.IsEmpty()) {
            ConvertDirect(source, *this);
        } else if (!inPlace) {
            TIEBitmap rgb;
            if (rgb.Allocate(m_width, m_height, ieRGB24)) {
                ToRGB24(source, rgb);
                ConvertDirect(rgb, *this);
            }
        }
    }
    source.m_accessMode = sourceMode;
    m_accessMode = destMode;
    // The source's alpha plane is copied unless this bitmap is itself an alpha plane.
    if (!m_isAlphaOf && source.m_alpha && !source.m_alpha->IsEmpty()) AlphaChannel()->Assign(*source.m_alpha);
    PushPaletteToPlatform();
}

void TIEBitmap::ChangeLayout(TIEPixelLayout layout) {
    // Values at or past kLayoutCount are ignored, as is a request for the current layout.
    if (layout == m_layout || layout >= kLayoutCount) return;
    if (m_location == ieTBitmap) {
        // The platform raster holds 1-, 8-, 24- and 32-bit pixels only; other
        // layouts are refused. Every change goes through a memory image.
        if (layout == ieNone || layout == ie32f || layout == ieCMYK || layout == ieRGB48 ||
            layout == ieCIELab)
            return;
        // An empty raster only records the new layout.
        if (IsEmpty()) {
            m_layout = layout;
            return;
        }
        // The settings are copied because the conversion reads them from the destination: BW mode
        // in ToBW1, colour count in QuantizeToPal8 and the Gray16 range in ToRGB24.
        TIEBitmap converted;
        converted.m_bwConversion = m_bwConversion;
        converted.m_paletteColors = m_paletteColors;
        converted.m_gray16Low = m_gray16Low;
        converted.m_gray16High = m_gray16High;
        // If allocation fails, the raster keeps its current pixels and layout.
        if (!converted.Allocate(m_width, m_height, layout)) return;
        converted.CopyAndConvert(*this);
        AssignImage(converted);
        return;
    }
    TIEBitmap old;
    // The pixels move into `old`, and this bitmap is then allocated fresh in the new layout.
    SwapOut(old);
    if (!Allocate(old.m_width, old.m_height, layout)) {
        // The new layout does not fit (pixel limit, memory): keep the image as
        // it was rather than lose it.
        if (!old.IsEmpty())
            old.SwapOut(*this);
        else
            m_layout = layout;
        return;
    }
    // The alpha plane moved into `old` along with the pixels and is handed back unchanged.
    m_alpha = std::move(old.m_alpha);
    // An old image of layout ieNone has nothing to convert.
    if (old.m_layout != ieNone) CopyAndConvert(old);
}

// ---------------------------------------------------------------------------

bool TwoColorReduction(TIEBitmap& source, TIEBitmap& out, TRGB& color0, TRGB& color1) {
    const int32_t w = source.Width(), h = source.Height();
    // On every failure `out` is freed, so a caller never sees a half-built image.
    if (source.IsEmpty() || !out.Allocate(w, h, ieBW1)) {
        out.Free();
        return false;
    }
    std::vector<uint8_t> bgr(size_t(w) * 3);
    TRGB a{}, b{};
    int distinct = 0;
    // The scan stops as soon as a third colour appears. The outcome is then already false.
    for (int32_t y = 0; y < h && distinct <= 2; ++y) {
        ReadRowAsBGR(source, y, bgr.data());
        uint8_t* row = out.Scanline(y);
        std::memset(row, 0, size_t(out.RowLen()));
        for (int32_t x = 0; x < w; ++x) {
            const TRGB c{bgr[size_t(3 * x)], bgr[size_t(3 * x + 1)], bgr[size_t(3 * x + 2)]};
            // The first pixel defines colour `a`. Its pixels stay 0 bits, and pixels of colour `b`
            // become 1 bits.
            if (distinct == 0) {
                a = c;
                distinct = 1;
            }
            if (c == a) continue;
            if (distinct == 1) {
                b = c;
                distinct = 2;
            } else if (c != b) {
                distinct = 3;
                break;
            }
            row[x >> 3] |= uint8_t(0x80 >> (x & 7));
        }
    }
    // A single-coloured image fails too, because `distinct` is 1.
    if (distinct != 2) {
        out.Free();
        return false;
    }
    // The weights add up to 100, so white gives 255 and black 0. The comparison uses the rounded
    // values.
    auto luma = [](TRGB c) { return std::nearbyint((c.r * 21 + c.g * 71 + c.b * 8) / 100.0); };
    // When the second colour is darker, the colours swap and every bit is inverted, so that bit 0
    // always means the darker colour.
    if (luma(b) < luma(a)) {
        // Entry 0 is the darker colour.
        std::swap(a, b);
        const int32_t bytes = (w + 7) / 8;
        for (int32_t y = 0; y < h; ++y) {
            uint8_t* row = out.Scanline(y);
            for (int32_t i = 0; i < bytes; ++i) row[i] = uint8_t(~row[i]);
            // Inversion set the padding bits past the width, so they are cleared again. For w = 10
            // the mask is 0xC0 in the last byte, keeping its two real pixels.
            if (w % 8) row[bytes - 1] &= uint8_t(0xFF << (8 - w % 8));
        }
    }
    color0 = a;
    color1 = b;
    return true;
}

bool IsSingleColor(const TIEBitmap& source, TRGB& color) {
    std::vector<uint8_t> bgr(size_t(source.Width()) * 3);
    for (int32_t y = 0; y < source.Height(); ++y) {
        ReadRowAsBGR(source, y, bgr.data());
        // The reference colour is the first pixel of row 0. An image with no rows returns true
        // without setting `color`.
        if (y == 0) color = TRGB{bgr[0], bgr[1], bgr[2]};
        for (size_t i = 0; i < bgr.size(); i += 3)
            if (bgr[i] != color.b || bgr[i + 1] != color.g || bgr[i + 2] != color.r) return false;
    }
    return true;
}

}  // namespace velmora
