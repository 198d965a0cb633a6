/*
 * Tests TIEBitmap and TIEMask: row padding, zeroed allocation, size limits, the choice of storage
 * location, platform-raster layout limits, copying, alpha planes, rectangles, canvas resizing and
 * mask opacity. Tests that change a process-wide setting (the pixel limit or the memory threshold
 * override) read the old value first and set it back at their end.
 */
#include <gtest/gtest.h>

#include "image/bitmap.h"
#include "image/mask.h"
#include "platform/dib.h"

namespace velmora {
namespace {

// Rows are rounded up to a multiple of 4 bytes. Width 5 in ieRGB48 is 30 bytes and becomes 32;
// width 33 in ieBW1 needs 5 bytes and becomes 8; width 7 in iePal8 becomes 8.
TEST(Bitmap, RowLengthsArePaddedToWholeWords) {
    struct Case {
        int32_t width;
        TIEPixelLayout layout;
        int32_t rowLen;
    };
    const Case cases[] = {{1, ieBW1, 4},    {3, ieRGB24, 12}, {5, ieRGB48, 32}, {33, ieBW1, 8},
                          {2, ieGray16, 4}, {7, iePal8, 8},   {1, ieCMYK, 4}};
    for (const auto& c : cases) {
        TIEBitmap bmp(c.width, 1, c.layout);
        EXPECT_EQ(bmp.RowLen(), c.rowLen) << LayoutName(c.layout) << " width " << c.width;
    }
}

// A new iePal8 bitmap comes with a full 256-entry palette whose entries are all zero.
TEST(Bitmap, NewPixelsAndPalettesAreZero) {
    TIEBitmap bmp(17, 9, iePal8);
    ASSERT_FALSE(bmp.IsEmpty());
    EXPECT_TRUE(bmp.IsAllZero());
    ASSERT_EQ(bmp.PaletteCount(), 256);
    for (int i = 0; i < 256; ++i) EXPECT_EQ(bmp.Palette()[i], TRGB{});
}

TEST(Bitmap, AllocateTwiceWithSameGeometryKeepsPixels) {
    TIEBitmap bmp(4, 4, ieGray8);
    bmp.SetPixelByte(2, 3, 77);
    // The same width, height and layout keep the buffer and its pixels.
    ASSERT_TRUE(bmp.Allocate(4, 4, ieGray8));
    EXPECT_EQ(bmp.PixelByte(2, 3), 77);
    // A different height gives a freshly zeroed buffer.
    ASSERT_TRUE(bmp.Allocate(4, 5, ieGray8));
    EXPECT_EQ(bmp.PixelByte(2, 3), 0);
}

// A zero, negative or overflowing size is refused, and the bitmap stays empty.
TEST(Bitmap, RefusesSizesBeyondThePixelLimit) {
    TIEBitmap bmp;
    EXPECT_FALSE(bmp.Allocate(0, 10, ieRGB24));
    EXPECT_FALSE(bmp.Allocate(-5, 10, ieRGB24));
    EXPECT_FALSE(bmp.Allocate(INT32_MAX, INT32_MAX, ieRGB24));
    EXPECT_TRUE(bmp.IsEmpty());
    EXPECT_EQ(bmp.Width(), 0);
    const int64_t old = TIEBitmapSettings::PixelLimit();
    TIEBitmapSettings::SetPixelLimit(1000);
    // Under a limit of 1000, 100 x 100 is refused while 10 x 10 is accepted.
    EXPECT_FALSE(bmp.Allocate(100, 100, ieGray8));
    EXPECT_TRUE(bmp.Allocate(10, 10, ieGray8));
    TIEBitmapSettings::SetPixelLimit(old);
    // The default limit is back in force here: 70000 x 70000 is refused, while 6000 x 4000 is
    // allowed.
    EXPECT_FALSE(IEImageSizeAllowed(70000, 70000, ieRGB48));
    EXPECT_TRUE(IEImageSizeAllowed(6000, 4000, ieRGB24));
}

// A size at or above the threshold goes to a temporary file. A 20-byte row times 20 rows is
// exactly 400 and lands in a file, 19 rows (380 bytes) stay in memory, and 21 rows (420 bytes) go
// to a file.
TEST(Bitmap, MemoryThresholdChoosesTheLocation) {
    const int64_t old = TIEBitmapSettings::MemoryThresholdOverride();
    TIEBitmapSettings::SetMemoryThresholdOverride(400);  // 20 x 20 ieGray8 = 400 bytes
    for (auto [height, expected] : {std::pair{20, ieTempFile}, {19, ieMemoryBlock}, {21, ieTempFile}}) {
        TIEBitmap file;  // asks for ieTempFile
        ASSERT_TRUE(file.Allocate(20, height, ieGray8));
        EXPECT_EQ(file.Location(), expected) << "height " << height;
        // Writing and reading the last pixel shows that each location holds the full image.
        file.SetPixelByte(19, height - 1, 9);
        EXPECT_EQ(file.PixelByte(19, height - 1), 9);
    }
    // The threshold overrides even an explicit request for a memory block.
    TIEBitmap mem;
    mem.SetLocation(ieMemoryBlock);
    ASSERT_TRUE(mem.Allocate(20, 21, ieGray8));
    EXPECT_EQ(mem.Location(), ieTempFile);
    TIEBitmapSettings::SetMemoryThresholdOverride(old);
}

// The ieTBitmap location accepts only some layouts. ieGray16 is stored as ieGray8, so 5 pixels
// take a padded row of 8 bytes.
TEST(Bitmap, PlatformLocationKeepsItsLayoutLimits) {
    TIEBitmap bmp;
    bmp.SetLocation(ieTBitmap);
    ASSERT_TRUE(bmp.Allocate(5, 3, ieGray16));
    EXPECT_EQ(bmp.Layout(), ieGray8);
    EXPECT_EQ(bmp.RowLen(), 8);
    // A refused layout empties the bitmap rather than keeping its old geometry.
    EXPECT_FALSE(bmp.Allocate(5, 3, ieCMYK));
    EXPECT_EQ(bmp.Width(), 0);
    EXPECT_EQ(bmp.Height(), 0);
    // A palette image whose colour table becomes the grey ramp reads as grey.
    ASSERT_TRUE(bmp.Allocate(2, 2, iePal8));
    EXPECT_EQ(bmp.Layout(), iePal8);
    // A 256-entry ramp with entry i equal to (i, i, i) turns the iePal8 bitmap into ieGray8.
    std::vector<TRGB> ramp(256);
    for (int i = 0; i < 256; ++i) ramp[i] = TRGB{uint8_t(i), uint8_t(i), uint8_t(i)};
    bmp.SetPalette(ramp.data(), 256);
    EXPECT_EQ(bmp.Layout(), ieGray8);
}

// Assign copies size, layout, palette, pixels and the alpha plane.
TEST(Bitmap, AssignCopiesEverythingAndEmptySourceEmpties) {
    TIEBitmap src(3, 2, iePal8);
    src.WritePaletteEntry(5, TRGB{1, 2, 3});
    src.SetPixelByte(1, 1, 5);
    src.SetAlpha(2, 0, 10);
    TIEBitmap dst(8, 8, ieRGB24);
    dst.Assign(src);
    EXPECT_EQ(dst.Width(), 3);
    EXPECT_EQ(dst.Layout(), iePal8);
    EXPECT_EQ(dst.ReadPixelAsColor(1, 1), (TRGB{1, 2, 3}));
    ASSERT_TRUE(dst.HasAlphaChannel());
    EXPECT_EQ(dst.Alpha(2, 0), 10);

    // A source without alpha removes the alpha plane the target already had.
    TIEBitmap noAlpha(3, 2, ieGray8);
    dst.Assign(noAlpha);
    EXPECT_FALSE(dst.HasAlphaChannel());

    TIEBitmap empty;
    dst.Assign(empty);
    EXPECT_TRUE(dst.IsEmpty());
}

TEST(Bitmap, AlphaFullFollowsFillsAndWrites) {
    TIEBitmap bmp(4, 4, ieRGB24);
    // AlphaChannel returns an ieGray8 plane even though no alpha was set before the call.
    TIEBitmap* alpha = bmp.AlphaChannel();
    ASSERT_NE(alpha, nullptr);
    EXPECT_EQ(alpha->Layout(), ieGray8);
    alpha->Fill(255);
    EXPECT_TRUE(alpha->AlphaFull());
    alpha->SetPixelByte(0, 0, 254);
    EXPECT_FALSE(alpha->AlphaFull());
    // Recomputing from the pixels agrees with the flag that the single write already cleared.
    alpha->RecomputeAlphaFull();
    EXPECT_FALSE(alpha->AlphaFull());
    EXPECT_EQ(alpha->AlphaChannel(), nullptr);  // an alpha plane has none of its own
}

TEST(Bitmap, RemoveAlphaBlendsOntoTheBackground) {
    TIEBitmap bmp(2, 1, ieRGB24);
    bmp.SetPixelRGB(0, 0, TRGB{10, 20, 30});
    bmp.SetPixelRGB(1, 0, TRGB{10, 20, 30});
    bmp.SetAlpha(0, 0, 0);
    bmp.SetAlpha(1, 0, 255);
    // Alpha 0 shows only the background, here white.
    bmp.RemoveAlphaChannel(true, 0xFFFFFF);
    EXPECT_FALSE(bmp.HasAlphaChannel());
    EXPECT_EQ(bmp.PixelRGB(0, 0), (TRGB{255, 255, 255}));
    // bg + floor((c - bg) * 255 / 256): alpha 255 leaves the pixel as it was
    EXPECT_EQ(bmp.PixelRGB(1, 0), (TRGB{10, 20, 30}));
}

TEST(Bitmap, CopyRectClipsSourceAndTarget) {
    TIEBitmap src(4, 4, ieGray8);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) src.SetPixelByte(x, y, uint8_t(10 * y + x));
    TIEBitmap dst(3, 3, ieGray8);
    // Starts left of the source and runs past both images.
    src.CopyRectTo(dst, -1, 2, 10, 10, 0, 0);
    EXPECT_EQ(dst.PixelByte(0, 0), 0);   // the column left of the source is skipped
    EXPECT_EQ(dst.PixelByte(1, 0), 20);  // source (0, 2)
    EXPECT_EQ(dst.PixelByte(2, 1), 31);  // source (1, 3)
    EXPECT_EQ(dst.PixelByte(1, 2), 0);   // past the source's last row

    // A copy between layouts converts the pixels. Bits 8 and 9 land in target pixels 1 and 2: the
    // clear bit becomes black and the set bit becomes white.
    TIEBitmap bw(10, 1, ieBW1);
    bw.SetPixelBit(9, 0, true);
    TIEBitmap rgb(3, 1, ieRGB24);
    bw.CopyRectTo(rgb, 8, 0, 2, 1, 1, 0);
    EXPECT_EQ(rgb.PixelRGB(1, 0), (TRGB{0, 0, 0}));
    EXPECT_EQ(rgb.PixelRGB(2, 0), (TRGB{255, 255, 255}));
}

TEST(Bitmap, ResizeCanvasAlignsThePicture) {
    TIEBitmap bmp(2, 2, ieGray8);
    bmp.Fill(100);
    // The 2 x 2 picture is offset by (4 - 2) / 2 = 1 column and 3 - 2 = 1 row. The pixels at x
    // 1..2 and y 1..2 keep 100, and the rest are filled with 7.
    bmp.ResizeCanvas(4, 3, 7, 0, 1, 2);  // centre horizontally, bottom vertically
    ASSERT_EQ(bmp.Width(), 4);
    ASSERT_EQ(bmp.Height(), 3);
    EXPECT_EQ(bmp.PixelByte(0, 0), 7);
    EXPECT_EQ(bmp.PixelByte(1, 1), 100);
    EXPECT_EQ(bmp.PixelByte(2, 2), 100);
    EXPECT_EQ(bmp.PixelByte(3, 2), 7);
}

TEST(Bitmap, SetHeightKeepsOverlappingRows) {
    TIEBitmap bmp(3, 3, ieRGB24);
    bmp.SetPixelRGB(2, 1, TRGB{1, 2, 3});
    bmp.SetAlpha(2, 1, 9);
    // The alpha plane shrinks along with the image and keeps its overlapping rows.
    bmp.SetHeight(2);
    EXPECT_EQ(bmp.Height(), 2);
    EXPECT_EQ(bmp.PixelRGB(2, 1), (TRGB{1, 2, 3}));
    EXPECT_EQ(bmp.AlphaChannel()->Height(), 2);
    EXPECT_EQ(bmp.Alpha(2, 1), 9);
}

TEST(Bitmap, WrappedTopDownBufferReadsInOrder) {
    uint8_t data[2][4] = {{1, 2, 3, 0}, {4, 5, 6, 0}};
    TIEBitmap bmp;
    // Each row of the buffer is 4 bytes: 3 pixels and one padding byte. Top-down means row 0 is
    // the first row in memory.
    bmp.WrapExternalBuffer(data, 3, 2, ieGray8, /*bottomUp=*/false);
    EXPECT_EQ(bmp.PixelByte(0, 0), 1);
    EXPECT_EQ(bmp.PixelByte(2, 1), 6);
}

TEST(Mask, AlphaRoundTripAndBoundingBox) {
    TIEMask mask;
    ASSERT_TRUE(mask.Allocate(5, 4, 8));
    mask.Fill(255);
    EXPECT_TRUE(mask.Full());
    mask.SetPixel(1, 2, 0);
    EXPECT_FALSE(mask.Full());
    EXPECT_EQ(mask.GetPixel(1, 2), 0);
    // Reading outside the mask gives 0 instead of failing.
    EXPECT_EQ(mask.GetPixel(9, 9), 0);
    TIEBitmap alpha;
    // The 8-bit mask becomes an ieGray8 alpha plane with the same values.
    alpha.AlphaFromMask(&mask);
    EXPECT_EQ(alpha.Layout(), ieGray8);
    EXPECT_EQ(alpha.PixelByte(1, 2), 0);
    EXPECT_EQ(alpha.PixelByte(4, 3), 255);

    // In a 1-bit mask the bounding box spans the set pixels: x runs from 3 to 6 and y from 2 to 4.
    TIEMask box;
    ASSERT_TRUE(box.Allocate(10, 10, 1));
    box.SetPixel(3, 4, 1);
    box.SetPixel(6, 2, 1);
    EXPECT_EQ(box.X1(), 3);
    EXPECT_EQ(box.Y1(), 2);
    EXPECT_EQ(box.X2(), 6);
    EXPECT_EQ(box.Y2(), 4);
}

// Whether a plane is fully opaque is computed from its pixels alone: rows
// written straight into a mask (as decoders do) count, the padding at the end
// of a row never does, and 1-bit planes are judged by their bits.
TEST(Mask, FullIsComputedFromThePixels) {
    // Each case fills a 2-row mask, optionally clears its last pixel, and checks the opacity flag
    // three ways: on the mask, on the alpha plane made from it, and after forcing that flag wrong
    // and recomputing it.
    struct Case {
        const char* what;
        int32_t width;
        int bits;
        uint8_t written;  // every pixel; one pixel is then written `hole`
        int hole;         // -1: none
        bool full;
    };
    const Case cases[] = {
        {"8-bit, 3 wide, all 255", 3, 8, 255, -1, true},
        {"8-bit, one 254 written into the row", 3, 8, 255, 254, false},
        {"8-bit, one 0 written into the row", 5, 8, 255, 0, false},
        {"1-bit, 3 wide, all set", 3, 1, 1, -1, true},
        {"1-bit, one bit clear", 11, 1, 1, 0, false},
        {"1-bit, all clear", 3, 1, 0, -1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TIEMask mask;
        ASSERT_TRUE(mask.Allocate(c.width, 2, c.bits));
        for (int32_t y = 0; y < 2; ++y) {
            uint8_t* row = mask.Row(y);  // padding left 0
            for (int32_t x = 0; x < c.width; ++x) {
                // 1-bit rows are packed most significant bit first, so pixel x is bit 0x80 >> (x &
                // 7) of byte x >> 3. Width 11 spans two bytes with 5 padding bits.
                if (c.bits == 8)
                    row[x] = c.written;
                else if (c.written)
                    row[x >> 3] |= uint8_t(0x80 >> (x & 7));
            }
        }
        if (c.hole >= 0) {
            // The hole is the last pixel of row 1. For width 11 in 1 bit, that is bit 0x20 of byte
            // 1.
            if (c.bits == 8)
                mask.Row(1)[c.width - 1] = uint8_t(c.hole);
            else
                mask.Row(1)[(c.width - 1) >> 3] &= uint8_t(~(0x80 >> ((c.width - 1) & 7)));
        }
        EXPECT_EQ(mask.Full(), c.full);
        TIEBitmap alpha;
        alpha.AlphaFromMask(&mask);
        EXPECT_EQ(alpha.AlphaFull(), c.full);
        // The flag is deliberately set to the wrong value so that the recomputation must rebuild
        // it from the pixels.
        alpha.SetAlphaFull(!c.full);
        alpha.RecomputeAlphaFull();
        EXPECT_EQ(alpha.AlphaFull(), c.full);
    }
}

// Assigning a 24-bit platform raster gives ieRGB24 with the same pixel bytes.
TEST(Bitmap, AssignFromPlatformRaster) {
    platform::TIEPlatformBitmap raster;
    ASSERT_TRUE(raster.Reshape(3, 2, 24));
    raster.Row(1)[6] = 200;  // blue of pixel (2, 1)
    TIEBitmap bmp;
    bmp.Assign(raster);
    EXPECT_EQ(bmp.Layout(), ieRGB24);
    EXPECT_EQ(bmp.PixelRGB(2, 1).b, 200);
}

}  // namespace
}  // namespace velmora
