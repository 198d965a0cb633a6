// Every colour mode and compression selector of the conversion on the four
// inputs a conversion meets most: libtiff must read each file, find the tags
// the request and the input call for, and see the same picture.
#include <gtest/gtest.h>

#include <sstream>

#include "entry/convert.h"
#include "formats/tiff/tiff_writer.h"
#include "io/image_io.h"
#include "io/views.h"
#include "tests/formats/tiff/tiff_writer_test_util.h"

namespace velmora {
namespace {

using namespace tifftest;
namespace fs = std::filesystem;

struct TExpected {
    bool written = true;
    uint16_t compression = 1;
    uint16_t photometric = 2;
    uint16_t bits = 8;
    uint16_t samples = 3;
    // Lossless data must come back exactly. Colour spaces the library
    // converts by its own rules come back close: L*a*b* by the CIE formulas
    // (libtiff's differ in rounding), CMYK through a colour profile that
    // libtiff replaces by the naive ink formula.
    double minPSNR = 0;  // 0: identical
};

// What the file holds for a request, by the rules of the TIFF writer: grey and
// palette inputs keep one sample (the fax codes and JPEG falling back to no
// compression), bilevel input stays grey bilevel, colour input follows the
// colour mode unless a fax code forces plain RGB.
TExpected Expect(TInput input, int mode, int quality) {
    static constexpr uint16_t kCode[11] = {0, 1, 2, 3, 3, 4, 5, 7, 32773, 32946, 32946};
    const bool fax = quality >= 2 && quality <= 5;
    TExpected e;
    e.compression = kCode[quality];
    switch (input) {
        case TInput::Bilevel:
            e.bits = 1;
            e.samples = 1;
            if (quality == 7) e.compression = 1;
            e.photometric = fax || mode == 1 ? 0 : 1;
            break;
        case TInput::Gray:
        case TInput::Palette:
            e.samples = 1;
            e.photometric = input == TInput::Gray ? 1 : 3;
            if (fax || quality == 7) e.compression = 1;
            break;
        case TInput::RGB:
            if (fax) {
                e.compression = 1;
            } else if (quality == 7) {
                e.written = TIFFWriterHasJpeg();
                e.photometric = 6;  // TiffJpegColorSpace defaults to YCbCr
                // The colour field's blue wraps every few pixels: quality 80
                // with 2x2 chroma keeps about 22 dB of it (cjpeg and djpeg
                // alone give the same).
                e.minPSNR = 20;
            } else if (mode == 5) {
                e.photometric = 5;
                e.samples = 4;
                e.minPSNR = 15;
            } else if (mode == 7) {
                e.photometric = 8;
                e.minPSNR = 30;
            }
            break;
    }
    return e;
}

std::string CaseName(TInput input, int mode, int quality) {
    std::ostringstream s;
    s << InputName(input) << " --color-mode " << mode << " --quality " << quality;
    return s.str();
}

void ExpectSamePicture(const test::PixelImage& got, const test::PixelImage& want, double minPSNR,
                       const char* decoder) {
    if (minPSNR == 0)
        EXPECT_EQ(test::MaxDifference(got, want), 0) << decoder;
    else
        EXPECT_GE(test::PSNR(got, want), minPSNR) << decoder;
}

// The checks every written file passes.
void CheckFile(const fs::path& file, const test::PixelImage& source, const TExpected& e,
               const fs::path& scratch) {
    std::string messages;
    ASSERT_EQ(TiffcpUncompressed(file, scratch, &messages), 0) << messages;
    TTiffFile tiff;
    ASSERT_TRUE(ParseTiffFile(file, tiff));
    ASSERT_EQ(tiff.dirs.size(), 1u);
    const TTiffDirectory& d = tiff.dirs[0];
    EXPECT_TRUE(std::is_sorted(d.order.begin(), d.order.end()) &&
                std::adjacent_find(d.order.begin(), d.order.end()) == d.order.end())
        << "tags out of order or repeated";
    EXPECT_EQ(d.Value(259), e.compression);
    ASSERT_TRUE(d.Has(262)) << "no Photometric";
    EXPECT_EQ(d.Value(262), e.photometric);
    EXPECT_EQ(d.Value(277), e.samples);
    ASSERT_EQ(d.Count(258), e.samples) << "one BitsPerSample value per sample";
    for (uint32_t i = 0; i < e.samples; ++i) EXPECT_EQ(d.Value(258, i), e.bits);
    if (e.photometric == 3)
        EXPECT_EQ(d.Count(320), 3u << e.bits);
    else
        EXPECT_FALSE(d.Has(320));
    if (e.compression >= 2 && e.compression <= 4) {
        EXPECT_TRUE(d.Has(266) && d.Has(327));
        EXPECT_EQ(d.Has(292), e.compression == 3);
        EXPECT_EQ(d.Has(293), e.compression == 4);
    }

    std::vector<test::PixelImage> pages;
    ASSERT_TRUE(RenderWithLibtiff(file, pages));
    ASSERT_EQ(pages.size(), 1u);
    ExpectSamePicture(pages[0], source, e.minPSNR, "libtiff");
    if (HaveTIFFReader()) {
        TIEBitmap back;
        ASSERT_TRUE(LoadWithOurReader(file, 0, back)) << "our reader";
        ExpectSamePicture(test::BitmapToRGB(back), source, e.minPSNR, "our reader");
    }
}

// The conversion's steps after the load: the output options for ".tif", then
// the save through the image document.
TEST(TiffWriterTable, EveryColourModeAndQualityOnFourInputs) {
    if (!test::HaveTool("tiffcp") || !test::HaveTool("tiff2rgba")) GTEST_SKIP() << "libtiff tools missing";
    test::TempDir dir;
    for (TInput input : {TInput::Bilevel, TInput::Gray, TInput::Palette, TInput::RGB}) {
        TIEBitmap source;
        TIOParamsVals read;
        MakeInput(input, source, read);
        const test::PixelImage expected = test::BitmapToRGB(source);
        for (int mode = 1; mode <= 7; ++mode) {
            for (int quality = 1; quality <= 10; ++quality) {
                SCOPED_TRACE(CaseName(input, mode, quality));
                const TExpected e = Expect(input, mode, quality);
                const fs::path out = dir / "out.tif";
                fs::remove(out);
                TIEImageView doc;
                doc.Bitmap().Assign(source);
                doc.IO().Params().Assign(read);
                ApplyOutputOptions(doc.IO().Params(), ".tif", mode, quality);
                doc.IO().SaveImageFile(out.string());
                ASSERT_EQ(fs::exists(out), e.written);
                ASSERT_EQ(doc.IO().Aborted(), !e.written);
                if (e.written) CheckFile(out, expected, e, dir / "x.tif");
            }
        }
    }
}

// The same table through the command-line tool, from TIFF inputs that
// ImageMagick writes; needs our TIFF reader.
TEST(TiffWriterTable, CommandLineFromTiffInputs) {
    if (!HaveTIFFReader()) GTEST_SKIP() << "no TIFF reader in this build";
    const std::string im = test::ImageMagickConvert();
    if (im.empty() || !test::HaveTool("tiffcp") || !test::HaveTool("tiff2rgba"))
        GTEST_SKIP() << "tools missing";
    test::TempDir dir;
    struct TSource {
        TInput input;
        const char* type;
    };
    for (const TSource& s : {TSource{TInput::Bilevel, "Bilevel -depth 1"}, TSource{TInput::Gray, "Grayscale"},
                             TSource{TInput::Palette, "Palette"}, TSource{TInput::RGB, "TrueColor"}}) {
        TIEBitmap picture;
        TIOParamsVals unused;
        MakeInput(s.input, picture, unused);
        const fs::path in = dir / (std::string(InputName(s.input)) + ".tif");
        {
            // ImageMagick writes the input from a PPM of the picture.
            const test::PixelImage rgb = test::BitmapToRGB(picture);
            std::string ppm =
                "P6\n" + std::to_string(rgb.width) + " " + std::to_string(rgb.height) + "\n255\n";
            for (uint16_t v : rgb.samples) ppm += char(v);
            test::WriteFileBytes(dir / "in.ppm", std::vector<uint8_t>(ppm.begin(), ppm.end()));
            ASSERT_EQ(test::Run(im + " " + test::Quote((dir / "in.ppm").string()) + " -type " + s.type +
                                " -compress none " + test::Quote(in.string())),
                      0);
        }
        std::vector<test::PixelImage> reference;
        ASSERT_TRUE(RenderWithLibtiff(in, reference));
        // One-sample inputs keep their depth (ImageMagick stores 12 colours
        // in 4 bits).
        TTiffFile input;
        ASSERT_TRUE(ParseTiffFile(in, input));
        const auto inputBits = uint16_t(input.dirs[0].Value(258));
        for (int mode = 1; mode <= 7; ++mode) {
            for (int quality = 1; quality <= 10; ++quality) {
                SCOPED_TRACE(CaseName(s.input, mode, quality));
                TExpected e = Expect(s.input, mode, quality);
                if (s.input == TInput::Gray || s.input == TInput::Palette) e.bits = inputBits;
                const fs::path out = dir / "out.tif";
                fs::remove(out);
                const int rc = test::Run(test::Quote(test::VelmoraCli().string()) + " convert " +
                                         test::Quote(in.string()) + " " + test::Quote(out.string()) +
                                         " --color-mode " + std::to_string(mode) + " --quality " +
                                         std::to_string(quality) + " 2>/dev/null");
                ASSERT_EQ(rc == 0, e.written);
                ASSERT_EQ(fs::exists(out), e.written);
                if (e.written) CheckFile(out, reference[0], e, dir / "x.tif");
            }
        }
    }
}

}  // namespace
}  // namespace velmora
