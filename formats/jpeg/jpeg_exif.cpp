#include "formats/jpeg/jpeg_exif.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "formats/params.h"
#include "formats/tiff/exif.h"
#include "image/bitmap.h"
#include "image/image_proc.h"
#include "io/stream_util.h"

namespace velmora {

bool JpegReadExifBlock(const uint8_t* payload, size_t length, TIOParamsVals& params) {
    return ReadExifBlock(payload, length, params);
}

std::vector<uint8_t> JpegBuildExifBlock(const TIOParamsVals& params,
                                        const std::vector<uint8_t>* /*carried*/) {
    // Built from the EXIF group, so that what the image became (orientation,
    // resolution) is what the block says; one APP1 segment must hold it.
    return BuildExifBlockWithin(params, kMaxApp1Payload);
}

TIEBitmap* JpegExifThumbnail(TIOParamsVals& params) { return params.ExifThumbnail.Peek(); }

void TurnUpright(TIEBitmap& bitmap, int32_t orientation) { IETurnUpright(bitmap, orientation); }

}  // namespace velmora
