// Multi-page TIFF input: the page loader and the conversion's page split.
// These need the TIFF reader and skip without it.
#include <gtest/gtest.h>

#include "entry/convert.h"
#include "io/multi_io.h"
#include "io/stream_util.h"
#include "io/views.h"
#include "tests/formats/tiff/tiff_writer_test_util.h"

namespace velmora {
namespace {

using namespace tifftest;
namespace fs = std::filesystem;

// Skips the test when the build has no TIFF reader or when tiffcp is not installed. The do/while
// wrapper lets the macro stand as one statement, and GTEST_SKIP returns from the test, so nothing
// after it runs.
#define REQUIRE_READER_AND_TIFFCP()                                               \
    do {                                                                          \
        if (!HaveTIFFReader()) GTEST_SKIP() << "no TIFF reader in this build";    \
        if (!test::HaveTool("tiffcp")) GTEST_SKIP() << "tiffcp is not installed"; \
    } while (0)

// Page 1: a bilevel fax page, Group 4 at 204 x 98 dpi. Page 2: colour, LZW.
// Page 3: grey, Deflate. Joined by tiffcp.
struct TThreePages {
    // The three source bitmaps, kept so that pages written from the joined file can be compared
    // with what went into it.
    TIEBitmap fax, colour, grey;
    fs::path file;
};

// Writes each page to its own file with its own compression and resolution, then joins a, b and c
// in that order with tiffcp. An ASSERT failing here returns only from this helper; the test that
// called it carries on.
void MakeThreePages(const test::TempDir& tmp, TThreePages& pages) {
    TIOParamsVals p1, p2, p3;
    // 400 x 100 at 204 x 98 dpi: the conversion has to stretch this page vertically to make its
    // pixels square.
    MakeInput(TInput::Bilevel, pages.fax, p1, 400, 100);
    p1.TiffCompression = tfcFax4;
    p1.SetDpiX(204);
    p1.SetDpiY(98);
    MakeInput(TInput::RGB, pages.colour, p2, 60, 40);
    p2.TiffCompression = tfcLZW;
    p2.SetDpiX(300);
    p2.SetDpiY(300);
    MakeInput(TInput::Gray, pages.grey, p3, 30, 20);
    p3.TiffCompression = tfcZip;
    p3.SetDpiX(150);
    p3.SetDpiY(150);
    ASSERT_TRUE(SaveTIFF(pages.fax, p1, tmp / "a.tif"));
    ASSERT_TRUE(SaveTIFF(pages.colour, p2, tmp / "b.tif"));
    ASSERT_TRUE(SaveTIFF(pages.grey, p3, tmp / "c.tif"));
    pages.file = tmp / "in.tif";
    ASSERT_EQ(test::Run("tiffcp " + test::Quote((tmp / "a.tif").string()) + " " +
                        test::Quote((tmp / "b.tif").string()) + " " + test::Quote((tmp / "c.tif").string()) +
                        " " + test::Quote(pages.file.string()) + " >/dev/null 2>&1"),
              0);
}

// File names alone, so the expected lists do not depend on where the temporary directory was made.
std::vector<std::string> Names(const TIEConvertResult& r) {
    std::vector<std::string> names;
    for (const auto& w : r.Written) names.push_back(fs::path(w).filename().string());
    return names;
}

TEST(TiffSplit, SplitWritesTheChosenPagesEachInItsOwnDepth) {
    REQUIRE_READER_AND_TIFFCP();
    test::TempDir tmp;
    TThreePages pages;
    MakeThreePages(tmp, pages);

    const fs::path outDir = tmp / "out";
    fs::create_directory(outDir);
    TIEConvertRequest rq;
    rq.InputFile = pages.file.string();
    // With a multi-page input, every page goes to its own file, named from this stem with a
    // -page-N suffix; the name given here is never written itself.
    rq.OutputFile = (outDir / "x.tif").string();
    TIEConvertResult r = RunConversion(rq);
    EXPECT_EQ(r.Status, TIEConvertStatus::Ok) << r.Message;
    EXPECT_EQ(Names(r), (std::vector<std::string>{"x-page-1.tif", "x-page-2.tif", "x-page-3.tif"}));
    EXPECT_FALSE(fs::exists(outDir / "x.tif"));

    // The fax page comes out with square pixels: 100 rows at 98 dpi become
    // Trunc(100 / 98 * 204) = 208 rows at 204 dpi, still bilevel.
    TTiffFile f1;
    ASSERT_TRUE(ParseTiffFile(outDir / "x-page-1.tif", f1));
    // Width (256) stays 400, height (257) is the stretched 208, BitsPerSample (258) is 1,
    // Compression (259) is Group 4, and both resolutions (282, 283) become 204.
    EXPECT_EQ(f1.dirs[0].Value(256), 400u);
    EXPECT_EQ(f1.dirs[0].Value(257), 208u);
    EXPECT_EQ(f1.dirs[0].Value(258), 1u);
    EXPECT_EQ(f1.dirs[0].Value(259), 4u);
    EXPECT_EQ(f1.dirs[0].Rational(282), 204.0);
    EXPECT_EQ(f1.dirs[0].Rational(283), 204.0);
    // The colour page after it keeps its colour and its own compression.
    TTiffFile f2;
    ASSERT_TRUE(ParseTiffFile(outDir / "x-page-2.tif", f2));
    // Photometric 2 is RGB, with three BitsPerSample values and Compression 5, LZW.
    EXPECT_EQ(f2.dirs[0].Value(262), 2u);
    EXPECT_EQ(f2.dirs[0].Count(258), 3u);
    EXPECT_EQ(f2.dirs[0].Value(259), 5u);
    std::vector<test::PixelImage> rendered;
    ASSERT_TRUE(RenderWithLibtiff(outDir / "x-page-2.tif", rendered));
    // The libtiff rendering must match the source exactly.
    EXPECT_EQ(test::MaxDifference(rendered[0], test::BitmapToRGB(pages.colour)), 0);
    // The grey page keeps one sample.
    TTiffFile f3;
    ASSERT_TRUE(ParseTiffFile(outDir / "x-page-3.tif", f3));
    // Photometric 1 is BlackIsZero, and SamplesPerPixel (277) is 1.
    EXPECT_EQ(f3.dirs[0].Value(262), 1u);
    EXPECT_EQ(f3.dirs[0].Value(277), 1u);
    EXPECT_EQ(f3.dirs[0].Rational(282), 150.0);

    // Empties the folder so the counts below see only what the next run writes.
    for (const auto& e : fs::directory_iterator(outDir)) fs::remove(e.path());
    // Asking for one page writes only that page, and its name keeps its number in the file (2),
    // not 1.
    rq.PageNumber = 2;
    r = RunConversion(rq);
    EXPECT_EQ(Names(r), (std::vector<std::string>{"x-page-2.tif"}));
    EXPECT_TRUE(fs::exists(outDir / "x-page-2.tif"));
    EXPECT_EQ(std::distance(fs::directory_iterator(outDir), fs::directory_iterator()), 1);

    fs::remove(outDir / "x-page-2.tif");
    // Page 5 of a 3-page file: nothing is written and the folder stays empty.
    rq.PageNumber = 5;
    r = RunConversion(rq);
    EXPECT_TRUE(r.Written.empty());
    EXPECT_TRUE(fs::is_empty(outDir));
}

TEST(TiffSplit, CommandLineSplitsAndReportsAMissingPage) {
    REQUIRE_READER_AND_TIFFCP();
    test::TempDir tmp;
    TThreePages pages;
    MakeThreePages(tmp, pages);
    const std::string cli = test::Quote(test::VelmoraCli().string()) + " convert " +
                            test::Quote(pages.file.string()) + " " + test::Quote((tmp / "y.tif").string());
    // Quality 6 chooses LZW for every page, whatever compression that page had in the input.
    EXPECT_EQ(test::Run(cli + " --quality 6 2>/dev/null"), 0);
    for (int i = 1; i <= 3; ++i) {
        const fs::path page = tmp / ("y-page-" + std::to_string(i) + ".tif");
        ASSERT_TRUE(fs::exists(page)) << page;
        TTiffFile f;
        ASSERT_TRUE(ParseTiffFile(page, f));
        EXPECT_EQ(f.dirs[0].Value(259), 5u) << "--quality 6 is LZW on every page";
        // tiffcp must copy each page without an error, as a check that libtiff can read it.
        EXPECT_EQ(TiffcpUncompressed(page, tmp / "copy.tif"), 0);
    }
    // Asking for a page the file does not have ends the tool with exit status 4.
    EXPECT_EQ(test::Run(cli + " --page 5 2>/dev/null"), 4);
}

// The second page of the file, made unreadable: BitsPerSample values that
// differ (8, 8, 16) fail the page.
fs::path WithBrokenSecondPage(const test::TempDir& tmp, const TThreePages& pages) {
    std::vector<uint8_t> bytes = test::ReadFileBytes(pages.file);
    TTiffFile f;
    EXPECT_TRUE(ParseTiff(bytes, f));
    // Directory 1 is the colour page; its BitsPerSample entry holds three SHORTs.
    const TTiffField& bits = f.dirs.at(1).fields.at(258);
    EXPECT_EQ(bits.count, 3u);
    // Three SHORTs take 6 bytes, more than an entry can hold, so valueField is the offset of the
    // values; the third one, 4 bytes in, becomes 16.
    StoreLE16(&bytes[bits.valueField + 4], 16);
    const fs::path broken = tmp / "broken.tif";
    test::WriteFileBytes(broken, bytes);
    return broken;
}

TEST(TiffSplit, ABrokenPageEndsTheLoadUnlessToldToGoOn) {
    REQUIRE_READER_AND_TIFFCP();
    test::TempDir tmp;
    TThreePages pages;
    MakeThreePages(tmp, pages);
    const fs::path broken = WithBrokenSecondPage(tmp, pages);
    {
        // By default the load stops at the broken page: Aborted is set and only the fax page
        // before it is in the view.
        TIEMultiView view;
        TIEMultiIO io;
        io.SetAttachedMView(&view);
        io.LoadPagesFromFile(broken.string());
        EXPECT_TRUE(io.Aborted);
        EXPECT_EQ(view.ImageCount(), 1);
    }
    {
        TIEMultiView view;
        TIEMultiIO io;
        // ContinueOnError lets the load go past the broken page and clears the abort.
        io.ContinueOnError = true;
        io.SetAttachedMView(&view);
        io.LoadPagesFromFile(broken.string());
        EXPECT_FALSE(io.Aborted);
        // At least the fax and grey pages arrive; this check does not settle whether the broken
        // page leaves a slot behind.
        ASSERT_GE(view.ImageCount(), 2);
        const TIEBitmap* last = view.GetBitmap(view.ImageCount() - 1);
        EXPECT_EQ(last->Width(), 30);
        // The last image is the 30-pixel-wide grey page, and its parameters still give the file's
        // page count as 3.
        EXPECT_EQ(io.PageParams(view.ImageCount() - 1)->TiffImageCount, 3);
    }
}

TEST(TiffSplit, LoaderGivesEveryPageItsParameters) {
    REQUIRE_READER_AND_TIFFCP();
    test::TempDir tmp;
    TThreePages pages;
    MakeThreePages(tmp, pages);
    TIEMultiView view;
    TIEMultiIO io;
    io.SetAttachedMView(&view);
    // With one image already in the view, the three pages go to positions 1 to 3, and the checks
    // below expect ImageIndex and TiffImageIndex to equal that position.
    view.InsertImage(0);
    io.LoadPagesFromFile(pages.file.string());
    ASSERT_EQ(view.ImageCount(), 4);
    for (int32_t i = 1; i < 4; ++i) {
        const TIOParamsVals* p = io.PageParams(i);
        EXPECT_EQ(p->ImageIndex, i);
        EXPECT_EQ(p->TiffImageIndex, i);
        EXPECT_EQ(p->TiffImageCount, 3);
        EXPECT_EQ(p->FileType, fkTIFF);
        EXPECT_EQ(p->FileName, pages.file.string());
    }
    EXPECT_EQ(io.PageParams(1)->BitsPerSample, 1);
    // The loader also squares the fax page's pixels: DpiY becomes 204 and the height becomes 208,
    // as in the conversion.
    EXPECT_EQ(io.PageParams(1)->DpiY, 204);
    EXPECT_EQ(view.GetBitmap(1)->Height(), 208);
    EXPECT_EQ(io.PageParams(2)->SamplesPerPixel, 3);
    EXPECT_EQ(io.PageParams(3)->DpiX, 150);
}

}  // namespace
}  // namespace velmora
