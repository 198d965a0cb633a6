// The same pictures rewritten by libtiff's tiffcp in every compression,
// predictor, fill order, strip and tile layout, planar configuration and
// byte order read back to the same pixels as the uncompressed originals.
#include <gtest/gtest.h>

#include "image/bitmap.h"
#include "io/image_io.h"
#include "tests/support/test_support.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;

// One decode by our reader; aborted stays true until a load has run.
struct TPicture {
    bool aborted = true;
    TIEPixelLayout layout = ieNone;
    test::PixelImage rgb, alpha;
    int32_t dpiX = 0;
};

TPicture Load(const fs::path& path) {
    TIEImageIO io;
    io.AutoAdjustDPI = false;
    // The next steps copy stored bytes rather than a rendering for CMYK, Gray16 and RGB48, and
    // this setting keeps those layouts as stored.
    io.SetNativePixelFormat(true);  // CMYK inks and 16-bit samples as stored
    io.LoadImageFileOfKind(path.string(), fkTIFF);
    TPicture p;
    p.aborted = io.Aborted();
    const TIEBitmap& b = *io.Bitmap();
    p.layout = b.Layout();
    p.dpiX = io.Params().DpiX;
    if (b.IsEmpty()) return p;
    p.rgb = test::BitmapToRGB(b);
    p.alpha = test::BitmapAlpha(b);
    // For these layouts rgb holds the raw scanline bytes with one channel per byte. For example,
    // ieRGB48 gives 6 channels per pixel, so 16-bit samples are compared byte by byte.
    if (b.Layout() == ieCMYK || b.Layout() == ieGray16 || b.Layout() == ieRGB48) {
        // The stored values themselves, not a rendering of them.
        const int bytes = LayoutBits(b.Layout()) / 8;
        p.rgb = {b.Width(), b.Height(), bytes, 255, {}};
        for (int y = 0; y < b.Height(); ++y)
            for (int i = 0; i < b.Width() * bytes; ++i) p.rgb.samples.push_back(b.Scanline(y)[i]);
    }
    return p;
}

// A corpus file and the tiffcp option strings, each giving one rewrite to check.
struct TSource {
    const char* file;
    std::vector<std::string> options;
};

TEST(TiffFixtures, LibtiffRewritesDecodeIdentically) {
    VELMORA_REQUIRE_CORPUS();
    if (!test::HaveTool("tiffcp")) GTEST_SKIP() << "tiffcp is not installed";
    // Options for every source: LZW and Deflate with and without predictor 2, PackBits, rows per
    // strip, both byte orders, and tiles.
    const std::vector<std::string> common = {
        "-c lzw",
        "-c lzw:2",
        "-c zip",
        "-c zip:2",
        "-c packbits",
        "-r 7",
        "-r 1",
        "-B",
        "-L",
        "-t -w 16 -l 16",
        "-t -w 32 -l 48 -c zip:2 -B",
    };
    // Separate planes, alone and combined with compression, predictor and big-endian order.
    const std::vector<std::string> planar = {"-p separate", "-p separate -c lzw:2 -r 5",
                                             "-p separate -B -c packbits"};
    // CCITT codings, with and without fill bits, strip sizes and reversed fill order, plus tiled
    // G4 and other codecs on 1-bit data.
    const std::vector<std::string> bilevel = {
        "-c g3:1d",
        "-c g3:2d",
        "-c g4",
        "-c g3:1d:fill",
        "-c g3:2d:fill -r 9",
        "-c g4 -r 13",
        "-c g3:2d -f lsb2msb",
        "-c g4 -f lsb2msb",
        "-f lsb2msb",
        "-c lzw -f lsb2msb",
        "-c g4 -t -w 32 -l 32",
        "-c packbits -B",
        "-c zip -r 11",
    };
    // Takes the first list by value, so the shared lists stay unchanged.
    auto join = [](std::vector<std::string> a, const std::vector<std::string>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const TSource sources[] = {
        {"rgb8-uncompressed.tiff", join(common, planar)},
        {"rgb16-uncompressed.tiff",
         join(common, {"-f lsb2msb"})},  // tiffcp repacks planes of 8-bit samples only
        {"gray8-minisblack-uncompressed.tiff", join(common, {"-f lsb2msb"})},
        {"gray16-minisblack.tiff", join(common, {"-f lsb2msb", "-f lsb2msb -c packbits -B"})},
        {"palette-8bit.tiff", common},
        {"palette-4bit.tiff", {"-c lzw", "-c packbits", "-c zip", "-B", "-t -w 16 -l 16", "-r 3"}},
        {"rgba-bigendian-uncompressed.tif", join(common, planar)},
        {"cmyk-8bit-contig.tif", join(common, planar)},
        {"cielab-8bit.tif", {"-c lzw", "-c zip:2", "-B", "-t -w 64 -l 16", "-p separate"}},
        {"bilevel-miniswhite-1bit.tiff", join(bilevel, {"-B", "-t -w 16 -l 16", "-c lzw"})},
        {"ccitt-g4-fax.tiff", {"-c none", "-c g3:1d", "-c g3:2d -f lsb2msb", "-c lzw -r 64"}},
    };
    test::TempDir dir;
    int checked = 0;
    for (const TSource& s : sources) {
        const fs::path source = test::CorpusDir() / "tiff" / s.file;
        // The reference is our own decode of the uncompressed original, so each rewrite must match
        // it exactly rather than match libtiff.
        const TPicture expected = Load(source);
        ASSERT_FALSE(expected.aborted) << s.file;
        for (const std::string& options : s.options) {
            SCOPED_TRACE(std::string(s.file) + " " + options);
            // Every rewrite reuses one output path, which tiffcp overwrites.
            const fs::path out = dir / "fixture.tif";
            ASSERT_EQ(test::Run("tiffcp " + options + " " + test::Quote(source.string()) + " " +
                                test::Quote(out.string()) + " >/dev/null 2>&1"),
                      0);
            const TPicture got = Load(out);
            ASSERT_FALSE(got.aborted);
            EXPECT_EQ(got.layout, expected.layout);
            EXPECT_EQ(test::MaxDifference(got.rgb, expected.rgb), 0);
            EXPECT_EQ(test::MaxDifference(got.alpha, expected.alpha), 0);
            ++checked;
        }
    }
    // Together the listed options come to 121 rewrites, so at least 21 may go missing before this
    // fails.
    EXPECT_GT(checked, 100);
}

}  // namespace
}  // namespace velmora
