// EncodeICO: directory and header fields, every depth, read back by our
// decoder, ImageMagick and netpbm.
#include <gtest/gtest.h>

#include "tests/formats/ico/ico_fixtures.h"

namespace velmora {
namespace {

uint32_t U32(const std::vector<uint8_t>& f, size_t at) { return LoadLE32(&f[at]); }
uint16_t U16(const std::vector<uint8_t>& f, size_t at) { return LoadLE16(&f[at]); }

std::vector<uint8_t> EncodeIcoBytes(TIEBitmap& b, TIOParamsVals& p, const std::vector<int32_t>& bits,
                                    const std::vector<TIEIcoSize>& sizes, bool* aborted = nullptr) {
    TMemoryStream out;
    bool flag = false;
    TIEProgressInfo progress;
    progress.AbortFlag = &flag;
    EncodeICO(out, b, p, bits, sizes, progress);
    if (aborted) *aborted = flag;
    return out.Bytes();
}

// A picture of `colors` colours whose left column is transparent.
void MakeIconPicture(TIEBitmap& b, int32_t w, int32_t h, int colors) {
    test::MakePicture(b, w, h, colors);
    for (int32_t y = 0; y < h; ++y) b.SetAlpha(0, y, y % 2 ? 0 : 100);
}

TEST(IcoEncode, DefaultsWriteOne64PixelEightBitImage) {
    TIEBitmap b;
    MakeIconPicture(b, 64, 64, 20);
    TIOParamsVals p;
    p.DpiX = p.DpiY = 96;
    const TIEIcoParams defaults;
    bool aborted = true;
    const auto f = EncodeIcoBytes(b, p, {defaults.IcoBitCounts[0]}, {defaults.IcoSizes[0]}, &aborted);
    ASSERT_FALSE(aborted);
    EXPECT_EQ(U16(f, 0), 0);
    EXPECT_EQ(U16(f, 2), 1);  // icon
    EXPECT_EQ(U16(f, 4), 1);  // one image
    EXPECT_EQ(f[6], 64);
    EXPECT_EQ(f[7], 64);
    EXPECT_EQ(f[8], 255);  // colour count of an 8-bit entry: 255, not 0
    EXPECT_EQ(f[9], 0);
    EXPECT_EQ(U16(f, 10), 0);  // planes and bits left to the header
    EXPECT_EQ(U16(f, 12), 0);
    EXPECT_EQ(U32(f, 14), f.size() - 22);
    EXPECT_EQ(U32(f, 18), 22u);
    const size_t h = 22;
    EXPECT_EQ(U32(f, h), 40u);
    EXPECT_EQ(U32(f, h + 4), 64u);
    EXPECT_EQ(U32(f, h + 8), 128u);  // XOR image and AND mask
    EXPECT_EQ(U16(f, h + 14), 8);
    EXPECT_EQ(U32(f, h + 16), 0u);
    EXPECT_EQ(U32(f, h + 20), 64u * 64u + 64u * 8u);
    EXPECT_EQ(U32(f, h + 24), 3780u);
    // Palette entry 0 is black and reserved for transparent pixels.
    EXPECT_EQ(U32(f, h + 40), 0u);
    const size_t xorStart = h + 40 + 256 * 4, andStart = xorStart + 64 * 64;
    EXPECT_EQ(f.size(), andStart + 64 * 8);
    const size_t topRow = 63;                     // rows are stored bottom-up
    EXPECT_EQ(f[xorStart + topRow * 64 + 0], 0);  // (0, 0): alpha 100
    EXPECT_NE(f[xorStart + topRow * 64 + 1], 0);
    EXPECT_EQ(f[andStart + topRow * 8] & 0xC0, 0x80);  // AND bit set for (0, 0) only
    EXPECT_EQ(p.ColorMapCount(), 20);
}

struct DepthCase {
    int32_t bitCount;
    int depth;
};

TEST(IcoEncode, EveryDepthReadsBackExactly) {
    // The picture is already at the entry size, so no resampling blurs it,
    // and 12 colours fit every palette but the bilevel one.
    const DepthCase cases[] = {{32, 32}, {24, 24}, {8, 8}, {4, 4}, {99, 24}, {0, 32}};
    TIEBitmap b;
    MakeIconPicture(b, 16, 16, 12);
    std::vector<int32_t> bits;
    std::vector<TIEIcoSize> sizes;
    for (const DepthCase& c : cases) bits.push_back(c.bitCount), sizes.push_back({16, 16});
    TIOParamsVals p;
    p.BitsPerSample = 8, p.SamplesPerPixel = 4;  // bit count 0: 32
    const auto f = EncodeIcoBytes(b, p, bits, sizes);
    test::TempDir dir;
    test::WriteFileBytes(dir / "out.ico", f);
    const test::PixelImage expected = test::BitmapToRGB(b);
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].bitCount);
        const uint8_t* e = &f[6 + 16 * i];
        const int depth = cases[i].depth;
        EXPECT_EQ(e[2], depth > 8 ? 0 : std::min(1 << depth, 255));  // colour count
        EXPECT_EQ(LoadLE16(e + 4), depth > 8 ? 1 : 0);               // planes
        EXPECT_EQ(LoadLE16(e + 6), depth > 8 ? depth : 0);           // bits
        auto d = test::DecodeIconBytes(f, test::IconDecodeOptions{.index = int32_t(i)});
        ASSERT_FALSE(d->aborted);
        EXPECT_EQ(d->params.BitsPerSample, cases[i].depth > 8 ? 8 : cases[i].depth);
        // Colours where opaque (transparent ones show the background in palette entries).
        test::PixelImage ours = test::BitmapToRGB(d->bitmap), want = expected;
        const bool alpha = cases[i].depth == 32;
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 16; ++x) {
                const uint8_t a = b.Alpha(x, y);
                EXPECT_EQ(d->mask ? d->mask->GetPixel(x, y) : 255, alpha      ? a
                                                                   : a == 255 ? 255
                                                                              : 0)
                    << x << "," << y;
                if (a != 255 && !alpha)
                    for (size_t c = 0; c < 3; ++c)
                        ours.samples[size_t(y * 16 + x) * 3 + c] = want.samples[size_t(y * 16 + x) * 3 + c];
            }
        EXPECT_EQ(test::MaxDifference(ours, want), 0);
        // The independent readers agree: same alpha, same colours where opaque.
        auto check = [&](const char* reader, const test::PixelImage& rgba) {
            test::PixelImage rgb, a;
            test::SplitAlpha(rgba, rgb, a);
            EXPECT_EQ(test::MaxDifference(a, test::MaskImage(*d)), 0) << reader;
            for (int y = 0; y < 16; ++y)
                for (int x = 0; x < 16; ++x) {
                    if (a.At(x, y, 0) != 255) continue;
                    for (int c = 0; c < 3; ++c) EXPECT_EQ(rgb.At(x, y, c), expected.At(x, y, c)) << reader;
                }
        };
        test::PixelImage rgba;
        const std::string file = (dir / "out.ico").string();
        if (!test::ImageMagickConvert().empty()) {
            ASSERT_TRUE(test::DecodeRGBAWithImageMagick(file + "[" + std::to_string(i) + "]", rgba));
            check("ImageMagick", rgba);
        }
        if (test::HaveTool("winicontopam")) {
            ASSERT_TRUE(test::DecodeWithNetpbm(
                "winicontopam -image=" + std::to_string(i) + " " + test::Quote(file), rgba));
            check("winicontopam", rgba);
        } else {
            std::cout << "winicontopam not installed: netpbm comparison skipped\n";
        }
    }
}

TEST(IcoEncode, SizesAreResampledAndBilevelPicturesStayBilevel) {
    TIEBitmap bw(40, 30, ieRGB24);
    for (int y = 0; y < 30; ++y)
        for (int x = 0; x < 40; ++x) bw.SetPixelRGB(x, y, x < 20 ? TRGB{} : TRGB{255, 255, 255});
    bw.ChangeLayout(ieBW1);
    TIOParamsVals p;
    const auto f = EncodeIcoBytes(bw, p, {1, 8, 24}, {{20, 15}, {256, 256}, {48, 32}});
    ASSERT_EQ(U16(f, 4), 3);
    EXPECT_EQ(f[6 + 16], 0);  // 256 is stored as 0
    EXPECT_EQ(f[6 + 16 * 2], 48);
    EXPECT_EQ(f[6 + 16 * 2 + 1], 32);
    EXPECT_EQ(p.BitsPerSample, 1);  // a bilevel picture says so for bit counts of 0
    auto one = test::DecodeIconBytes(f, test::IconDecodeOptions{.index = 0});
    ASSERT_EQ(one->bitmap.Layout(), ieBW1);
    EXPECT_EQ(one->bitmap.Width(), 20);
    EXPECT_EQ(one->bitmap.Height(), 15);
    EXPECT_FALSE(one->bitmap.PixelBit(9, 7));
    EXPECT_TRUE(one->bitmap.PixelBit(10, 7));
    EXPECT_EQ(one->mask, nullptr);  // no alpha: nothing transparent
    auto big = test::DecodeIconBytes(f, test::IconDecodeOptions{.index = 2});
    EXPECT_EQ(big->bitmap.Width(), 48);
    EXPECT_EQ(big->bitmap.Height(), 32);
    // Entry 1 (256 pixels) is not matched by its index; read it as the only entry.
    auto whole = test::DecodeIconBytes(f, test::IconDecodeOptions{.index = 1});
    EXPECT_EQ(whole->bitmap.Width(), 48);
}

TEST(IcoEncode, SizesTheDirectoryCannotHoldAreRefused) {
    TIEBitmap b;
    test::MakePicture(b, 8, 8, 4);
    TIOParamsVals p;
    const std::vector<std::vector<TIEIcoSize>> bad = {
        {}, {{257, 16}}, {{16, 0}}, std::vector<TIEIcoSize>(17, TIEIcoSize{16, 16})};
    for (const auto& sizes : bad) {
        bool aborted = false;
        const auto f = EncodeIcoBytes(b, p, std::vector<int32_t>(sizes.size(), 8), sizes, &aborted);
        EXPECT_TRUE(aborted) << sizes.size();
        EXPECT_TRUE(f.empty());
    }
}

}  // namespace
}  // namespace velmora
