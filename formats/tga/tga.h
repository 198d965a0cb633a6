// Truevision Targa: colour-mapped, true-colour and grey images, raw or
// run-length encoded, with the TGA 2.0 extension area and footer. Alpha
// travels between the codec and the I/O layer as a TIEMask.
//
// Every operation reports failure through the progress record's abort flag.
#pragma once

#include <memory>

namespace velmora {

class TStream;
class TIEBitmap;
class TIEMask;
class TIOParamsVals;
struct TIEProgressInfo;

// Decodes the Targa image at the stream's position. Alpha (32-bit pixels or
// colour-map entries, the attribute bit of 16-bit pixels, grey-and-alpha
// pixels) goes into `mask`, created when needed and freed again when every
// alpha value is 0; with `ignoreAlpha` it is not read.
void DecodeTGA(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, bool ignoreAlpha,
               std::unique_ptr<TIEMask>& mask, bool headerOnly, TIEProgressInfo& progress);
// Writes an ieRGB24 or ieBW1 bitmap (any other layout writes nothing). A mask
// makes a 32-bit image. The depth follows the parameter set when it was read
// from a Targa (or set by the caller), else the bitmap's layout.
void EncodeTGA(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, const TIEMask* mask,
               TIEProgressInfo& progress);
// True when the 18 header bytes at the stream's position describe an image
// this codec reads; the position is restored.
bool ProbeTGA(TStream& stream);

}  // namespace velmora
