// The corpus JPEGs against libjpeg-turbo's own djpeg.
#include <gtest/gtest.h>

#include <cmath>

#include "image/color_rules.h"
#include "tests/formats/jpeg/jpeg_test_util.h"

namespace velmora {
namespace {

using namespace jpegtest;

// Colour management off: CMYK goes through the plain formula, as in djpeg.
class PlainCMYK {
public:
    PlainCMYK() : m_was(TIEColorManagement::Enabled()) { TIEColorManagement::SetEnabled(false); }
    ~PlainCMYK() { TIEColorManagement::SetEnabled(m_was); }

private:
    bool m_was;
};

void DecodeFile(const test::fs::path& path, Decoded& d, DecodeOptions o = {}) {
    DecodeInto(test::ReadFileBytes(path), d, o);
}

bool NeedsDjpeg() { return test::HaveTool("djpeg"); }

TEST(JpegCorpus, EveryGoodFileDecodesLikeDjpeg) {
    VELMORA_REQUIRE_CORPUS();
    if (!NeedsDjpeg()) GTEST_SKIP() << "djpeg not installed";
    PlainCMYK plain;
    int checked = 0;
    for (const auto& e : test::CorpusFiles("jpeg")) {
        if (e.Corrupt()) continue;
        SCOPED_TRACE(e.file);
        Decoded d;
        DecodeFile(e.Path(), d);
        ASSERT_FALSE(d.aborted);
        test::PixelImage ref;
        ASSERT_TRUE(Djpeg(e.Path(), ref));
        EXPECT_EQ(d.rows, ref.height);
        EXPECT_EQ(d.bitmap.Layout(), ieRGB24);
        // djpeg rounds the CMYK product where the formula truncates.
        EXPECT_LE(test::MaxDifference(test::BitmapToRGB(d.bitmap), ref), 1);
        ++checked;
    }
    EXPECT_GE(checked, 20);
}

// Reduced sizes come from the library's scaled inverse DCT, as djpeg -scale;
// the DCT methods are those of djpeg -dct.
TEST(JpegCorpus, ScaledAndOtherDctDecodesMatchDjpeg) {
    VELMORA_REQUIRE_CORPUS();
    if (!NeedsDjpeg()) GTEST_SKIP() << "djpeg not installed";
    const auto file = test::CorpusDir() / "jpeg" / "exif-orientation-6.jpg";
    struct Case {
        uint8_t scale, dct;
        const char* args;
        int32_t denom;
    };
    const Case cases[] = {{2, 0, "-scale 1/2", 2}, {3, 0, "-scale 1/4", 4},
                          {4, 0, "-scale 1/8", 8}, {1, 1, "-dct fast", 1},
                          {1, 2, "-dct float", 1}, {3, 1, "-scale 1/4 -dct fast", 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        Decoded d;
        d.params.JpegScale = c.scale;
        d.params.JpegDctMethod = c.dct;
        DecodeFile(file, d);
        ASSERT_FALSE(d.aborted);
        EXPECT_EQ(d.params.JpegScaleUsed, c.denom);
        EXPECT_EQ(d.params.OriginalWidth, 450);
        EXPECT_EQ(d.params.Width, d.bitmap.Width());
        test::PixelImage ref;
        ASSERT_TRUE(Djpeg(file, ref, c.args));
        EXPECT_LE(test::MaxDifference(test::BitmapToRGB(d.bitmap), ref), 1);
    }
}

// The four-component files: the library's CMYK samples go to ieCMYK
// unchanged; JpegColorSpace tells Adobe CMYK from YCCK.
TEST(JpegCorpus, CMYKFilesKeepTheirInksInNativeLayout) {
    VELMORA_REQUIRE_CORPUS();
    if (!NeedsDjpeg()) GTEST_SKIP() << "djpeg not installed";
    const struct {
        const char* file;
        uint8_t colorSpace;
    } files[] = {{"cmyk-adobe.jpg", 3},
                 {"cmyk-adobe-app14.jpg", 3},
                 {"cmyk-inverted-pillow.jpg", 4},
                 {"iso-10918-baseline-4comp-a1.jpg", 3}};
    for (const auto& f : files) {
        SCOPED_TRACE(f.file);
        const auto path = test::CorpusDir() / "jpeg" / f.file;
        Decoded d;
        d.bitmap.SetLocation(ieMemoryBlock);
        DecodeFile(path, d, {.nativeLayout = true});
        ASSERT_FALSE(d.aborted);
        ASSERT_EQ(d.bitmap.Layout(), ieCMYK);
        EXPECT_EQ(d.params.JpegColorSpace, f.colorSpace);
        EXPECT_EQ(d.params.SamplesPerPixel, 4);
        test::PixelImage ref;
        ASSERT_TRUE(Djpeg(path, ref));
        // djpeg shows Adobe inks as round(ink' x K' / 255): the stored bytes
        // must give exactly that.
        int worst = 0;
        for (int y = 0; y < ref.height; ++y) {
            const uint8_t* row = d.bitmap.Scanline(y);
            for (int x = 0; x < ref.width; ++x) {
                const uint8_t* p = row + 4 * x;
                for (int c = 0; c < 3; ++c) {
                    const int expected = int(std::lround(p[c] * p[3] / 255.0));
                    worst = std::max(worst, std::abs(expected - int(ref.At(x, y, c))));
                }
            }
        }
        EXPECT_EQ(worst, 0);
    }
}

// With colour management on, CMYK goes through the CMYK output profile; the
// result must agree with ImageMagick converting through the same profiles.
TEST(JpegCorpus, ColourManagedCMYKAgreesWithImageMagick) {
    VELMORA_REQUIRE_CORPUS();
    const std::string im = test::ImageMagickConvert();
    if (im.empty()) GTEST_SKIP() << "ImageMagick not installed";
    if (!TIEColorManagement::Active()) GTEST_SKIP() << "no CMYK output profile";
    const std::string profile = TIEColorManagement::CMYKProfilePath();
    const char* srgb = "/usr/share/color/icc/ghostscript/srgb.icc";
    if (!test::fs::exists(srgb)) GTEST_SKIP() << "no sRGB profile file";
    for (const char* file : {"cmyk-inverted-pillow.jpg", "cmyk-adobe.jpg", "cmyk-adobe-app14.jpg"}) {
        SCOPED_TRACE(file);
        const auto path = test::CorpusDir() / "jpeg" / file;
        Decoded d;
        DecodeFile(path, d);
        ASSERT_FALSE(d.aborted);
        // ImageMagick agrees with the perceptual transform once it compensates
        // the black point; embedded profiles are set aside for the comparison.
        test::PixelImage ref;
        ASSERT_TRUE(test::DecodeWithImageMagick(path, ref,
                                                "+profile '*' -black-point-compensation -profile " +
                                                    test::Quote(profile) + " -profile " + test::Quote(srgb)));
        EXPECT_GE(test::PSNR(test::BitmapToRGB(d.bitmap), ref), 40.0);
    }
}

TEST(JpegCorpus, CorruptFilesFailCleanly) {
    VELMORA_REQUIRE_CORPUS();
    {
        // The segment runs past the end: no frame header is ever seen.
        Decoded d;
        DecodeFile(test::CorpusDir() / "jpeg" / "broken-adobe-segment-past-eof.jpg", d);
        EXPECT_TRUE(d.aborted);
        EXPECT_EQ(d.rows, 0);
        EXPECT_TRUE(d.bitmap.IsEmpty());
    }
    {
        // A truncated progressive file decodes as far as the data goes, with
        // the library's warnings recorded.
        Decoded d;
        DecodeFile(test::CorpusDir() / "jpeg" / "progressive-truncated.jpg", d);
        EXPECT_FALSE(d.aborted);
        EXPECT_EQ(d.rows, 100);
        EXPECT_GT(d.params.JpegWarningCount, 0);
        EXPECT_NE(d.params.JpegWarningCode, 0);
        test::PixelImage ref;
        if (NeedsDjpeg() && Djpeg(test::CorpusDir() / "jpeg" / "progressive-truncated.jpg", ref)) {
            EXPECT_LE(test::MaxDifference(test::BitmapToRGB(d.bitmap), ref), 1);
        }
    }
    // Every corrupt or cut-short prefix of every corpus file ends cleanly.
    for (const auto& e : test::CorpusFiles("jpeg")) {
        const auto bytes = test::ReadFileBytes(e.Path());
        for (size_t cut : {size_t(3), bytes.size() / 7, bytes.size() / 2, bytes.size() - 3}) {
            if (cut >= bytes.size()) continue;
            Decoded d;
            DecodeInto(Bytes(bytes.begin(), bytes.begin() + long(cut)), d);
            if (!d.aborted) {
                EXPECT_EQ(d.rows, d.bitmap.Height()) << e.file << " cut at " << cut;
            }
        }
    }
}

TEST(JpegCorpus, MetadataOfCameraAndPhotoshopFiles) {
    VELMORA_REQUIRE_CORPUS();
    const auto dir = test::CorpusDir() / "jpeg";
    {
        Decoded d;
        DecodeFile(dir / "exif-orientation-6.jpg", d);
        EXPECT_TRUE(d.params.ExifPresent);
        EXPECT_EQ(d.params.ExifOrientation, 6);
        EXPECT_EQ(d.params.TiffOrientation, 6);
        ASSERT_TRUE(d.params.InputICC.Exists());
        EXPECT_TRUE(d.params.InputICC.Peek()->HasProfile());
    }
    {
        Decoded d;
        DecodeFile(dir / "xmp-photoshop.jpg", d);
        EXPECT_GT(d.params.IptcInfo.Count(), 0);
        EXPECT_FALSE(d.params.IptcInfo.UserChanged());
        EXPECT_NE(d.params.XmpText.find("<x:xmpmeta"), std::string::npos);
        // The markers keep stream order, without the first APP0 (JFIF).
        std::string codes;
        for (const auto& m : d.params.JpegMarkers.Items()) codes += std::to_string(m.Type - 0xE0) + ",";
        EXPECT_EQ(codes, "1,1,2,13,14,");
    }
    {
        // JFIF gives only the aspect ratio 1:1; EXIF gives 72 dots per inch.
        Decoded d;
        DecodeFile(dir / "exif-canon-40d.jpg", d);
        EXPECT_EQ(d.params.DpiX, 72);
        EXPECT_EQ(d.params.DpiY, 72);
    }
    {
        // An EXIF X resolution of 4294967295 does not fit a resolution, and
        // JFIF gives only an aspect ratio: the resolution is unknown, the
        // library default.
        Decoded d;
        DecodeFile(dir / "exif-gps.jpg", d);
        EXPECT_TRUE(d.params.ExifPresent);
        EXPECT_EQ(d.params.DpiX, kDefaultDpi);
        EXPECT_EQ(d.params.DpiY, kDefaultDpi);
        EXPECT_EQ(d.params.JpegDensityUnit, 0);
    }
}

}  // namespace
}  // namespace velmora
