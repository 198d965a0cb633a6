// DCX decoding of arbitrary bytes through the I/O layer, then whatever decoded
// inserted as a new page into the same bytes, and that decoded again.
#include <cstddef>
#include <cstdint>
#include <vector>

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
    io.ProbeStreamParamsOfKind(stream, fkDCX);
    stream.SetPosition(0);
    // The first byte picks the page.
    io.Params().SetImageIndex(size > 0 ? data[0] % 4 : 0);
    io.LoadImageStreamOfKind(stream, fkDCX);
    if (io.Aborted() || io.Bitmap()->IsEmpty()) return 0;
    TMemoryStream encoded(std::vector<uint8_t>(data, data + size));
    io.SaveImageStream(encoded, fkDCX);
    if (io.Aborted()) return 0;
    encoded.SetPosition(0);
    TIEImageIO again;
    again.AutoAdjustDPI = false;
    again.LoadImageStreamOfKind(encoded, fkDCX);
    return 0;
}
