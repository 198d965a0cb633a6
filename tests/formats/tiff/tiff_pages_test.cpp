// TIFF through the I/O layer: detection, probes, stream header blocks, the
// square-pixel correction of fax pages, the page loader and the splitting of
// a multi-page file by the conversion.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "entry/convert.h"
#include "formats/tiff/ccitt.h"
#include "image/bitmap.h"
#include "io/detect.h"
#include "io/format_table.h"
#include "io/image_io.h"
#include "io/multi_io.h"
#include "io/stream.h"
#include "io/views.h"
#include "tests/formats/tiff/tiff_builder.h"
#include "tests/support/test_support.h"

namespace velmora {
namespace {

using namespace tifftest;
namespace fs = std::filesystem;

// A Group 4 fax page of 1728 pixels across: white, with a black bar in the
// rows [top, top + 10).
TPage FaxPage(uint32_t rows, uint32_t dpiY, uint32_t top) {
    // Each row of 1728 pixels packs into 216 bytes. In this page a zero byte is white and 0xFF
    // makes the black bar, as the loader's PixelBit checks below confirm.
    const int width = 1728;
    std::vector<uint8_t> white(width / 8, 0), bar(width / 8, 0xFF);
    TMemoryStream coded;
    TFaxEncoderState state;
    for (uint32_t y = 0; y < rows; ++y)
        EncodeFax4Row(y >= top && y < top + 10 ? bar.data() : white.data(), width, coded, 1, nullptr, state);
    // After the last real row there is one more call with a null row, and then the strip is
    // finished. All calls share `state`, because Group 4 codes each row against the one before it,
    // so the rows must go in top to bottom.
    EncodeFax4Row(nullptr, width, coded, 1, nullptr, state);
    FinishFaxStrip(coded, 1, nullptr, state);
    TPage p;
    p.tags = BasicTags(width, rows, 1, 1, 0, 4);
    // The horizontal resolution is 204 dpi and the vertical one is `dpiY`, with ResolutionUnit 2
    // (inch). At 98 dpi the loader stretches rows by 204/98, so 1100 rows become 2289 (2289.79 cut
    // down). At 196 dpi, 200 rows become 208.
    p.tags.push_back(Rational(282, 204, 1));
    p.tags.push_back(Rational(283, dpiY, 1));
    p.tags.push_back(Short(296, {2}));
    p.chunks = {coded.Bytes()};
    return p;
}

TPage RgbPage(uint32_t width, uint32_t height, uint8_t base) {
    TPage p;
    p.tags = BasicTags(width, height, 8, 3, 2);
    std::vector<uint8_t> data;
    // Sample i holds base + i, wrapping at 256. Pixel (x, y) channel c is therefore base +
    // 3·(y·width + x) + c. In a 2×2 page, pixel (1, 1) red is base + 9. In a 3×2 page, pixel (2,
    // 1) blue is base + 17.
    for (uint32_t i = 0; i < width * height * 3; ++i) data.push_back(uint8_t(base + i));
    p.chunks = {data};
    return p;
}

// Fax page, RGB page without resolution, fax page.
std::vector<uint8_t> MixedDocument() {
    // The pages are 1728×1100 at 204×98 dpi, 3×2 RGB, and 1728×200 at 204×196 dpi. Loaded, their
    // heights become 2289, 2 and 208.
    return BuildTiff({FaxPage(1100, 98, 500), RgbPage(3, 2, 40), FaxPage(200, 196, 20)});
}

fs::path WriteFile(const test::TempDir& dir, const std::string& name, const std::vector<uint8_t>& bytes) {
    test::WriteFileBytes(dir / name, bytes);
    return dir / name;
}

TEST(TiffIO, DetectionAndProbe) {
    const auto file = MixedDocument();
    TIEMemStream stream(file.data(), int64_t(file.size()));
    EXPECT_EQ(DetectStreamKind(stream), fkTIFF);
    TIEImageIO io;
    // The probe fills Params from the first page and counts the pages, but leaves the bitmap
    // empty.
    io.ProbeStreamParams(stream);
    EXPECT_EQ(io.Params().FileType, fkTIFF);
    EXPECT_EQ(io.Params().Width, 1728);
    EXPECT_EQ(io.Params().TiffImageCount, 3);
    EXPECT_EQ(io.Params().TiffCompression, tfcFax4);
    EXPECT_TRUE(io.Bitmap()->IsEmpty());

    auto broken = file;
    // Once the byte-order mark is spoiled, detection fails. Even when the TIFF kind is forced, the
    // probe reports fkUnknown.
    broken[0] = 'X';
    TIEMemStream bad(broken.data(), int64_t(broken.size()));
    EXPECT_EQ(DetectStreamKind(bad), fkUnknown);
    io.ProbeStreamParamsOfKind(bad, fkTIFF);
    EXPECT_EQ(io.Params().FileType, fkUnknown);
}

TEST(TiffIO, FaxPagesAreSquaredOnLoad) {
    // 1728 x 1100 at 204 x 98 dpi becomes 1728 x 2289 at 204 x 204.
    const auto file = BuildTiff({FaxPage(1100, 98, 500)});
    TIEImageIO io;
    io.LoadImageBuffer(file.data(), int64_t(file.size()), fkTIFF);
    ASSERT_FALSE(io.Aborted());
    const TIEBitmap& b = *io.Bitmap();
    EXPECT_EQ(b.Width(), 1728);
    EXPECT_EQ(b.Height(), 2289);
    EXPECT_EQ(io.Params().DpiX, 204);
    EXPECT_EQ(io.Params().DpiY, 204);
    // The bar of rows 500..509 now covers rows 1040..1060 or so.
    EXPECT_TRUE(b.PixelBit(100, 1020));
    EXPECT_FALSE(b.PixelBit(100, 1050));
    EXPECT_TRUE(b.PixelBit(100, 1080));
}

TEST(TiffIO, StreamWithHeaderBlock) {
    const auto tiff = BuildTiff({RgbPage(2, 2, 7)});
    // The block is "TIFF", four zero bytes, and then the TIFF's length at offset 8. memcpy stores
    // that length in host byte order.
    std::vector<uint8_t> data = {'T', 'I', 'F', 'F', 0, 0, 0, 0, 0, 0, 0, 0};
    const uint32_t length = uint32_t(tiff.size());
    std::memcpy(&data[8], &length, 4);
    data.insert(data.end(), tiff.begin(), tiff.end());
    data.insert(data.end(), {1, 2, 3});  // whatever follows the block
    TMemoryStream stream(data);
    EXPECT_EQ(DetectStreamKind(stream), fkTIFF);
    TIEImageIO io;
    io.StreamHeaders = true;
    io.LoadImageStream(stream);
    ASSERT_FALSE(io.Aborted());
    EXPECT_EQ(io.Bitmap()->PixelRGB(1, 1).r, 7 + 9);
    // The read stops right after the block (12 + length), so the three trailing bytes are left for
    // whoever reads next.
    EXPECT_EQ(stream.Position(), 12 + int64_t(length));
}

struct TPages {
    TIEMultiView view;
    TIEMultiIO multi;
    // The multi-IO puts the pages it loads into `view`, so the view must be attached before
    // LoadPagesFromFile.
    TPages() { multi.SetAttachedMView(&view); }
};

TEST(TiffIO, PageLoaderKeepsOneParameterSetPerPage) {
    test::TempDir dir;
    const fs::path path = WriteFile(dir, "doc.tif", MixedDocument());
    TPages pages;
    // Two images already there: the pages go after them.
    for (int i = 0; i < 2; ++i) {
        const int32_t at = pages.view.InsertImage(pages.view.ImageCount());
        TIEBitmap b(1, 1, ieRGB24);
        pages.view.SetImage(at, b);
    }
    pages.multi.LoadPagesFromFile(path.string());
    EXPECT_FALSE(pages.multi.Aborted);
    ASSERT_EQ(pages.view.ImageCount(), 5);
    const int32_t heights[3] = {2289, 2, 208};
    // The pages land at view indices 2 to 4. For each one the test expects ImageIndex and
    // TiffImageIndex to equal the view index.
    for (int32_t i = 2; i < 5; ++i) {
        SCOPED_TRACE(i);
        const TIOParamsVals& p = *pages.multi.PageParams(i);
        EXPECT_EQ(p.ImageIndex, i);
        EXPECT_EQ(p.TiffImageIndex, i);
        EXPECT_EQ(p.TiffImageCount, 3);
        EXPECT_EQ(p.FileType, fkTIFF);
        EXPECT_EQ(pages.view.GetBitmap(i)->Height(), heights[i - 2]);
    }
    // Index 3 is the RGB page, which has no resolution tags, so its DPI falls back to 300.
    EXPECT_EQ(pages.multi.PageParams(3)->DpiX, 300);  // no resolution: the default
    EXPECT_EQ(pages.view.GetBitmap(3)->PixelRGB(0, 0).r, 40);
}

TEST(TiffIO, PageLoaderStopsAtADamagedPage) {
    TPage damaged = RgbPage(2, 2, 0);
    // Entry 3 of BasicTags is overwritten with a Compression tag the reader doesn't support.
    damaged.tags[3] = Short(259, {34925});  // a compression nobody here reads
    test::TempDir dir;
    const fs::path path = WriteFile(dir, "doc.tif", BuildTiff({RgbPage(2, 2, 0), damaged, RgbPage(2, 2, 0)}));
    TPages pages;
    pages.multi.LoadPagesFromFile(path.string());
    // Loading stops at the second page: only the first page stays in the view, and Aborted is set.
    EXPECT_TRUE(pages.multi.Aborted);
    EXPECT_EQ(pages.view.ImageCount(), 1);
}

// A stand-in writer for the page files of the split: a binary PPM.
void SavePPM(TIECodecContext& ctx) {
    // Every pixel goes through ReadPixelAsColor, so bilevel fax pages and RGB pages alike come out
    // as 3 bytes a pixel after a P6 header.
    const TIEBitmap& b = ctx.Bitmap;
    const std::string head =
        "P6\n" + std::to_string(b.Width()) + " " + std::to_string(b.Height()) + "\n255\n";
    ctx.Stream.WriteBuffer(head.data(), int64_t(head.size()));
    std::vector<uint8_t> row(size_t(b.Width()) * 3);
    for (int32_t y = 0; y < b.Height(); ++y) {
        for (int32_t x = 0; x < b.Width(); ++x) {
            const TRGB c = b.ReadPixelAsColor(x, y);
            row[3 * size_t(x)] = c.r, row[3 * size_t(x) + 1] = c.g, row[3 * size_t(x) + 2] = c.b;
        }
        ctx.Stream.WriteBuffer(row.data(), int64_t(row.size()));
    }
}

class TTestWriter : public test::ScopedFormatRow {
public:
    // For as long as this object lives, saving to fkPXM goes through SavePPM.
    TTestWriter() : ScopedFormatRow(fkPXM, [](TIEFormatRow& row) { row.Save = &SavePPM; }) {}
};

TEST(TiffIO, ConversionSplitsPagesIntoFiles) {
    test::TempDir dir;
    const fs::path input = WriteFile(dir, "doc.tif", MixedDocument());
    TTestWriter writer;
    TIEConvertRequest rq;
    rq.InputFile = input.string();
    rq.OutputFile = (dir / "out.ppm").string();
    rq.ShowMissingMessage = false;
    // A multi-page input with no page chosen writes one file per page, named out-page-N.ppm with N
    // counting from 1. Written lists them in page order.
    const TIEConvertResult all = RunConversion(rq);
    ASSERT_EQ(all.Status, TIEConvertStatus::Ok) << all.Message;
    ASSERT_EQ(all.Written.size(), 3u);
    const int sizes[3][2] = {{1728, 2289}, {3, 2}, {1728, 208}};
    for (int page = 1; page <= 3; ++page) {
        SCOPED_TRACE(page);
        const fs::path out = dir / ("out-page-" + std::to_string(page) + ".ppm");
        EXPECT_EQ(all.Written[size_t(page - 1)], out.string());
        test::PixelImage img;
        ASSERT_TRUE(test::ReadPNM(out, img));
        EXPECT_EQ(img.width, sizes[page - 1][0]);
        EXPECT_EQ(img.height, sizes[page - 1][1]);
    }
    test::PixelImage rgb;
    ASSERT_TRUE(test::ReadPNM(dir / "out-page-2.ppm", rgb));
    // Page 2 is RgbPage(3, 2, 40), so pixel (2, 1) blue is 40 + 17.
    EXPECT_EQ(rgb.At(2, 1, 2), 40 + 17);

    fs::remove(dir / "out-page-2.ppm");
    // With PageNumber set to 2, only that page is converted, and the deleted file is written
    // again.
    rq.PageNumber = 2;
    const TIEConvertResult one = RunConversion(rq);
    ASSERT_EQ(one.Written.size(), 1u);
    EXPECT_TRUE(fs::exists(dir / "out-page-2.ppm"));
}

TEST(TiffIO, CorpusMultiPageFilesSplitLikeLibtiff) {
    VELMORA_REQUIRE_CORPUS();
    if (!test::HaveTool("tiffcp") || !test::HaveTool("tiff2rgba"))
        GTEST_SKIP() << "libtiff's tools are not installed";
    test::TempDir dir;
    for (const char* name : {"multipage-3-pages-palette-1bit.tiff", "two-ifds-multipage.tif"}) {
        SCOPED_TRACE(name);
        const fs::path input = test::CorpusDir() / "tiff" / name;
        TPages pages;
        pages.multi.LoadPagesFromFile(input.string());
        ASSERT_FALSE(pages.multi.Aborted);
        ASSERT_GE(pages.view.ImageCount(), 2);
        for (int32_t i = 0; i < pages.view.ImageCount(); ++i) {
            const fs::path page = dir / "page.tif", rgba = dir / "page-rgba.tif";
            // tiffcp's "file,i" syntax picks directory i. tiff2rgba then renders it uncompressed,
            // so ImageMagick can decode it with alpha dropped for an exact comparison.
            ASSERT_EQ(
                test::Run("tiffcp " + test::Quote(input.string() + "," + std::to_string(i)) + " " +
                          test::Quote(page.string()) + " && tiff2rgba -c none " + test::Quote(page.string()) +
                          " " + test::Quote(rgba.string()) + " >/dev/null 2>&1"),
                0);
            test::PixelImage expected;
            ASSERT_TRUE(test::DecodeWithImageMagick(rgba, expected, "-alpha off"));
            EXPECT_EQ(test::MaxDifference(test::BitmapToRGB(*pages.view.GetBitmap(i)), expected), 0)
                << "page " << i;
        }
    }
}

}  // namespace
}  // namespace velmora
