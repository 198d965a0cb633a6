// Camera raw decoding of arbitrary bytes through the I/O layer (LibRaw's
// identification, unpacking and development), then the same bytes as
// headerless pixel data in a small bitmap, in every text and planar mode the
// first byte picks.
#include "fuzz/fuzz_support.h"
#include "io/rawbitmap_params.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    velmora::fuzz::LimitPixels();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace velmora;
    fuzz::ProbeLoadAndRoundTrip(data, size, fkRAW, false);
    if (size < 2) return 0;
    static constexpr TIEPixelLayout kLayouts[] = {ieBW1,   iePal8, ieGray8, ieGray16,
                                                  ieRGB24, ie32f,  ieCMYK,  ieRGB48};
    const uint8_t mode = data[0], shape = data[1];
    TIEImageIO io;
    io.AutoAdjustDPI = false;
    io.Bitmap()->Allocate(1 + (shape & 15), 1 + (shape >> 4), kLayouts[mode & 7]);
    TIERawBitmapParams& raw = io.Params();
    raw.BmpRawDataFormat = uint8_t((mode >> 3) % 3);
    raw.BmpRawPlanar = (mode >> 5) & 1;
    raw.BmpRawBGR = (mode >> 6) & 1;
    raw.BmpRawRowAlign = (mode & 0x80) ? 32 : 8;
    io.LoadImageBuffer(data + 2, int64_t(size - 2), fkBMPRAW);
    return 0;
}
