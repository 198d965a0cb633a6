// The GIF decoder on arbitrary bytes, the first frames composed as the
// multi-image loader composes them; the last picture is written again and
// must decode again to the same size.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "formats/gif/gif.h"
#include "formats/params.h"
#include "image/bitmap.h"
#include "image/mask.h"
#include "image/quantizer.h"
#include "io/progress.h"
#include "io/stream.h"

using namespace velmora;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Keep the library's own limit well below the fuzzer's budgets: the
    // logical screen a few bytes declare is composed within that limit, and
    // composing and encoding a large one under the sanitizers takes longer
    // than a run may.
    TIEBitmapSettings::SetPixelLimit(4 << 20);
    // The colour network samples every 30th pixel: palettes are not under test.
    TIEQuantizer::SetSamplingQuality(1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // The whole input is the file (so that real files seed the run); the
    // options come from two of its bytes.
    const uint8_t flags = uint8_t(data[size - 1] ^ data[size / 2]);
    TIEMemStream in(data, int64_t(size));
    TIEGifCanvas canvas;
    TIEBitmap frame;
    TIOParamsVals params;
    int32_t count = 1;
    bool aborted = false;
    TIEProgressInfo progress;
    progress.AbortFlag = &aborted;
    for (int32_t k = 0; k < count && k < 4; ++k) {
        in.SetPosition(0);
        params.SetDefaults();
        params.NativePixelFormat = flags & 1;
        params.SetImageIndex(k);
        frame.Free();
        std::unique_ptr<TIEMask> mask;
        DecodeGIF(in, frame, count, false, mask, false, progress, params);
        if (aborted || frame.IsEmpty()) return 0;
        if (mask) frame.AlphaChannel()->AlphaFromMask(mask.get());
        const TIEPixelLayout layout = frame.Layout();
        if (count >= 2 && !canvas.Compose(frame, params)) return 0;
        TIEGifCanvas::RestoreLayout(frame, layout);
    }
    TMemoryStream out;
    params.BitsPerSample = 1 + flags % 8;
    EncodeGIF(out, frame, params, progress);
    if (aborted) __builtin_trap();
    out.SetPosition(0);
    TIOParamsVals params2;
    TIEBitmap again;
    std::unique_ptr<TIEMask> mask;
    int32_t n = 0;
    DecodeGIF(out, again, n, false, mask, false, progress, params2);
    if (aborted || n != 1 || again.Width() != frame.Width() || again.Height() != frame.Height())
        __builtin_trap();
    return 0;
}
