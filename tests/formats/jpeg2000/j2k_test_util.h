// Helpers of the JPEG 2000 tests: small pictures, our encoder and decoder on
// bytes, the oracle's decoding and patches of a JP2's colour box.
#pragma once

#include <memory>
#include <vector>

#include "formats/jpeg2000/j2k.h"
#include "formats/params.h"
#include "image/bitmap.h"
#include "io/result.h"
#include "tests/support/test_support.h"

namespace velmora::j2k_test {

// Patterns with every sample value in use: grey, RGB, and an alpha ramp.
test::PixelImage GrayPicture(int w, int h);  // as RGB with equal channels
void FillRGB(TIEBitmap& bmp, int w, int h);
void FillAlpha(TIEBitmap& bmp);

// Our encoder on a fresh picture, lossless.
std::vector<uint8_t> EncodeGray(int w, int h, TIEJ2kContainer container);
std::vector<uint8_t> EncodeRGB(int w, int h, TIEJ2kContainer container);
std::vector<uint8_t> Encode(TIEBitmap& bmp, TIOParamsVals& params, TIEJ2kContainer container,
                            TIEResult* result = nullptr);

struct TDecoded {
    std::unique_ptr<TIEBitmap> bitmap = std::make_unique<TIEBitmap>();
    TIOParamsVals params;
    bool aborted = false;
    TIEResult result;
};
TDecoded Decode(const std::vector<uint8_t>& bytes, bool headerOnly = false);

// opj_decompress's picture of a file (the first component's file when it
// writes one per component); false when it fails.
bool OpjDecode(const test::fs::path& file, test::PixelImage& out);
// opj_dump's text for a file.
std::string OpjDump(const test::fs::path& file);
void WritePGM(const test::fs::path& path, const test::PixelImage& image);

// Sets the EnumCS of the first colr box; false when there is none.
bool SetEnumeratedColourSpace(std::vector<uint8_t>& jp2, uint32_t cs);

}  // namespace velmora::j2k_test
