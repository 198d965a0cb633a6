// Content detection and the parameter probe of every kind on arbitrary bytes.
#include <cstddef>
#include <cstdint>

#include "image/bitmap.h"
#include "io/detect.h"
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
    const TIEFileKind kind = DetectStreamKind(stream);
    if (stream.Position() != 0) __builtin_trap();
    TIEImageIO io;
    io.ProbeStreamParamsOfKind(stream, kind);
    return 0;
}
