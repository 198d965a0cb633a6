// The TIFF reader on arbitrary bytes: the detection tests, the tag listing,
// a parameters-only pass over every page the chain names (up to a few), and
// a full decode of the first page and of one more.
//
// The size of the input also picks the variants: bit 0 the native pixel
// layouts, bit 1 turning the picture upright by its orientation.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "formats/tiff/tiff.h"
#include "image/bitmap.h"
#include "image/mask.h"
#include "io/params.h"
#include "io/progress.h"
#include "io/stream.h"

using namespace velmora;

namespace {

int32_t Decode(TIEMemStream& stream, int32_t index, bool paramsOnly, size_t variant) {
    TIOParamsVals params;
    params.SetImageIndex(index);
    params.NativePixelFormat = (variant & 1) != 0;
    params.SetAutoRotate((variant & 2) != 0);
    TIEBitmap bitmap;
    std::unique_ptr<TIEMask> mask;
    bool aborted = false;
    TIEProgressInfo progress;
    progress.AbortFlag = &aborted;
    int32_t pages = 0;
    stream.SetPosition(0);
    DecodeTIFF(bitmap, stream, pages, false, false, true, mask, paramsOnly, progress, &params);
    if (!aborted && !paramsOnly && !bitmap.IsEmpty() && mask && !mask->Full())
        bitmap.AlphaChannel()->AlphaFromMask(mask.get());
    return pages;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    TIEBitmapSettings::SetPixelLimit(256 << 20);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    TIEMemStream stream(data, int64_t(size));
    ProbeTIFF(stream);
    ProbeCameraRawTIFF(stream);
    ProbeHDP(stream);
    ListTIFFTags(stream);
    const int32_t pages = Decode(stream, 0, false, size);
    for (int32_t i = 1; i < pages && i < 4; ++i) Decode(stream, i, true, size);
    if (pages > 1) Decode(stream, pages - 1, false, size);
    return 0;
}
