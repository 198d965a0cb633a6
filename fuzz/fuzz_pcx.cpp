// PCX decoding of arbitrary bytes through the I/O layer, then a re-encode of
// whatever decoded and a second decode of that.
#include <cstddef>
#include <cstdint>

#include "image/bitmap.h"
#include "io/image_io.h"
#include "io/stream.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Keep the library's own limit below the fuzzer's memory budget.
    velmora::TIEBitmapSettings::SetPixelLimit(256 << 20);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace velmora;
    TIEMemStream stream(data, int64_t(size));
    TIEImageIO io;
    io.AutoAdjustDPI = false;
    io.ProbeStreamParamsOfKind(stream, fkPCX);
    stream.SetPosition(0);
    io.LoadImageStreamOfKind(stream, fkPCX);
    if (io.Aborted() || io.Bitmap()->IsEmpty()) return 0;
    TMemoryStream encoded;
    io.SaveImageStream(encoded, fkPCX);
    if (io.Aborted()) return 0;
    encoded.SetPosition(0);
    TIEImageIO again;
    again.AutoAdjustDPI = false;
    again.LoadImageStreamOfKind(encoded, fkPCX);
    return 0;
}
