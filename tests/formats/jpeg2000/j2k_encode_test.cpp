// JPEG 2000 encoding: lossless output read back exactly by opj_decompress,
// the coding opj_dump sees, the rate against the output size, the option
// text, and the conversions that write .jp2 and .j2k.
#include <gtest/gtest.h>

#include <clocale>
#include <string>
#include <vector>

#include "entry/convert.h"
#include "formats/jpeg2000/j2k.h"
#include "formats/params.h"
#include "image/bitmap.h"
#include "io/image_io.h"
#include "tests/formats/jpeg2000/j2k_test_util.h"
#include "tests/support/test_support.h"

namespace velmora {
namespace {

using test::PixelImage;

// Both OpenJPEG tools are needed: opj_decompress supplies the pixels and opj_dump the coding
// parameters.
bool HaveOracles() { return test::HaveTool("opj_decompress") && test::HaveTool("opj_dump"); }

test::fs::path WriteBytes(const test::TempDir& dir, const std::string& name,
                          const std::vector<uint8_t>& bytes) {
    // Every call with the same name overwrites the previous file, so each loop iteration reuses
    // one path.
    const auto path = dir / name;
    test::WriteFileBytes(path, bytes);
    return path;
}

// The picture as the oracle gives it, grey or RGB(A), 8 bits.
PixelImage Expected(const TIEBitmap& bmp, bool gray, bool alpha) {
    PixelImage rgb = test::BitmapToRGB(bmp);
    PixelImage e;
    e.width = rgb.width;
    e.height = rgb.height;
    e.channels = gray ? 1 : alpha ? 4 : 3;
    const PixelImage a = alpha ? test::BitmapAlpha(bmp) : PixelImage{};
    for (int y = 0; y < e.height; ++y)
        for (int x = 0; x < e.width; ++x) {
            const int r = rgb.At(x, y, 0), g = rgb.At(x, y, 1), b = rgb.At(x, y, 2);
            if (gray) {
                // Grey uses integer weights per hundred and truncates; for example r=200, g=100,
                // b=50 gives (4200+7100+400)/100 = 117.
                e.samples.push_back(uint16_t((21 * r + 71 * g + 8 * b) / 100));
                continue;
            }
            e.samples.insert(e.samples.end(), {uint16_t(r), uint16_t(g), uint16_t(b)});
            // Alpha follows as the fourth sample, after R, G and B, in the order the oracle writes
            // RGBA.
            if (alpha) e.samples.push_back(a.At(x, y, 0));
        }
    return e;
}

TEST(J2kEncode, LosslessOutputDecodesToTheInputInOpjDecompress) {
    if (!HaveOracles()) GTEST_SKIP() << "OpenJPEG tools not installed";
    test::TempDir dir;
    const struct {
        const char* name;
        uint8_t colourSpace;
        bool alpha, bilevel;
        int components;
    } cases[] = {
        {"rgb", 1, false, false, 3},  {"ycc", 2, false, false, 3},
        {"gray", 0, false, false, 1}, {"rgba", 1, true, false, 4},
        {"bw", 1, false, true, 1},    {"cs3", 3, false, false, 3},  // above 2: RGB, not an empty file
    };
    for (const auto& c : cases) {
        // Each case is written both as a JP2 file and as a bare code stream, so the
        // container-dependent checks below run for both.
        for (const auto container : {TIEJ2kContainer::JP2, TIEJ2kContainer::CodeStream}) {
            SCOPED_TRACE(std::string(c.name) + (container == TIEJ2kContainer::JP2 ? ".jp2" : ".j2k"));
            TIEBitmap bmp;
            j2k_test::FillRGB(bmp, 45, 29);
            if (c.alpha) j2k_test::FillAlpha(bmp);
            // The picture is filled as RGB first and only then reduced to one bit, so the bilevel
            // case starts from the same picture.
            if (c.bilevel) bmp.ChangeLayout(ieBW1);
            TIOParamsVals params;
            params.J2kColorSpace = c.colourSpace;
            // A rate of 1.0 is the setting under which the test expects exact pixels and a
            // reversible transform.
            params.J2kRate = 1.0;
            TIEResult result;
            const auto bytes = j2k_test::Encode(bmp, params, container, &result);
            ASSERT_FALSE(bytes.empty()) << result.Message;
            const auto file = WriteBytes(dir, container == TIEJ2kContainer::JP2 ? "o.jp2" : "o.j2k", bytes);
            PixelImage oracle;
            ASSERT_TRUE(j2k_test::OpjDecode(file, oracle));
            EXPECT_EQ(oracle.channels,
                      c.components == 4 && container == TIEJ2kContainer::CodeStream ? 4 : c.components);
            if (c.bilevel) {
                // For bilevel input the encoder writes its choices back into params: colour space
                // 0 and one bit per sample. The oracle's 0/1 samples times 255 must equal our red
                // channel (every third sample).
                EXPECT_EQ(oracle.maxval, 1);
                EXPECT_EQ(params.J2kColorSpace, 0);
                EXPECT_EQ(params.BitsPerSample, 1);
                PixelImage ours = test::BitmapToRGB(bmp);
                for (size_t i = 0; i < oracle.samples.size(); ++i)
                    ASSERT_EQ(oracle.samples[i] * 255, ours.samples[i * 3]) << i;
            } else {
                EXPECT_EQ(test::MaxDifference(oracle, Expected(bmp, c.components == 1, c.alpha)), 0);
            }
            const std::string dump = j2k_test::OpjDump(file);
            EXPECT_NE(dump.find("numcomps=" + std::to_string(c.components)), std::string::npos) << dump;
            // The multiple-component transform is expected only for three components; grey and
            // RGBA are written without it.
            EXPECT_NE(dump.find(c.components == 3 ? "mct=1" : "mct=0"), std::string::npos);
            EXPECT_NE(dump.find("qmfbid=1"), std::string::npos);  // reversible 5/3
            // The opacity is declared in a channel definition box of the JP2 header.
            const std::string text(bytes.begin(), bytes.end());
            // The raw bytes are searched for the box type, so "cdef" must appear only for alpha in
            // a JP2 container.
            EXPECT_EQ(text.find("cdef") != std::string::npos, c.alpha && container == TIEJ2kContainer::JP2);
            // Decoded by us again: the same pixels (grey repeated, alpha unused).
            const j2k_test::TDecoded back = j2k_test::Decode(bytes);
            ASSERT_FALSE(back.aborted) << back.result.Message;
            // Our decoder gives ieRGB24 for grey and RGBA as well; only one-bit input comes back
            // as ieBW1.
            EXPECT_EQ(back.bitmap->Layout(), c.bilevel ? ieBW1 : ieRGB24);
        }
    }
}

// Each level of the wavelet halves the smallest side: small images get fewer.
TEST(J2kEncode, SmallImagesEncodeWithFewerResolutions) {
    if (!HaveOracles()) GTEST_SKIP() << "OpenJPEG tools not installed";
    test::TempDir dir;
    const struct {
        int w, h, resolutions;
    } cases[] = {{1, 1, 1}, {2, 3, 2}, {31, 1, 1}, {7, 5, 3}, {31, 31, 5}, {32, 40, 6}, {300, 200, 6}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        TIEBitmap bmp;
        j2k_test::FillRGB(bmp, c.w, c.h);
        TIOParamsVals params;
        const auto file = WriteBytes(dir, "s.jp2", j2k_test::Encode(bmp, params, TIEJ2kContainer::JP2));
        PixelImage oracle;
        ASSERT_TRUE(j2k_test::OpjDecode(file, oracle));
        // With default parameters the pixels must still come back exactly at every size, including
        // 1x1.
        EXPECT_EQ(test::MaxDifference(oracle, test::BitmapToRGB(bmp)), 0);
        EXPECT_NE(j2k_test::OpjDump(file).find("numresolutions=" + std::to_string(c.resolutions)),
                  std::string::npos);
    }
}

TEST(J2kEncode, ProgressionFromTheParameterGroup) {
    if (!HaveOracles()) GTEST_SKIP() << "OpenJPEG tools not installed";
    test::TempDir dir;
    for (const auto& [progression, shown] :
         std::vector<std::pair<uint8_t, std::string>>{{0, "prg=0\n"}, {1, "prg=0x1\n"}, {7, "prg=0\n"}}) {
        TIEBitmap bmp;
        j2k_test::FillRGB(bmp, 16, 16);
        TIOParamsVals params;
        params.J2kProgression = progression;
        const auto file =
            WriteBytes(dir, "p.j2k", j2k_test::Encode(bmp, params, TIEJ2kContainer::CodeStream));
        EXPECT_NE(j2k_test::OpjDump(file).find(shown), std::string::npos) << int(progression);
    }
}

TEST(J2kEncode, OptionTextIsTheSameInEveryLocale) {
    TIOParamsVals params;
    const struct {
        double rate;
        uint8_t progression;
        const char* text;
    } cases[] = {
        {0.5, 0, "rate=0.5 prg=lrcp"},
        {0.75, 1, "rate=0.75 prg=rlcp"},
        {0.5, 2, "rate=0.5"},
        {1.0, 0, "rate=1 prg=lrcp"},
        {0.123456789012345678, 0, "rate=0.123456789012346 prg=lrcp"},
    };
    // Locales that are not installed are skipped; in the German and French ones the decimal point
    // must stay a dot.
    const char* locales[] = {"C", "de_DE.UTF-8", "fr_FR.UTF-8"};
    for (const char* locale : locales) {
        if (!std::setlocale(LC_ALL, locale)) continue;
        // The same params object is reused across cases, but both fields are set every time, so no
        // value leaks from one case to the next.
        for (const auto& c : cases) {
            params.J2kRate = c.rate;
            params.J2kProgression = c.progression;
            EXPECT_EQ(J2kOptionString(params), c.text) << locale;
        }
    }
    // Puts the locale back to C so that later tests do not format numbers with a comma.
    std::setlocale(LC_ALL, "C");
}

TEST(J2kEncode, RateMapsToTheLibrarysRatio) {
    const struct {
        const char* text;
        double rate, ratio;
        int progression;
    } cases[] = {
        {"rate=0.5 prg=lrcp", 0.5, 2, 0},
        {"rate=0.1 prg=rlcp", 0.1, 10, 1},
        {"rate=1", 1, 0, -1},
        {"rate=3.5", 3.5, 0, -1},
        {"rate=0", 0.01, 100, -1},
        {"rate=-2", 0.01, 100, -1},  // at least 0.01: never headers only
        {"rate=junk prg=cprl", 1, 0, -1},
    };
    for (const auto& c : cases) {
        // When the rate is below 1 the ratio is its inverse (0.5 gives 2, 0.1 gives 10). A rate of
        // 1 or more gives ratio 0. A rate of 0 or below is raised to 0.01, giving 100. The
        // junk-rate text ends with rate 1, ratio 0 and progression -1.
        const TIEJ2kEncoding e = ParseJ2kOptions(c.text);
        EXPECT_DOUBLE_EQ(e.Rate, c.rate) << c.text;
        EXPECT_DOUBLE_EQ(e.Ratio, c.ratio) << c.text;
        EXPECT_EQ(e.Progression, c.progression) << c.text;
    }
}

// A photograph at quality 10, 20 and 50 comes to about that share of its raw
// size, and its fidelity rises with the rate; quality 0 still codes the image.
TEST(J2kEncode, LossySizeFollowsTheRate) {
    VELMORA_REQUIRE_CORPUS();
    if (!HaveOracles()) GTEST_SKIP() << "OpenJPEG tools not installed";
    // The source photograph is a JPEG, so the test cannot load it without that codec.
    if (!test::HasCodec(fkJPEG)) GTEST_SKIP() << "no JPEG codec in this build";
    TIEImageIO source;
    source.LoadImageFile((test::CorpusDir() / "jpeg/exif-orientation-6.jpg").string());
    ASSERT_FALSE(source.Aborted());
    const PixelImage original = test::BitmapToRGB(*source.Bitmap());
    const double raw = double(original.width) * original.height * 3;
    test::TempDir dir;
    double lastPsnr = 0;
    for (const int quality : {0, 10, 20, 50}) {
        SCOPED_TRACE(quality);
        TIOParamsVals params;
        // Quality 10 becomes rate 0.1, and the output must then come to between 7.5% and 12.5% of
        // the 3-bytes-per-pixel raw size.
        params.J2kRate = quality / 100.0;
        const auto bytes = j2k_test::Encode(*source.Bitmap(), params, TIEJ2kContainer::JP2);
        const double share = bytes.size() / raw;
        if (quality > 0) {
            EXPECT_GT(share, quality / 100.0 * 0.75);
            EXPECT_LT(share, quality / 100.0 * 1.25);
        } else {
            EXPECT_GT(share, 0.005);  // the 0.01 floor, not a header-only stream
        }
        PixelImage oracle;
        ASSERT_TRUE(j2k_test::OpjDecode(WriteBytes(dir, "q.jp2", bytes), oracle));
        const double psnr = test::PSNR(oracle, original);
        // The PSNR must rise strictly from each quality to the next; lastPsnr starts at 0, so any
        // finite value passes for quality 0.
        EXPECT_GT(psnr, lastPsnr);
        lastPsnr = psnr;
    }
}

// A palette image whose parameters still say 4 bits is written at 8 bits:
// the colours come through exactly.
TEST(J2kEncode, PaletteInputKeepsItsColours) {
    if (!HaveOracles()) GTEST_SKIP() << "OpenJPEG tools not installed";
    test::TempDir dir;
    TIEImageIO io;
    j2k_test::FillRGB(*io.Bitmap(), 24, 16);
    io.Bitmap()->ChangeLayout(iePal8);
    const PixelImage colours = test::BitmapToRGB(*io.Bitmap());
    // The parameters claim 4 bits over an iePal8 bitmap; the oracle's maxval of 255 shows the file
    // was still written at 8 bits.
    io.Params().BitsPerSample = 4;
    io.Params().SamplesPerPixel = 1;
    const auto file = dir / "pal.jp2";
    io.SaveImageFile(file.string());
    ASSERT_FALSE(io.Aborted()) << io.LastResult().Message;
    PixelImage oracle;
    ASSERT_TRUE(j2k_test::OpjDecode(file, oracle));
    EXPECT_EQ(oracle.maxval, 255);
    EXPECT_EQ(test::MaxDifference(oracle, colours), 0);
}

// The conversion writes .jp2 with the colour mode and quality it is given and
// .j2k as a code stream, from each kind of input.
TEST(J2kConvert, FromBmpPngTiffAndJpegInEachColourMode) {
    if (!HaveOracles()) GTEST_SKIP() << "OpenJPEG tools not installed";
    test::TempDir dir;
    std::vector<std::string> inputs;
    for (const char* ext : {".bmp", ".png", ".tif", ".jpg"}) {
        // Input formats whose codec is absent from this build are skipped; at least one must
        // remain.
        if (!test::HasCodec(TIEImageIO::SaveKindOf(std::string("x") + ext))) continue;
        TIEImageIO io;
        j2k_test::FillRGB(*io.Bitmap(), 40, 24);
        const std::string path = (dir / (std::string("in") + ext)).string();
        io.SaveImageFile(path);
        ASSERT_FALSE(io.Aborted()) << ext;
        inputs.push_back(path);
    }
    ASSERT_FALSE(inputs.empty());
    for (const auto& in : inputs) {
        TIEImageIO source;
        source.LoadImageFileAuto(in);
        const PixelImage picture = test::BitmapToRGB(*source.Bitmap());
        for (const char* ext : {".jp2", ".j2k"}) {
            for (const int mode : {1, 2, 3}) {
                SCOPED_TRACE(in + " -> " + ext + " mode " + std::to_string(mode));
                TIEConvertRequest request;
                request.InputFile = in;
                request.OutputFile = (dir / (std::string("out") + ext)).string();
                request.ColorMode = mode;
                // Quality 100 is what lets every output be compared with the picture exactly.
                request.Quality = 100;
                request.ShowMissingMessage = false;
                const TIEConvertResult result = RunConversion(request);
                ASSERT_EQ(result.Status, TIEConvertStatus::Ok) << result.Message;
                const std::string dump = j2k_test::OpjDump(request.OutputFile);
                // Only .jp2 takes the colour mode; .j2k keeps the input's (RGB).
                const bool gray = std::string(ext) == ".jp2" && mode == 1;
                EXPECT_NE(dump.find(gray ? "numcomps=1" : "numcomps=3"), std::string::npos);
                const auto head = test::ReadFileBytes(request.OutputFile);
                ASSERT_GT(head.size(), 12u);
                // A JP2 file starts with its signature box, whose type begins with 'j' at byte 4.
                // A code stream starts with the SOC marker FF 4F, so byte 1 is 0x4F.
                EXPECT_EQ(std::string(ext) == ".jp2" ? 'j' : 0x4F, head[std::string(ext) == ".jp2" ? 4 : 1]);
                PixelImage oracle;
                ASSERT_TRUE(j2k_test::OpjDecode(request.OutputFile, oracle));
                PixelImage want = picture;
                if (gray) {
                    want.channels = 1;
                    want.samples.clear();
                    // The grey reference uses the same 21/71/8 weights and truncation as Expected,
                    // applied to each RGB triple of the loaded picture.
                    for (size_t i = 0; i < picture.samples.size(); i += 3)
                        want.samples.push_back(
                            uint16_t((21 * picture.samples[i] + 71 * picture.samples[i + 1] +
                                      8 * picture.samples[i + 2]) /
                                     100));
                }
                EXPECT_EQ(test::MaxDifference(oracle, want), 0);
            }
        }
    }
}

}  // namespace
}  // namespace velmora
