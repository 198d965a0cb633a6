// The DICOM element walk and frame decoding on arbitrary bytes through the I/O
// layer: the frame count, a header pass and a full load of two frames.
#include "formats/dicom/dicom.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    velmora::fuzz::LimitPixels();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace velmora;
    TIEMemStream stream(data, int64_t(size));
    const int32_t frames = DicomFrameCount(stream);
    fuzz::ProbeLoadAndRoundTrip(data, size, fkDICOM, false);
    if (frames > 1) {
        TIEImageIO io;
        io.AutoAdjustDPI = false;
        io.Params().SetImageIndex(frames - 1);
        stream.SetPosition(0);
        io.LoadImageStreamOfKind(stream, fkDICOM);
    }
    return 0;
}
