/*
 * Builds deterministic pictures for the TIFF writer tests and wraps the ways to write and read
 * them. MakeInput fills a bitmap and sets the params depth fields to match, SaveTIFF or
 * EncodeToMemory writes the result, and LoadWithOurReader reads a page back. HaveTIFFReader tells
 * callers whether reading back is possible. ASSERT_TRUE inside these void helpers returns only
 * from the helper, so callers must check for fatal failures themselves.
 */
#include "tests/formats/tiff/tiff_writer_test_util.h"

#include "formats/tiff/tiff_writer.h"
#include "io/format_table.h"
#include "io/image_io.h"
#include "io/progress.h"
#include "io/stream.h"

namespace velmora::tifftest {

const char* InputName(TInput input) {
    switch (input) {
        case TInput::Bilevel: return "bilevel";
        case TInput::Gray: return "gray";
        case TInput::Palette: return "palette";
        case TInput::RGB: return "rgb";
    }
    // Reached only for a value outside the four enumerators, because every case returns.
    return "?";
}

// The picture is built in a private ieRGB24 bitmap first, so every target layout receives the same
// colours. For example, pixel (10, 3) gets the components 53, 234 and 30.
void FillColourField(TIEBitmap& bmp, int32_t w, int32_t h, TIEPixelLayout layout) {
    TIEBitmap rgb;
    rgb.SetLocation(ieMemoryBlock);
    ASSERT_TRUE(rgb.Allocate(w, h, ieRGB24));
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
            rgb.SetPixelRGB(x, y, TRGB{uint8_t(x * 5 + y), uint8_t(255 - y * 7), uint8_t((x * y) & 0xFF)});
    bmp.SetLocation(ieMemoryBlock);
    // Any layout other than ieRGB24 is allocated at the same size first, because CopyAndConvert
    // converts into an existing bitmap.
    if (layout == ieRGB24) {
        bmp.Assign(rgb);
        return;
    }
    ASSERT_TRUE(bmp.Allocate(w, h, layout));
    bmp.CopyAndConvert(rgb);
}

// Bilevel pixel (3, 0) gives (1 + 0) % 3 = 1, so the bit is set. Gray and Palette keep ieRGB24
// storage while params describe one 8-bit sample. Grey at (44, 28) is (484 + 84) & 0xFF = 56, and
// palette pixel (8, 3) takes entry (2 + 5) % 12 = 7.
void MakeInput(TInput input, TIEBitmap& bmp, TIOParamsVals& params, int32_t w, int32_t h) {
    bmp.SetLocation(ieMemoryBlock);
    switch (input) {
        case TInput::Bilevel:
            ASSERT_TRUE(bmp.Allocate(w, h, ieBW1));
            for (int32_t y = 0; y < h; ++y)
                for (int32_t x = 0; x < w; ++x) bmp.SetPixelBit(x, y, ((x / 3 + y / 2) % 3) != 0);
            params.BitsPerSample = 1;
            params.SamplesPerPixel = 1;
            params.TiffPhotometric = tfpWhiteIsZero;
            break;
        case TInput::Gray:
            ASSERT_TRUE(bmp.Allocate(w, h, ieRGB24));
            for (int32_t y = 0; y < h; ++y)
                for (int32_t x = 0; x < w; ++x) {
                    const auto v = uint8_t((x * 11 + y * 3) & 0xFF);
                    bmp.SetPixelRGB(x, y, TRGB{v, v, v});
                }
            params.BitsPerSample = 8;
            params.SamplesPerPixel = 1;
            params.TiffPhotometric = tfpBlackIsZero;
            break;
        case TInput::Palette: {
            static const TRGB kColours[12] = {{0, 0, 0},     {255, 255, 255}, {0, 0, 255},   {0, 255, 0},
                                              {255, 0, 0},   {0, 128, 255},   {200, 30, 90}, {10, 200, 160},
                                              {128, 128, 0}, {40, 40, 40},    {77, 1, 250},  {250, 250, 5}};
            ASSERT_TRUE(bmp.Allocate(w, h, ieRGB24));
            for (int32_t y = 0; y < h; ++y)
                for (int32_t x = 0; x < w; ++x) bmp.SetPixelRGB(x, y, kColours[(x / 4 + y / 3 * 5) % 12]);
            params.BitsPerSample = 8;
            params.SamplesPerPixel = 1;
            params.TiffPhotometric = tfpPalette;
            break;
        }
        case TInput::RGB:
            FillColourField(bmp, w, h);
            params.BitsPerSample = 8;
            params.SamplesPerPixel = 3;
            params.TiffPhotometric = tfpRGB;
            break;
    }
}

// Params are copied back after saving so the caller sees any fields the writer changed. Only an
// abort counts as failure.
bool SaveTIFF(const TIEBitmap& bmp, TIOParamsVals& params, const std::filesystem::path& path) {
    TIEImageIO io;
    io.Bitmap()->Assign(bmp);
    io.Params().Assign(params);
    io.SaveImageFile(path.string());
    params.Assign(io.Params());
    return !io.Aborted();
}

// `file` takes the stream's bytes even when 0 pages come back.
int32_t EncodeToMemory(TIEBitmap* bmp, TIOParamsVals& params, std::vector<uint8_t>& file) {
    TMemoryStream stream;
    bool aborted = false;
    TIEProgressInfo progress;
    progress.AbortFlag = &aborted;
    const int32_t pages = EncodeTIFF(stream, false, bmp, progress, params);
    file = stream.Bytes();
    if (pages > 0 && aborted) ADD_FAILURE() << "pages reported although aborted";
    return pages;
}

// Registration runs before the lookup so that the format table is filled.
bool HaveTIFFReader() {
    EnsureFormatsRegistered();
    const TIEFormatRow* b = FindFormatRow(fkTIFF);
    return b && b->Load;
}

// The page index must be set before LoadImageFile. The function returns false on an abort or when
// the loaded bitmap is empty.
bool LoadWithOurReader(const std::filesystem::path& path, int32_t page, TIEBitmap& out,
                       TIOParamsVals* params) {
    TIEImageIO io;
    io.AutoAdjustDPI = false;
    io.Params().SetImageIndex(page);
    io.LoadImageFile(path.string());
    if (io.Aborted()) return false;
    out.SetLocation(ieMemoryBlock);
    out.Assign(*io.Bitmap());
    if (params) params->Assign(io.Params());
    return !out.IsEmpty();
}

}  // namespace velmora::tifftest
