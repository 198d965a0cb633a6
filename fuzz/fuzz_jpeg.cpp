// The JPEG decoder on arbitrary bytes: full decode, then the encoder on what
// came out and the decoder once more on that.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "formats/jpeg/jpeg.h"
#include "formats/params.h"
#include "image/bitmap.h"
#include "io/progress.h"
#include "io/stream.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    velmora::TIEBitmapSettings::SetPixelLimit(256 << 20);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace velmora;
    TIEMemStream stream(data, int64_t(size));
    TIEBitmap bitmap;
    TIOParamsVals params;
    bool aborted = false;
    TIEProgressInfo progress;
    progress.AbortFlag = &aborted;
    // The first byte picks the options the other callers use.
    const uint8_t flags = size ? data[0] : 0;
    params.JpegScale = uint8_t(flags & 3);
    params.JpegAutoRotate = flags & 4;
    const int32_t rows = DecodeJPEG(stream, nullptr, bitmap, flags & 8, (flags & 16) ? 7 : -1, true,
                                    flags & 32, true, flags & 64, false, progress, params);
    // Rows count the stored orientation; the auto-rotation may have turned the image.
    if (rows < 0 || rows > std::max(bitmap.Width(), bitmap.Height())) __builtin_trap();
    JPEGStreamLength(stream);
    if (aborted || bitmap.IsEmpty() || int64_t(bitmap.Width()) * bitmap.Height() > (1 << 20)) return 0;

    TMemoryStream out;
    try {
        EncodeJPEG(out, bitmap, params, progress);
    } catch (const EIEJpegException&) {
        return 0;
    }
    if (aborted) return 0;
    TIEBitmap again;
    TIOParamsVals params2;
    TIEMemStream in(out.Data(), out.Size());
    DecodeJPEG(in, nullptr, again, false, -1, true, false, true, false, false, progress, params2);
    if (aborted || again.Width() != bitmap.Width() || again.Height() != bitmap.Height()) __builtin_trap();
    return 0;
}
