/*
 * Checks the resampling routines IEResample, IEStretchNearest, IEResampleFastLinear and
 * IERotateInto, plus the in-place TIEImageProc wrapper: target sizes, output layouts and exact
 * values for each filter, using grey pictures so one number per pixel can be compared. Expected
 * values are traced by hand from the routines' arithmetic, including halves rounding to even in
 * the bilinear filter. Further cases cover bilevel sources, 16-bit samples, alpha, platform and
 * file-backed storage, progress reports, sums beyond 32 bits, and a comparison with ImageMagick's
 * triangle filter when the test corpus and the tool are present.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "image/bitmap.h"
#include "image/image_proc.h"
#include "tests/support/test_support.h"

namespace velmora {
namespace {

// A grey picture given row by row, as ieGray8 or as grey ieRGB24 triples.
void MakeGray(TIEBitmap& bmp, int32_t w, int32_t h, const std::vector<int>& values, TIEPixelLayout layout) {
    // An assertion inside a helper returns only from the helper, so a failed allocation shows up
    // as a failure but the caller continues; values are read at y * w + x and each grey v becomes
    // {v, v, v} in the RGB layout.
    ASSERT_TRUE(bmp.Allocate(w, h, layout));
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            const auto v = uint8_t(values[size_t(y * w + x)]);
            if (layout == ieGray8)
                bmp.SetPixelByte(x, y, v);
            else
                bmp.SetPixelRGB(x, y, TRGB{v, v, v});
        }
}

std::vector<int> GrayValues(const TIEBitmap& bmp) {
    std::vector<int> v;
    for (int32_t y = 0; y < bmp.Height(); ++y)
        for (int32_t x = 0; x < bmp.Width(); ++x) {
            // ReadPixelAsColor lets one check serve ieGray8 and ieRGB24 results; a non-grey pixel
            // is reported but its second channel is still recorded.
            const TRGB c = bmp.ReadPixelAsColor(x, y);
            EXPECT_TRUE(c.r == c.g && c.g == c.b) << "not grey at " << x << "," << y;
            v.push_back(c.g);
        }
    return v;
}

// One resampling case: a w x h grey source and filter, the W x H target and the expected grey
// values row by row, with what labelling failures.
struct SizeCase {
    const char* what;
    TResampleFilter filter;
    int32_t w, h;
    std::vector<int> in;
    int32_t W, H;
    std::vector<int> out;
};

// Worked out by hand from the routines' arithmetic.
const SizeCase kSizeCases[] = {
    {"fast linear doubling: p = 0, .5, 1, 1.5", rfFastLinear, 2, 1, {0, 200}, 4, 1, {0, 100, 200, 200}},
    {"fast linear doubling, vertical", rfFastLinear, 1, 2, {0, 200}, 1, 4, {0, 100, 200, 200}},
    {"fast linear halving: mean(10, 20, 30), then 30 alone",
     rfFastLinear,
     4,
     1,
     {10, 20, 30, 40},
     2,
     1,
     {20, 30}},
    {"fast linear thirds", rfFastLinear, 6, 1, {0, 30, 60, 90, 120, 150}, 3, 1, {30, 90, 120}},
    {"fast linear, height only: columns blur",
     rfFastLinear,
     2,
     2,
     {0, 100, 0, 100},
     2,
     4,
     {50, 100, 50, 100, 50, 100, 50, 100}},
    {"hermite 3 -> 5: exact at the sources, means between",
     rfHermite,
     3,
     1,
     {0, 100, 40},
     5,
     1,
     {0, 50, 100, 70, 40}},
    {"triangle 2 -> 3", rfTriangle, 2, 1, {0, 100}, 3, 1, {0, 50, 100}},
    // s = 1/3: weights 85, 57, 57, 28, 28 (sum 255); indexes mirrored at both edges.
    {"triangle shrink with mirrored edges", rfTriangle, 4, 1, {0, 100, 200, 40}, 2, 1, {88, 99}},
    {"nearest stretch down", rfNone, 4, 1, {10, 20, 30, 40}, 2, 1, {10, 30}},
    {"nearest stretch up", rfNone, 2, 1, {10, 20}, 5, 1, {10, 10, 10, 20, 20}},
    // Pure area mean; 16.5 rounds to even.
    {"bilinear area mean", rfBilinear, 4, 1, {10, 23, 30, 41}, 2, 1, {16, 36}},
    // Samples at each piece's end: 227.5 rounds to even.
    {"bilinear enlarging", rfBilinear, 4, 1, {0, 0, 200, 255}, 8, 1, {0, 0, 100, 200, 228, 255, 255, 255}},
    {"bicubic enlarging", rfBicubic, 4, 1, {0, 0, 200, 255}, 8, 1, {0, 0, 93, 200, 252, 255, 255, 255}},
};

TEST(Resample, SizesAndValues) {
    for (const auto& c : kSizeCases) {
        // Each case runs on one-byte grey and on grey RGB triples, and must keep the layout and
        // give identical values in both.
        for (TIEPixelLayout layout : {ieGray8, ieRGB24}) {
            TIEBitmap src, dst;
            MakeGray(src, c.w, c.h, c.in, layout);
            ASSERT_TRUE(IEResample(src, dst, c.W, c.H, c.filter)) << c.what;
            EXPECT_EQ(dst.Width(), c.W) << c.what;
            EXPECT_EQ(dst.Height(), c.H) << c.what;
            EXPECT_EQ(dst.Layout(), layout) << c.what;
            EXPECT_EQ(GrayValues(dst), c.out) << c.what << " (" << LayoutName(layout) << ")";
        }
    }
}

// A 1-bit source: blending filters produce ieRGB24 with bit 0 as 0 and bit 1 as 255, while
// projection filters keep ieBW1 and decide each target pixel by which value wins.
TEST(Resample, BilevelSources) {
    struct Case {
        const char* what;
        TResampleFilter filter;
        int32_t w, h;
        std::vector<int> bits;
        int32_t W, H;
        TIEPixelLayout layout;
        std::vector<int> out;  // grey values, or bits for ieBW1
    };
    // Halfway values truncate: 255 / 2 = 127.5 becomes 127 both in the interpolated doubling and
    // in the left box of the shrink, which averages white column 0 with black column 1; projection
    // pairs are (1, 0), (1, 1) and (1, 0), (0, 0).
    const Case cases[] = {
        {"interpolated as 0/255", rfFastLinear, 2, 1, {0, 1}, 4, 1, ieRGB24, {0, 127, 255, 255}},
        // e = 2: column boxes [0, 1] and [1, 3] (rows alike)
        {"box mean when both sides shrink",
         rfFastLinear,
         4,
         4,
         {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0},
         2,
         2,
         ieRGB24,
         {127, 0, 127, 0}},
        {"table filter", rfTriangle, 2, 1, {0, 1}, 3, 1, ieRGB24, {0, 127, 255}},
        {"projection: black wins", rfProjectBW, 4, 1, {1, 0, 1, 1}, 2, 1, ieBW1, {0, 1}},
        {"projection: white wins", rfProjectWB, 4, 1, {1, 0, 0, 0}, 2, 1, ieBW1, {1, 0}},
    };
    for (const auto& c : cases) {
        TIEBitmap src(c.w, c.h, ieBW1), dst;
        for (int32_t y = 0; y < c.h; ++y)
            for (int32_t x = 0; x < c.w; ++x) src.SetPixelBit(x, y, c.bits[size_t(y * c.w + x)] != 0);
        ASSERT_TRUE(IEResample(src, dst, c.W, c.H, c.filter)) << c.what;
        ASSERT_EQ(dst.Layout(), c.layout) << c.what;
        std::vector<int> got;
        for (int32_t y = 0; y < c.H; ++y)
            for (int32_t x = 0; x < c.W; ++x)
                got.push_back(c.layout == ieBW1 ? dst.PixelBit(x, y) : dst.ReadPixelAsColor(x, y).g);
        EXPECT_EQ(got, c.out) << c.what;
    }
}

TEST(Resample, TargetSizesAndLayouts) {
    TIEBitmap src(400, 300, iePal8);
    TIEBitmap dst;
    // A -1 dimension follows the source's 4:3 aspect, 0 keeps the source dimension, two negative
    // values give their magnitudes, and width 1 with -1 gives a single row.
    const std::pair<std::pair<int32_t, int32_t>, std::pair<int32_t, int32_t>> sizes[] = {
        {{-1, 150}, {200, 150}}, {{200, -1}, {200, 150}}, {{0, 10}, {400, 10}},
        {{-50, -20}, {50, 20}},  {{1, -1}, {1, 1}},
    };
    for (auto [in, out] : sizes) {
        ASSERT_TRUE(IEResample(src, dst, in.first, in.second, rfTriangle));
        EXPECT_EQ(dst.Width(), out.first) << in.first << "x" << in.second;
        EXPECT_EQ(dst.Height(), out.second) << in.first << "x" << in.second;
    }
    // The fast linear filter writes ieRGB24 for every listed layout except ieGray8, which stays
    // ieGray8.
    const std::pair<TIEPixelLayout, TIEPixelLayout> fast[] = {
        {iePal8, ieRGB24}, {ieGray8, ieGray8}, {ieGray16, ieRGB24}, {ieCMYK, ieRGB24}, {ieRGB32, ieRGB24}};
    for (auto [from, to] : fast) {
        TIEBitmap s(8, 8, from);
        ASSERT_TRUE(IEResample(s, dst, 3, 3, rfFastLinear));
        EXPECT_EQ(dst.Layout(), to) << LayoutName(from);
    }
    // Bicubic keeps 16-bit grey and 48-bit RGB at their depth but turns palette and float images
    // into ieRGB24.
    const std::pair<TIEPixelLayout, TIEPixelLayout> area[] = {
        {ieGray16, ieGray16}, {ieRGB48, ieRGB48}, {iePal8, ieRGB24}, {ie32f, ieRGB24}};
    for (auto [from, to] : area) {
        TIEBitmap s(8, 8, from);
        ASSERT_TRUE(IEResample(s, dst, 3, 5, rfBicubic));
        EXPECT_EQ(dst.Layout(), to) << LayoutName(from);
    }
    // Nearest stretch keeps any layout and the palette.
    src.WritePaletteEntry(9, TRGB{1, 2, 3});
    // Fill(9) writes index 9 into every pixel, so after the nearest stretch the far corner (6, 4)
    // must still read entry 9's colour through the copied palette.
    src.Fill(9);
    ASSERT_TRUE(IEStretchNearest(src, dst, 7, 5));
    EXPECT_EQ(dst.Layout(), iePal8);
    EXPECT_EQ(dst.ReadPixelAsColor(6, 4), (TRGB{1, 2, 3}));
    // An empty source makes IEResample fail.
    EXPECT_FALSE(IEResample(TIEBitmap(), dst, 3, 3, rfFastLinear));
}

// A 2 -> 1 bilinear shrink averages both samples at full 16-bit precision and keeps the layout;
// pixel 0 of the RGB48 image is never set and reads as zero, so each channel comes out as half of
// pixel 1's.
TEST(Resample, WordSamplesInterpolateAsWords) {
    TIEBitmap src(2, 1, ieGray16);
    src.SetPixelWord(0, 0, 1000);
    src.SetPixelWord(1, 0, 60001);
    TIEBitmap dst;
    ASSERT_TRUE(IEResample(src, dst, 1, 1, rfBilinear));
    EXPECT_EQ(dst.PixelWord(0, 0), 30500);  // 30500.5 rounds to even
    TIEBitmap rgb48(2, 1, ieRGB48);
    rgb48.SetPixelRGB48(1, 0, 65535, 2, 4);
    ASSERT_TRUE(IEResample(rgb48, dst, 1, 1, rfBilinear));
    uint16_t r, g, b;
    dst.PixelRGB48(0, 0, r, g, b);
    EXPECT_EQ(r, 32768);  // 32767.5 -> even
    EXPECT_EQ(g, 1);
    EXPECT_EQ(b, 2);
}

// A platform raster holds ieGray16 as ieGray8: 16-bit results reach it by
// Assign (high bytes) instead of being written into its 8-bit rows.
TEST(Resample, PlatformTargetsTakeTheResultByAssign) {
    TIEBitmap src(4, 2, ieGray16);
    // Only row 1 gets values, 0x1200 to 0x1203, so every result pixel drawn from row 1 has high
    // byte 0x12.
    for (int x = 0; x < 4; ++x) src.SetPixelWord(x, 1, uint16_t(0x1200 + x));
    for (TResampleFilter f : {rfBilinear, rfNone}) {
        TIEBitmap target;
        target.SetLocation(ieTBitmap);
        ASSERT_TRUE(IEResample(src, target, 8, 4, f)) << int(f);
        EXPECT_EQ(target.Location(), ieTBitmap);
        EXPECT_EQ(target.Layout(), ieGray8);
        // Doubling 2 rows to 4 draws target row 3 from source row 1, so both filters must show
        // 0x12 there.
        EXPECT_EQ(target.PixelByte(7, 3), 0x12) << int(f);
    }
    TIEBitmap turned;
    turned.SetLocation(ieTBitmap);
    // A 90-degree turn maps source (x, y) to (y, W - 1 - x) with W = 4, so target (1, 0) holds
    // source (3, 1), 0x1203, seen through its high byte.
    ASSERT_TRUE(IERotateInto(src, turned, 90, 0));
    EXPECT_EQ(turned.Width(), 2);
    EXPECT_EQ(turned.PixelByte(1, 0), 0x12);
}

TEST(Resample, SinglePixelFillsTheTarget) {
    // Every filter, bilevel projection included, must replicate the lone pixel over the whole 3 x
    // 2 target.
    for (TResampleFilter f : {rfFastLinear, rfHermite, rfLanczos3, rfBilinear, rfProjectBW}) {
        TIEBitmap src(1, 1, ieRGB24), dst;
        src.SetPixelRGB(0, 0, TRGB{1, 2, 3});
        ASSERT_TRUE(IEResample(src, dst, 3, 2, f));
        for (int y = 0; y < 2; ++y)
            for (int x = 0; x < 3; ++x) EXPECT_EQ(dst.PixelRGB(x, y), (TRGB{1, 2, 3})) << int(f);
    }
}

// Alpha follows the colour arithmetic: fast linear doubling gives 0, 100, 200, 200 as in the grey
// case, and nearest 2 -> 5 repeats the first value three times and the second twice.
TEST(Resample, AlphaIsResampledAlongside) {
    TIEBitmap src(2, 1, ieRGB24), dst;
    src.SetAlpha(0, 0, 0);
    src.SetAlpha(1, 0, 200);
    ASSERT_TRUE(IEResample(src, dst, 4, 1, rfFastLinear));
    ASSERT_TRUE(dst.HasAlphaChannel());
    const uint8_t expected[4] = {0, 100, 200, 200};
    for (int x = 0; x < 4; ++x) EXPECT_EQ(dst.Alpha(x, 0), expected[x]) << x;
    ASSERT_TRUE(IEResample(src, dst, 5, 1, rfNone));
    EXPECT_EQ(dst.Alpha(2, 0), 0);
    EXPECT_EQ(dst.Alpha(3, 0), 200);
    TIEBitmap plain(2, 1, ieRGB24);
    ASSERT_TRUE(IEResample(plain, dst, 4, 1, rfFastLinear));
    // A source without alpha gives a result without alpha, even though the target carried one from
    // the previous call.
    EXPECT_FALSE(dst.HasAlphaChannel());
}

TEST(Resample, ProcessorResamplesInPlace) {
    TIEBitmap bmp(400, 300, ieRGB24);
    bmp.Fill(0x336699);
    bmp.SetBWConversion(0);
    std::vector<int> reports;
    TIEImageProc proc(&bmp);
    proc.SetOnProgress([&](int p) { reports.push_back(p); });
    // -1 keeps the 4:3 aspect, so 150 rows give width 200; the uniform fill 0x336699 reads back
    // low byte first as {0x99, 0x66, 0x33}.
    proc.Resample(-1, 150, rfHermite);
    EXPECT_EQ(bmp.Width(), 200);
    EXPECT_EQ(bmp.Height(), 150);
    EXPECT_EQ(bmp.PixelRGB(199, 149), (TRGB{0x99, 0x66, 0x33}));
    EXPECT_EQ(bmp.BWConversion(), 0);  // the bitmap's own settings stay
    ASSERT_FALSE(reports.empty());
    // Progress values must never decrease and must end at 99 or 100.
    EXPECT_TRUE(std::is_sorted(reports.begin(), reports.end()));
    EXPECT_LE(reports.back(), 100);
    EXPECT_GE(reports.back(), 99);

    reports.clear();
    proc.Resample(200, 150, rfHermite);  // same size: nothing
    EXPECT_TRUE(reports.empty());
    TIEBitmap out;
    // A height of -1 follows the aspect of the 200 x 150 bitmap: 20 * 150 / 200 = 15.
    proc.ResampleTo(out, 20, rfFastLinear, -1);
    EXPECT_EQ(out.Height(), 15);
}

TEST(Resample, FileBackedImages) {
    const int64_t old = TIEBitmapSettings::MemoryThresholdOverride();
    // A 1000-byte threshold places the 64 x 48 x 3 = 9216-byte bitmap in a temporary file; the old
    // threshold is restored before the checks so later tests allocate as usual.
    TIEBitmapSettings::SetMemoryThresholdOverride(1000);
    TIEBitmap bmp(64, 48, ieRGB24);
    bmp.Fill(0x102030);
    EXPECT_EQ(bmp.Location(), ieTempFile);
    TIEImageProc proc(&bmp);
    // Shrinking to 32 x 24 and then a quarter turn gives 24 x 32, both working on the file-backed
    // pixels.
    proc.Resample(32, 24, rfFastLinear);
    proc.Rotate(false, 0, -1, 90);
    TIEBitmapSettings::SetMemoryThresholdOverride(old);
    EXPECT_EQ(bmp.Width(), 24);
    EXPECT_EQ(bmp.Height(), 32);
    EXPECT_EQ(bmp.PixelRGB(23, 31), (TRGB{0x30, 0x20, 0x10}));
}

// Downscaling a real photograph stays close to ImageMagick's triangle filter.
TEST(Resample, FastLinearAgainstImageMagick) {
    VELMORA_REQUIRE_CORPUS();
    // The test skips itself when the corpus or the ImageMagick tool is missing.
    if (test::ImageMagickConvert().empty()) GTEST_SKIP() << "ImageMagick not installed";
    const auto photo = test::CorpusDir() / "jpeg" / "iptc-app13.jpg";
    test::PixelImage decoded;
    ASSERT_TRUE(test::DecodeWithImageMagick(photo, decoded));
    // Decoded channels are taken in the order 2, 1, 0 to match TRGB's field order.
    TIEBitmap src(decoded.width, decoded.height, ieRGB24);
    for (int y = 0; y < decoded.height; ++y)
        for (int x = 0; x < decoded.width; ++x)
            src.SetPixelRGB(x, y,
                            TRGB{uint8_t(decoded.At(x, y, 2)), uint8_t(decoded.At(x, y, 1)),
                                 uint8_t(decoded.At(x, y, 0))});
    for (auto [w, h] : {std::pair{160, 120}, {213, 160}, {457, 343}}) {
        TIEBitmap dst;
        ASSERT_TRUE(IEResampleFastLinear(src, dst, w, h));
        test::PixelImage reference;
        // The trailing "!" makes ImageMagick resize to exactly w x h regardless of aspect,
        // matching the forced size given to IEResampleFastLinear; each result must reach 30 dB
        // PSNR.
        const std::string size = std::to_string(w) + "x" + std::to_string(h) + "!";
        ASSERT_TRUE(test::DecodeWithImageMagick(photo, reference, "-filter Triangle -resize " + size));
        const double psnr = test::PSNR(test::BitmapToRGB(dst), reference);
        EXPECT_GE(psnr, 30.0) << size;
    }
}

// The box means of the fast linear shrink sum up to 40 million samples of
// 255 per target pixel in either direction: more than 32 bits hold. White
// stays white.
TEST(Resample, ExtremeShrinksKeepTheirMeans) {
    struct Case {
        int32_t w, h, W, H;
    };
    // Each case is a single row or column of 40 million three-byte pixels, about 120 MB, held in a
    // memory block; even a box of half the row, 20 million samples of 255, sums to 5.1e9, beyond
    // 2^32.
    const Case cases[] = {{40000000, 1, 2, 1}, {1, 40000000, 1, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + " x " + std::to_string(c.h));
        TIEBitmap bmp;
        bmp.SetLocation(ieMemoryBlock);
        ASSERT_TRUE(bmp.Allocate(c.w, c.h, ieRGB24));
        bmp.Fill(0xFFFFFF);
        TIEImageProc proc(&bmp);
        proc.Resample(c.W, c.H, rfFastLinear);
        ASSERT_EQ(bmp.Width(), c.W);
        ASSERT_EQ(bmp.Height(), c.H);
        for (int32_t y = 0; y < c.H; ++y)
            for (int32_t x = 0; x < c.W; ++x)
                EXPECT_EQ(bmp.PixelRGB(x, y), (TRGB{255, 255, 255})) << x << "," << y;
    }
}

}  // namespace
}  // namespace velmora
