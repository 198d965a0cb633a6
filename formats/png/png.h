// PNG through libpng: decoding any PNG datastream into a TIEBitmap (with an
// alpha channel when the file carries transparency) and writing a bitmap, an
// optional opacity mask and the parameter set as a PNG datastream.
#pragma once

#include "io/stream.h"

namespace velmora {

class TIEBitmap;
class TIEMask;
class TIOParamsVals;
struct TIEProgressInfo;

// Raised by the encoder when the library refuses what it is asked to write.
class EInvalidGraphic : public EIEException {
public:
    using EIEException::EIEException;
};

// Reads one PNG datastream from the stream's position. With headerOnly the
// parameter set is filled and no pixels are decoded. Every failure (library
// error, short read, damaged data) sets the progress record's abort flag;
// rows decoded before the failure stay in the bitmap. Never raises.
void DecodePNG(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, bool headerOnly,
               TIEProgressInfo& progress);

// Writes one PNG datastream. `mask` is null or an 8-bit opacity plane of the
// bitmap's size (written as alpha unless it is marked full). A short write
// sets the abort flag; anything the library refuses raises EInvalidGraphic
// with "Error on creating PNG".
void EncodePNG(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, const TIEMask* mask,
               TIEProgressInfo& progress);

// True when the stream holds the start of the PNG signature at its position;
// the position is restored.
bool ProbePNG(TStream& stream);

// For containers that embed PNG datastreams (icon and cursor entries): decodes
// the datastream at the stream's position into an ieRGB24 bitmap (never the
// native layouts), with an alpha channel when the datastream carries
// transparency. Returns false, with nothing raised, when it cannot be decoded.
bool DecodePNGImage(TStream& stream, TIEBitmap& bitmap);

}  // namespace velmora
