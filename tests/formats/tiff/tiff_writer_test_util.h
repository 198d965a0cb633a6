// Pictures and helpers shared by the TIFF writer tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "formats/params.h"
#include "image/bitmap.h"
#include "tests/formats/tiff/tiff_file_reader.h"
#include "tests/support/test_support.h"

namespace velmora::tifftest {

// The four inputs a conversion meets most, as a TIFF reader delivers them: the
// bitmap and the depth fields the reader sets.
enum class TInput { Bilevel, Gray, Palette, RGB };
const char* InputName(TInput input);

// Odd sizes so that rows end inside a byte and strips are uneven.
constexpr int32_t kPictureWidth = 45;
constexpr int32_t kPictureHeight = 29;

// Fills `bmp` with a picture of that kind (ieBW1 for Bilevel, ieRGB24 else:
// grey values, 12 colours, or a smooth colour field) and sets the depth fields
// of `params` as a reader of such a TIFF file would.
void MakeInput(TInput input, TIEBitmap& bmp, TIOParamsVals& params, int32_t width = kPictureWidth,
               int32_t height = kPictureHeight);
// A colour picture with more than 256 colours.
void FillColourField(TIEBitmap& bmp, int32_t width, int32_t height, TIEPixelLayout layout = ieRGB24);

// Writes `bmp` through the TIFF codec binding into `path`; false when the save
// was aborted (no file is left then).
bool SaveTIFF(const TIEBitmap& bmp, TIOParamsVals& params, const std::filesystem::path& path);
// Writes with EncodeTIFF into memory; 0 pages on failure.
int32_t EncodeToMemory(TIEBitmap* bmp, TIOParamsVals& params, std::vector<uint8_t>& file);

// Whether the TIFF codec in this build can read (the reader is another part).
bool HaveTIFFReader();
// Loads page `page` of a TIFF file with our reader.
bool LoadWithOurReader(const std::filesystem::path& path, int32_t page, TIEBitmap& out,
                       TIOParamsVals* params = nullptr);

}  // namespace velmora::tifftest
