// The TIFF reader on arbitrary bytes: the detection tests, the tag listing,
// a parameters-only pass over the first pages the chain names, and a full
// decode of the first page and of the last.
//
// Pixels are decoded only for images of up to 16 million samples (tiles
// counted whole): the reader's cost grows with the picture, not with the
// input, and a few bytes can name a picture the size of the pixel limit,
// which takes longer than a fuzzing run allows per input under the
// sanitizers.
//
// The size of the input also picks the variants: bit 0 the native pixel
// layouts, bit 1 turning the picture upright by its orientation.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "formats/params.h"
#include "formats/tiff/tiff.h"
#include "formats/tiff/tiff_directory.h"
#include "image/bitmap.h"
#include "image/mask.h"
#include "io/progress.h"
#include "io/stream.h"

using namespace velmora;

namespace {

constexpr int64_t kMaxSamples = 16 << 20;

struct TPageInfo {
    int32_t Pages = 0;
    int64_t Samples = 0;
};

TPageInfo Decode(TIEMemStream& stream, int32_t index, bool paramsOnly, size_t variant) {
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
    TPageInfo info{pages, -1};
    // The samples the decoding would produce, tiles padded out.
    TTIFFDirectory dir;
    dir.Stream = &stream;
    int32_t count = 0;
    uint8_t head[8] = {};
    stream.SetPosition(0);
    if (stream.Read(head, 8) != 8 || (head[0] != 'I' && head[0] != 'M')) return info;
    dir.LittleEndian = head[0] == 'I';
    const uint32_t first = dir.LittleEndian
                               ? uint32_t(head[4] | head[5] << 8 | head[6] << 16 | head[7] << 24)
                               : uint32_t(head[4] << 24 | head[5] << 16 | head[6] << 8 | head[7]);
    if (!LoadTIFFDirectory(dir, first, index, count)) return info;
    const int64_t w = params.Width, h = params.Height, s = params.SamplesPerPixel;
    const int64_t tw = std::max<int64_t>(dir.ReadInteger(322, 0), 0),
                  tl = std::max<int64_t>(dir.ReadInteger(323, 0), 0);
    if (w < 0 || h < 0 || s < 0 || w + tw > kMaxSamples || h + tl > kMaxSamples || s > 64) return info;
    info.Samples = (w + tw) * (h + tl) * s;
    return info;
}

bool Small(const TPageInfo& info) { return info.Samples >= 0 && info.Samples <= kMaxSamples; }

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
    const TPageInfo first = Decode(stream, 0, true, size);
    if (Small(first)) Decode(stream, 0, false, size);
    for (int32_t i = 1; i < first.Pages && i < 4; ++i) Decode(stream, i, true, size);
    if (first.Pages > 1 && Small(Decode(stream, first.Pages - 1, true, size)))
        Decode(stream, first.Pages - 1, false, size);
    return 0;
}
