// Helpers of the pixel layout conversion that codecs call directly. The in-place
// and copying conversions themselves are TIEBitmap::ChangeLayout and
// TIEBitmap::CopyAndConvert (image/bitmap.h):
//
// - dest.CopyAndConvert(source) fills an already allocated `dest` of the same
//   size from `source`. Pairs without a rule of their own (anything into
//   ieCMYK or ieCIELab except from ieRGB24; anything from ieCMYK, ieCIELab or
//   ieRGB32 except into ieRGB24/ieRGB32; ieRGB48 into iePal8, or into ieBW1 by
//   threshold) first turn the source itself into ieRGB24 in place; a source in
//   a platform raster is copied instead. The destination's BWConversion,
//   PaletteColors and Gray16Range steer the conversion; the source's alpha
//   channel is copied. Equal layouts copy pixels and palette. Nothing happens
//   for another size or a destination in a platform raster.
// - bmp.ChangeLayout(layout) converts in place; when the new layout cannot be
//   allocated the image stays as it was. A platform raster takes only the
//   layouts it can hold (ieBW1, iePal8, ieGray8, ieRGB24, ieRGB32).
#pragma once

#include <cstdint>

#include "image/pixel_layout.h"

namespace velmora {

class TIEBitmap;

// Reads row y of any layout as `Width()` B,G,R triples (the rules of
// TIEBitmap::ReadPixelAsColor, a row at a time).
void ReadRowAsBGR(const TIEBitmap& bitmap, int32_t y, uint8_t* bgr);

// True when every pixel reads as one and the same colour, returned in `color`.
bool IsSingleColor(const TIEBitmap& source, TRGB& color);

// Reduces an image of exactly two distinct colours to ieBW1: `out` gets the
// source's size, bit 0 for pixels of color0 and 1 for color1, with color0 the
// darker of the two. Returns false (and frees `out`) for one colour, more than
// two, or an empty source.
bool TwoColorReduction(TIEBitmap& source, TIEBitmap& out, TRGB& color0, TRGB& color1);

// The 8 x 8 ordered-dither matrix, indexed [x mod 8][y mod 8]; a pixel turns
// white when the entry is below its grey scaled to 0..63.
extern const uint8_t kDitherMatrix[8][8];

}  // namespace velmora
