// The page loop of TIEMultiIO, through a small multi-page test codec bound to
// a kind no real codec handles (fkLYR).
#include <gtest/gtest.h>

#include <cstring>

#include "image/bitmap.h"
#include "io/format_table.h"
#include "io/multi_io.h"
#include "io/progress.h"
#include "io/stream.h"
#include "io/stream_util.h"
#include "io/views.h"
#include "tests/support/test_support.h"

namespace velmora {
namespace {

// "PAGE", page count (byte), then per page: width, height, dpi x, dpi y
// (16-bit LE), flags (bit 0: the page fails, bit 1: it has transparency).
// Page k is grey k * 40.
struct TFakePage {
    // Written in this order, each as 16-bit little-endian, followed by the flags byte: 9 bytes per
    // page.
    uint16_t width, height, dpiX, dpiY;
    uint8_t flags = 0;
};

// Builds the 5-byte head and then one 9-byte record per page; the page count is stored truncated
// to one byte.
std::vector<uint8_t> FakeFile(const std::vector<TFakePage>& pages) {
    std::vector<uint8_t> f = {'P', 'A', 'G', 'E', uint8_t(pages.size())};
    for (const TFakePage& p : pages) {
        for (uint16_t v : {p.width, p.height, p.dpiX, p.dpiY}) {
            f.push_back(uint8_t(v));
            f.push_back(uint8_t(v >> 8));
        }
        f.push_back(p.flags);
    }
    return f;
}

// Reads the head, reports the count if asked, then skips index * 9 bytes to reach that page's
// record; an index outside 0..count-1 fails after the count has been reported.
bool ReadPage(TStream& s, int32_t index, TFakePage& page, int32_t* count = nullptr) {
    uint8_t head[5];
    if (!ReadExact(s, head, 5) || std::memcmp(head, "PAGE", 4) != 0) return false;
    if (count) *count = head[4];
    if (index < 0 || index >= head[4]) return false;
    s.Seek(int64_t(index) * 9, soCurrent);
    return ReadLE(s, page.width) && ReadLE(s, page.height) && ReadLE(s, page.dpiX) && ReadLE(s, page.dpiY) &&
           ReadExact(s, &page.flags, 1);
}

// The page to load comes from the ImageIndex set by the caller; a page with flag bit 0 aborts
// before anything is allocated.
void FakeLoad(TIECodecContext& ctx) {
    TFakePage page{};
    const int32_t k = ctx.Params.ImageIndex;
    if (!ReadPage(ctx.Stream, k, page) || (page.flags & 1)) {
        ctx.Progress.Abort();
        return;
    }
    ctx.Params.Width = page.width;
    ctx.Params.Height = page.height;
    ctx.Params.SetDpiX(int32_t(page.dpiX));
    ctx.Params.SetDpiY(int32_t(page.dpiY));
    if (!ctx.Bitmap.Allocate(page.width, page.height, ieGray8)) {
        ctx.Progress.Abort();
        return;
    }
    // Filling with k * 40 makes each page distinct; page 2 is grey 80.
    ctx.Bitmap.Fill(k * 40);
    if (page.flags & 2) ctx.Bitmap.SetAlpha(0, 0, 0);
}

// Returns 0 when the head is unreadable, since count then keeps its initial value.
int32_t FakePageCount(TStream& s) {
    TFakePage unused{};
    int32_t count = 0;
    ReadPage(s, 0, unused, &count);
    return count;
}

class MultiIOTest : public ::testing::Test {
protected:
    // The multi-IO puts its pages into this view, so the view is attached before any load.
    void SetUp() override { io.SetAttachedMView(&view); }
    test::ScopedFormatRow codec{fkLYR, [](TIEFormatRow& row) {
                                    row.Load = FakeLoad;
                                    row.PageCount = FakePageCount;
                                }};
    void Load(const std::vector<TFakePage>& pages) {
        const std::vector<uint8_t> bytes = FakeFile(pages);
        // The stream wraps bytes that live only for the duration of this call.
        TIEMemStream stream(bytes.data(), int64_t(bytes.size()));
        io.LoadPagesFromStream(stream, fkLYR);
    }
    TIEMultiView view;
    TIEMultiIO io;
};

TEST_F(MultiIOTest, EveryPageKeepsItsOwnParametersAndIsSquared) {
    // Two images already there: the pages go behind them.
    view.InsertImage(0);
    view.InsertImage(1);
    int lastPercent = -1;
    io.OnProgress = [&](TIEMultiIO&, int percent) { lastPercent = percent; };
    // The pages land at indices 2, 3 and 4, and each page's parameters record that index as
    // ImageIndex.
    Load({{20, 10, 0, 0, 0}, {30, 12, 150, 150, 2}, {40, 10, 200, 100, 0}});
    EXPECT_FALSE(io.Aborted);
    EXPECT_EQ(lastPercent, 100);
    ASSERT_EQ(view.ImageCount(), 5);
    for (int32_t i = 2; i < 5; ++i) {
        const TIOParamsVals* p = io.PageParams(i);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->ImageIndex, i);
        EXPECT_EQ(p->FileType, fkLYR);
        EXPECT_EQ(view.ImageDelay(i), 100);
        // Image i holds page i - 2, so its grey is 0, 40 or 80.
        EXPECT_EQ(view.GetBitmap(i)->PixelByte(0, 1), (i - 2) * 40);
    }
    // No resolution: the default.
    EXPECT_EQ(io.PageParams(2)->DpiX, 300);
    EXPECT_EQ(io.PageParams(2)->DpiY, 300);
    // Its own resolution, and its transparency.
    EXPECT_EQ(io.PageParams(3)->DpiX, 150);
    EXPECT_TRUE(view.GetBitmap(3)->HasAlphaChannel());
    EXPECT_FALSE(view.GetBitmap(2)->HasAlphaChannel());
    // 200 x 100 dpi: stretched to square pixels.
    EXPECT_EQ(view.GetBitmap(4)->Width(), 40);
    // The 10 rows at 100 dpi are scaled to 200 dpi, 10 * 200 / 100 = 20, while the width stays at
    // 40.
    EXPECT_EQ(view.GetBitmap(4)->Height(), 20);
    EXPECT_EQ(io.PageParams(4)->DpiY, 200);
}

// The second page has flag bit 0 set, so only page 0 is kept and index 1 has no parameter set.
TEST_F(MultiIOTest, AFailingPageEndsTheLoadAndKeepsThoseBefore) {
    Load({{20, 10, 72, 72, 0}, {20, 10, 72, 72, 1}, {20, 10, 72, 72, 0}});
    EXPECT_TRUE(io.Aborted);
    EXPECT_EQ(view.ImageCount(), 1);
    EXPECT_NE(io.PageParams(0), nullptr);
    EXPECT_EQ(io.PageParams(1), nullptr);
}

TEST_F(MultiIOTest, ParameterSetsFollowTheContainer) {
    Load({{20, 10, 72, 72, 0}, {21, 10, 72, 72, 0}});
    ASSERT_EQ(view.ImageCount(), 2);
    // A write option is changed on page 1 so the insertion below can show that it is copied.
    io.PageParams(1)->TiffCompression = tfcLZW;
    // An image inserted by other means gets the write options of its neighbour.
    view.InsertImage(2);
    EXPECT_EQ(io.PageParams(2)->TiffCompression, tfcLZW);
    // Only write options are copied to the new set; its width stays 0.
    EXPECT_EQ(io.PageParams(2)->Width, 0);
    // Parameter sets move with their images: after the swap, index 0 holds the set of the page
    // that is 21 pixels wide.
    view.SwapImages(0, 1);
    EXPECT_EQ(io.PageParams(0)->Width, 21);
    // The order is now [20, 21, inserted]; moving 0 to 2 gives [21, inserted, 20]... rather, the
    // images at 0 and 1 were swapped to [21, 20, inserted], so the move gives [20, inserted, 21],
    // and deleting index 2 leaves the 20-wide set at index 0.
    view.MoveImage(0, 2);
    EXPECT_EQ(io.PageParams(2)->Width, 21);
    view.DeleteImage(2);
    EXPECT_EQ(io.PageParams(2), nullptr);
    EXPECT_EQ(io.PageParams(0)->Width, 20);
}

}  // namespace
}  // namespace velmora
