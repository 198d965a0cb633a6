// Headerless pixel data: rows dumped by a camera or scanner, or pixel values
// written as decimal or hexadecimal text. The caller allocates the bitmap with
// the width, height and layout of the data; the raw bitmap group of the
// parameter set says how the data are laid out (text or binary, row
// alignment, offset, channel order, planes). Reached only by asking for the
// kind fkBMPRAW; no content test finds it.
#pragma once

#include <cstdint>
#include <string>

#include "image/pixel_layout.h"

namespace velmora {

class TStream;
class TIEBitmap;
class TIOParamsVals;
struct TIEProgressInfo;
struct TIERawBitmapParams;

// Fills the allocated bitmap from the data at the stream's position.
// Samples are 16-bit little-endian words for ieGray16 and ieRGB48, 32-bit
// floats for ie32f and bytes otherwise (ieBW1: bytes of eight pixels).
// Colour data come in R, G, B order unless BmpRawBGR says B, G, R. Fails
// with a reason when the data end before the picture does, on an empty
// bitmap, on a layout it does not read and on an unknown planar mode.
void ReadRawBitmap(TStream& stream, TIEBitmap& bitmap, const TIERawBitmapParams& raw,
                   TIEProgressInfo& progress);

}  // namespace velmora
