// The JPEG codec as the TIFF reader reaches it: JPEG-compressed strips and
// tiles (compression 7, and 6 with a JPEGProc of 2 or more) and old-style
// JPEG data. Both functions take the arguments of the JPEG binding's decode
// entry and stream-length scan; this is the one place that binds them.
#include "formats/jpeg/jpeg.h"
#include "formats/tiff/tiff_decode.h"

namespace velmora {

int32_t DecodeJPEGForTIFF(TStream& stream, TStream* tables, TIEBitmap& bitmap, bool nativeLayout,
                          int32_t rowLimit, bool readICC, bool invertCMYK, bool readMetadata,
                          bool keepComponents, bool headerOnly, TIEProgressInfo& progress,
                          TIOParamsVals& params) {
    return DecodeJPEG(stream, tables, bitmap, nativeLayout, rowLimit, readICC, invertCMYK, readMetadata,
                      keepComponents, headerOnly, progress, params);
}

int64_t JPEGStreamLengthForTIFF(TStream& stream) { return JPEGStreamLength(stream); }

}  // namespace velmora
