// EMF drawing of arbitrary bytes through the I/O layer: the probe, then the
// load at the picture's own size with its alpha drawing. Pictures are
// capped at 512 pixels a side so that an input runs in bounded time.
#include "formats/metafile/metafile.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    velmora::fuzz::LimitPixels();
    velmora::SetMetafileMaxSize(512);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    velmora::fuzz::ProbeLoadAndRoundTrip(data, size, velmora::fkEMF, false);
    return 0;
}
