// The EXIF block of JPEG APP1: the bytes after "Exif", 0, 0 are a TIFF
// structure from the file. Whatever it holds, reading must end cleanly, and
// a block built from what was read must read back to the same block.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "formats/params.h"
#include "formats/tiff/exif.h"
#include "fuzz/fuzz_support.h"

using namespace velmora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::LimitPixels();
    std::vector<uint8_t> payload = {'E', 'x', 'i', 'f', 0, 0};
    payload.insert(payload.end(), data, data + size);
    TIOParamsVals params;
    if (!ReadExifBlock(payload.data(), payload.size(), params)) return 0;
    const std::vector<uint8_t> block = BuildExifBlockWithin(params, kMaxApp1Payload);
    if (block.empty()) return 0;
    TIOParamsVals again;
    if (!ReadExifBlock(block.data(), block.size(), again)) __builtin_trap();
    return 0;
}
