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

namespace {

// Mirrors every row (left-right) of a byte-aligned or bilevel image.
void MirrorLeftRight(TIEBitmap& bitmap) {
    const int32_t w = bitmap.Width();
    const int32_t bits = bitmap.BitCount();
    for (int32_t y = 0; y < bitmap.Height(); ++y) {
        uint8_t* row = bitmap.Scanline(y);
        if (bits == 1) {
            for (int32_t a = 0, b = w - 1; a < b; ++a, --b) {
                const bool va = bitmap.PixelBit(a, y), vb = bitmap.PixelBit(b, y);
                bitmap.SetPixelBit(a, y, vb);
                bitmap.SetPixelBit(b, y, va);
            }
            continue;
        }
        const size_t px = size_t(bits / 8);
        for (int32_t a = 0, b = w - 1; a < b; ++a, --b)
            std::swap_ranges(row + size_t(a) * px, row + size_t(a + 1) * px, row + size_t(b) * px);
    }
    if (TIEBitmap* alpha = const_cast<TIEBitmap*>(bitmap.ExistingAlphaChannel())) MirrorLeftRight(*alpha);
}

void FlipTopBottom(TIEBitmap& bitmap) {
    const size_t len = size_t(bitmap.RowLen());
    for (int32_t a = 0, b = bitmap.Height() - 1; a < b; ++a, --b)
        std::swap_ranges(bitmap.Scanline(a), bitmap.Scanline(a) + len, bitmap.Scanline(b));
    if (TIEBitmap* alpha = const_cast<TIEBitmap*>(bitmap.ExistingAlphaChannel())) FlipTopBottom(*alpha);
}

}  // namespace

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

void TurnUpright(TIEBitmap& bitmap, int32_t orientation) {
    if (bitmap.IsEmpty()) return;
    switch (orientation) {
        case 2: MirrorLeftRight(bitmap); break;
        case 3: IERotate(bitmap, 180, 0); break;
        case 4: FlipTopBottom(bitmap); break;
        case 5:  // transpose: row 0 is the left column
            MirrorLeftRight(bitmap);
            IERotate(bitmap, 90, 0);
            break;
        case 6: IERotate(bitmap, -90, 0); break;
        case 7:  // transverse: row 0 is the right column, read bottom-up
            MirrorLeftRight(bitmap);
            IERotate(bitmap, -90, 0);
            break;
        case 8: IERotate(bitmap, 90, 0); break;
        default: break;
    }
}

}  // namespace velmora
