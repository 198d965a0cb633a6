// The PNG decoder on arbitrary bytes; whatever decodes is written again and
// must decode again to the same size.
#include <cstddef>
#include <cstdint>

#include "formats/params.h"
#include "formats/png/png.h"
#include "image/bitmap.h"
#include "image/mask.h"
#include "io/progress.h"
#include "io/stream.h"

using namespace velmora;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Keep the library's own limit below the fuzzer's memory budget.
    TIEBitmapSettings::SetPixelLimit(256 << 20);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // The whole input is the file (so that real files seed the run); the
    // options come from two of its bytes.
    const uint8_t flags = uint8_t(data[size - 1] ^ data[size / 2]);
    TIEMemStream in(data, int64_t(size));
    TIEBitmap bitmap;
    TIOParamsVals params;
    params.NativePixelFormat = flags & 1;
    bool aborted = false;
    TIEProgressInfo progress;
    progress.AbortFlag = &aborted;
    DecodePNG(in, bitmap, params, (flags & 2) != 0, progress);
    if (aborted || bitmap.IsEmpty() || int64_t(bitmap.Width()) * bitmap.Height() > (1 << 20)) return 0;

    TMemoryStream out;
    params.PngInterlaced = flags & 4;
    TIEMask mask;
    if (const TIEBitmap* a = bitmap.ExistingAlphaChannel()) a->MaskFromImage(mask);
    try {
        EncodePNG(out, bitmap, params, mask.IsEmpty() ? nullptr : &mask, progress);
    } catch (const EInvalidGraphic&) {
        __builtin_trap();  // a decoded image must always be writable
    }
    if (aborted) __builtin_trap();
    out.SetPosition(0);
    TIEBitmap again;
    TIOParamsVals params2;
    DecodePNG(out, again, params2, false, progress);
    if (aborted || again.Width() != bitmap.Width() || again.Height() != bitmap.Height()) __builtin_trap();
    return 0;
}
