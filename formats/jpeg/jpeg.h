// The JPEG codec: decode and encode through libjpeg (v62 interface), and the
// marker scans that other codecs use for JPEG data inside their own files.
//
// Every operation reports failure by setting the progress record's abort
// flag and returns normally; the encoder also raises EIEJpegException when
// the library rejects the data or the settings.
#pragma once

#include <cstdint>

#include "io/stream.h"

namespace velmora {

class TIEBitmap;
class TIOParamsVals;
struct TIEProgressInfo;

// A library error, with the library's message text (parameters shown as "?").
class EIEJpegException : public EIEException {
public:
    using EIEException::EIEException;
};

// Decodes one JPEG datastream into `bitmap` and the parameter set; returns
// the number of rows delivered.
//   stream          at, or up to 149 bytes before, the start-of-image marker
//   tablesStream    null, or an abbreviated tables-only datastream read first
//   nativeLayout    keep gray as ieGray8 and CMYK as ieCMYK (else ieRGB24)
//   rowLimit        rows to decode at most; -1 for the whole image
//   readICC         run the ICC profile pre-pass
//   invertCMYK      complement CMYK samples before the RGB conversion
//   readMetadata    read IPTC, EXIF and XMP from the kept markers
//   keepComponents  deliver three-component data unconverted, in stream order
//   headerOnly      fill the parameter set only
int32_t DecodeJPEG(TStream& stream, TStream* tablesStream, TIEBitmap& bitmap, bool nativeLayout,
                   int32_t rowLimit, bool readICC, bool invertCMYK, bool readMetadata, bool keepComponents,
                   bool headerOnly, TIEProgressInfo& progress, TIOParamsVals& params);

// Writes one complete datastream (SOI to EOI) at the stream's position.
void EncodeJPEG(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TIEProgressInfo& progress);
// The same; with `plainInks` a CMYK or YCCK datastream stores plain inks
// (0 = no ink, as TIFF's separated data) instead of complemented ones.
void EncodeJPEG(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TIEProgressInfo& progress,
                bool plainInks);

// Position of the first FF D8 FF at the current position or, with `search`,
// at one of the 149 positions after it; -1 when there is none. Without
// `search` a match gives 0. The stream position is restored.
int64_t LocateJPEGStart(TStream& stream, bool search);

// Bytes from the current position through the datastream's EOI marker (or to
// the end of the stream); the position is restored.
int64_t JPEGStreamLength(TStream& stream);

// Assembles the ICC profile from the APP2 chunks ahead of the frame header into
// the parameter set's input profile; the position is restored.
void ReadJPEGICCProfile(TStream& stream, TIOParamsVals& params);

}  // namespace velmora
