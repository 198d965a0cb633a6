/*
 * Checks image rotation through IERotate, IERotateInto and TIEImageProc::Rotate. Quarter turns
 * must be exact pixel permutations for several layouts, carrying size, alpha, palette and bitmap
 * settings along and fully overwriting a reused target. Other angles map each target pixel to its
 * nearest source pixel about the two centres and fill uncovered area with the background, and an
 * antialiased turn blends neighbouring pixels.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "image/bitmap.h"
#include "image/image_proc.h"

namespace velmora {
namespace {

// Every pixel gets bytes that name its position, so a permutation shows.
void FillPositions(TIEBitmap& bmp) {
    // For byte layouts byte b of pixel (x, y) is x * 31 + y * 17 + b * 5 truncated to 8 bits; for
    // ieBW1 bits are only ORed in, high bit first, where (x * 7 + y * 3) % 5 < 2, leaving the
    // row's other bits as they were.
    const int bytes = bmp.BitCount() / 8;
    for (int32_t y = 0; y < bmp.Height(); ++y) {
        uint8_t* row = bmp.Scanline(y);
        for (int32_t x = 0; x < bmp.Width(); ++x) {
            if (bmp.Layout() == ieBW1) {
                if ((x * 7 + y * 3) % 5 < 2) row[x >> 3] |= uint8_t(0x80 >> (x & 7));
                continue;
            }
            for (int b = 0; b < bytes; ++b) row[int64_t(x) * bytes + b] = uint8_t(x * 31 + y * 17 + b * 5);
        }
    }
}

// Returns the pixel's raw bytes, or its single bit for ieBW1, so pixels of any layout compare as
// vectors.
std::vector<uint8_t> Pixel(const TIEBitmap& bmp, int32_t x, int32_t y) {
    if (bmp.Layout() == ieBW1) return {uint8_t(bmp.PixelBit(x, y))};
    const int bytes = bmp.BitCount() / 8;
    const uint8_t* p = bmp.Scanline(y) + int64_t(x) * bytes;
    return std::vector<uint8_t>(p, p + bytes);
}

TEST(Rotate, QuarterTurnSizes) {
    TIEBitmap bmp(400, 300, ieRGB24);
    TIEImageProc proc(&bmp);
    // A quarter turn swaps width and height, 180 keeps them, and -90 undoes the first turn.
    proc.Rotate(false, 0, -1, 90);
    EXPECT_EQ(bmp.Width(), 300);
    EXPECT_EQ(bmp.Height(), 400);
    proc.Rotate(false, 0, -1, 180);
    EXPECT_EQ(bmp.Width(), 300);
    proc.Rotate(false, 0, -1, -90);
    EXPECT_EQ(bmp.Width(), 400);
    EXPECT_EQ(bmp.Height(), 300);
}

// 90 (counter-clockwise): (x, y) -> (y, W-1-x); 270: (x, y) -> (H-1-y, x);
// 180: (x, y) -> (W-1-x, H-1-y). Sizes straddle the 64-pixel tiles and whole bytes.
TEST(Rotate, QuarterTurnsArePermutations) {
    struct Turn {
        double angle;
        int quarter;
    };
    // Angles beyond 360 or below 0 reduce to a quarter: 450 acts as 90, -90 as 270 and -180 as
    // 180.
    const Turn turns[] = {{90, 1}, {180, 2}, {270, 3}, {-90, 3}, {450, 1}, {-180, 2}};
    for (TIEPixelLayout layout : {ieBW1, iePal8, ieGray16, ieRGB24, ieCMYK, ieRGB48}) {
        for (const Turn& t : turns) {
            // Width 67 is a multiple of neither 8 nor 64, so the last byte of an ieBW1 row and the
            // last tile are partial.
            const int32_t W = 67, H = 130;
            TIEBitmap src(W, H, layout), bmp(W, H, layout);
            FillPositions(src);
            // bmp starts as a copy of src; the alpha value set only on bmp must travel with pixel
            // (3, 1).
            bmp.Assign(src);
            bmp.SetAlpha(3, 1, 77);
            IERotate(bmp, t.angle, 0);
            const bool half = t.quarter == 2;
            ASSERT_EQ(bmp.Width(), half ? W : H);
            ASSERT_EQ(bmp.Height(), half ? H : W);
            for (int32_t y = 0; y < H; ++y)
                for (int32_t x = 0; x < W; ++x) {
                    // The 90-degree mapping is the default; the other two quarters overwrite it.
                    int32_t tx = y, ty = W - 1 - x;
                    if (t.quarter == 2) tx = W - 1 - x, ty = H - 1 - y;
                    if (t.quarter == 3) tx = H - 1 - y, ty = x;
                    ASSERT_EQ(Pixel(bmp, tx, ty), Pixel(src, x, y))
                        << LayoutName(layout) << " " << t.angle << " at " << x << "," << y;
                    if (x == 3 && y == 1) {
                        ASSERT_EQ(bmp.Alpha(tx, ty), 77);
                    }
                }
        }
    }
}

TEST(Rotate, NinetyDegreesMovesTheTopRightCornerToTheTopLeft) {
    TIEBitmap bmp(3, 2, ieGray8);
    FillPositions(bmp);
    // With (x, y) -> (y, W - 1 - x) and W = 3, source (2, 0) lands at (0, 0).
    const uint8_t corner = bmp.PixelByte(2, 0);
    IERotate(bmp, 90, 0);
    EXPECT_EQ(bmp.Width(), 2);
    EXPECT_EQ(bmp.Height(), 3);
    EXPECT_EQ(bmp.PixelByte(0, 0), corner);
}

TEST(Rotate, IntoAReusedTarget) {
    TIEBitmap src(13, 5, ieBW1), target;
    src.Fill(1);
    // The first call sizes the all-white target to 5 x 13; the second reuses it, so every old
    // white bit must be overwritten.
    ASSERT_TRUE(IERotateInto(src, target, 90, 0));
    src.Fill(0);
    src.SetPixelBit(12, 0, true);                   // lands on target (0, 0)
    ASSERT_TRUE(IERotateInto(src, target, 90, 0));  // same geometry: the target is reused
    int white = 0;
    for (int y = 0; y < target.Height(); ++y)
        for (int x = 0; x < target.Width(); ++x) white += target.PixelBit(x, y);
    // Only the bit from source (12, 0) may remain set, which shows nothing survived from the first
    // call.
    EXPECT_EQ(white, 1);
    EXPECT_TRUE(target.PixelBit(0, 0));
}

TEST(Rotate, PaletteAndSettingsStay) {
    TIEBitmap bmp(5, 3, iePal8);
    bmp.WritePaletteEntry(4, TRGB{9, 8, 7});
    bmp.Fill(4);
    bmp.SetBWConversion(0);
    // 270 turns 5 x 3 into 3 x 5, so (2, 4) is the far corner; palette and BW conversion setting
    // travel with the bitmap.
    IERotate(bmp, 270, 0);
    EXPECT_EQ(bmp.ReadPixelAsColor(2, 4), (TRGB{9, 8, 7}));
    EXPECT_EQ(bmp.BWConversion(), 0);
}

TEST(Rotate, AnyAngleMapsToTheNearestSourcePixel) {
    TIEBitmap bmp(10, 10, ieRGB24);
    bmp.Fill(0xFFFFFF);
    bmp.SetPixelRGB(4, 5, TRGB{1, 2, 3});
    // Setting alpha on one pixel gives the bitmap an alpha channel, which the turn must keep.
    bmp.SetAlpha(0, 0, 5);
    TIEImageProc proc(&bmp);
    proc.SetBackground(0x123456);
    proc.Rotate(false, 0, -1, 40);
    // round(10 cos 40 + 10 sin 40) = round(14.09)
    ASSERT_EQ(bmp.Width(), 14);
    ASSERT_EQ(bmp.Height(), 14);
    // The background 0x123456 reads back low byte first.
    EXPECT_EQ(bmp.PixelRGB(0, 0), (TRGB{0x56, 0x34, 0x12}));  // outside the source
    EXPECT_EQ(bmp.PixelRGB(7, 7), (TRGB{255, 255, 255}));
    // Target centre (6.5, 6.5) is source centre (4.5, 4.5); target (6, 7) takes
    // source (round(-0.5 c - 0.5 s + 4.5), round(-0.5 s + 0.5 c + 4.5)) = (round(3.80), round(4.56)).
    EXPECT_EQ(bmp.PixelRGB(6, 7), (TRGB{1, 2, 3}));
    ASSERT_TRUE(bmp.HasAlphaChannel());
    EXPECT_EQ(bmp.Alpha(0, 0), 0);  // uncovered alpha is transparent
    EXPECT_EQ(bmp.Alpha(7, 7), 255);

    proc.Rotate(false, 0, 0x00FF00, 0);  // exactly 0: nothing
    EXPECT_EQ(bmp.Width(), 14);
    TIEBitmap bw(9, 4, ieBW1);
    bw.Fill(1);
    IERotate(bw, 30, 0xFFFFFF);
    EXPECT_EQ(bw.Layout(), ieBW1);
    EXPECT_FALSE(bw.PixelBit(0, 0));  // bilevel background is 0
}

TEST(Rotate, AntialiasedTurnBlendsNeighbours) {
    TIEBitmap bmp(20, 20, ieRGB24);
    for (int y = 0; y < 20; ++y)
        for (int x = 0; x < 20; ++x) bmp.SetPixelRGB(x, y, x < 10 ? TRGB{0, 0, 0} : TRGB{255, 255, 255});
    // Left half black, right half white; nearest mapping could only give 0, 255 or the black
    // background, so a grey strictly between 20 and 235 shows antialiasing blended the slanted
    // edge.
    IERotate(bmp, 30, 0, true);
    bool between = false;
    for (int y = 0; y < bmp.Height(); ++y)
        for (int x = 0; x < bmp.Width(); ++x) {
            const int g = bmp.PixelRGB(x, y).g;
            between = between || (g > 20 && g < 235);
        }
    EXPECT_TRUE(between);
}

}  // namespace
}  // namespace velmora
