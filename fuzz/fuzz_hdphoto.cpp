// HD Photo decoding of arbitrary bytes through the I/O layer (the container
// checks, then jxrlib), then a re-encode of whatever decoded and a second
// decode of that.
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    velmora::fuzz::LimitPixels();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    velmora::fuzz::ProbeLoadAndRoundTrip(data, size, velmora::fkHDP);
    return 0;
}
