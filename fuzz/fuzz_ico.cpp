// The icon and cursor decoders and probes on arbitrary bytes; what decodes is
// written as an icon of two sizes and decoded again.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "formats/ico/ico.h"
#include "formats/params.h"
#include "image/bitmap.h"
#include "image/mask.h"
#include "io/progress.h"
#include "io/stream.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    velmora::TIEBitmapSettings::SetPixelLimit(256 << 20);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace velmora;
    // The last byte holds the options, or 0 when the input is empty.
    const uint8_t flags = size > 0 ? data[size - 1] : 0;
    TIEMemStream stream(data, int64_t(size));
    const bool icon = ProbeICO(stream), cursor = ProbeCUR(stream);
    // Probing must leave the stream at its start, and no input may pass as both an icon and a
    // cursor.
    if (stream.Position() != 0 || (icon && cursor)) __builtin_trap();
    ICOImageCount(stream);
    stream.SetPosition(0);

    TIOParamsVals params;
    params.NativePixelFormat = flags & 1;
    // Bits 4-5 pick which of the first four images to decode.
    params.SetImageIndex((flags >> 4) & 3);
    TIEBitmap bitmap;
    std::unique_ptr<TIEMask> mask;
    bool aborted = false;
    TIEProgressInfo progress;
    progress.AbortFlag = &aborted;
    try {
        if (flags & 2)
            DecodeCUR(stream, bitmap, params, flags & 4, mask, progress, flags & 8);
        else
            DecodeICO(stream, bitmap, params, flags & 4, mask, progress, flags & 8);
    } catch (const EIEException&) {
        return 0;  // a depth without a decoder, asked for in its own layout
    }
    // Images over 65536 pixels are skipped: 256×256 is encoded, 257×256 is not.
    if (aborted || bitmap.IsEmpty() || int64_t(bitmap.Width()) * bitmap.Height() > (1 << 16)) return 0;
    if (mask) bitmap.AlphaChannel()->AlphaFromMask(mask.get());
    // Layouts other than RGB24 and BW1 are converted to RGB24 before encoding.
    if (bitmap.Layout() != ieRGB24 && bitmap.Layout() != ieBW1) bitmap.ChangeLayout(ieRGB24);
    // The first entry is 16×16 at 32 or 4 bits. The second is 1 to 255 pixels wide, taken from
    // byte 0, by 3 high, at 8 or 1 bits.
    const int32_t bits[2] = {(flags & 0x40) ? 4 : 32, (flags & 0x80) ? 1 : 8};
    const TIEIcoSize sizes[2] = {{16, 16}, {uint8_t(1 + data[0] % 255), 3}};
    TMemoryStream out;
    EncodeICO(out, bitmap, params, bits, sizes, progress);
    if (aborted) __builtin_trap();
    TIOParamsVals again;
    // Index 1 reads back the second entry, whose size must match the one asked for.
    again.SetImageIndex(1);
    TIEBitmap back;
    std::unique_ptr<TIEMask> backMask;
    TIEMemStream written(out.Data(), out.Size());
    DecodeICO(written, back, again, false, backMask, progress, false);
    if (aborted || back.Width() != sizes[1].Width || back.Height() != 3) __builtin_trap();
    return 0;
}
