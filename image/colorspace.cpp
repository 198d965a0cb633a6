/*
 * Converts rows of pixels between colour spaces, always with BGR on one side; pairs without a rule
 * come out zeroed. ConvertColorRow is the default converter, built on the colour rules. Callers
 * reach it through IEConvertColorRow, which calls whichever converter is installed in a
 * process-wide atomic slot; IESetConvertColorRow replaces that converter.
 */
#include "image/colorspace.h"

#include <atomic>
#include <cmath>
#include <cstring>

#include "image/color_rules.h"
#include "image/pixel_layout.h"

namespace velmora {

namespace {

// The installed converter. It is atomic so that it can be swapped while other threads convert
// rows.
std::atomic<TIEConvertColorRowFunc> g_convertColorRow{&ConvertColorRow};

// Truncated toward zero, then kept to a byte.
inline uint8_t TruncByte(long double v) {
    const long double t = std::trunc(v);
    // Negative and NaN results both give 0; for example y 10 and cr -20 give 10 - 28.04, truncated
    // to -18, so 0.
    if (!(t > 0)) return 0;
    return t >= 255 ? 255 : uint8_t(t);
}

void YCbCrToBGR(const uint8_t* s, uint8_t* d, int32_t count) {
    for (int32_t i = 0; i < count; ++i, s += 3, d += 3) {
        // Cb and Cr are centred on 128, so y 100, cb 128, cr 128 gives grey 100 in all three
        // channels.
        const long double y = s[0], cb = s[1] - 128.0L, cr = s[2] - 128.0L;
        d[2] = TruncByte(y + 1.402L * cr);
        d[1] = TruncByte(y - 0.34414L * cb - 0.71414L * cr);
        d[0] = TruncByte(y + 1.772L * cb);
    }
}

void LabToBGR(const uint8_t* s, uint8_t* d, int32_t count) {
    for (int32_t i = 0; i < count; ++i, s += 3, d += 3) {
        const TRGB c = LabToRGB(s);
        d[0] = c.b;
        d[1] = c.g;
        d[2] = c.r;
    }
}

void BGRToLab(const uint8_t* s, uint8_t* d, int32_t count) {
    // TRGB holds b, g, r in that order, so the BGR bytes go in as they lie.
    for (int32_t i = 0; i < count; ++i, s += 3, d += 3) RGBToLab(TRGB{s[0], s[1], s[2]}, d);
}

}  // namespace

int ColorSpaceBytes(TIEColorSpace space) {
    switch (space) {
        case csRGB:
        case csBGR:
        case csCIELab:
        case csYCbCr: return 3;
        case csCMYK: return 4;
        case csGray8: return 1;
        case csRGB48:
        case csRGB48BE: return 6;
        // Unknown spaces count 0 bytes, so the zero fill at the end writes nothing for them.
        default: return 0;
    }
}

void ConvertColorRow(const uint8_t* s, TIEColorSpace sourceSpace, uint8_t* d, TIEColorSpace destSpace,
                     int32_t count, const TIOParamsVals*) {
    // An empty count or a null buffer leaves the destination untouched.
    if (count <= 0 || !s || !d) return;
    if (destSpace == csBGR) {
        switch (sourceSpace) {
            case csBGR: std::memmove(d, s, size_t(count) * 3); return;
            case csRGB:
                std::memmove(d, s, size_t(count) * 3);
                // The copy comes first so that the red and blue swap also works when source and
                // destination are the same buffer.
                for (int32_t i = 0; i < count; ++i) std::swap(d[3 * i], d[3 * i + 2]);
                return;
            case csCMYK: CMYKRowToBGR(s, d, count); return;
            case csCIELab: LabToBGR(s, d, count); return;
            case csRGB48:
                for (int32_t i = 0; i < count; ++i, s += 6, d += 3) {
                    // Each 16-bit sample is little-endian, so its high byte is the odd one.
                    d[0] = s[5];
                    d[1] = s[3];
                    d[2] = s[1];
                }
                return;
            case csRGB48BE:
                for (int32_t i = 0; i < count; ++i, s += 6, d += 3) {
                    // Here the high byte comes first, so the even bytes are kept.
                    d[0] = s[4];
                    d[1] = s[2];
                    d[2] = s[0];
                }
                return;
            case csYCbCr: YCbCrToBGR(s, d, count); return;
            default: break;
        }
    } else if (sourceSpace == csBGR) {
        switch (destSpace) {
            case csCMYK: BGRRowToCMYK(s, d, count); return;
            case csCIELab: BGRToLab(s, d, count); return;
            case csGray8:
                // GrayOf takes red, green, blue, which is the reverse of the BGR byte order.
                for (int32_t i = 0; i < count; ++i, s += 3) d[i] = uint8_t(GrayOf(s[2], s[1], s[0]));
                return;
            default: break;
        }
    }
    // A pair without a rule: a zeroed row rather than whatever the buffer held.
    std::memset(d, 0, size_t(count) * size_t(ColorSpaceBytes(destSpace)));
}

TIEConvertColorRowFunc IEGetConvertColorRow() { return g_convertColorRow.load(); }

// A null converter puts the default back.
void IESetConvertColorRow(TIEConvertColorRowFunc func) { g_convertColorRow = func ? func : &ConvertColorRow; }

void IEConvertColorRow(const uint8_t* source, TIEColorSpace sourceSpace, uint8_t* dest,
                       TIEColorSpace destSpace, int32_t count, const TIOParamsVals* params) {
    g_convertColorRow.load()(source, sourceSpace, dest, destSpace, count, params);
}

}  // namespace velmora
