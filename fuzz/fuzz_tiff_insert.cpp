// Page insertion into hostile TIFF files: the writer walks the directory
// chain of a file it did not write.
//
// Input: byte 0 picks the page index asked for (bits 1-3, minus 1, so -1..6)
// and the file (bit 0 set: the rest of the input is the file; clear: a valid
// three-page file with the rest of the input as (position, value) byte
// patches). Whatever the file holds, the insertion must end, and its bytes
// must stay as they were except for the one 4-byte link it rewrites.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "formats/params.h"
#include "formats/tiff/tiff_writer.h"
#include "image/bitmap.h"
#include "io/progress.h"
#include "io/stream.h"

using namespace velmora;

namespace {

void Check(bool ok) {
    if (!ok) __builtin_trap();
}

int32_t Encode(TStream& s, bool insert, TIEBitmap& page, int32_t index, uint8_t compression) {
    TIOParamsVals params;
    params.TiffImageIndex = index;
    params.TiffCompression = compression;
    bool aborted = false;
    TIEProgressInfo progress;
    progress.AbortFlag = &aborted;
    const int32_t pages = EncodeTIFF(s, insert, &page, progress, params);
    Check((pages == 0) == aborted);
    return pages;
}

TIEBitmap& Page() {
    static TIEBitmap page(5, 3, ieRGB24);
    static const bool filled = [] {
        for (int32_t y = 0; y < 3; ++y)
            for (int32_t x = 0; x < 5; ++x) page.SetPixelRGB(x, y, TRGB{uint8_t(x * 40), uint8_t(y * 80), 7});
        return true;
    }();
    (void)filled;
    return page;
}

const std::vector<uint8_t>& BaseFile() {
    static const std::vector<uint8_t> file = [] {
        TMemoryStream s;
        Encode(s, false, Page(), 0, tfcLZW);
        s.SetPosition(0);
        Encode(s, true, Page(), 5, tfcPackBits);
        s.SetPosition(0);
        Encode(s, true, Page(), 0, tfcNone);
        return s.Bytes();
    }();
    return file;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    TIEBitmapSettings::SetPixelLimit(256 << 20);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    std::vector<uint8_t> file;
    if (data[0] & 1) {
        file.assign(data + 1, data + size);
    } else {
        file = BaseFile();
        for (size_t i = 1; i + 2 < size; i += 3)
            file[(data[i] | size_t(data[i + 1]) << 8) % file.size()] = data[i + 2];
    }
    const int32_t index = int32_t((data[0] >> 1) & 7) - 1;
    TMemoryStream s(file);
    const int32_t pages = Encode(s, true, Page(), index, tfcLZW);
    const std::vector<uint8_t>& out = s.Bytes();
    Check(out.size() >= file.size());
    if (pages == 0) return 0;
    Check(pages >= 1 && out.size() > file.size());
    // Only the link to the new page changed in the old bytes.
    size_t first = file.size(), last = 0;
    for (size_t i = 0; i < file.size(); ++i)
        if (out[i] != file[i]) {
            first = std::min(first, i);
            last = i;
        }
    Check(first == file.size() || last - first < 4);
    return 0;
}
