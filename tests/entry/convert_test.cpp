#include <gtest/gtest.h>

#include "entry/convert.h"
#include "formats/params.h"
#include "platform/platform.h"
#include "tests/support/test_support.h"

namespace velmora {
namespace {

TEST(Convert, OutputOptionsFollowTheExtensionTable) {
    {
        TIOParamsVals p;
        ApplyOutputOptions(p, ".tif", 5, 7);
        EXPECT_EQ(p.TiffPhotometric, tfpCMYK);  // 5 -> 5, never the mask value 4
        EXPECT_EQ(p.TiffCompression, tfcJpeg);  // 7 -> 7, never old-style JPEG
        ApplyOutputOptions(p, ".tiff", 4, 6);
        EXPECT_EQ(p.TiffPhotometric, tfpPalette);
        EXPECT_EQ(p.TiffCompression, tfcLZW);
        ApplyOutputOptions(p, ".tif", 8, 11);  // out of range: as read
        EXPECT_EQ(p.TiffPhotometric, tfpPalette);
        EXPECT_EQ(p.TiffCompression, tfcLZW);
    }
    {
        TIOParamsVals p;
        ApplyOutputOptions(p, ".jpg", 2, 75);
        EXPECT_EQ(p.JpegColorSpace, 1);
        EXPECT_EQ(p.JpegQuality, 75);
        ApplyOutputOptions(p, ".jpeg", 6, 101);  // out of range: as read
        EXPECT_EQ(p.JpegColorSpace, 1);
        EXPECT_EQ(p.JpegQuality, 75);
        ApplyOutputOptions(p, ".jpe", 4, 10);  // aliases get nothing
        EXPECT_EQ(p.JpegColorSpace, 1);
        EXPECT_EQ(p.JpegQuality, 75);
    }
    {
        TIOParamsVals p;
        ApplyOutputOptions(p, ".jp2", 3, 75);
        EXPECT_EQ(p.J2kColorSpace, 2);
        EXPECT_DOUBLE_EQ(p.J2kRate, 0.75);
        ApplyOutputOptions(p, ".jp2", 4, -1);
        EXPECT_EQ(p.J2kColorSpace, 2);
        EXPECT_DOUBLE_EQ(p.J2kRate, 0.75);
    }
}

TEST(Convert, ResizeTargets) {
    struct Case {
        int w, h, nw, nh;
        bool resize;
        int ow, oh;
    };
    const Case cases[] = {
        {1600, 1200, 800, 0, true, 800, 600},
        {1200, 1600, 800, 0, true, 600, 800},
        {1000, 1000, 800, 0, true, 800, 800},
        {640, 480, 800, 600, true, 800, 600},
        {640, 480, 0, 300, false, 0, 0},
        {640, 480, 800, -1, false, 0, 0},
        {3, 2, 5, 0, true, 5, 3},        // 5 / 1.5 = 3.33 -> 3
        {4, 1, 10, 0, true, 10, 2},      // 2.5 -> 2 (ties to even)
        {4, 1, 6, 0, true, 6, 2},        // 1.5 -> 2
        {20000, 1, 10, 0, true, 10, 1},  // a side that would vanish stays 1
    };
    for (const auto& c : cases) {
        int32_t ow = 0, oh = 0;
        EXPECT_EQ(ResizeTarget(c.w, c.h, c.nw, c.nh, ow, oh), c.resize) << c.w << "x" << c.h;
        if (c.resize) {
            EXPECT_EQ(ow, c.ow) << c.w << "x" << c.h << " -> " << c.nw;
            EXPECT_EQ(oh, c.oh) << c.w << "x" << c.h << " -> " << c.nw;
        }
    }
}

TEST(Convert, PageNamesAndTrimming) {
    EXPECT_EQ(PageOutputName("/out/scan.tif", 1), "/out/scan-page-1.tif");
    EXPECT_EQ(PageOutputName("a/b.PNG", 12), "a/b-page-12.PNG");
    EXPECT_EQ(PageOutputName("noext", 3), "noext-page-3");
    EXPECT_EQ(PageOutputName("dir.x/name", 2), "dir.x/name-page-2");
    EXPECT_EQ(TrimPath("  \t/tmp/a b.png\n "), "/tmp/a b.png");
}

TEST(Convert, MissingInputShowsOneMessageAndWritesNothing) {
    test::TempDir dir;
    std::vector<std::string> shown;
    auto old = platform::SetMessageHook(
        [&](const std::string& caption, const std::string& text) { shown.push_back(caption + "|" + text); });
    TIEConvertRequest rq;
    rq.InputFile = " " + (dir / "nope.bmp").string() + " ";
    rq.OutputFile = (dir / "out.bmp").string();
    const TIEConvertResult r = RunConversion(rq);
    platform::SetMessageHook(old);
    EXPECT_EQ(r.Status, TIEConvertStatus::MissingInput);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0], "VelmoraDLL|The file \"" + (dir / "nope.bmp").string() + "\" not found.");
    EXPECT_TRUE(std::filesystem::is_empty(dir.Path()));
}

TEST(Convert, UnreadableInputWritesNothing) {
    test::TempDir dir;
    test::WriteFileBytes(dir / "junk.bmp", std::vector<uint8_t>(100, 0x55));
    TIEConvertRequest rq;
    rq.InputFile = (dir / "junk.bmp").string();
    rq.OutputFile = (dir / "out.bmp").string();
    EXPECT_EQ(RunConversion(rq).Status, TIEConvertStatus::CannotRead);
    EXPECT_FALSE(std::filesystem::exists(dir / "out.bmp"));
}

}  // namespace
}  // namespace velmora
