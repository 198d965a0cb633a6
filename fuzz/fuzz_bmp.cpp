// The BMP decoder on arbitrary bytes, with and without alpha and in the
// palette layout; what decodes is encoded again and decoded once more.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "formats/bmp/bmp.h"
#include "formats/params.h"
#include "image/bitmap.h"
#include "image/mask.h"
#include "io/progress.h"
#include "io/stream.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    velmora::TIEBitmapSettings::SetPixelLimit(256 << 20);
    return 0;
}

namespace {

bool Decode(const uint8_t* data, size_t size, velmora::TIEBitmap& bitmap, velmora::TIOParamsVals& params,
            bool skipAlpha, bool headerless) {
    using namespace velmora;
    TIEMemStream stream(data, int64_t(size));
    if (headerless) stream.SetPosition(14);
    bool aborted = false;
    TIEProgressInfo progress;
    progress.AbortFlag = &aborted;
    std::unique_ptr<TIEMask> alpha;
    DecodeBMP(stream, bitmap, params, progress, 0, skipAlpha, alpha, headerless, false);
    if (!aborted && alpha) bitmap.AlphaChannel()->AlphaFromMask(alpha.get());
    return !aborted;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace velmora;
    const uint8_t flags = size > 0 ? data[size - 1] : 0;
    TIOParamsVals params;
    params.NativePixelFormat = flags & 1;
    TIEBitmap bitmap;
    if (!Decode(data, size, bitmap, params, flags & 2, flags & 4) || bitmap.IsEmpty()) return 0;
    // Keep the second round small: the encoder's cost is not under test.
    if (int64_t(bitmap.Width()) * bitmap.Height() > (1 << 16)) return 0;
    params.BmpCompression = (flags >> 3) & 1;
    params.BmpVersion = (flags >> 4) & 3;
    if (params.BmpVersion == 2 && (bitmap.Width() > 0xFFFF || bitmap.Height() > 0xFFFF))
        params.BmpVersion = 1;
    TMemoryStream out;
    bool aborted = false;
    TIEProgressInfo progress;
    progress.AbortFlag = &aborted;
    EncodeBMP(out, bitmap, params, flags & 64, progress);
    if (aborted) __builtin_trap();  // a decoded picture must always be writable
    TIOParamsVals again;
    TIEBitmap back;
    if (!Decode(out.Data(), size_t(out.Size()), back, again, false, false)) __builtin_trap();
    if (back.Width() != bitmap.Width() || back.Height() != bitmap.Height()) __builtin_trap();
    return 0;
}
