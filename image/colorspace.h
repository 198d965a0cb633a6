// Colour-space conversion of pixel rows. Codecs meet samples in many
// arrangements (R,G,B; 16-bit words in either byte order; CMYK; L*a*b*;
// YCbCr) while colour images are kept as B,G,R. ConvertColorRow converts one
// row between two arrangements; callers go through the process-wide routine
// reference (IEConvertColorRow) so that another routine can be put in its place.
#pragma once

#include <cstdint>

namespace velmora {

class TIOParamsVals;

enum TIEColorSpace : uint8_t {
    csRGB = 0,      // R, G, B bytes
    csBGR = 1,      // B, G, R bytes (the ieRGB24 order)
    csCMYK = 2,     // complemented inks 255-C, 255-M, 255-Y, 255-K
    csCIELab = 4,   // L, a, b as in ieCIELab
    csGray8 = 5,    // grey byte
    csRGB48 = 6,    // R, G, B little-endian words
    csRGB48BE = 7,  // R, G, B big-endian words
    csYCbCr = 8,    // JPEG/JFIF full-range Y, Cb, Cr
};

// Bytes of one pixel of a colour space; 0 for a value that names none.
int ColorSpaceBytes(TIEColorSpace space);

// Converts `count` pixels from `source` (packed pixels of sourceSpace) into
// `dest` (room for count pixels of destSpace). `params` is passed through for
// routines that use embedded profiles; the built-in routine ignores it.
// Supported: csRGB, csBGR, csCMYK, csCIELab, csRGB48, csRGB48BE, csYCbCr ->
// csBGR, and csBGR -> csCMYK, csCIELab, csGray8. Any other pair zero-fills
// the destination row.
void ConvertColorRow(const uint8_t* source, TIEColorSpace sourceSpace, uint8_t* dest, TIEColorSpace destSpace,
                     int32_t count, const TIOParamsVals* params);

using TIEConvertColorRowFunc = void (*)(const uint8_t* source, TIEColorSpace sourceSpace, uint8_t* dest,
                                        TIEColorSpace destSpace, int32_t count, const TIOParamsVals* params);

// The process-wide routine reference (initially ConvertColorRow). Setting null
// restores the built-in routine. Meant to be set before conversions run.
TIEConvertColorRowFunc IEGetConvertColorRow();
void IESetConvertColorRow(TIEConvertColorRowFunc func);

// Converts through the routine reference; what codecs call.
void IEConvertColorRow(const uint8_t* source, TIEColorSpace sourceSpace, uint8_t* dest,
                       TIEColorSpace destSpace, int32_t count, const TIOParamsVals* params = nullptr);

}  // namespace velmora
