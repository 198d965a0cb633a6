// What a conversion keeps: orientation, colours, depth, transparency and
// resolution, each checked on a small file built in the test and read back by
// an independent tool. Which oracle a case trusts, and why, is said with it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>

#include "entry/convert.h"
#include "image/pixel_layout.h"
#include "tests/formats/bmp/bmp_fixtures.h"
#include "tests/support/test_support.h"

namespace velmora {
namespace {

using test::PixelImage;

bool Convert(const test::fs::path& in, const test::fs::path& out, int32_t rotation = 0, int32_t colorMode = 0,
             int32_t quality = 0) {
    TIEConvertRequest rq;
    rq.InputFile = in.string();
    rq.OutputFile = out.string();
    rq.Rotation = rotation;
    rq.ColorMode = colorMode;
    rq.Quality = quality;
    rq.ShowMissingMessage = false;
    const TIEConvertResult r = RunConversion(rq);
    EXPECT_EQ(r.Status, TIEConvertStatus::Ok) << r.Message;
    return r.Status == TIEConvertStatus::Ok;
}

// Runs a tool; a failure shows the command and what it said.
::testing::AssertionResult Shell(const std::string& command) {
    std::string said;
    if (test::Run("(" + command + ") 2>&1 >/dev/null", &said) == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << command << ": " << said;
}

std::string Q(const test::fs::path& p) { return test::Quote(p.string()); }

// A picture as a P6 file.
void WritePPM(const test::fs::path& path, const PixelImage& img) {
    std::vector<uint8_t> f;
    const std::string head =
        "P6\n" + std::to_string(img.width) + " " + std::to_string(img.height) + "\n255\n";
    f.assign(head.begin(), head.end());
    for (uint16_t v : img.samples) f.push_back(uint8_t(v));
    test::WriteFileBytes(path, f);
}

PixelImage Picture(int w, int h, const std::function<TRGB(int, int)>& color) {
    PixelImage img{w, h, 3, 255, {}};
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const TRGB c = color(x, y);
            img.samples.insert(img.samples.end(), {c.r, c.g, c.b});
        }
    return img;
}

std::string Tool(const std::string& command) {
    std::string out;
    test::Run(command + " 2>/dev/null", &out);
    return out;
}

// --- orientation -------------------------------------------------------------------

// The stored picture for an EXIF orientation: upright(x, y) is
// stored(sx, sy), from the meaning of the eight values (row 0 and column 0
// of the stored picture are the upright picture's top/bottom/left/right).
PixelImage StoredFor(const PixelImage& up, int orientation) {
    const int W = up.width, H = up.height;
    const bool swapped = orientation >= 5;
    PixelImage s{swapped ? H : W, swapped ? W : H, 3, 255, {}};
    s.samples.resize(up.samples.size());
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            int sx = x, sy = y;
            switch (orientation) {
                case 2: sx = W - 1 - x; break;
                case 3: sx = W - 1 - x, sy = H - 1 - y; break;
                case 4: sy = H - 1 - y; break;
                case 5: sx = y, sy = x; break;
                case 6: sx = y, sy = W - 1 - x; break;
                case 7: sx = H - 1 - y, sy = W - 1 - x; break;
                case 8: sx = H - 1 - y, sy = x; break;
                default: break;
            }
            for (int c = 0; c < 3; ++c)
                s.samples[(size_t(sy) * s.width + sx) * 3 + c] = up.samples[(size_t(y) * W + x) * 3 + c];
        }
    return s;
}

// --rotate 4 turns and, for 2, 4, 5 and 7, mirrors: all eight give the
// upright picture. The files get their orientation from exiftool; the
// expected picture is the one the test built, and ImageMagick's -auto-orient
// of the same input must agree with it (so a wrongly built fixture cannot
// pass). Quadrants of flat colour on 16-pixel boundaries keep JPEG's loss
// far below what a mirror would cost.
TEST(ConvertFidelity, EveryExifOrientationComesOutUpright) {
    if (test::ImageMagickConvert().empty() || !test::HaveTool("exiftool") || !test::HaveTool("cjpeg"))
        GTEST_SKIP() << "ImageMagick, exiftool or cjpeg missing";
    const PixelImage upright = Picture(64, 32, [](int x, int y) {
        static const TRGB q[4] = {{0, 0, 220}, {0, 200, 0}, {210, 0, 0}, {240, 240, 240}};
        return q[(x < 32 ? 0 : 1) + (y < 16 ? 0 : 2)];
    });
    test::TempDir dir;
    struct Kind {
        const char* ext;
        std::string make;  // command building the input from stored.ppm
    };
    const Kind kinds[] = {
        {"jpg", "cjpeg -quality 95 " + Q(dir / "stored.ppm") + " >" + Q(dir / "in.jpg")},
        // An EXIF directory beside the TIFF tags: a TIFF's orientation is
        // honoured when the file carries EXIF data.
        {"tif",
         test::ImageMagickConvert() + " " + Q(dir / "stored.ppm") + " -compress none " + Q(dir / "in.tif")},
    };
    for (const Kind& k : kinds) {
        for (int orientation = 1; orientation <= 8; ++orientation) {
            SCOPED_TRACE(std::string(k.ext) + " orientation " + std::to_string(orientation));
            WritePPM(dir / "stored.ppm", StoredFor(upright, orientation));
            const auto in = dir / (std::string("in.") + k.ext);
            ASSERT_TRUE(Shell(k.make));
            ASSERT_TRUE(
                Shell("exiftool -overwrite_original -n -IFD0:Orientation=" + std::to_string(orientation) +
                      " -ExifIFD:DateTimeOriginal='2020:01:02 03:04:05' " + Q(in)));
            ASSERT_TRUE(Convert(in, dir / "out.png", 4));
            PixelImage ours, oracle;
            ASSERT_TRUE(test::DecodeWithImageMagick(dir / "out.png", ours));
            ASSERT_TRUE(test::DecodeWithImageMagick(in, oracle, "-auto-orient"));
            // JPEG's chroma subsampling softens the quadrant edges (about 27
            // dB); a picture mirrored or turned the wrong way scores below 10.
            EXPECT_GT(test::PSNR(oracle, upright), 20.0) << "the fixture itself";
            EXPECT_GT(test::PSNR(ours, upright), 20.0);
            EXPECT_GT(test::PSNR(ours, oracle), 40.0);
        }
    }
}

// --- colours and depth ---------------------------------------------------------------

// A two-colour image written as TIFF keeps its colours: a 1-bit palette
// (photometric 3, two entries) unless they are black and white. libtiff
// (tiffinfo for the tags, tiff2rgba for the pixels) is the oracle: it is the
// reference reader of the format, and shares nothing with our reader.
TEST(ConvertFidelity, TwoColourImagesKeepTheirColoursInTiff) {
    if (!test::HaveTool("tiffinfo") || !test::HaveTool("tiff2rgba") || test::ImageMagickConvert().empty())
        GTEST_SKIP() << "libtiff tools or ImageMagick missing";
    struct Case {
        const char* what;
        TRGB c0, c1;  // b, g, r
        const char* photometric;
    };
    const Case cases[] = {
        {"green and blue", {0, 160, 0}, {200, 0, 0}, "palette color"},
        {"two greys", {50, 50, 50}, {200, 200, 200}, "palette color"},
        {"black and white", {0, 0, 0}, {255, 255, 255}, "min-is-black"},
    };
    test::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::BmpRecipe s;
        s.width = 13, s.height = 5, s.bits = 1;
        s.palette = {c.c0, c.c1};
        std::vector<std::vector<uint32_t>> rows;
        for (int y = 0; y < 5; ++y) {
            rows.emplace_back();
            for (int x = 0; x < 13; ++x) rows.back().push_back(uint32_t((x + y) % 3 == 0));
        }
        s.pixels = test::PackRows(rows, 1);
        test::WriteFileBytes(dir / "in.bmp", test::MakeBmp(s));
        ASSERT_TRUE(Convert(dir / "in.bmp", dir / "out.tif"));
        const std::string info = Tool("tiffinfo " + Q(dir / "out.tif"));
        EXPECT_NE(info.find("Photometric Interpretation: " + std::string(c.photometric)), std::string::npos)
            << info;
        EXPECT_NE(info.find("Bits/Sample: 1"), std::string::npos) << info;
        ASSERT_TRUE(Shell("tiff2rgba " + Q(dir / "out.tif") + " " + Q(dir / "rgba.tif")));
        PixelImage back, source;
        ASSERT_TRUE(test::DecodeWithImageMagick(dir / "rgba.tif", back, "-alpha off"));
        ASSERT_TRUE(test::DecodeWithImageMagick(dir / "in.bmp", source));
        EXPECT_EQ(test::MaxDifference(back, source), 0);
    }
}

// The file's depth follows the picture: a grey image saved as .pgm is P5
// (P4 when it is one-bit black and white), a palette image saved as PCX or
// Targa keeps an 8- or 4-bit palette when its colours fit, a GIF from a
// colour source gets an 8-bit palette, and .pnm is read and written. The
// header bytes are read directly; ImageMagick decodes both files to check
// that nothing was lost (it reads all four formats independently of us).
TEST(ConvertFidelity, OutputDepthFollowsThePicture) {
    VELMORA_REQUIRE_CORPUS();
    if (test::ImageMagickConvert().empty()) GTEST_SKIP() << "ImageMagick missing";
    test::TempDir dir;
    WritePPM(dir / "g.ppm", Picture(32, 16, [](int x, int y) {
                 const auto v = uint8_t(8 * x + y);
                 return TRGB{v, v, v};
             }));
    // Grey files without a gamma chunk (ImageMagick would apply one).
    if (test::HaveTool("cjpeg"))
        ASSERT_TRUE(Shell("cjpeg -grayscale " + Q(dir / "g.ppm") + " >" + Q(dir / "grey.jpg")));
    if (test::HaveTool("ppmtopgm") && test::HaveTool("pnmtopng"))
        ASSERT_TRUE(Shell("ppmtopgm " + Q(dir / "g.ppm") + " | pnmtopng >" + Q(dir / "grey.png")));
    std::filesystem::copy_file(test::CorpusDir() / "pnm/ppm-binary-p6-8bit.ppm", dir / "colour.pnm");
    struct Case {
        test::fs::path input;
        const char* output;
        std::function<bool(const std::vector<uint8_t>&)> header;
        const char* expect;
        int tolerance;  // JPEG input: ImageMagick's YCbCr decode of the grey file
    };
    const Case cases[] = {
        {dir / "grey.png", "out.pgm", [](const auto& f) { return f[0] == 'P' && f[1] == '5'; }, "P5", 0},
        {dir / "grey.jpg", "out.pgm", [](const auto& f) { return f[0] == 'P' && f[1] == '5'; }, "P5", 1},
        {test::CorpusDir() / "bmp/pal1-wb.bmp", "out.pgm",
         [](const auto& f) { return f[0] == 'P' && f[1] == '4'; }, "P4", 0},
        {dir / "colour.pnm", "out.pnm", [](const auto& f) { return f[0] == 'P' && f[1] == '6'; }, "P6", 0},
        {test::CorpusDir() / "bmp/pal8.bmp", "out.pcx", [](const auto& f) { return f[3] == 8 && f[65] == 1; },
         "8 bits, one plane", 0},
        {test::CorpusDir() / "bmp/pal4.bmp", "out.pcx", [](const auto& f) { return f[3] == 4 && f[65] == 1; },
         "4 bits, one plane", 0},
        {test::CorpusDir() / "bmp/pal8.bmp", "out.tga", [](const auto& f) { return f[1] == 1 && f[16] == 8; },
         "colour-mapped, 8 bits", 0},
        {test::CorpusDir() / "bmp/pal4.bmp", "out.tga", [](const auto& f) { return f[1] == 1 && f[16] == 8; },
         "colour-mapped, 8 bits", 0},
        // 5 bits per sample are no palette depth: 8 bits, 256 colours at most.
        {test::CorpusDir() / "bmp/rgb16-555.bmp", "out.gif", [](const auto& f) { return (f[10] & 7) == 7; },
         "a 256-entry table", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input.filename().string() + " -> " + c.output);
        if (!test::fs::exists(c.input)) continue;  // cjpeg or netpbm missing
        const auto out = dir / c.output;
        ASSERT_TRUE(Convert(c.input, out));
        const auto f = test::ReadFileBytes(out);
        ASSERT_GE(f.size(), 128u);
        EXPECT_TRUE(c.header(f)) << "expected " << c.expect;
        PixelImage ours, source;
        ASSERT_TRUE(test::DecodeWithImageMagick(out, ours));
        ASSERT_TRUE(test::DecodeWithImageMagick(c.input, source));
        if (c.tolerance >= 0)
            EXPECT_LE(test::MaxDifference(ours, source), c.tolerance);
        else  // quantized to 256 colours: about 26 dB here, 21 with 32 colours
            EXPECT_GT(test::PSNR(ours, source), 24.0);
    }
}

// A GIF87a input written back gets a GIF89a header: the writer always adds a
// graphic control extension, a GIF89a block. giftopnm (netpbm) reads the
// output to check the frame is intact.
TEST(ConvertFidelity, GifWithAnExtensionSaysGif89a) {
    VELMORA_REQUIRE_CORPUS();
    test::TempDir dir;
    const auto in = test::CorpusDir() / "gif/gif87a.gif";
    ASSERT_EQ(test::ReadFileBytes(in)[4], '7');
    ASSERT_TRUE(Convert(in, dir / "out.gif"));
    const auto f = test::ReadFileBytes(dir / "out.gif");
    EXPECT_EQ(std::string(f.begin(), f.begin() + 6), "GIF89a");
    const uint8_t control[2] = {0x21, 0xF9};
    EXPECT_NE(std::search(f.begin(), f.end(), control, control + 2), f.end());
    if (test::HaveTool("giftopnm")) {
        PixelImage ours, source;
        ASSERT_TRUE(Shell("giftopnm " + Q(dir / "out.gif") + " >" + Q(dir / "out.ppm")));
        ASSERT_TRUE(Shell("giftopnm " + Q(in) + " >" + Q(dir / "in.ppm")));
        ASSERT_TRUE(test::ReadPNM(dir / "out.ppm", ours));
        ASSERT_TRUE(test::ReadPNM(dir / "in.ppm", source));
        EXPECT_EQ(test::MaxDifference(ours, source), 0);
    }
}

// RGBA written as TIFF with colour mode 1 or 2: 8-bit grey of that
// photometric with the alpha as an unassociated extra sample, not a
// 256-colour palette. libtiff's RGBA reader (tiff2rgba) is the oracle for
// the pixels: ImageMagick misreads white-is-zero grey with alpha.
TEST(ConvertFidelity, RgbaToGreyTiffKeepsAlpha) {
    VELMORA_REQUIRE_CORPUS();
    if (!test::HaveTool("tiffinfo") || !test::HaveTool("tiff2rgba") || test::ImageMagickConvert().empty())
        GTEST_SKIP() << "libtiff tools or ImageMagick missing";
    const auto in = test::CorpusDir() / "png/rgba-8bit.png";
    PixelImage source;
    ASSERT_TRUE(test::DecodeRGBAWithImageMagick(in.string(), source));
    test::TempDir dir;
    for (int mode : {1, 2}) {
        SCOPED_TRACE("colour mode " + std::to_string(mode));
        ASSERT_TRUE(Convert(in, dir / "out.tif", 0, mode));
        const std::string info = Tool("tiffinfo " + Q(dir / "out.tif"));
        EXPECT_NE(info.find(mode == 1 ? "min-is-white" : "min-is-black"), std::string::npos) << info;
        EXPECT_NE(info.find("Samples/Pixel: 2"), std::string::npos) << info;
        EXPECT_NE(info.find("unassoc-alpha"), std::string::npos) << info;
        ASSERT_TRUE(Shell("tiff2rgba " + Q(dir / "out.tif") + " " + Q(dir / "rgba.tif")));
        PixelImage back;
        ASSERT_TRUE(test::DecodeRGBAWithImageMagick((dir / "rgba.tif").string(), back));
        ASSERT_EQ(back.samples.size(), source.samples.size());
        int worst = 0;
        for (int y = 0; y < source.height; ++y)
            for (int x = 0; x < source.width; ++x) {
                const int a = source.At(x, y, 3);
                EXPECT_EQ(back.At(x, y, 3), a);
                if (a != 255) continue;  // tiff2rgba premultiplies
                const int grey = GrayOf(source.At(x, y, 0), source.At(x, y, 1), source.At(x, y, 2));
                worst = std::max(worst, std::abs(back.At(x, y, 0) - grey));
            }
        EXPECT_EQ(worst, 0);
    }
}

// --- resolution ------------------------------------------------------------------

// A JFIF header with units 0 gives only an aspect ratio, and a JPEG without
// JFIF gives nothing: the resolution is unknown (the library default), not
// 1 dpi, and a JPEG written from such a file keeps units 0 and the values as
// read. The APP0 fields are patched in a file cjpeg made; tiffinfo reads the
// resolution written.
TEST(ConvertFidelity, JfifWithoutAResolution) {
    if (!test::HaveTool("cjpeg") || !test::HaveTool("tiffinfo")) GTEST_SKIP() << "cjpeg or tiffinfo missing";
    test::TempDir dir;
    WritePPM(dir / "p.ppm", Picture(16, 16, [](int x, int y) {
                 return TRGB{uint8_t(x * 9), uint8_t(y * 9), 90};
             }));
    ASSERT_TRUE(Shell("cjpeg " + Q(dir / "p.ppm") + " >" + Q(dir / "base.jpg")));
    const auto base = test::ReadFileBytes(dir / "base.jpg");
    ASSERT_EQ(std::string(base.begin() + 6, base.begin() + 10), "JFIF");
    struct Case {
        const char* what;
        int unit;  // -1: no JFIF segment
        int x, y;  // density fields
        int dpi;   // resolution the TIFF says
    };
    const Case cases[] = {
        {"aspect 1:1", 0, 1, 1, 300},
        {"aspect 2:3", 0, 2, 3, 300},
        {"no JFIF", -1, 0, 0, 300},
        {"72 dpi", 1, 72, 72, 72},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> f = base;
        if (c.unit < 0) {
            f.erase(f.begin() + 2, f.begin() + 2 + 2 + (f[4] << 8 | f[5]));
        } else {
            f[13] = uint8_t(c.unit);
            f[14] = 0, f[15] = uint8_t(c.x), f[16] = 0, f[17] = uint8_t(c.y);
        }
        test::WriteFileBytes(dir / "in.jpg", f);
        ASSERT_TRUE(Convert(dir / "in.jpg", dir / "out.tif"));
        const std::string info = Tool("tiffinfo " + Q(dir / "out.tif"));
        const std::string want = "Resolution: " + std::to_string(c.dpi) + ", " + std::to_string(c.dpi);
        EXPECT_NE(info.find(want), std::string::npos) << info;
        ASSERT_TRUE(Convert(dir / "in.jpg", dir / "out.jpg"));
        const auto j = test::ReadFileBytes(dir / "out.jpg");
        ASSERT_EQ(std::string(j.begin() + 6, j.begin() + 10), "JFIF");
        const int unit = c.unit < 0 ? 0 : c.unit, x = c.unit < 0 ? 1 : c.x, y = c.unit < 0 ? 1 : c.y;
        EXPECT_EQ(j[13], unit);
        EXPECT_EQ(j[14] << 8 | j[15], x);
        EXPECT_EQ(j[16] << 8 | j[17], y);
    }
}

// Old paint programs store the screen size in a PCX's resolution fields;
// fields equal to the picture's size are not a resolution, so the picture is
// not stretched to square pixels. pcxtoppm (netpbm) reads the same size.
TEST(ConvertFidelity, PcxScreenSizeIsNoResolution) {
    if (test::ImageMagickConvert().empty()) GTEST_SKIP() << "ImageMagick missing";
    struct Case {
        int w, h, fieldX, fieldY;
    };
    const Case cases[] = {{64, 48, 64, 48}, {320, 200, 320, 200}, {64, 48, 0, 0}};
    test::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " fields " + std::to_string(c.fieldX) +
                     "," + std::to_string(c.fieldY));
        const std::string size = std::to_string(c.w) + "x" + std::to_string(c.h);
        ASSERT_TRUE(Shell(test::ImageMagickConvert() + " -size " + size +
                          " gradient:red-blue -type palette " + Q(dir / "in.pcx")));
        auto f = test::ReadFileBytes(dir / "in.pcx");
        StoreLE16(&f[12], uint16_t(c.fieldX));
        StoreLE16(&f[14], uint16_t(c.fieldY));
        test::WriteFileBytes(dir / "in.pcx", f);
        ASSERT_TRUE(Convert(dir / "in.pcx", dir / "out.bmp"));
        const auto b = test::ReadFileBytes(dir / "out.bmp");
        EXPECT_EQ(int32_t(LoadLE32(&b[18])), c.w);
        EXPECT_EQ(int32_t(LoadLE32(&b[22])), c.h);
        if (test::HaveTool("pcxtoppm")) {
            PixelImage ref;
            ASSERT_TRUE(Shell("pcxtoppm " + Q(dir / "in.pcx") + " >" + Q(dir / "ref.ppm")));
            ASSERT_TRUE(test::ReadPNM(dir / "ref.ppm", ref));
            EXPECT_EQ(ref.width, c.w);
            EXPECT_EQ(ref.height, c.h);
        }
    }
}

}  // namespace
}  // namespace velmora
