// BMP and ICO end to end: `velmora convert`, ConvertImage through the shared
// library, and the conversion engine, with the written header fields.
#include <gtest/gtest.h>

#include <algorithm>

#include "entry/convert.h"
#include "tests/formats/ico/ico_fixtures.h"

namespace velmora {
namespace {

uint32_t U32(const std::vector<uint8_t>& f, size_t at) { return LoadLE32(&f[at]); }
uint16_t U16(const std::vector<uint8_t>& f, size_t at) { return LoadLE16(&f[at]); }

int VelmoraConvert(const test::fs::path& in, const test::fs::path& out, const std::string& options = "") {
    return test::Run(test::Quote(test::VelmoraCli().string()) + " convert " + test::Quote(in.string()) + " " +
                     test::Quote(out.string()) + " " + options + " 2>/dev/null");
}

test::PixelImage ImageMagick(const test::fs::path& file, const std::string& args = "") {
    test::PixelImage img;
    EXPECT_TRUE(test::DecodeWithImageMagick(file, img, args)) << file;
    return img;
}

// The fields of a written BMP file named in the format's edge cases.
struct BmpFields {
    uint16_t bits;
    uint32_t compression;
    uint32_t colorsUsed;
    uint32_t importantColors;
    int32_t width, height;
};

void ExpectBmpFields(const std::vector<uint8_t>& f, const BmpFields& want) {
    ASSERT_GE(f.size(), 54u);
    EXPECT_EQ(f[0], 'B');
    EXPECT_EQ(f[1], 'M');
    EXPECT_EQ(U32(f, 2), f.size());  // file size
    EXPECT_EQ(U32(f, 14), 40u);
    EXPECT_EQ(int32_t(U32(f, 18)), want.width);
    EXPECT_EQ(int32_t(U32(f, 22)), want.height);  // positive: bottom-up
    EXPECT_EQ(U16(f, 28), want.bits);
    EXPECT_EQ(U32(f, 30), want.compression);
    EXPECT_EQ(U32(f, 34), f.size() - U32(f, 10));  // image data size
    EXPECT_EQ(U32(f, 38), 2835u);                  // 72 dpi as read
    EXPECT_EQ(U32(f, 46), want.colorsUsed);
    EXPECT_EQ(U32(f, 50), want.importantColors);
    const uint32_t palette = want.bits <= 8 ? 4u << want.bits : 0;
    EXPECT_EQ(U32(f, 10), 54u + palette);  // pixel data right after the palette
    if (want.compression == 0)
        EXPECT_EQ(U32(f, 34), uint32_t(RowLength(want.width, want.bits) * want.height));
    else  // run-length data ends with the end-of-bitmap code
        EXPECT_EQ(std::vector<uint8_t>(f.end() - 4, f.end()), (std::vector<uint8_t>{0, 0, 0, 1}));
}

TEST(BmpConvert, CommandLineWritesEachDepthWithItsHeader) {
    VELMORA_REQUIRE_CORPUS();
    if (test::ImageMagickConvert().empty()) GTEST_SKIP() << "ImageMagick not installed";
    struct Case {
        const char* input;
        BmpFields fields;
    };
    const Case cases[] = {
        {"bmp/pal1-wb.bmp", {1, 0, 2, 2, 127, 64}},                         // 1-bit, palette white-black
        {"bmp/pal4-rle4.bmp", {4, 2, 16, 16, 127, 64}},                     // 4-bit RLE stays RLE4
        {"bmp/pal8.bmp", {8, 0, 256, 256, 127, 64}},                        // 8-bit
        {"bmp/rgba32-alpha-bitfields.bmp", {24, 0, 0, 16777216, 127, 64}},  // alpha not asked for: 24-bit
    };
    test::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        const auto in = test::CorpusDir() / c.input, out = dir / "out.bmp";
        ASSERT_EQ(VelmoraConvert(in, out), 0);
        const auto f = test::ReadFileBytes(out);
        ExpectBmpFields(f, c.fields);
        if (c.fields.bits == 1) {  // a bilevel picture is written black, white
            EXPECT_EQ(std::vector<uint8_t>(f.begin() + 54, f.begin() + 62),
                      (std::vector<uint8_t>{0, 0, 0, 0, 255, 255, 255, 0}));
        }
        EXPECT_EQ(test::MaxDifference(ImageMagick(out), ImageMagick(in)), 0);
    }
}

TEST(BmpConvert, WidthHeightAndRotationOptions) {
    VELMORA_REQUIRE_CORPUS();
    if (test::ImageMagickConvert().empty()) GTEST_SKIP() << "ImageMagick not installed";
    const auto in = test::CorpusDir() / "bmp/rgb24.bmp";  // 127 x 64
    test::TempDir dir;
    const auto out = dir / "out.bmp";
    struct Case {
        const char* options;
        int width, height;
        const char* imageMagick;
    };
    const Case cases[] = {
        {"--rotate 1", 64, 127, "-rotate -90"},  // a quarter turn counter-clockwise
        {"--rotate 2", 64, 127, "-rotate 90"},
        {"--rotate 3", 127, 64, "-rotate 180"},
        {"--width 50", 50, 25, nullptr},  // the longer side
        {"--width 40 --height 30", 40, 30, nullptr},
        {"--width 32 --height 127 --rotate 1", 32, 127, nullptr},  // turned, then resized
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        ASSERT_EQ(VelmoraConvert(in, out, c.options), 0);
        const auto f = test::ReadFileBytes(out);
        EXPECT_EQ(int32_t(U32(f, 18)), c.width);
        EXPECT_EQ(int32_t(U32(f, 22)), c.height);
        const test::PixelImage ours = ImageMagick(out);
        if (c.imageMagick) {
            EXPECT_EQ(test::MaxDifference(ours, ImageMagick(in, c.imageMagick)), 0);
        } else {
            // A smooth resample: near ImageMagick's (about 19 dB and more on this
            // sharp picture; a wrong turn or flip gives about 8).
            const std::string size = std::to_string(c.width) + "x" + std::to_string(c.height) + "!";
            const std::string turn = c.height == 127 ? "-rotate -90 " : "";
            EXPECT_GT(test::PSNR(ours, ImageMagick(in, turn + "-filter Triangle -resize " + size)), 15.0);
        }
    }
}

TEST(BmpConvert, BmpToIcoAndBack) {
    VELMORA_REQUIRE_CORPUS();
    test::TempDir dir;
    const auto ico = dir / "out.ico", bmp = dir / "back.bmp";
    // Through the command line: the default icon is one 64 x 64 8-bit image.
    ASSERT_EQ(VelmoraConvert(test::CorpusDir() / "bmp/pal8.bmp", ico), 0);
    auto f = test::ReadFileBytes(ico);
    ASSERT_GE(f.size(), 22u + 40u + 1024u);
    EXPECT_EQ(U16(f, 2), 1);
    EXPECT_EQ(U16(f, 4), 1);
    EXPECT_EQ(f[6], 64);
    EXPECT_EQ(f[7], 64);
    EXPECT_EQ(f[8], 255);             // colour count of an 8-bit entry
    EXPECT_EQ(U32(f, 22 + 8), 128u);  // height of XOR image and AND mask
    EXPECT_EQ(U16(f, 22 + 14), 8);
    EXPECT_EQ(U32(f, 22 + 40), 0u);  // palette entry 0: black
    if (!test::ImageMagickConvert().empty()) {
        test::PixelImage img;
        ASSERT_TRUE(test::DecodeWithImageMagick(ico, img));
        EXPECT_EQ(img.width, 64);
    }
    // And back through ConvertImage, as a host calls it.
    ASSERT_EQ(test::Run(test::Quote(test::VelmoraHost().string()) + " " +
                        test::Quote(test::VelmoraSharedLib().string()) + " " + test::Quote(ico.string()) +
                        " " + test::Quote(bmp.string())),
              0);
    f = test::ReadFileBytes(bmp);
    ASSERT_GE(f.size(), 54u);
    EXPECT_EQ(U32(f, 18), 64u);
    EXPECT_EQ(U16(f, 28), 8);  // the icon's depth
    // An icon with alpha through the conversion engine: its transparent
    // pixels become palette index 0 and AND mask bits once more.
    TIEConvertRequest rq;
    rq.InputFile = (test::CorpusDir() / "ico/bmp-32bpp-alpha.ico").string();
    rq.OutputFile = (dir / "alpha.ico").string();
    rq.ShowMissingMessage = false;
    ASSERT_EQ(RunConversion(rq).Status, TIEConvertStatus::Ok);
    const auto source = test::DecodeIconBytes(test::ReadFileBytes(rq.InputFile));
    const auto written = test::ReadFileBytes(rq.OutputFile);
    EXPECT_EQ(written[6], 32);        // the sizes read from the icon are written
    EXPECT_EQ(U16(written, 12), 32);  // at its depth (32 bits, from the directory)
    const auto back = test::DecodeIconBytes(written);
    ASSERT_FALSE(back->aborted);
    EXPECT_EQ(test::MaxDifference(test::MaskImage(*back), test::MaskImage(*source)), 0);
    // A BMP of 32 bits with alpha converted to BMP: alpha is left out unless asked for.
    rq.InputFile = (test::CorpusDir() / "bmp/rgba32-alpha-bitfields.bmp").string();
    rq.OutputFile = (dir / "rgba.bmp").string();
    ASSERT_EQ(RunConversion(rq).Status, TIEConvertStatus::Ok);
    EXPECT_EQ(U16(test::ReadFileBytes(rq.OutputFile), 28), 24);
}

TEST(BmpConvert, UnreadableInputsWriteNothing) {
    VELMORA_REQUIRE_CORPUS();
    test::TempDir dir;
    for (const char* input : {"bmp/jpeg-compressed.bmp", "cur/no-cursors.cur"}) {
        const auto out = dir / "out.bmp";
        EXPECT_EQ(VelmoraConvert(test::CorpusDir() / input, out), 4) << input;  // cannot read
        EXPECT_FALSE(test::fs::exists(out)) << input;
    }
}

// Icon transparency reaches a PNG: 32-bit alpha as it is, and the AND mask
// of 24- and 8-bit icons as transparent pixels. ImageMagick reads the PNG
// back (libpng underneath, which no code of ours touches); the colour type
// byte says the file holds an alpha channel at all.
TEST(IcoConvert, TransparencyReachesPng) {
    if (test::ImageMagickConvert().empty()) GTEST_SKIP() << "ImageMagick not installed";
    struct Case {
        const char* what;
        test::IconImageRecipe image;
        std::vector<std::vector<int>> alpha;  // expected, top row first
    };
    test::IconImageRecipe rgba;
    rgba.width = 4, rgba.height = 2, rgba.bits = 32;
    rgba.pixels = {{0x80FF0000, 0xFF00FF00, 0x000000FF, 0xFF123456},
                   {0xFFFFFFFF, 0xFF000000, 0xFF808080, 0xFF0000FF}};
    test::IconImageRecipe rgb = rgba;
    rgb.bits = 24;
    rgb.andMask = {{0, 1, 0, 0}, {0, 0, 0, 1}};
    test::IconImageRecipe pal = rgb;
    pal.bits = 8;
    pal.palette = {{0, 0, 255}, {0, 255, 0}, {255, 0, 0}, {9, 9, 9}};
    pal.pixels = {{0, 1, 2, 3}, {3, 2, 1, 0}};
    const Case cases[] = {
        {"32-bit alpha", rgba, {{128, 255, 0, 255}, {255, 255, 255, 255}}},
        {"24-bit AND mask", rgb, {{255, 0, 255, 255}, {255, 255, 255, 0}}},
        {"8-bit AND mask", pal, {{255, 0, 255, 255}, {255, 255, 255, 0}}},
    };
    const uint8_t kTrns[4] = {'t', 'R', 'N', 'S'};
    test::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::IconEntryRecipe entry;
        entry.width = uint8_t(c.image.width), entry.height = uint8_t(c.image.height);
        entry.bitsOrHotY = c.image.bits;
        entry.data = test::MakeIconImage(c.image);
        test::WriteFileBytes(dir / "in.ico", test::MakeIco(1, {entry}));
        TIEConvertRequest rq;
        rq.InputFile = (dir / "in.ico").string();
        rq.OutputFile = (dir / "out.png").string();
        rq.ShowMissingMessage = false;
        ASSERT_EQ(RunConversion(rq).Status, TIEConvertStatus::Ok);
        const auto png = test::ReadFileBytes(rq.OutputFile);
        ASSERT_GT(png.size(), 26u);
        const bool trns = std::search(png.begin(), png.end(), kTrns, kTrns + 4) != png.end();
        EXPECT_TRUE(png[25] == 6 || (png[25] == 3 && trns)) << "colour type " << int(png[25]) << ": no alpha";
        test::PixelImage back;
        ASSERT_TRUE(test::DecodeRGBAWithImageMagick(rq.OutputFile, back));
        for (int y = 0; y < 2; ++y)
            for (int x = 0; x < 4; ++x)
                EXPECT_EQ(back.At(x, y, 3), c.alpha[size_t(y)][size_t(x)]) << x << "," << y;
    }
}

}  // namespace
}  // namespace velmora
