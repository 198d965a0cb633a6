// EncodeBMP: file layout, run-length rows, depths and header variants, read
// back by our decoder and by ImageMagick and netpbm.
#include <gtest/gtest.h>

#include "tests/formats/bmp/bmp_fixtures.h"

namespace velmora {
namespace {

using test::DecodeBmpBytes;
using test::EncodeBmpBytes;

// Reads a little-endian field at a byte offset of the encoded file, the order in which every BMP
// header field is stored; U16 does the same for 16-bit fields.
uint32_t U32(const std::vector<uint8_t>& f, size_t at) { return LoadLE32(&f[at]); }
uint16_t U16(const std::vector<uint8_t>& f, size_t at) { return LoadLE16(&f[at]); }

TEST(BmpEncode, ThreeByOneRgbFileLayout) {
    TIEBitmap b(3, 1, ieRGB24);
    b.SetPixelRGB(0, 0, TRGB{1, 2, 3});
    TIOParamsVals p;
    // Pixels per metre are dpi divided by 0.0254 and rounded: 96 gives 3780, 300 gives 11811.
    p.DpiX = 96, p.DpiY = 300;
    const auto f = EncodeBmpBytes(b, p, false);
    // The file is a 14-byte file header, a 40-byte info header and one row. Three pixels of 3
    // bytes make 9, padded to a multiple of 4, so 12, giving 66 in all.
    ASSERT_EQ(f.size(), 14u + 40u + 12u);
    EXPECT_EQ(f[0], 'B');
    EXPECT_EQ(f[1], 'M');
    EXPECT_EQ(U32(f, 2), 66u);   // file size
    EXPECT_EQ(U32(f, 6), 0u);    // reserved
    EXPECT_EQ(U32(f, 10), 54u);  // pixel data offset
    EXPECT_EQ(U32(f, 14), 40u);  // header size
    EXPECT_EQ(U32(f, 18), 3u);
    EXPECT_EQ(U32(f, 22), 1u);  // positive: bottom-up
    EXPECT_EQ(U16(f, 26), 1);   // planes
    EXPECT_EQ(U16(f, 28), 24);
    EXPECT_EQ(U32(f, 30), 0u);         // no compression
    EXPECT_EQ(U32(f, 34), 12u);        // image data size: one row of 12 bytes
    EXPECT_EQ(U32(f, 38), 3780u);      // 96 dpi
    EXPECT_EQ(U32(f, 42), 11811u);     // 300 dpi
    EXPECT_EQ(U32(f, 46), 0u);         // colours used
    EXPECT_EQ(U32(f, 50), 16777216u);  // important colours: 2^24
    // The first pixel's bytes come out in the order TRGB holds them, with no reordering.
    EXPECT_EQ(std::vector<uint8_t>(f.begin() + 54, f.begin() + 57), (std::vector<uint8_t>{1, 2, 3}));
}

TEST(BmpEncode, ResolutionSaturatesInsteadOfWrapping) {
    TIEBitmap b(1, 1, ieRGB24);
    TIOParamsVals p;
    p.DpiX = INT32_MAX, p.DpiY = 54543;  // the second still fits exactly
    const auto f = EncodeBmpBytes(b, p, false);
    ASSERT_GE(f.size(), 54u);
    // INT32_MAX dpi in pixels per metre would not fit in 31 bits, so the field is clamped to
    // INT32_MAX. 54543 / 0.0254 comes to 2147362, still below the limit.
    EXPECT_EQ(U32(f, 38), uint32_t(INT32_MAX));
    EXPECT_EQ(U32(f, 42), 2147362u);
}

TEST(BmpEncode, RunLengthRows) {
    struct Case {
        bool rle4;
        std::vector<uint8_t> row;
        std::vector<uint8_t> codes;
    };
    std::vector<uint8_t> ten(10, 7), long300(300, 5), ramp(260);
    for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = uint8_t(i);
    // A run is a count and an index. An absolute run (0, count, indexes) is padded to an even
    // length and is used here from three indexes, so two different indexes go out as two runs of
    // one. 300 equal indexes split into runs of 255 and 45. Every row ends with 0, 0. RLE4 packs
    // two indexes a byte, the first in the high nibble, so {9, 8} is one run of two alternating
    // nibbles.
    const Case cases[] = {
        {false, ten, {10, 7, 0, 0}},
        {false, {1, 2, 3}, {0, 3, 1, 2, 3, 0, 0, 0}},
        {false, {1, 2}, {1, 1, 1, 2, 0, 0}},
        {false, {4, 4, 1}, {2, 4, 1, 1, 0, 0}},
        {false, long300, {255, 5, 45, 5, 0, 0}},
        {true, {1, 2, 3}, {0, 3, 0x12, 0x30, 0, 0}},
        {true, {1, 2, 3, 4, 5}, {0, 5, 0x12, 0x34, 0x50, 0, 0, 0}},
        {true, {6, 6, 6}, {3, 0x66, 0, 0}},
        {true, {9}, {1, 0x90, 0, 0}},
        {true, {9, 8}, {2, 0x98, 0, 0}},
    };
    for (const Case& c : cases) {
        const auto got = c.rle4 ? EncodeRLE4Row(c.row.data(), int32_t(c.row.size()))
                                : EncodeRLE8Row(c.row.data(), int32_t(c.row.size()));
        EXPECT_EQ(got, c.codes) << (c.rle4 ? "RLE4 " : "RLE8 ") << c.row.size() << " indexes";
    }
    // Literal stretches longer than 255 go out in chunks of at most 255.
    const auto codes = EncodeRLE8Row(ramp.data(), int32_t(ramp.size()));
    // The checks below read up to code 258, so at least 259 codes must exist.
    ASSERT_GE(codes.size(), 259u);
    EXPECT_EQ(codes[0], 0);
    EXPECT_EQ(codes[1], 255);
    EXPECT_EQ(std::vector<uint8_t>(codes.begin() + 2, codes.begin() + 257),
              std::vector<uint8_t>(ramp.begin(), ramp.begin() + 255));
    EXPECT_EQ(codes[257], 0);  // padding of the odd chunk
    // The five left-over indexes 255, 0, 1, 2, 3 (i cut to a byte) go out as a one-pixel run of
    // 255 and an absolute run of four, then end of line.
    EXPECT_EQ(std::vector<uint8_t>(codes.begin() + 258, codes.end()),
              (std::vector<uint8_t>{1, 255, 0, 4, 0, 1, 2, 3, 0, 0}));
}

// The version field chooses the header: 2 is the 12-byte core header, 3 the 64-byte one, and
// anything else a 40-byte one, as the checks below show. Compression 1 asks for run-length rows;
// the file stores these as 1 at 8 bits and 2 at 4 bits, and drops them with the core header.
struct RoundTrip {
    const char* what;
    TIEPixelLayout layout;  // of the picture handed to the encoder
    int colors;             // distinct colours of the picture
    int bitsPerSample, samplesPerPixel;
    uint8_t version, compression;
    bool withAlpha;
    int fileBits;  // depth written
    uint32_t fileCompression;
};

const RoundTrip kRoundTrips[] = {
    {"bilevel", ieBW1, 2, 1, 1, 1, 0, false, 1, 0},
    {"bilevel, core header", ieBW1, 2, 1, 1, 2, 0, false, 1, 0},
    {"two colours at 1 bit", ieRGB24, 2, 1, 1, 1, 0, false, 1, 0},
    {"16 colours at 4 bits", ieRGB24, 16, 4, 1, 1, 0, false, 4, 0},
    {"16 colours, RLE4", ieRGB24, 16, 4, 1, 1, 1, false, 4, 2},
    {"16 colours, RLE ignored with the core header", ieRGB24, 16, 4, 1, 2, 1, false, 4, 0},
    {"200 colours at 8 bits", ieRGB24, 200, 8, 1, 1, 0, false, 8, 0},
    {"200 colours, RLE8", ieRGB24, 200, 8, 1, 1, 1, false, 8, 1},
    {"palette image at 8 bits", iePal8, 40, 8, 1, 1, 0, false, 8, 0},
    {"palette image, 64-byte header", iePal8, 40, 8, 1, 3, 0, false, 8, 0},
    {"true colour", ieRGB24, 256, 8, 3, 1, 0, false, 24, 0},
    {"true colour, header of another size", ieRGB24, 256, 8, 3, 0, 0, false, 24, 0},
    {"true colour, core header", ieRGB24, 256, 8, 3, 2, 0, false, 24, 0},
    {"with alpha", ieRGB24, 256, 8, 4, 1, 0, true, 32, 0},
};

void MakeSource(const RoundTrip& c, TIEBitmap& b) {
    constexpr int32_t w = 13, h = 7;  // odd sizes: every row is padded
    test::MakePicture(b, w, h, c.colors);
    if (c.layout == ieBW1) {
        // The diagonal pattern uses only black and white, so the bilevel layout loses nothing.
        for (int32_t y = 0; y < h; ++y)
            for (int32_t x = 0; x < w; ++x) b.SetPixelRGB(x, y, (x + y) % 3 ? TRGB{255, 255, 255} : TRGB{});
        b.ChangeLayout(ieBW1);
    } else if (c.layout == iePal8) {
        b.ChangeLayout(iePal8);
    }
    if (c.withAlpha)
        for (int32_t y = 0; y < h; ++y)
            for (int32_t x = 0; x < w; ++x) b.SetAlpha(x, y, uint8_t(x * 19 + y));
}

TEST(BmpEncode, RoundTripsThroughEveryDepthAndHeader) {
    for (const RoundTrip& c : kRoundTrips) {
        SCOPED_TRACE(c.what);
        TIEBitmap source;
        MakeSource(c, source);
        const test::PixelImage expected = test::BitmapToRGB(source);
        TIOParamsVals p;
        p.BitsPerSample = c.bitsPerSample, p.SamplesPerPixel = c.samplesPerPixel;
        p.BmpVersion = c.version, p.BmpCompression = c.compression;
        // The flag starts true so that the assertion only passes if the encoder clears it.
        bool aborted = true;
        const auto f = EncodeBmpBytes(source, p, c.withAlpha, &aborted);
        ASSERT_FALSE(aborted);
        EXPECT_EQ(U32(f, 2), f.size());
        const bool core = c.version == 2;
        EXPECT_EQ(U32(f, 14), core ? 12u : c.version == 3 ? 64u : 40u);
        // The core header stores width and height in 16 bits each, so its bit count sits at offset
        // 24 instead of 28.
        EXPECT_EQ(U16(f, core ? 24 : 28), c.fileBits);
        if (!core) {
            EXPECT_EQ(U32(f, 30), c.fileCompression);
            // The image data size covers everything after the pixel data offset.
            EXPECT_EQ(U32(f, 34), f.size() - U32(f, 10));
            // Colours used is the full 2^bits palette for paletted depths and 0 for true colour.
            EXPECT_EQ(U32(f, 46), c.fileBits <= 8 ? 1u << c.fileBits : 0u);
        }
        // Our own decoder gives the picture back exactly (every case fits its palette).
        auto d = DecodeBmpBytes(f, test::DecodeOptions{.skipAlpha = !c.withAlpha});
        ASSERT_FALSE(d->aborted);
        EXPECT_EQ(test::MaxDifference(test::BitmapToRGB(d->bitmap), expected), 0);
        if (c.withAlpha) {
            ASSERT_NE(d->mask, nullptr);
            // 5 * 19 + 3 = 98, the alpha MakeSource set on that pixel.
            EXPECT_EQ(d->mask->GetPixel(5, 3), 5 * 19 + 3);
        }
        // So do ImageMagick and netpbm.
        test::TempDir dir;
        const auto file = dir / "out.bmp";
        test::WriteFileBytes(file, f);
        test::PixelImage im, pnm;
        // ImageMagick turns pictures with the 64-byte header upside down.
        if (!test::ImageMagickConvert().empty() && c.version != 3) {
            ASSERT_TRUE(test::DecodeWithImageMagick(file, im));
            EXPECT_EQ(test::MaxDifference(im, expected), 0) << "ImageMagick";
        }
        if (test::HaveTool("bmptopnm")) {
            // netpbm reads neither 64-byte headers nor run-length data.
            if (c.version != 3 && c.compression == 0) {
                ASSERT_TRUE(test::DecodeWithNetpbm("bmptopnm " + test::Quote(file.string()), pnm));
                EXPECT_EQ(test::MaxDifference(pnm, expected), 0) << "bmptopnm";
            }
        } else {
            std::cout << "bmptopnm not installed: netpbm comparison skipped\n";
        }
    }
}

TEST(BmpEncode, OneBitPalettes) {
    // Three or more colours become black and white.
    TIEBitmap many;
    test::MakePicture(many, 8, 2, 4);
    TIOParamsVals p;
    p.BitsPerSample = 1, p.SamplesPerPixel = 1;
    auto f = EncodeBmpBytes(many, p, false);
    // Offset 62 is 14 + 40 + two 4-byte palette entries: black, then white.
    ASSERT_EQ(U32(f, 10), 14u + 40u + 8u);
    EXPECT_EQ(std::vector<uint8_t>(f.begin() + 54, f.begin() + 62),
              (std::vector<uint8_t>{0, 0, 0, 0, 255, 255, 255, 0}));
    // Exactly two: those colours, the darker first.
    TIEBitmap two(2, 1, ieRGB24);
    two.SetPixelRGB(0, 0, TRGB{200, 200, 250});
    two.SetPixelRGB(1, 0, TRGB{10, 20, 30});
    f = EncodeBmpBytes(two, p, false);
    EXPECT_EQ(std::vector<uint8_t>(f.begin() + 54, f.begin() + 62),
              (std::vector<uint8_t>{10, 20, 30, 0, 200, 200, 250, 0}));
    EXPECT_EQ(f[62], 0x80);  // pixel 0 is the lighter colour, entry 1
    // The encoder writes the palette size it chose back into the parameters.
    EXPECT_EQ(p.ColorMapCount(), 2);
}

TEST(BmpEncode, GreyPicturesOfFewGreysKeepThemAtFourBits) {
    // A quantizer's grey ramp would turn white into 240 at 16 colours.
    TIEBitmap b(4, 1, ieRGB24);
    const uint8_t greys[4] = {0, 255, 128, 7};
    for (int x = 0; x < 4; ++x) b.SetPixelRGB(x, 0, TRGB{greys[x], greys[x], greys[x]});
    TIOParamsVals p;
    p.BitsPerSample = 4, p.SamplesPerPixel = 1;
    auto d = DecodeBmpBytes(EncodeBmpBytes(b, p, false));
    // All four greys survive exactly, white included.
    EXPECT_EQ(test::MaxDifference(test::BitmapToRGB(d->bitmap), test::BitmapToRGB(b)), 0);
}

TEST(BmpEncode, FailuresSetTheAbortFlag) {
    TIOParamsVals p;
    bool aborted = false;
    // The core header cannot hold more than 65535 pixels a side.
    TIEBitmap wide(70000, 1, ieRGB24);
    p.BmpVersion = 2;
    // 70000 exceeds the 16-bit width field of the core header.
    EncodeBmpBytes(wide, p, false, &aborted);
    EXPECT_TRUE(aborted);
    // A stream that stores nothing.
    TIEBitmap small(2, 2, ieRGB24);
    p.BmpVersion = 1;
    uint8_t sink[1];
    TIEMemStream readOnly(sink, 1);
    TIEProgressInfo progress;
    // The flag is reset because the previous case left it set. EncodeBMP reports the failed write
    // only through the progress abort flag.
    aborted = false;
    progress.AbortFlag = &aborted;
    EncodeBMP(readOnly, small, p, false, progress);
    EXPECT_TRUE(aborted);
    // Nothing to write.
    TIEBitmap empty;
    EncodeBmpBytes(empty, p, false, &aborted);
    EXPECT_TRUE(aborted);
}

}  // namespace
}  // namespace velmora
