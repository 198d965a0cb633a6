// The lossless JPEG decoder of the DICOM reader on arbitrary bytes.
#include <string>

#include "formats/dicom/dicom.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    velmora::fuzz::LimitPixels();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    velmora::TLosslessJPEGImage image;
    std::string error;
    velmora::DecodeLosslessJPEG(data, size, image, error);
    return 0;
}
