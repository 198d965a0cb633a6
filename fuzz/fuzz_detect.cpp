// Content detection and the parameter probe of every kind on arbitrary bytes.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_support.h"
#include "io/detect.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    velmora::fuzz::LimitPixels();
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
