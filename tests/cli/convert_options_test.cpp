// The turn and resize options of `velmora convert`, end to end.
#include <gtest/gtest.h>

#include "image/bitmap.h"
#include "io/format_table.h"
#include "io/image_io.h"
#include "tests/support/test_support.h"

namespace velmora {
namespace {

// Each pixel stores its own coordinates (truncated to a byte) in red and green, so the picture has
// content without any fixture file. ASSERT_* in this void helper only returns from the helper, so
// the caller's loop goes on and then fails when it reads the size.
void WriteTestImage(const std::string& path, int32_t w, int32_t h) {
    TIEImageIO io;
    ASSERT_TRUE(io.Bitmap()->Allocate(w, h, ieRGB24));
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) io.Bitmap()->SetPixelRGB(x, y, TRGB{uint8_t(x), uint8_t(y), 9});
    io.SaveImageFile(path);
    ASSERT_FALSE(io.Aborted());
}

// Only the width and height that ProbeFileParams puts in Params are compared, not the pixels.
std::pair<int32_t, int32_t> SizeOf(const std::string& path) {
    TIEImageIO io;
    io.ProbeFileParams(path);
    return {io.Params().Width, io.Params().Height};
}

TEST(CliConvert, TurnsBeforeItResizes) {
    if (!test::HasCodec(fkBMP)) GTEST_SKIP() << "no BMP codec in this build";
    test::TempDir dir;
    struct Case {
        int w, h;
        const char* options;
        int ow, oh;
    };
    const Case cases[] = {
        {400, 300, "--rotate 1", 300, 400},
        {400, 300, "--rotate 3", 400, 300},
        {1600, 1200, "--width 800 --height 0", 800, 600},
        {1200, 1600, "--width 800 --height 0", 600, 800},
        {400, 300, "--rotate 2 --width 800 --height 0", 600, 800},
        {400, 300, "--width 0 --height 50", 400, 300},
        {400, 300, "--width 80 --height 60", 80, 60},
    };
    // The table's numbers show the order: for 400x300 under --rotate 2 and then --width 800
    // --height 0, the expected 600x800 is the turned 300x400 doubled, whereas the unturned 400x300
    // cannot scale to it. The last two rows show that a 0 width leaves the size unchanged, and
    // that 80 by 60 gives exactly that size.
    for (const Case& c : cases) {
        // Every case reuses the same two paths, so each case overwrites the previous case's files.
        const std::string in = (dir / "in.bmp").string(), out = (dir / "out.bmp").string();
        WriteTestImage(in, c.w, c.h);
        const std::string cmd = test::Quote(test::VelmoraCli().string()) + " convert " + test::Quote(in) +
                                " " + test::Quote(out) + " " + c.options;
        ASSERT_EQ(test::Run(cmd), 0) << c.options;
        EXPECT_EQ(SizeOf(out), std::make_pair(c.ow, c.oh)) << c.w << "x" << c.h << " " << c.options;
    }
}

}  // namespace
}  // namespace velmora
