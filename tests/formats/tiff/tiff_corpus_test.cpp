// Every TIFF of the shared corpus through the reader, against libtiff's own
// decode (tiff2rgba), or ImageMagick's where libtiff's RGBA reader refuses a
// sample depth. Damaged and unsupported files must fail cleanly.
#include <gtest/gtest.h>

#include <map>

#include "image/bitmap.h"
#include "io/image_io.h"
#include "tests/formats/tiff/tiff_test_util.h"
#include "tests/support/test_support.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;

struct TDecoded {
    bool aborted = true;
    test::PixelImage rgb, alpha;
    bool hasAlpha = false;
    TIEPixelLayout layout = ieNone;
};

TDecoded DecodeFile(const fs::path& path, bool native = false) {
    TIEImageIO io;
    io.AutoAdjustDPI = false;
    io.SetNativePixelFormat(native);
    io.LoadImageFileOfKind(path.string(), fkTIFF);
    TDecoded d;
    d.aborted = io.Aborted();
    const TIEBitmap& b = *io.Bitmap();
    d.layout = b.Layout();
    if (!b.IsEmpty()) {
        d.rgb = test::BitmapToRGB(b);
        d.hasAlpha = b.ExistingAlphaChannel() != nullptr;
        d.alpha = test::BitmapAlpha(b);
    }
    return d;
}

// libtiff's RGBA rendering: colours multiplied by alpha, 8 bits each.
bool LibtiffRGBA(const fs::path& file, const test::TempDir& dir, test::PixelImage& rgb,
                 test::PixelImage& alpha) {
    // tiff2rgba renders every page: give it the first one alone where tiffcp
    // can take it out.
    const fs::path first = dir / "first.tif", out = dir / "rgba.tif";
    const bool extracted = test::Run("tiffcp -c none " + test::Quote(file.string() + ",0") + " " +
                                     test::Quote(first.string()) + " >/dev/null 2>&1") == 0;
    if (test::Run("tiff2rgba -c none " + test::Quote((extracted ? first : file).string()) + " " +
                  test::Quote(out.string()) + " >/dev/null 2>&1") != 0)
        return false;
    tifftest::TMiniTiff t;
    if (!tifftest::ReadMiniTiff(tifftest::ReadBytes(out), t) || t.samplesPerPixel != 4) return false;
    std::vector<uint8_t> all;
    for (const auto& c : t.chunks) all.insert(all.end(), c.begin(), c.end());
    const size_t pixels = size_t(t.width) * t.height;
    if (all.size() < pixels * 4) return false;
    rgb = {int(t.width), int(t.height), 3, 255, std::vector<uint16_t>(pixels * 3)};
    alpha = {int(t.width), int(t.height), 1, 255, std::vector<uint16_t>(pixels)};
    for (size_t i = 0; i < pixels; ++i) {
        for (int c = 0; c < 3; ++c) rgb.samples[i * 3 + c] = all[i * 4 + c];
        alpha.samples[i] = all[i * 4 + 3];
    }
    return true;
}

test::PixelImage Premultiplied(const test::PixelImage& rgb, const test::PixelImage& alpha) {
    test::PixelImage out = rgb;
    for (size_t i = 0; i < out.samples.size(); ++i)
        out.samples[i] = uint16_t((out.samples[i] * alpha.samples[i / 3] + 127) / 255);
    return out;
}

// The samples of the first page as libtiff stores them uncompressed
// (`tiffcp -c none`), 8- or 16-bit, interleaved.
bool LibtiffSamples(const fs::path& file, const test::TempDir& dir, tifftest::TMiniTiff& t,
                    std::vector<uint16_t>& samples) {
    const fs::path out = dir / "raw.tif";
    if (test::Run("tiffcp -c none " + test::Quote(file.string() + ",0") + " " + test::Quote(out.string()) +
                  " >/dev/null 2>&1") != 0)
        return false;
    if (!tifftest::ReadMiniTiff(tifftest::ReadBytes(out), t)) return false;
    if (t.bitsPerSample != 8 && t.bitsPerSample != 16) return false;
    std::vector<uint8_t> all;
    for (const auto& c : t.chunks) all.insert(all.end(), c.begin(), c.end());
    const size_t count = size_t(t.width) * t.height * t.samplesPerPixel;
    const size_t bytes = t.bitsPerSample / 8;
    if (all.size() < count * bytes) return false;
    samples.resize(count);
    const size_t spp = t.samplesPerPixel, plane = count / spp;
    for (size_t i = 0; i < count; ++i) {
        // Separate planes follow one another: plane p holds sample p of every pixel.
        const size_t at = t.planar == 2 ? (i % spp) * plane + i / spp : i;
        samples[i] = bytes == 1    ? all[at]
                     : t.bigEndian ? uint16_t(all[2 * at] << 8 | all[2 * at + 1])
                                   : uint16_t(all[2 * at] | all[2 * at + 1] << 8);
    }
    return true;
}

// Largest sample difference that still counts as the same picture.
int Tolerance(const std::string& name) {
    static const std::map<std::string, int> tolerance = {
        // Colours against libtiff's (or ImageMagick's) formulas and rounding.
        {"cielab-8bit.tif", 6},
        {"ycbcr-lzw-subsampled.tif", 4},
        {"ycbcr-uncompressed-exif.tif", 4},
        // Some of its pixels are brighter than their alpha allows: taking the
        // alpha out clips them by up to 5.
        {"rgba-associated-alpha-lzw.tif", 5},
    };
    if (auto it = tolerance.find(name); it != tolerance.end()) return it->second;
    return 2;  // alpha taken out and put back, 16 to 8 bits, odd depths scaled
}

bool JpegCompressed(const test::CorpusEntry& e) {
    return e.feature.find("JPEG") != std::string::npos || e.feature.find("old-style") != std::string::npos;
}

bool MustBeRefused(const test::CorpusEntry& e) {
    return e.feature.find("fail cleanly") != std::string::npos ||
           e.feature.find("unsupported") != std::string::npos;
}

// How each file is checked when libtiff's RGBA rendering is not the oracle.
enum class TOracle { LibtiffRGBA, ImageMagick, RawSamples, Inks, None };

TOracle OracleFor(const std::string& name) {
    static const std::map<std::string, TOracle> special = {
        // libtiff renders L*a*b* against a D50 white; ImageMagick and we use D65.
        {"cielab-8bit.tif", TOracle::ImageMagick},
        // CMYK goes to RGB through the library's colour profile: compare inks.
        {"cmyk-8bit-contig.tif", TOracle::Inks},
        {"cmyk-16bit-planar.tif", TOracle::Inks},
        {"cmyk-alpha-lzw-predictor.tiff", TOracle::Inks},
        // libtiff's RGBA reader turns the picture by its orientation; we keep
        // it as stored unless asked.
        {"orientation-6.tiff", TOracle::RawSamples},
        // libtiff gives up on these strips (its rows come back white);
        // the fax tests decode them.
        {"ccitt-g3-1d-no-eol.tif", TOracle::None},
        // No independent reader takes separate planes of subsampled YCbCr.
        {"planar-ycbcr420-uncompressed.tif", TOracle::None},
        // Depths libtiff's RGBA reader does not take.
        {"gray-3bit.tiff", TOracle::ImageMagick},
        {"gray-5bit.tiff", TOracle::ImageMagick},
        {"gray-6bit.tif", TOracle::ImageMagick},
        {"gray-7bit.tiff", TOracle::ImageMagick},
        {"gray-12bit.tif", TOracle::ImageMagick},
        {"gray-14bit.tif", TOracle::ImageMagick},
        {"rgb-2bit-contig.tif", TOracle::ImageMagick},
        {"rgb-5bit-contig.tiff", TOracle::ImageMagick},
        {"rgb-10bit-contig.tif", TOracle::ImageMagick},
        {"rgb-10bit-planar.tiff", TOracle::ImageMagick},
        {"rgb-12bit-contig.tif", TOracle::ImageMagick},
    };
    auto it = special.find(name);
    return it == special.end() ? TOracle::LibtiffRGBA : it->second;
}

// The inks of a CMYK image in our native layout (complemented, 8 bits)
// against libtiff's samples; the alpha of a fifth sample alike.
void CompareInks(const fs::path& file, const test::TempDir& dir) {
    TIEImageIO io;
    io.AutoAdjustDPI = false;
    io.SetNativePixelFormat(true);
    io.LoadImageFileOfKind(file.string(), fkTIFF);
    ASSERT_FALSE(io.Aborted());
    const TIEBitmap& b = *io.Bitmap();
    ASSERT_EQ(b.Layout(), ieCMYK);
    tifftest::TMiniTiff t;
    std::vector<uint16_t> raw;
    ASSERT_TRUE(LibtiffSamples(file, dir, t, raw));
    ASSERT_EQ(int(t.width), b.Width());
    ASSERT_EQ(int(t.height), b.Height());
    const int spp = int(t.samplesPerPixel), shift = t.bitsPerSample == 16 ? 8 : 0;
    int worst = 0;
    for (int y = 0; y < b.Height(); ++y)
        for (int x = 0; x < b.Width(); ++x) {
            const uint16_t* s = &raw[(size_t(y) * t.width + x) * spp];
            for (int k = 0; k < 4; ++k)
                worst = std::max(worst, std::abs((255 - (s[k] >> shift)) - b.Scanline(y)[4 * x + k]));
            if (spp > 4) {
                ASSERT_NE(b.ExistingAlphaChannel(), nullptr);
                worst =
                    std::max(worst, std::abs((s[4] >> shift) - b.ExistingAlphaChannel()->PixelByte(x, y)));
            }
        }
    EXPECT_EQ(worst, 0);
}

TEST(TiffCorpus, DecodesLikeLibtiff) {
    VELMORA_REQUIRE_CORPUS();
    if (!test::HaveTool("tiff2rgba") || !test::HaveTool("tiffcp") || test::ImageMagickConvert().empty())
        GTEST_SKIP() << "libtiff's tools or ImageMagick are not installed";
    int compared = 0;
    for (const auto& e : test::CorpusFiles("tiff")) {
        if (e.Corrupt() || MustBeRefused(e)) continue;
        SCOPED_TRACE(e.file);
        const std::string name = e.Path().filename().string();
        const TDecoded ours = DecodeFile(e.Path());
        if (JpegCompressed(e)) continue;  // compared in tiff_jpeg_test.cpp, with JPEG tolerances
        ASSERT_FALSE(ours.aborted);
        test::TempDir dir;
        test::PixelImage rgb, alpha;
        switch (OracleFor(name)) {
            case TOracle::None: continue;
            case TOracle::Inks: CompareInks(e.Path(), dir); break;
            case TOracle::ImageMagick:
                ASSERT_TRUE(test::DecodeWithImageMagick(fs::path(e.Path().string() + "[0]"), rgb));
                EXPECT_LE(test::MaxDifference(ours.rgb, rgb), Tolerance(name));
                break;
            case TOracle::RawSamples: {
                tifftest::TMiniTiff t;
                std::vector<uint16_t> raw;
                ASSERT_TRUE(LibtiffSamples(e.Path(), dir, t, raw));
                ASSERT_EQ(t.samplesPerPixel, 4u);
                rgb = {int(t.width), int(t.height), 3, 255, {}};
                alpha = {int(t.width), int(t.height), 1, 255, {}};
                for (size_t i = 0; i < raw.size(); i += 4) {
                    rgb.samples.insert(rgb.samples.end(), {raw[i], raw[i + 1], raw[i + 2]});
                    alpha.samples.push_back(raw[i + 3]);
                }
                EXPECT_EQ(test::MaxDifference(ours.rgb, rgb), 0);
                EXPECT_EQ(test::MaxDifference(ours.alpha, alpha), 0);
                break;
            }
            case TOracle::LibtiffRGBA: {
                ASSERT_TRUE(LibtiffRGBA(e.Path(), dir, rgb, alpha));
                // 16-bit alpha: libtiff rounds to 8 bits, we keep the high byte.
                const int alphaTolerance = name.find("16") != std::string::npos ? 1 : 0;
                EXPECT_EQ(test::MaxDifference(ours.alpha, alpha) >= 0, true) << "size differs";
                EXPECT_LE(test::MaxDifference(ours.alpha, alpha), alphaTolerance) << "alpha";
                EXPECT_LE(test::MaxDifference(Premultiplied(ours.rgb, ours.alpha), rgb), Tolerance(name));
                break;
            }
        }
        ++compared;
    }
    EXPECT_GE(compared, 60);
}

TEST(TiffCorpus, DamagedAndUnsupportedFilesFailCleanly) {
    VELMORA_REQUIRE_CORPUS();
    for (const auto& e : test::CorpusFiles("tiff")) {
        if (!e.Corrupt() && !MustBeRefused(e)) continue;
        SCOPED_TRACE(e.file);
        const TDecoded d = DecodeFile(e.Path());
        // A damaged file may still give a picture (a self-referencing chain
        // just ends); what it must not do is crash, hang or run out of bounds.
        if (MustBeRefused(e)) {
            EXPECT_TRUE(d.aborted);
        }
        if (!d.aborted) {
            EXPECT_GT(d.rgb.width, 0);
        }
    }
}

}  // namespace
}  // namespace velmora
