/*
 * Exercises TIEQuantizer, which writes a palette of at most the requested size into a caller's
 * TRGB array and then maps packed colours to palette indexes through Index, and ConvertRowDepth,
 * which converts one pixel row between bit depths using such a quantizer and palette. The
 * quantizer picks its strategy from the image: an exact list when few colours occur, a grey ramp
 * for grey images, the bitmap's own palette for palette layouts, and otherwise box splitting or a
 * neural network, chosen by colour count or forced through the process-wide SetAlgorithm.
 * SetAlgorithm and SetSamplingQuality are global, so the fixture resets both after each test.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <set>
#include <vector>

#include "image/bitmap.h"
#include "image/quantizer.h"

namespace velmora {
namespace {

// Restores the process-wide quantizer settings a test changes.
class Quantizer : public ::testing::Test {
protected:
    // Passing -1 to both setters puts them back to the settings the other tests expect, so a test
    // that forces the network or a sampling quality cannot change the outcome of tests that run
    // after it.
    void TearDown() override {
        TIEQuantizer::SetAlgorithm(-1);
        TIEQuantizer::SetSamplingQuality(-1);
    }
};

// Every entry starts as {1, 2, 3}, so an entry that still holds it after construction marks a slot
// the quantizer did not write.
std::array<TRGB, 256> Sentinels() {
    std::array<TRGB, 256> pal;
    pal.fill(TRGB{1, 2, 3});
    return pal;
}

// A smooth colour field with many more than 256 colours.
void FillGradient(TIEBitmap& bmp) {
    // Each of the first two channels spans 0..255 across its axis, e.g. with width 64 the first
    // channel at x = 32 is 32 * 255 / 63 = 129; the third mixes both axes up to about 127, giving
    // far more than 256 distinct colours.
    for (int y = 0; y < bmp.Height(); ++y)
        for (int x = 0; x < bmp.Width(); ++x)
            bmp.SetPixelRGB(x, y,
                            TRGB{uint8_t(x * 255 / (bmp.Width() - 1)), uint8_t(y * 255 / (bmp.Height() - 1)),
                                 uint8_t((x + y) * 127 / (bmp.Width() + bmp.Height()))});
}

// Two colours against a request for 16 give the exact list: entries follow the order pixels are
// met in the scan, pixel (0, 0) first, and slots past the colour count keep their old values.
TEST_F(Quantizer, FewColoursGiveTheExactListInOrderMet) {
    TIEBitmap img(4, 4, ieRGB24);
    img.Fill(0x00FF00);
    img.SetPixelRGB(0, 0, TRGB{10, 20, 30});  // met first
    auto pal = Sentinels();
    TIEQuantizer q(img, 16, pal.data());
    EXPECT_EQ(q.Strategy(), TIEQuantizer::qsExactList);
    EXPECT_EQ(pal[0], (TRGB{10, 20, 30}));
    EXPECT_EQ(pal[1], (TRGB{0, 255, 0}));
    EXPECT_EQ(pal[2], (TRGB{1, 2, 3}));  // left as it was
    // Index takes a packed colour whose low byte is the first TRGB field, so {10, 20, 30} is
    // 0x1E140A; a colour absent from the list gives -1.
    EXPECT_EQ(q.Index(0x1E140A), 0);
    EXPECT_EQ(q.Index(0x00FF00), 1);
    EXPECT_EQ(q.Index(0x123456), -1);
}

TEST_F(Quantizer, GreyImagesGetARamp) {
    TIEBitmap img(3, 1, ieRGB24);
    for (int x = 0; x < 3; ++x)
        img.SetPixelRGB(x, 0, TRGB{uint8_t(x * 100), uint8_t(x * 100), uint8_t(x * 100)});
    auto pal = Sentinels();
    TIEQuantizer q(img, 16, pal.data());
    // With 16 colours entry i is 256 / 16 * i, and Index maps grey level v to v * 16 / 256, e.g.
    // 200 gives 12.5 truncated to 12 and 255 gives 15.
    EXPECT_TRUE(q.IsGray());
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(pal[i], (TRGB{uint8_t(16 * i), uint8_t(16 * i), uint8_t(16 * i)})) << i;
    EXPECT_EQ(pal[16], (TRGB{1, 2, 3}));
    for (int v : {0, 15, 16, 200, 255}) EXPECT_EQ(q.Index(uint32_t(v) * 0x010101), v * 16 / 256) << v;

    TIEBitmap gray16(2, 2, ieGray16);  // grey layouts count as grey
    TIEQuantizer q3(gray16, 3, pal.data());
    EXPECT_EQ(pal[1], (TRGB{85, 85, 85}));  // trunc(256 / 3 * 1)
    // With 3 colours the step is 256 / 3, so entry 2 truncates 170.67 to 170.
    EXPECT_EQ(pal[2], (TRGB{170, 170, 170}));
}

// A palette bitmap's own entries are copied to the same slots rather than replaced by a grey ramp,
// even though this palette holds only greys, and Index looks colours up among those entries.
TEST_F(Quantizer, PaletteImagesKeepTheirPaletteAndIndexes) {
    TIEBitmap img(2, 2, iePal8);
    img.WritePaletteEntry(0, TRGB{255, 255, 255});  // a grey palette that is not a ramp
    img.WritePaletteEntry(1, TRGB{0, 0, 0});
    img.WritePaletteEntry(2, TRGB{9, 9, 9});
    auto pal = Sentinels();
    TIEQuantizer q(img, 4, pal.data());
    EXPECT_EQ(pal[0], (TRGB{255, 255, 255}));
    EXPECT_EQ(pal[2], (TRGB{9, 9, 9}));
    EXPECT_EQ(q.Index(0x000000), 1);
    EXPECT_EQ(q.Index(0x090909), 2);
    EXPECT_EQ(q.Index(0x123456), 4);  // not in the palette: N

    img.WritePaletteEntry(3, TRGB{0, 0, 200});
    // Adding a non-grey entry and asking for 256 colours still keeps the bitmap's palette: {0, 0,
    // 200} packs as 0xC80000 and maps to its slot 3.
    TIEQuantizer colour(img, 256, pal.data());
    EXPECT_EQ(colour.Index(0xC80000), 3);
}

// The gradient has too many colours for an exact list, so the automatic choice depends only on the
// count: below 128 gives box splitting, 128 and up the neural network; SetAlgorithm(1) forces box
// splitting and SetAlgorithm(0) the network whatever the count.
TEST_F(Quantizer, AutomaticChoiceOfTheReduction) {
    TIEBitmap img(64, 48, ieRGB24);
    FillGradient(img);
    auto pal = Sentinels();
    EXPECT_EQ(TIEQuantizer(img, 16, pal.data()).Strategy(), TIEQuantizer::qsBoxSplit);
    EXPECT_EQ(TIEQuantizer(img, 127, pal.data()).Strategy(), TIEQuantizer::qsBoxSplit);
    EXPECT_EQ(TIEQuantizer(img, 128, pal.data()).Strategy(), TIEQuantizer::qsNeuralNet);
    TIEQuantizer::SetAlgorithm(1);
    EXPECT_EQ(TIEQuantizer(img, 256, pal.data()).Strategy(), TIEQuantizer::qsBoxSplit);
    TIEQuantizer::SetAlgorithm(0);
    EXPECT_EQ(TIEQuantizer(img, 8, pal.data()).Strategy(), TIEQuantizer::qsNeuralNet);
}

TEST_F(Quantizer, BoxSplitFindsSeparateClusters) {
    // Four clusters, each of eight colours inside one 5-5-5 cell: the boxes are
    // the cells and the palette entries their corners.
    struct Cell {
        int r, g, b, pixels;
    };
    // Cell fields are coordinates 0..31 per channel, and the pixel counts sum to 144, exactly
    // filling the 16 x 9 image.
    const Cell cells[] = {{2, 10, 20, 40}, {25, 3, 7, 32}, {12, 28, 1, 48}, {30, 30, 29, 24}};
    TIEBitmap img(16, 9, ieRGB24);
    int n = 0;
    // The first and third channels vary with i % 8 and the second with i / 8 % 8, so every colour
    // stays within its cell's eight values per channel; the first TRGB field takes the b cell and
    // the third the r cell.
    for (const Cell& c : cells)
        for (int i = 0; i < c.pixels; ++i, ++n)
            img.SetPixelRGB(
                n % 16, n / 16,
                TRGB{uint8_t(c.b * 8 + i % 8), uint8_t(c.g * 8 + i / 8 % 8), uint8_t(c.r * 8 + i % 8)});
    auto pal = Sentinels();
    TIEQuantizer q(img, 4, pal.data());
    ASSERT_EQ(q.Strategy(), TIEQuantizer::qsBoxSplit);
    std::set<std::array<int, 3>> got, expected;
    for (int i = 0; i < 4; ++i) got.insert({pal[i].r, pal[i].g, pal[i].b});
    for (const Cell& c : cells) expected.insert({c.r * 8, c.g * 8, c.b * 8});
    EXPECT_EQ(got, expected);
    for (int yy = 0; yy < 9; ++yy)
        for (int xx = 0; xx < 16; ++xx) {
            const TRGB c = img.PixelRGB(xx, yy);
            const TRGB e = pal[size_t(q.Index(c))];
            // Masking off the low three bits gives the cell corner, so every pixel must map to the
            // palette entry of its own cell.
            ASSERT_EQ(e, (TRGB{uint8_t(c.b & ~7), uint8_t(c.g & ~7), uint8_t(c.r & ~7)})) << xx << "," << yy;
        }
}

TEST_F(Quantizer, BoxSplitStopsWhenNothingIsLeftToSplit) {
    // 20 colours in two cells: two boxes, the other entries untouched.
    TIEBitmap img(20, 1, ieRGB24);
    // Pixels 0..9 take first channel 0..7, 0, 1 and pixels 10..19 take 200..207, 200, 201, while
    // the third channel is 100 throughout.
    for (int x = 0; x < 20; ++x) img.SetPixelRGB(x, 0, TRGB{uint8_t(x < 10 ? x % 8 : 200 + x % 8), 0, 100});
    auto pal = Sentinels();
    TIEQuantizer::SetAlgorithm(1);
    TIEQuantizer q(img, 8, pal.data());
    // 0x640000 packs {0, 0, 100}, the colour of pixel 0, which must land in entry 0.
    EXPECT_EQ(q.Index(0x640000), 0);
    EXPECT_EQ(pal[2], (TRGB{1, 2, 3}));
}

// Networks small enough to follow by hand: one neuron pulled to the first
// sample, then 990/1024 of the way to the second (alpha decays by 1/30 after
// each sample, moves truncate toward zero); with two neurons the second is
// never the winner and keeps its start colour 2048 / 16 = 128.
TEST_F(Quantizer, NeuralNetworkArithmetic) {
    struct Case {
        int colors;
        std::vector<uint8_t> reds;  // pixels (R, 0, 0)
        std::vector<TRGB> palette;
    };
    const Case cases[] = {
        {1, {100, 200}, {TRGB{0, 0, 197}}},
        {2, {0, 100, 200}, {TRGB{0, 0, 193}, TRGB{128, 128, 128}}},
    };
    TIEQuantizer::SetAlgorithm(0);
    for (const auto& c : cases) {
        TIEBitmap img(int32_t(c.reds.size()), 1, ieRGB24);
        for (size_t i = 0; i < c.reds.size(); ++i) img.SetPixelRGB(int32_t(i), 0, TRGB{0, 0, c.reds[i]});
        auto pal = Sentinels();
        TIEQuantizer q(img, c.colors, pal.data());
        ASSERT_EQ(q.Strategy(), TIEQuantizer::qsNeuralNet);
        for (size_t i = 0; i < c.palette.size(); ++i)
            EXPECT_EQ(pal[i], c.palette[i]) << c.colors << " entry " << i;
        // In the two-colour case red 200 (0xC80000) goes to entry 0, while mid grey and a pure
        // second channel of 0x70 = 112 both fall to the grey entry 1 that never won.
        if (c.colors == 2) {
            EXPECT_EQ(q.Index(0xC80000), 0);
            EXPECT_EQ(q.Index(0x808080), 1);
            EXPECT_EQ(q.Index(0x007000), 1);
        }
    }
}

TEST_F(Quantizer, NetworkSamplingFactor) {
    // Without a quality setting the factor follows the pixel count: 1 below 2000, 2 at 2000, 15 at
    // 150000 and 30 at ten million; SetSamplingQuality then overrides the count, 100 giving 1, 50
    // giving 15 and 1 giving 29.
    const std::pair<int64_t, int> automatic[] = {
        {1000, 1}, {1999, 1}, {2000, 2}, {150000, 15}, {10000000, 30}};
    for (auto [pixels, factor] : automatic)
        EXPECT_EQ(TIEQuantizer::NetworkSamplingFactor(pixels), factor) << pixels;
    const std::pair<int, int> quality[] = {{100, 1}, {50, 15}, {1, 29}};
    for (auto [q, factor] : quality) {
        TIEQuantizer::SetSamplingQuality(q);
        EXPECT_EQ(TIEQuantizer::NetworkSamplingFactor(10000000), factor) << q;
    }
}

TEST_F(Quantizer, ReductionsStayCloseToThePicture) {
    TIEBitmap img(96, 64, ieRGB24);
    FillGradient(img);
    for (int colors : {16, 256}) {
        // The palette starts zeroed, so an unwritten slot that Index returned would count as black
        // in the error sum.
        std::array<TRGB, 256> pal{};
        TIEQuantizer q(img, colors, pal.data());
        double sum = 0;
        for (int y = 0; y < img.Height(); ++y)
            for (int x = 0; x < img.Width(); ++x) {
                const TRGB c = img.PixelRGB(x, y);
                const int32_t i = q.Index(c);
                ASSERT_GE(i, 0);
                ASSERT_LT(i, colors);
                const TRGB e = pal[size_t(i)];
                sum += (c.r - e.r) * (c.r - e.r) + (c.g - e.g) * (c.g - e.g) + (c.b - e.b) * (c.b - e.b);
            }
        // The squared error is averaged over three channels per pixel and PSNR = 10 log10(255² /
        // mse); 16 colours must beat 20 dB and 256 colours 28 dB, and every index must lie in [0,
        // colors).
        const double psnr = 10 * std::log10(255.0 * 255.0 / (sum / (3.0 * img.Width() * img.Height())));
        EXPECT_GT(psnr, colors == 16 ? 20.0 : 28.0) << colors;
    }
}

// An ieRGB48 image is reduced through 8-bit RGB: SetPixelRGB48 takes red first, so (0xFFFF, 0, 0)
// becomes {0, 0, 255} with red in TRGB's last field, and the two colours form an exact list with
// black first.
TEST_F(Quantizer, ColourImagesInOtherLayoutsAreQuantizedAsRGB) {
    TIEBitmap img(2, 1, ieRGB48);
    img.SetPixelRGB48(1, 0, 0xFFFF, 0, 0);
    auto pal = Sentinels();
    TIEQuantizer q(img, 16, pal.data());
    EXPECT_EQ(pal[0], (TRGB{0, 0, 0}));
    EXPECT_EQ(pal[1], (TRGB{0, 0, 255}));
    EXPECT_EQ(q.Index(0xFF0000), 1);
}

TEST(ConvertRowDepth, Pairs) {
    TIEBitmap img(3, 1, ieRGB24);
    img.SetPixelRGB(1, 0, TRGB{0, 0, 255});
    img.SetPixelRGB(2, 0, TRGB{255, 0, 0});
    std::array<TRGB, 256> pal{};
    TIEQuantizer q(img, 16, pal.data());  // exact list: black 0, red 1, blue 2
    // Entry 5 is set after the quantizer is built, so palette-to-RGB cases read the palette array
    // directly; index 5 expands to {7, 8, 9}.
    pal[5] = TRGB{7, 8, 9};
    struct Case {
        int srcBits;
        std::vector<uint8_t> src;
        int dstBits;
        uint16_t width;
        std::vector<uint8_t> dst;
        int32_t length;
    };
    // Each case gives the source row, width in pixels, expected bytes and returned byte count;
    // packed depths fill each byte from its high bits, e.g. 4-bit indexes 0, 1, 2 pack to 0x01,
    // 0x20 and the nine 1-bit values 1, 0, 1, 1, 0, 0, 0, 0, 1 to 0xB0, 0x80.
    const Case cases[] = {
        {24, {0, 0, 0, 0, 0, 255, 255, 0, 0}, 8, 3, {0, 1, 2}, 3},
        {24, {0, 0, 0, 0, 0, 255, 255, 0, 0}, 4, 3, {0x01, 0x20}, 2},
        {24, {1, 2, 3, 4, 5, 6}, 24, 2, {1, 2, 3, 4, 5, 6}, 6},
        {32, {1, 2, 3, 4, 5, 6, 7, 8}, 24, 2, {1, 2, 3, 5, 6, 7}, 6},
        {8, {1, 0, 1, 1, 0, 0, 0, 0, 1}, 1, 9, {0xB0, 0x80}, 2},
        {8, {5, 0}, 24, 2, {7, 8, 9, 0, 0, 0}, 6},
        {8, {9, 8, 7}, 8, 3, {9, 8, 7}, 3},
        {1, {0xA0}, 8, 3, {1, 0, 1}, 3},
        {1, {0xA0}, 4, 3, {0x10, 0x10}, 2},
        {1, {0x40}, 24, 2, {0, 0, 0, 0, 0, 255}, 6},
        {1, {0xA5}, 1, 8, {0xA5}, 1},
        {4, {0x12, 0x30}, 8, 3, {1, 2, 3}, 3},
        {4, {0x50}, 24, 1, {7, 8, 9}, 3},
        {4, {0x12, 0x30}, 4, 3, {0x12, 0x30}, 2},
    };
    for (const auto& c : cases) {
        // Four guard bytes of 0xEE after the expected length catch any write past the converted
        // row.
        std::vector<uint8_t> out(c.dst.size() + 4, 0xEE);
        const int32_t n =
            ConvertRowDepth(c.src.data(), out.data(), c.srcBits, &q, pal.data(), c.width, c.dstBits);
        EXPECT_EQ(n, c.length) << c.srcBits << " -> " << c.dstBits;
        EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + ptrdiff_t(c.dst.size())), c.dst)
            << c.srcBits << " -> " << c.dstBits;
        EXPECT_EQ(out[c.dst.size()], 0xEE) << "wrote past the row";
    }
    std::vector<uint8_t> out(8, 0xEE);
    // A 16-bit source returns the width, 3, without touching the output, while asking for a 16-bit
    // destination returns 0.
    EXPECT_EQ(ConvertRowDepth(out.data(), out.data(), 16, &q, pal.data(), 3, 8), 3);  // unknown pair
    EXPECT_EQ(out[0], 0xEE);
    EXPECT_EQ(ConvertRowDepth(out.data(), out.data(), 8, &q, pal.data(), 3, 16), 0);
}

}  // namespace
}  // namespace velmora
