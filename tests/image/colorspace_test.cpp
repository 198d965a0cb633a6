/*
 * Tests the row routine IEConvertColorRow between colour spaces against hand-worked values, and
 * checks that the routine behind it can be swapped. The fixture switches colour management off so
 * that the formulas apply. TearDown restores the old setting and the default routine even if a
 * test fails midway.
 */
#include <gtest/gtest.h>

#include <vector>

#include "image/color_rules.h"
#include "image/colorspace.h"

namespace velmora {
namespace {

class ColorSpace : public ::testing::Test {
protected:
    void SetUp() override {
        m_wasEnabled = TIEColorManagement::Enabled();
        TIEColorManagement::SetEnabled(false);
    }
    void TearDown() override {
        TIEColorManagement::SetEnabled(m_wasEnabled);
        IESetConvertColorRow(nullptr);
    }

private:
    bool m_wasEnabled = true;
};

struct RowCase {
    TIEColorSpace from;
    std::vector<uint8_t> in;
    TIEColorSpace to;
    std::vector<uint8_t> out;
};

const RowCase kRowCases[] = {
    {csRGB, {10, 20, 30, 1, 2, 3}, csBGR, {30, 20, 10, 3, 2, 1}},
    {csBGR, {10, 20, 30}, csBGR, {10, 20, 30}},
    // High bytes of the words, whatever the low bytes are.
    {csRGB48, {0x77, 18, 0x01, 171, 0xFF, 0}, csBGR, {0, 171, 18}},
    {csRGB48BE, {18, 0x77, 171, 0x01, 0, 0xFF}, csBGR, {0, 171, 18}},
    {csYCbCr, {128, 128, 128}, csBGR, {128, 128, 128}},
    {csYCbCr, {255, 128, 128}, csBGR, {255, 255, 255}},
    {csYCbCr, {0, 128, 255}, csBGR, {0, 0, 178}},    // R trunc(1.402 * 127), G -90 kept to 0
    {csYCbCr, {100, 20, 200}, csBGR, {0, 85, 200}},  // B 100 - 191.4 -> 0, G 100 + 37.17 - 51.42 = 85.75
    {csBGR, {255, 255, 255, 0, 0, 0}, csGray8, {255, 0}},
    {csBGR, {200, 150, 100}, csGray8, {143}},
    {csBGR, {200, 150, 100}, csCMYK, {127, 191, 255, 200}},
    {csCMYK, {127, 191, 255, 200}, csBGR, {200, 149, 99}},
    {csBGR, {255, 255, 255}, csCIELab, {255, 0, 0}},
    {csCIELab, {255, 0, 0}, csBGR, {255, 255, 255}},
    // Pairs without a rule leave a zeroed row.
    {csGray8, {1, 2}, csBGR, {0, 0, 0, 0, 0, 0}},
    {csRGB, {1, 2, 3}, csCMYK, {0, 0, 0, 0}},
};

// The output buffer has one extra byte holding the sentinel 0xEE, to catch writes past the row.
// The pixel count is the input bytes divided by the source pixel size, so 6 bytes of csRGB48 is 1
// pixel.
TEST_F(ColorSpace, RowRules) {
    for (const auto& c : kRowCases) {
        const int32_t count = int32_t(c.in.size()) / ColorSpaceBytes(c.from);
        std::vector<uint8_t> out(c.out.size() + 1, 0xEE);
        IEConvertColorRow(c.in.data(), c.from, out.data(), c.to, count);
        EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.end() - 1), c.out)
            << int(c.from) << " -> " << int(c.to);
        EXPECT_EQ(out.back(), 0xEE) << "wrote past the row";
    }
}

// Writes 42 into 3 bytes per pixel and ignores the source.
void Replacement(const uint8_t*, TIEColorSpace, uint8_t* dest, TIEColorSpace, int32_t count,
                 const TIOParamsVals*) {
    for (int32_t i = 0; i < 3 * count; ++i) dest[i] = 42;
}

TEST_F(ColorSpace, RoutineReferenceCanBeReplaced) {
    EXPECT_EQ(IEGetConvertColorRow(), &ConvertColorRow);
    // Later calls go through the replacement until it is reset.
    IESetConvertColorRow(&Replacement);
    const uint8_t in[3] = {1, 2, 3};
    uint8_t out[3] = {};
    IEConvertColorRow(in, csRGB, out, csBGR, 1);
    EXPECT_EQ(out[0], 42);
    // A null routine brings back the default, which swaps {1, 2, 3} to {3, 2, 1}.
    IESetConvertColorRow(nullptr);
    IEConvertColorRow(in, csRGB, out, csBGR, 1);
    EXPECT_EQ(out[0], 3);
}

}  // namespace
}  // namespace velmora
