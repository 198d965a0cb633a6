/*
 * Checks pixel-layout conversion through CopyAndConvert and ChangeLayout against hand-worked
 * values. It also covers thresholding, ordered dithering, palette and two-colour reduction,
 * conversions that route through ieRGB24, allocation failures, and colour-managed CMYK. The
 * fixture switches colour management off so that CMYK follows the formulas. The ColorManagement
 * tests at the end switch it on themselves and skip when no profile is active. Sources are built
 * with Image, expected float bytes with F, and raw results are read with PixelBytes.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include "image/bitmap.h"
#include "image/color_rules.h"
#include "image/layout_conversion.h"
#include "image/quantizer.h"
#include "platform/dib.h"

namespace velmora {
namespace {

// Colour-managed CMYK depends on what is installed; these tests pin the formulas.
class LayoutConversion : public ::testing::Test {
protected:
    // The previous setting is saved so that TearDown can put it back.
    void SetUp() override {
        m_wasEnabled = TIEColorManagement::Enabled();
        TIEColorManagement::SetEnabled(false);
    }
    void TearDown() override { TIEColorManagement::SetEnabled(m_wasEnabled); }

private:
    bool m_wasEnabled = true;
};

constexpr TRGB kPal7{50, 100, 200};  // palette entry 7 of the iePal8 sources: R 200, G 100, B 50

// New bitmaps are zeroed, so in an iePal8 source only palette entry 7 differs from black.
std::unique_ptr<TIEBitmap> Image(int32_t w, int32_t h, TIEPixelLayout layout) {
    auto bmp = std::make_unique<TIEBitmap>(w, h, layout);
    if (layout == iePal8) bmp->WritePaletteEntry(7, kPal7);
    return bmp;
}

// Copies the float's bytes in native order, so ie32f cases can be written as byte vectors and
// compared as floats.
std::vector<uint8_t> F(float f) {
    std::vector<uint8_t> b(4);
    std::memcpy(b.data(), &f, 4);
    return b;
}

// Takes at least one byte per pixel. For ieBW1 the function returns byte x, which holds pixel 0
// when x is 0.
std::vector<uint8_t> PixelBytes(const TIEBitmap& bmp, int32_t x, int32_t y) {
    const int bytes = std::max(bmp.BitCount() / 8, 1);
    const uint8_t* p = bmp.Scanline(y) + int64_t(x) * bytes;
    return std::vector<uint8_t>(p, p + bytes);
}

// ieRGB24 bytes are ordered B, G, R. ieRGB48 words are ordered R, G, B and little-endian, with 8
// bits widened by 257 (100 becomes 0x6464). CMYK bytes hold complemented inks: for B 200, G 150, R
// 100, k' is 200 and m' is 150 * 255 / 200 = 191.
struct PixelCase {
    TIEPixelLayout from;
    std::vector<uint8_t> in;
    TIEPixelLayout to;
    std::vector<uint8_t> out;  // bytes of the converted pixel (ie32f: compared as floats)
};

// Values worked out by hand from the conversion rules.
const PixelCase kPixelCases[] = {
    // ieRGB24 B=200 G=150 R=100
    {ieRGB24, {200, 150, 100}, ieGray8, {143}},          // (2100 + 10650 + 1600) div 100
    {ieRGB24, {200, 150, 100}, ieGray16, {0xB5, 0x8F}},  // 36789
    {ieRGB24, {200, 150, 100}, ie32f, F(142.98f / 255.0f)},
    {ieRGB24, {200, 150, 100}, ieRGB48, {0x64, 0x64, 0x96, 0x96, 0xC8, 0xC8}},
    {ieRGB24, {200, 150, 100}, ieRGB32, {200, 150, 100, 255}},
    {ieRGB24, {200, 150, 100}, ieCMYK, {127, 191, 255, 200}},  // k' = 200, c' = 100 * 255 div 200
    {ieRGB24, {0, 0, 0}, ieCMYK, {0, 0, 0, 1}},                // k' of black is taken as 1
    {ieRGB24, {255, 255, 255}, ieGray16, {0xFF, 0xFF}},
    {ieRGB24, {255, 255, 255}, ieCIELab, {255, 0, 0}},
    {ieCMYK, {127, 191, 255, 200}, ieRGB24, {200, 149, 99}},
    {ieCMYK, {127, 191, 255, 200}, ieRGB32, {200, 149, 99, 255}},
    {ieCIELab, {255, 0, 0}, ieRGB24, {255, 255, 255}},
    {ieCIELab, {0, 0, 0}, ieRGB24, {0, 0, 0}},
    // iePal8 entry 7 = R 200, G 100, B 50
    {iePal8, {7}, ieGray8, {117}},
    {iePal8, {7}, ieGray16, {0xE8, 0x75}},  // 30184
    {iePal8, {7}, ie32f, F(117.65f / 255.0f)},
    {iePal8, {7}, ieRGB24, {50, 100, 200}},
    {iePal8, {7}, ieRGB32, {50, 100, 200, 255}},
    {iePal8, {7}, ieRGB48, {0xC8, 0xC8, 0x64, 0x64, 0x32, 0x32}},
    {iePal8, {7}, ieCMYK, {255, 127, 63, 200}},  // through ieRGB24
    // ieGray8 100
    {ieGray8, {100}, ieGray16, {0x64, 0x64}},
    {ieGray8, {100}, ie32f, F(100.0f / 255.0f)},
    {ieGray8, {100}, ieRGB24, {100, 100, 100}},
    {ieGray8, {100}, ieRGB32, {100, 100, 100, 255}},
    {ieGray8, {100}, ieRGB48, {0x64, 0x64, 0x64, 0x64, 0x64, 0x64}},
    {ieGray8, {100}, iePal8, {100}},
    // ieGray16 0x1234
    {ieGray16, {0x34, 0x12}, ieGray8, {0x12}},
    {ieGray16, {0xFF, 0xFF}, ieGray8, {0xFF}},
    {ieGray16, {0x34, 0x12}, iePal8, {0x12}},
    {ieGray16, {0x34, 0x12}, ieRGB24, {0x12, 0x12, 0x12}},
    {ieGray16, {0x34, 0x12}, ieRGB32, {0x12, 0x12, 0x12, 255}},
    {ieGray16, {0x34, 0x12}, ieRGB48, {0x34, 0x12, 0x34, 0x12, 0x34, 0x12}},
    {ieGray16, {0x34, 0x12}, ie32f, F(4660.0f / 65535.0f)},
    // ie32f
    {ie32f, F(0.5f), ieGray8, {127}},
    {ie32f, F(0.5f), ieGray16, {0xFF, 0x7F}},
    {ie32f, F(0.5f), ieRGB24, {127, 127, 127}},
    {ie32f, F(0.5f), ieRGB48, {0xFF, 0x7F, 0xFF, 0x7F, 0xFF, 0x7F}},
    {ie32f, F(0.5f), iePal8, {127}},
    {ie32f, F(2.0f), ieGray8, {255}},  // out of range: clamped
    {ie32f, F(2.0f), ieGray16, {0xFF, 0xFF}},
    {ie32f, F(-1.0f), ieGray8, {0}},
    {ie32f, F(std::numeric_limits<float>::quiet_NaN()), ieGray8, {0}},
    {ie32f, F(std::numeric_limits<float>::quiet_NaN()), ieRGB48, {0, 0, 0, 0, 0, 0}},
    // ieRGB48 R=0x12AB G=0xAB12 B=0x00FF: the high bytes count
    {ieRGB48, {0xAB, 0x12, 0x12, 0xAB, 0xFF, 0x00}, ieRGB24, {0x00, 0xAB, 0x12}},
    {ieRGB48, {0xAB, 0x12, 0x12, 0xAB, 0xFF, 0x00}, ieRGB32, {0x00, 0xAB, 0x12, 255}},
    {ieRGB48, {0xAB, 0x12, 0x12, 0xAB, 0xFF, 0x00}, ieGray8, {125}},
    {ieRGB48, {0xAB, 0x12, 0x12, 0xAB, 0xFF, 0x00}, ieGray16, {0x01, 0x7E}},  // 32257
    // ieBW1
    {ieBW1, {0x80}, ieGray8, {255}},
    {ieBW1, {0x80}, ieGray16, {0xFF, 0xFF}},
    {ieBW1, {0x80}, ie32f, F(1.0f)},
    {ieBW1, {0x80}, ieRGB32, {255, 255, 255, 255}},
    {ieBW1, {0x80}, ieRGB48, {255, 255, 255, 255, 255, 255}},
    {ieBW1, {0x80}, iePal8, {1}},
    {ieBW1, {0x00}, iePal8, {0}},
    {ieBW1, {0x00}, ieCMYK, {0, 0, 0, 1}},
    // ieRGB32
    {ieRGB32, {1, 2, 3, 99}, ieRGB24, {1, 2, 3}},
    {ieRGB32, {1, 2, 3, 99}, ieGray8, {2}},
};

// Each case copies raw bytes into a 1 x 1 source and converts into a fresh 1 x 1 target. Floats
// are compared within 1e-6 because division rounds; everything else must match byte for byte.
TEST_F(LayoutConversion, SinglePixelRules) {
    for (const auto& c : kPixelCases) {
        auto src = Image(1, 1, c.from);
        std::memcpy(src->Scanline(0), c.in.data(), c.in.size());
        TIEBitmap dst(1, 1, c.to);
        dst.CopyAndConvert(*src);
        const std::string what = std::string(LayoutName(c.from)) + " -> " + LayoutName(c.to);
        if (c.to == ie32f) {
            float expected;
            std::memcpy(&expected, c.out.data(), 4);
            EXPECT_NEAR(dst.PixelFloat(0, 0), expected, 1e-6) << what;
        } else {
            EXPECT_EQ(PixelBytes(dst, 0, 0), c.out) << what;
        }
    }
}

// NaN, values beyond any integer type and infinity all leave the pixels at zero instead of
// wrapping.
TEST_F(LayoutConversion, FillValuesThatAreNoIntegerGiveZero) {
    for (double v :
         {std::numeric_limits<double>::quiet_NaN(), 1e300, -std::numeric_limits<double>::infinity()}) {
        TIEBitmap gray(2, 1, ieGray8), rgb(2, 1, ieRGB24);
        gray.Fill(v);
        rgb.Fill(v);
        EXPECT_TRUE(gray.IsAllZero()) << v;
        EXPECT_TRUE(rgb.IsAllZero()) << v;
    }
}

// 0x55 is 01010101, so pixel 0 is clear and pixel 1 is set. They map to palette entries 0 (black)
// and 1 (white).
TEST_F(LayoutConversion, ColourAndBilevelPalettes) {
    TIEBitmap bw(9, 1, ieBW1);
    bw.Scanline(0)[0] = 0x55;
    TIEBitmap pal(9, 1, iePal8);
    pal.CopyAndConvert(bw);
    EXPECT_EQ(pal.Palette()[0], (TRGB{0, 0, 0}));
    EXPECT_EQ(pal.Palette()[1], (TRGB{255, 255, 255}));
    EXPECT_EQ(pal.PixelByte(1, 0), 1);
    EXPECT_EQ(pal.PixelByte(2, 0), 0);

    // ieGray16 to iePal8 writes a grey-ramp palette and keeps the high byte, so 0xFF00 becomes
    // index 0xFF.
    TIEBitmap gray(2, 1, ieGray16);
    gray.SetPixelWord(1, 0, 0xFF00);
    pal.Allocate(2, 1, iePal8);
    pal.CopyAndConvert(gray);
    for (int i = 0; i < 256; ++i) ASSERT_EQ(pal.Palette()[i], (TRGB{uint8_t(i), uint8_t(i), uint8_t(i)}));
    EXPECT_EQ(pal.PixelByte(1, 0), 0xFF);
}

TEST_F(LayoutConversion, Gray16RangeStretchesIntoRGB24) {
    TIEBitmap src(4, 1, ieGray16);
    const uint16_t values[4] = {50, 100, 1000, 60000};
    for (int x = 0; x < 4; ++x) src.SetPixelWord(x, 0, values[x]);
    TIEBitmap dst(4, 1, ieRGB24);
    dst.SetGray16Range(100.7, 1100.2);  // lo = 100, hi = 1100, divisor 999.5
    dst.CopyAndConvert(src);
    // 50 and 100 clamp to lo; 900 / 999.5 * 255 = 229.6; 60000 clamps to hi and
    // 1000 / 999.5 * 255 = 255.1 is kept to a byte.
    const uint8_t expected[4] = {0, 0, 229, 255};
    for (int x = 0; x < 4; ++x)
        EXPECT_EQ(dst.PixelRGB(x, 0), (TRGB{expected[x], expected[x], expected[x]})) << x;
}

TEST_F(LayoutConversion, ThresholdAtTheMeanGrey) {
    // Left half black, right half white: mean grey 127, so exactly that.
    TIEBitmap src(8, 3, ieRGB24);
    for (int y = 0; y < 3; ++y)
        for (int x = 4; x < 8; ++x) src.SetPixelRGB(x, y, TRGB{255, 255, 255});
    TIEBitmap bw(8, 3, ieBW1);
    // Mode 1, the default, thresholds at the mean: pixels at or above the mean become set bits.
    // The right four pixels give bits 00001111 = 0x0F.
    ASSERT_EQ(bw.BWConversion(), 1);
    bw.CopyAndConvert(src);
    for (int y = 0; y < 3; ++y) EXPECT_EQ(bw.Scanline(y)[0], 0x0F) << y;

    // Row means truncate: greys 10, 10, 11 -> row mean 10; a pixel equal to it is white.
    TIEBitmap g(3, 1, ieGray8);
    g.SetPixelByte(0, 0, 10);
    g.SetPixelByte(1, 0, 10);
    g.SetPixelByte(2, 0, 11);
    bw.Allocate(3, 1, ieBW1);
    bw.CopyAndConvert(g);
    EXPECT_EQ(bw.Scanline(0)[0], 0xE0);
}

// Mode 0 is the ordered dither. A pixel's bit is set when the matrix entry at [x % 8][y % 8] lies
// below the dither grey. Each fill value means grey 128 in its own layout.
TEST_F(LayoutConversion, OrderedDitherOfMidGrey) {
    struct Case {
        TIEPixelLayout layout;
        double fill;
    };
    // Every source that means grey 128: the dither grey is 32 for all of them.
    const Case cases[] = {{ieRGB24, 0x808080}, {ieGray8, 128}, {ieGray16, 128 * 256}, {ie32f, 128.5 / 255}};
    for (const auto& c : cases) {
        TIEBitmap src(16, 16, c.layout);
        src.Fill(c.fill);
        TIEBitmap bw(16, 16, ieBW1);
        bw.SetBWConversion(0);
        bw.CopyAndConvert(src);
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 16; ++x)
                ASSERT_EQ(bw.PixelBit(x, y), kDitherMatrix[x % 8][y % 8] < 32)
                    << LayoutName(c.layout) << " at " << x << "," << y;
    }
}

// CMYK to ieGray8 has no direct rule. The source is first turned into ieRGB24 in place, so the
// grey must equal GrayOf of that RGB pixel.
TEST_F(LayoutConversion, PairsWithoutARuleGoThroughRGB24) {
    TIEBitmap cmyk(2, 2, ieCMYK);
    cmyk.Fill(0x336699);
    TIEBitmap gray(2, 2, ieGray8);
    gray.CopyAndConvert(cmyk);
    EXPECT_EQ(cmyk.Layout(), ieRGB24);  // the source stays converted
    EXPECT_EQ(gray.PixelByte(1, 1), GrayOf(cmyk.PixelRGB(1, 1)));
}

// Each of the 90 ordered pairs of distinct layouts converts the ramp v = x * 4 + y (0..255) into
// `from` and then into `to`. The summed error over three channels may be at most 3 times the
// tolerance: 2 when Lab is involved, 1 for ie32f, and 0 otherwise. ieBW1 is only checked for
// keeping its layout.
TEST_F(LayoutConversion, EveryPairConvertsAndGreysSurvive) {
    const TIEPixelLayout all[] = {ieBW1, iePal8, ieGray8, ieGray16, ieRGB24,
                                  ie32f, ieCMYK, ieRGB48, ieCIELab, ieRGB32};
    // A grey ramp: every layout but ieBW1 can carry it; 32f and Lab may lose a step.
    for (auto from : all) {
        for (auto to : all) {
            if (from == to) continue;
            TIEBitmap rgb(64, 4, ieRGB24);
            for (int y = 0; y < 4; ++y)
                for (int x = 0; x < 64; ++x) {
                    const auto v = uint8_t(x * 4 + y);
                    rgb.SetPixelRGB(x, y, TRGB{v, v, v});
                }
            TIEBitmap src(64, 4, from);
            src.CopyAndConvert(rgb);
            TIEBitmap dst(64, 4, to);
            dst.CopyAndConvert(src);
            ASSERT_EQ(dst.Layout(), to);
            if (from == ieBW1 || to == ieBW1) continue;
            const int tolerance = (from == ieCIELab || to == ieCIELab) ? 2
                                  : (from == ie32f || to == ie32f)     ? 1
                                                                       : 0;
            for (int y = 0; y < 4; ++y)
                for (int x = 0; x < 64; ++x) {
                    const TRGB c = dst.ReadPixelAsColor(x, y);
                    const int v = x * 4 + y;
                    ASSERT_LE(std::abs(c.r - v) + std::abs(c.g - v) + std::abs(c.b - v), 3 * tolerance)
                        << LayoutName(from) << " -> " << LayoutName(to) << " at " << x << "," << y;
                }
        }
    }
}

// A target of another size gets no conversion and stays zero.
TEST_F(LayoutConversion, NothingHappensForMismatchedSizesOrPlatformTargets) {
    TIEBitmap src(3, 3, ieGray8);
    src.Fill(200);
    TIEBitmap other(3, 4, ieRGB24);
    other.CopyAndConvert(src);
    EXPECT_TRUE(other.IsAllZero());

    // A target in the ieTBitmap location is left untouched as well.
    TIEBitmap platformTarget;
    platformTarget.SetLocation(ieTBitmap);
    ASSERT_TRUE(platformTarget.Allocate(3, 3, ieRGB24));
    platformTarget.CopyAndConvert(src);
    EXPECT_TRUE(platformTarget.IsAllZero());
}

// With the same layout, both the pixels and the palette are copied.
TEST_F(LayoutConversion, SameLayoutCopiesPixelsAndPalette) {
    auto src = Image(2, 2, iePal8);
    src->SetPixelByte(1, 1, 7);
    TIEBitmap dst(2, 2, iePal8);
    dst.CopyAndConvert(*src);
    EXPECT_EQ(dst.PixelByte(1, 1), 7);
    EXPECT_EQ(dst.Palette()[7], kPal7);
}

// Unlike the in-place route above, a platform source without a direct rule is converted through a
// temporary copy. Entry 7 (R 200, G 100, B 50) gives k' 200, c' 255, m' 100 * 255 / 200 = 127 and
// y' 63.
TEST_F(LayoutConversion, PlatformSourceWithoutRuleUsesATemporaryCopy) {
    TIEBitmap src;
    src.SetLocation(ieTBitmap);
    ASSERT_TRUE(src.Allocate(3, 2, iePal8));
    src.WritePaletteEntry(7, kPal7);
    src.Fill(7);
    TIEBitmap cmyk(3, 2, ieCMYK);
    cmyk.CopyAndConvert(src);
    EXPECT_EQ(src.Layout(), iePal8);  // a platform raster is not changed behind its owner's back
    EXPECT_EQ(PixelBytes(cmyk, 2, 1), (std::vector<uint8_t>{255, 127, 63, 200}));
}

// The alpha plane survives the layout change. White 255 widens to 65535.
TEST_F(LayoutConversion, ChangeLayoutKeepsAlphaAndPlatformRules) {
    TIEBitmap bmp(4, 2, ieRGB24);
    bmp.Fill(0xFFFFFF);
    bmp.SetAlpha(3, 1, 7);
    bmp.ChangeLayout(ieRGB48);
    EXPECT_EQ(bmp.Layout(), ieRGB48);
    ASSERT_TRUE(bmp.HasAlphaChannel());
    EXPECT_EQ(bmp.Alpha(3, 1), 7);
    uint16_t r, g, b;
    bmp.PixelRGB48(3, 1, r, g, b);
    EXPECT_EQ(r, 65535);

    TIEBitmap dib;
    dib.SetLocation(ieTBitmap);
    ASSERT_TRUE(dib.Allocate(4, 2, ieRGB24));
    dib.Fill(0xFFFFFF);
    // ieBW1 is accepted and the bitmap stays in ieTBitmap. White becomes set bits and returns as
    // white in ieRGB24.
    dib.ChangeLayout(ieCMYK);  // a platform raster cannot hold CMYK: refused
    EXPECT_EQ(dib.Layout(), ieRGB24);
    dib.ChangeLayout(ieBW1);
    EXPECT_EQ(dib.Layout(), ieBW1);
    EXPECT_EQ(dib.Location(), ieTBitmap);
    EXPECT_TRUE(dib.PixelBit(3, 1));
    dib.ChangeLayout(ieRGB24);
    EXPECT_EQ(dib.PixelRGB(0, 0), (TRGB{255, 255, 255}));
}

// The limit is restored right after the call, so the checks below run under the normal setting. A
// failed allocation leaves layout, size and pixels as they were.
TEST_F(LayoutConversion, ChangeLayoutThatCannotAllocateKeepsTheImage) {
    TIEBitmap bmp(100, 100, ieGray8);
    bmp.Fill(9);
    const int64_t old = TIEBitmapSettings::PixelLimit();
    TIEBitmapSettings::SetPixelLimit(20000);  // room for ieGray8, not for ieRGB48
    bmp.ChangeLayout(ieRGB48);
    TIEBitmapSettings::SetPixelLimit(old);
    EXPECT_EQ(bmp.Layout(), ieGray8);
    EXPECT_EQ(bmp.Width(), 100);
    EXPECT_EQ(bmp.PixelByte(99, 99), 9);
}

// The fill colour and the single green pixel take palette entries 0 and 1 of a 256-entry table.
TEST_F(LayoutConversion, RGB24ToPal8UsesThePaletteColoursSetting) {
    TIEBitmap src(5, 3, ieRGB24);
    src.Fill(0x0000FF);
    src.SetPixelRGB(4, 2, TRGB{0, 255, 0});
    TIEBitmap pal(5, 3, iePal8);
    pal.CopyAndConvert(src);
    EXPECT_EQ(pal.PaletteCount(), 256);
    EXPECT_EQ(pal.Palette()[0], (TRGB{255, 0, 0}));
    EXPECT_EQ(pal.Palette()[1], (TRGB{0, 255, 0}));
    EXPECT_EQ(pal.PixelByte(0, 0), 0);
    EXPECT_EQ(pal.PixelByte(4, 2), 1);
}

// Exactly two colours give an ieBW1 image: the darker colour is c0 and maps to clear bits. In row
// 1, pixel 9 is bit 0x80 >> 1 = 0x40 of byte 1.
TEST_F(LayoutConversion, TwoColourReduction) {
    TIEBitmap src(10, 2, ieRGB24);
    src.Fill(0xFF0000);  // red
    src.SetPixelRGB(0, 0, TRGB{255, 255, 255});
    src.SetPixelRGB(9, 1, TRGB{255, 255, 255});
    TIEBitmap out;
    TRGB c0, c1;
    ASSERT_TRUE(TwoColorReduction(src, out, c0, c1));
    EXPECT_EQ(c0, (TRGB{0, 0, 255}));  // red, the darker, is entry 0
    EXPECT_EQ(c1, (TRGB{255, 255, 255}));
    EXPECT_EQ(out.Layout(), ieBW1);
    EXPECT_EQ(out.Scanline(0)[0], 0x80);
    EXPECT_EQ(out.Scanline(0)[1], 0x00);  // padding bits stay clear
    EXPECT_EQ(out.Scanline(1)[1], 0x40);

    // One colour, or three colours after the two writes below, is refused. A refusal leaves the
    // output empty.
    src.Fill(0x123456);
    EXPECT_FALSE(TwoColorReduction(src, out, c0, c1));
    EXPECT_TRUE(out.IsEmpty());
    src.SetPixelRGB(1, 0, TRGB{1, 1, 1});
    src.SetPixelRGB(2, 1, TRGB{2, 2, 2});
    EXPECT_FALSE(TwoColorReduction(src, out, c0, c1));
}

// Each pixel read singly must equal the B, G, R triple that the row reader writes for it.
TEST_F(LayoutConversion, ReadPixelAsColourAgreesWithTheRowReader) {
    TIEBitmap cmyk(3, 1, ieCMYK);
    std::memcpy(cmyk.Scanline(0), "\x7f\xbf\xff\xc8\x00\x00\x00\x01\xff\xff\xff\xff", 12);
    std::vector<uint8_t> row(9);
    ReadRowAsBGR(cmyk, 0, row.data());
    for (int x = 0; x < 3; ++x) {
        const TRGB c = cmyk.ReadPixelAsColor(x, 0);
        EXPECT_EQ((std::vector<uint8_t>{c.b, c.g, c.r}),
                  (std::vector<uint8_t>(row.begin() + 3 * x, row.begin() + 3 * x + 3)));
    }
    // An empty bitmap reads as the zero colour.
    TIEBitmap none;
    EXPECT_EQ(none.ReadPixelAsColor(0, 0), TRGB{});
}

// The colour-managed path, with the profile the system provides.
TEST(ColorManagement, CMYKThroughTheOutputProfile) {
    // The previous setting is restored on both the skip path and the normal path.
    const bool was = TIEColorManagement::Enabled();
    TIEColorManagement::SetEnabled(true);
    if (!TIEColorManagement::Active()) {
        TIEColorManagement::SetEnabled(was);
        GTEST_SKIP() << "no CMYK profile at " << TIEColorManagement::CMYKProfilePath();
    }
    // Inks are stored complemented, so white reads as 255 in all four channels.
    const uint8_t bgr[6] = {255, 255, 255, 0, 0, 0};
    uint8_t cmyk[8];
    BGRRowToCMYK(bgr, cmyk, 2);
    EXPECT_EQ((std::vector<uint8_t>(cmyk, cmyk + 4)),
              (std::vector<uint8_t>{255, 255, 255, 255}));  // white: no ink
    EXPECT_LT(cmyk[7], 64);                                 // black: heavy black ink (stored complemented)
    // Colours come back close to where they started.
    const uint8_t colours[] = {40, 80, 160, 200, 150, 100, 128, 128, 128};
    uint8_t inks[12], back[9];
    BGRRowToCMYK(colours, inks, 3);
    CMYKRowToBGR(inks, back, 3);
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(back[i], colours[i], 12) << i;

    // A profile that cannot be read falls back to the formulas.
    const std::string path = TIEColorManagement::CMYKProfilePath();
    // With an unreadable profile, B 200, G 150, R 100 gives the formula values from the pixel
    // cases.
    TIEColorManagement::SetCMYKProfilePath("/nonexistent/profile.icc");
    EXPECT_FALSE(TIEColorManagement::Active());
    BGRRowToCMYK(colours + 3, inks, 1);
    EXPECT_EQ((std::vector<uint8_t>(inks, inks + 4)), (std::vector<uint8_t>{127, 191, 255, 200}));
    TIEColorManagement::SetCMYKProfilePath("");
    EXPECT_EQ(TIEColorManagement::CMYKProfilePath(), path);
    TIEColorManagement::SetEnabled(was);
}

// Two conversions at once share the transforms, built once by whichever
// thread comes first.
TEST(ColorManagement, ConcurrentConversionsAgree) {
    // Four threads each convert 4096 pixels 20 times. The result of every thread must equal a
    // single-threaded run.
    const bool was = TIEColorManagement::Enabled();
    TIEColorManagement::SetEnabled(true);
    TIEColorManagement::SetCMYKProfilePath("");  // drop built transforms: the threads race to build them
    std::vector<uint8_t> bgr(3 * 4096);
    for (size_t i = 0; i < bgr.size(); ++i) bgr[i] = uint8_t(i * 7 + i / 3);
    std::vector<std::vector<uint8_t>> results(4, std::vector<uint8_t>(4 * 4096));
    std::vector<std::thread> threads;
    for (size_t t = 0; t < results.size(); ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < 20; ++round) BGRRowToCMYK(bgr.data(), results[t].data(), 4096);
        });
    for (auto& th : threads) th.join();
    std::vector<uint8_t> single(4 * 4096);
    BGRRowToCMYK(bgr.data(), single.data(), 4096);
    for (const auto& r : results) EXPECT_EQ(r, single);
    TIEColorManagement::SetEnabled(was);
}

}  // namespace
}  // namespace velmora
