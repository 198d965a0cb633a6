// JPEG 2000 decoding of arbitrary bytes through the I/O layer (JP2 files and
// code streams, by their signature), then a re-encode of whatever decoded and
// a second decode of that.
#include <cstring>

#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    velmora::fuzz::LimitPixels();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const bool codeStream = size >= 2 && data[0] == 0xFF && data[1] == 0x4F;
    velmora::fuzz::ProbeLoadAndRoundTrip(data, size, codeStream ? velmora::fkJ2K : velmora::fkJP2);
    return 0;
}
