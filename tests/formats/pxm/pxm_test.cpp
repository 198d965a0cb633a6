// Portable anymaps and WBMP: the corpus against netpbm, crafted headers and
// rasters, the writers' kinds and headers, and round trips read back by netpbm.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "formats/params.h"
#include "formats/pxm/pxm.h"
#include "image/bitmap.h"
#include "io/detect.h"
#include "io/image_io.h"
#include "io/stream.h"
#include "tests/formats/pxm/raster_test_util.h"

namespace velmora {
namespace {

using test::PixelImage;
namespace fs = std::filesystem;

// Copies the characters of s as raw bytes, so test files can be written as string literals with
// binary escapes.
std::vector<uint8_t> Bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// a is taken by value and extended, so the caller's vector is left untouched.
std::vector<uint8_t> Concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Each load first turns AutoAdjustDPI off. Success means the reader did not abort. The kind
// defaults to the anymap family.
bool LoadBytes(TIEImageIO& io, const std::vector<uint8_t>& bytes, TIEFileKind kind = fkPXM) {
    io.AutoAdjustDPI = false;
    io.LoadImageBuffer(bytes.data(), int64_t(bytes.size()), kind);
    return !io.Aborted();
}

// --- the corpus ------------------------------------------------------------------

TEST(PxmCorpus, GoodFilesMatchNetpbmAndCorruptOnesFail) {
    VELMORA_REQUIRE_CORPUS();
    if (!test::HaveTool("pamdepth") || !test::HaveTool("pamtopnm")) GTEST_SKIP() << "needs netpbm";
    int checked = 0;
    for (const auto& entry : test::CorpusFiles("pnm")) {
        SCOPED_TRACE(entry.file);
        TIEImageIO io;
        const bool ok = test::LoadAs(io, entry.Path(), fkPXM);
        // Corrupt corpus entries only have to fail to load; no pixels are checked for them.
        if (entry.Corrupt()) {
            EXPECT_FALSE(ok);
            continue;
        }
        ASSERT_TRUE(ok);
        PixelImage ref;
        // Bilevel files go straight through pamtopnm. All others are first rescaled by pamdepth to
        // maxval 255, so the reference holds 8-bit samples.
        const bool bilevel = io.Params().BitsPerSample == 1;
        ASSERT_TRUE(test::OracleRGB(
            bilevel ? "pamtopnm {in} > {out}" : "pamdepth 255 {in} | pamtopnm > {out}", entry.Path(), ref));
        EXPECT_EQ(test::MaxDifference(test::BitmapToRGB(*io.Bitmap()), ref), 0);
        ++checked;
    }
    // At least 13 good files must have been compared, so an empty or mostly corrupt listing cannot
    // pass.
    EXPECT_GE(checked, 13);
}

TEST(PxmCorpus, SixteenBitFilesStaySixteenBitWhenAskedTo) {
    VELMORA_REQUIRE_CORPUS();
    for (const char* name : {"pnm/pgm-binary-p5-16bit.pgm", "pnm/ppm-binary-p6-16bit.ppm"}) {
        SCOPED_TRACE(name);
        const fs::path file = test::CorpusDir() / name;
        TIEImageIO io;
        // Native pixel format keeps the 16-bit samples in ieGray16 or ieRGB48. Without it they are
        // reduced to 8 bits, as the scaling cases below show.
        io.SetNativePixelFormat(true);
        ASSERT_TRUE(test::LoadAs(io, file, fkPXM));
        const bool gray = io.Params().SamplesPerPixel == 1;
        ASSERT_EQ(io.Bitmap()->Layout(), gray ? ieGray16 : ieRGB48);
        EXPECT_EQ(io.Params().BitsPerSample, 16);
        PixelImage ref;
        ASSERT_TRUE(test::ReadPNM(file, ref));  // maxval 65535: the words themselves
        ASSERT_EQ(ref.maxval, 65535);
        // Every seventh row and every fifth column is sampled, and each sample is compared word
        // for word with the netpbm reading.
        for (int y = 0; y < ref.height; y += 7)
            for (int x = 0; x < ref.width; x += 5) {
                if (gray) {
                    ASSERT_EQ(io.Bitmap()->PixelWord(x, y), ref.At(x, y, 0));
                } else {
                    uint16_t r, g, b;
                    io.Bitmap()->PixelRGB48(x, y, r, g, b);
                    ASSERT_EQ(r, ref.At(x, y, 0));
                    ASSERT_EQ(g, ref.At(x, y, 1));
                    ASSERT_EQ(b, ref.At(x, y, 2));
                }
            }
    }
}

// --- crafted files -----------------------------------------------------------------

TEST(PxmDecode, PlainGreyWithCommentAndScaling) {
    TIEImageIO io;
    // Comments preloaded into the params are replaced by those of the file read, not appended to.
    io.Params().PxmComments = {"old"};
    // The blanks around the comment text are trimmed. Maxval 15 scales sample 15 to 255 and sample
    // 0 to 0.
    ASSERT_TRUE(LoadBytes(io, Bytes("P2\n#   a comment  \n2 1\n15\n15 0\n")));
    EXPECT_EQ(io.Bitmap()->ReadPixelAsColor(0, 0), (TRGB{255, 255, 255}));
    EXPECT_EQ(io.Bitmap()->ReadPixelAsColor(1, 0), (TRGB{0, 0, 0}));
    EXPECT_EQ(io.Params().PxmComments, std::vector<std::string>{"a comment"});
    EXPECT_EQ(io.Params().BitsPerSample, 8);
    EXPECT_EQ(io.Params().SamplesPerPixel, 1);
    EXPECT_EQ(io.Params().DpiX, 300);

    // A comment inside a plain raster is skipped, not read as samples.
    ASSERT_TRUE(LoadBytes(io, Bytes("P1 3 1 1 # 0 0 0\n 0 1\n")));
    EXPECT_EQ(io.Bitmap()->ReadPixelAsColor(0, 0), (TRGB{0, 0, 0}));
    EXPECT_EQ(io.Bitmap()->ReadPixelAsColor(1, 0), (TRGB{255, 255, 255}));
    EXPECT_EQ(io.Bitmap()->ReadPixelAsColor(2, 0), (TRGB{0, 0, 0}));
}

TEST(PxmDecode, RawSamplesAreScaledByMaxvalAndClamped) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        bool native;
        TIEPixelLayout layout;
        std::vector<uint16_t> want;  // per pixel: grey, or R G B; 16-bit layouts their words
    };
    // Traced scaling: maxval 15 turns 1 into 1×255/15 = 17. Maxval 100 turns 50 into 127.5,
    // rounded to 128, and 200 above maxval is clamped to 255. Above maxval 255 the samples are
    // big-endian words: {0,2} is 2 and {1,244} is 500, giving 0.51→1 and 127.5→128 at 8 bits. At
    // 16 bits, 2×65535/1000 = 131.07→131, and {3,232} = 1000 gives 65535.
    const std::vector<Case> cases = {
        {"P5 maxval 15", Concat(Bytes("P5 3 1 15\n"), {0, 1, 15}), false, ieRGB24, {0, 17, 255}},
        {"P5 above maxval", Concat(Bytes("P5 2 1 100\n"), {50, 200}), false, ieRGB24, {128, 255}},
        {"P5 maxval 1000 at 8 bits",
         Concat(Bytes("P5 2 1 1000\n"), {0, 2, 1, 244}),
         false,
         ieRGB24,
         {1, 128}},
        {"P5 maxval 1000 at 16 bits",
         Concat(Bytes("P5 2 1 1000\n"), {0, 2, 3, 232}),
         true,
         ieGray16,
         {131, 65535}},
        {"P6 maxval 100", Concat(Bytes("P6 1 1 100\n"), {100, 50, 0}), false, ieRGB24, {255, 128, 0}},
        {"P6 16 bits at 8",
         Concat(Bytes("P6 1 1 65535\n"), {0x80, 0x00, 0x00, 0xFF, 0xFF, 0xFF}),
         false,
         ieRGB24,
         {128, 1, 255}},
        {"P6 maxval 1000 at 16",
         Concat(Bytes("P6 1 1 1000\n"), {3, 232, 0, 0, 1, 244}),
         true,
         ieRGB48,
         {65535, 0, 32768}},
    };
    // In the 65535 case, 0x8000 gives 32768×255/65535 ≈ 127.5→128 and 0x00FF gives ≈ 0.99→1, so
    // results are rounded, not truncated. At 16 bits, 500 of 1000 gives 32767.5→32768.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TIEImageIO io;
        // With native format off, even a grey P5 lands in ieRGB24, which is why grey cases expect
        // three equal channels.
        io.SetNativePixelFormat(c.native);
        ASSERT_TRUE(LoadBytes(io, c.bytes));
        TIEBitmap& b = *io.Bitmap();
        ASSERT_EQ(b.Layout(), c.layout);
        // The second header byte tells P6 colour from P5 grey and decides how want is read.
        const bool rgb = c.bytes[1] == '6';
        for (int x = 0; x < b.Width(); ++x) {
            if (c.layout == ieGray16) {
                EXPECT_EQ(b.PixelWord(x, 0), c.want[size_t(x)]);
            } else if (c.layout == ieRGB48) {
                uint16_t r, g, bl;
                b.PixelRGB48(x, 0, r, g, bl);
                // The ieRGB48 and P6 cases hold one pixel each, so the pixel's three samples are
                // compared with the whole want list.
                EXPECT_EQ((std::vector<uint16_t>{r, g, bl}), c.want);
            } else if (rgb) {
                const TRGB p = b.PixelRGB(x, 0);
                EXPECT_EQ((std::vector<uint16_t>{p.r, p.g, p.b}), c.want);
            } else {
                EXPECT_EQ(b.PixelRGB(x, 0), (TRGB{uint8_t(c.want[size_t(x)]), uint8_t(c.want[size_t(x)]),
                                                  uint8_t(c.want[size_t(x)])}));
            }
        }
    }
}

TEST(PxmDecode, SixteenBitsFallBackWhereTheBitmapCannotHoldThem) {
    // The conversion's document bitmap lives in a platform raster: no ieRGB48,
    // and ieGray16 held as ieGray8.
    const auto gray = Concat(Bytes("P5 2 1 1000\n"), {0, 2, 1, 244});
    const auto rgb = Concat(Bytes("P6 1 1 1000\n"), {3, 232, 0, 0, 1, 244});
    TIEImageIO io;
    io.SetNativePixelFormat(true);
    io.Bitmap()->SetLocation(ieTBitmap);
    // Native format is asked for, yet the values follow the 8-bit scaling: 2 and 500 of maxval
    // 1000 give 1 and 128, and 1000, 0, 500 give 255, 0, 128.
    ASSERT_TRUE(LoadBytes(io, gray));
    // The load keeps the bitmap in its platform raster location instead of moving it.
    ASSERT_EQ(io.Bitmap()->Location(), ieTBitmap);
    EXPECT_EQ(io.Bitmap()->Layout(), ieGray8);
    EXPECT_EQ(io.Bitmap()->PixelByte(0, 0), 1);
    EXPECT_EQ(io.Bitmap()->PixelByte(1, 0), 128);
    ASSERT_TRUE(LoadBytes(io, rgb));
    EXPECT_EQ(io.Bitmap()->Layout(), ieRGB24);
    EXPECT_EQ(io.Bitmap()->PixelRGB(0, 0), (TRGB{128, 0, 255}));
}

TEST(PxmDecode, BilevelRowsStartOnByteBoundaries) {
    // P4, width 10: two bytes a row, 1 = black.
    TIEImageIO io;
    // In row 0, bytes 0x80 0x40 make pixels 0 and 9 black. In row 1, bytes 0x00 0xC0 make pixels 8
    // and 9 black. The six low bits of each second byte are padding.
    ASSERT_TRUE(LoadBytes(io, Concat(Bytes("P4\n10 2\n"), {0x80, 0x40, 0x00, 0xC0})));
    ASSERT_EQ(io.Bitmap()->Layout(), ieBW1);
    // PixelBit is the inverse of the P4 bit: false for a black pixel, true for white.
    EXPECT_FALSE(io.Bitmap()->PixelBit(0, 0));
    EXPECT_TRUE(io.Bitmap()->PixelBit(1, 0));
    EXPECT_FALSE(io.Bitmap()->PixelBit(9, 0));
    EXPECT_TRUE(io.Bitmap()->PixelBit(0, 1));
    EXPECT_FALSE(io.Bitmap()->PixelBit(8, 1));
    EXPECT_FALSE(io.Bitmap()->PixelBit(9, 1));
}

TEST(PxmDecode, BadHeadersAndShortRastersFail) {
    const std::vector<std::string> bad = {
        "P5 2 1 0\n\x01\x02",      // maxval 0
        "P5 2 1 65536\n\x01\x02",  // maxval above 16 bits
        "P6 -2 1 255\nabcdef",     // a negative width is not read as 2
        "P6 0 1 255\n",            // no width
        "P5 2 x 255\n\x01\x02",    // a word for the height
        "P3 2 1",                  // the header never ends
        "P7\nWIDTH 2\n",           // not a kind read here
        "P5 99999999999999999999 2 255\n",
    };
    for (const auto& text : bad) {
        TIEImageIO io;
        EXPECT_FALSE(LoadBytes(io, Bytes(text))) << text;
    }
    // A raster that ends early: aborted, the rows read stay.
    TIEImageIO io;
    // Height 3 at width 2 needs six bytes. The three given fill row 0 (10, 20) and the first pixel
    // of row 1 (30).
    EXPECT_FALSE(LoadBytes(io, Concat(Bytes("P5 2 3 255\n"), {10, 20, 30})));
    // The grey sample shows up in each channel of PixelRGB, so green stands for it.
    EXPECT_EQ(io.Bitmap()->PixelRGB(1, 0).g, 20);
    EXPECT_EQ(io.Bitmap()->PixelRGB(0, 1).g, 30);
    // A plain raster short of samples fails the same way: 2×2 needs four samples and only three
    // are given.
    EXPECT_FALSE(LoadBytes(io, Bytes("P2 2 2 255 1 2 3")));
}

TEST(PxmDecode, ProbeAndDetection) {
    // "P4 0 2" is refused for its zero width, and "P9" and "Px" for kinds not read here.
    for (const auto& [text, want] : std::vector<std::pair<std::string, bool>>{{"P6\n# c\n3 2\n255\n", true},
                                                                              {"P1 3 2", true},
                                                                              {"P4 0 2", false},
                                                                              {"P9 3 2 255", false},
                                                                              {"Px 3 2", false},
                                                                              {"BM....", false}}) {
        const auto bytes = Bytes(text);
        TIEMemStream s(bytes.data(), int64_t(bytes.size()));
        EXPECT_EQ(ProbePXM(s), want) << text;
        // Probing must leave the stream at its start, whether it accepts or refuses.
        EXPECT_EQ(s.Position(), 0);
    }
    const auto bytes = Concat(Bytes("P5 4 4 255\n"), std::vector<uint8_t>(16, 9));
    TIEMemStream s(bytes.data(), int64_t(bytes.size()));
    // The 16 bytes fill the 4×4 grey raster, so full detection sees a complete file.
    EXPECT_EQ(DetectStreamKind(s), fkPXM);
}

// --- the writer ----------------------------------------------------------------------

std::string HeaderOf(const std::vector<uint8_t>& bytes, int lines) {
    // Collects the bytes up to and including the lines-th newline, or the whole buffer when there
    // are fewer newlines. Passing 0 also yields the whole buffer, because the count goes negative
    // without reaching zero.
    std::string s;
    for (const uint8_t b : bytes) {
        s += char(b);
        if (b == '\n' && --lines == 0) break;
    }
    return s;
}

TEST(PxmEncode, HeadersCarryTheComments) {
    TIEImageIO io;
    ASSERT_TRUE(io.Bitmap()->Allocate(10, 2, ieBW1));
    // In the bitmap a set bit is white, so 0x7F leaves only pixel 0 black. The 0xFF also sets the
    // six padding bits.
    io.Bitmap()->Scanline(0)[0] = 0x7F;  // pixel 0 black, the rest white
    io.Bitmap()->Scanline(0)[1] = 0xFF;
    // A newline inside a comment must not end the written comment line.
    io.Params().PxmComments = {"one", "two\nlines"};
    const auto bytes = test::SaveAs(io, fkPXM);
    // The expected header puts a blank line after the first comment and writes the embedded
    // newline as a space.
    const std::string header = "P4 \n# one\n\n# two lines\n10 2\n";
    ASSERT_GE(bytes.size(), header.size() + 4);
    EXPECT_EQ(HeaderOf(bytes, 5), header);
    // The writer inverts to P4's 1-for-black: 0x80 is pixel 0 black. In the second byte, white
    // pixels 8 and 9 give 0, and the padding is cleared even though it was set in the bitmap.
    EXPECT_EQ(bytes[header.size()], 0x80);
    EXPECT_EQ(bytes[header.size() + 1], 0x00);  // the padding bits of a row are clear
    // Exactly two rows of two bytes follow the header.
    EXPECT_EQ(bytes.size(), header.size() + 4);

    TIEImageIO back;
    ASSERT_TRUE(LoadBytes(back, bytes));
    // The comments read back are the written ones, with the newline still turned into a space.
    EXPECT_EQ(back.Params().PxmComments, (std::vector<std::string>{"one", "two lines"}));
}

TEST(PxmEncode, KindFollowsOwnRequestsAndOtherwiseTheLayout) {
    struct Case {
        TIEPixelLayout layout;
        TIEFileKind from;
        int bits, samples;
        std::string header;
    };
    // With fkPXM, the requested bits and samples pick P4, P5 or P6 and a maxval of 255 or 65535.
    // The exceptions are ieBW1, which always gives P4, and ieRGB48, which keeps 65535. With any
    // other FileType the layout decides: ieBW1 gives P4, ieGray8 and ieGray16 give P5 at 255 and
    // 65535, and the rest give P6.
    const Case cases[] = {
        {ieRGB24, fkPXM, 1, 1, "P4 3 2\n"},         {ieRGB24, fkPXM, 8, 1, "P5 3 2 255\n"},
        {ieRGB24, fkPXM, 16, 1, "P5 3 2 65535\n"},  {ieRGB24, fkPXM, 16, 3, "P6 3 2 65535\n"},
        {ieRGB24, fkPXM, 8, 3, "P6 3 2 255\n"},     {ieBW1, fkPXM, 8, 3, "P4 3 2\n"},
        {ieRGB24, fkUnknown, 4, 1, "P6 3 2 255\n"}, {ieRGB24, fkPNG, 1, 1, "P6 3 2 255\n"},
        {ieGray8, fkPNG, 8, 3, "P5 3 2 255\n"},     {ieGray16, fkPNG, 16, 1, "P5 3 2 65535\n"},
        {ieGray8, fkPXM, 16, 3, "P6 3 2 65535\n"},  {ieRGB48, fkPXM, 8, 3, "P6 3 2 65535\n"},
        {ieRGB48, fkTIFF, 8, 3, "P6 3 2 65535\n"},  {iePal8, fkGIF, 8, 1, "P6 3 2 255\n"},
        {ieCMYK, fkJPEG, 8, 4, "P6 3 2 255\n"},     {ieBW1, fkTIFF, 8, 3, "P4 3 2\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << LayoutName(c.layout) << " from " << c.from << " asking "
                                          << c.bits << "x" << c.samples);
        TIEImageIO io;
        test::MakePicture(*io.Bitmap(), 3, 2, c.layout, 2);
        io.Params().FileType = c.from;
        io.Params().BitsPerSample = c.bits;
        io.Params().SamplesPerPixel = c.samples;
        const PixelImage source = test::BitmapToRGB(*io.Bitmap());
        const auto bytes = test::SaveAs(io, fkPXM);
        EXPECT_EQ(HeaderOf(bytes, 1), c.header);
        TIEImageIO back;
        ASSERT_TRUE(LoadBytes(back, bytes));
        // Grey or bilevel from colour is lossy, and 16-bit words come back rounded to 8 bits.
        const bool exact = (c.header[1] == '6' || c.layout != ieRGB24) && c.layout != ieRGB48;
        if (exact) {
            EXPECT_EQ(test::MaxDifference(test::BitmapToRGB(*back.Bitmap()), source), 0);
        }
    }
}

// The 16-bit samples of an ieGray16 or ieRGB48 bitmap, three a pixel.
PixelImage Words(const TIEBitmap& b) {
    // Grey words are repeated into all three channels, so grey and colour bitmaps compare in the
    // same three-sample shape at maxval 65535.
    PixelImage p;
    p.width = b.Width();
    p.height = b.Height();
    p.channels = 3;
    p.maxval = 65535;
    for (int y = 0; y < p.height; ++y)
        for (int x = 0; x < p.width; ++x) {
            uint16_t rgb[3];
            if (b.Layout() == ieGray16)
                rgb[0] = rgb[1] = rgb[2] = b.PixelWord(x, y);
            else
                b.PixelRGB48(x, y, rgb[0], rgb[1], rgb[2]);
            p.samples.insert(p.samples.end(), rgb, rgb + 3);
        }
    return p;
}

PixelImage SpreadGray(const PixelImage& g) {
    // Keeps the size and maxval and triples each grey sample, matching the shape Words produces.
    PixelImage p = g;
    p.channels = 3;
    p.samples.clear();
    for (const uint16_t v : g.samples) p.samples.insert(p.samples.end(), {v, v, v});
    return p;
}

TEST(PxmEncode, BilevelRequestOnAColourImageConvertsItFirst) {
    TIEImageIO io;
    test::MakePicture(*io.Bitmap(), 21, 5, ieRGB24, 9);
    TIEBitmap expected;
    ASSERT_TRUE(expected.Allocate(21, 5, ieBW1));
    // The expected picture is the bitmap's own ieRGB24-to-ieBW1 conversion, so the encoder must
    // reduce colour exactly as CopyAndConvert does.
    expected.CopyAndConvert(*io.Bitmap());
    // With FileType fkPXM the 1×1 request counts, turning a colour layout into P4.
    io.Params().FileType = fkPXM;
    io.Params().BitsPerSample = 1;
    io.Params().SamplesPerPixel = 1;
    const auto bytes = test::SaveAs(io, fkPXM);
    EXPECT_EQ(HeaderOf(bytes, 1), "P4 21 5\n");
    TIEImageIO back;
    ASSERT_TRUE(LoadBytes(back, bytes));
    EXPECT_EQ(test::MaxDifference(test::BitmapToRGB(*back.Bitmap()), test::BitmapToRGB(expected)), 0);
}

// Every layout the save accepts, in every kind the writer has: read back by
// this decoder and by netpbm.
TEST(PxmEncode, RoundTripTable) {
    const bool oracle = test::HaveTool("pamfile") && test::HaveTool("pamdepth");
    struct Kind {
        int bits, samples;
        const char* pamKind;
    };
    const TIEPixelLayout layouts[] = {ieBW1, iePal8, ieGray8, ieGray16, ieRGB24, ieRGB32, ieRGB48, ieCMYK};
    for (const TIEPixelLayout layout : layouts) {
        for (const Kind k : {Kind{1, 1, "PBM raw"}, Kind{8, 1, "PGM raw"}, Kind{16, 1, "PGM raw"},
                             Kind{8, 3, "PPM raw"}, Kind{16, 3, "PPM raw"}}) {
            SCOPED_TRACE(::testing::Message() << LayoutName(layout) << " as " << k.bits << "x" << k.samples);
            const bool grayLayout = layout == ieBW1 || layout == ieGray8 || layout == ieGray16;
            // Grey kinds are tried only for grey layouts, and P4 only for ieBW1.
            if (k.samples == 1 && k.bits > 1 && !grayLayout) continue;  // grey from colour is lossy by design
            if (k.bits == 1 && layout != ieBW1) continue;
            TIEImageIO io;
            test::MakePicture(*io.Bitmap(), 29, 6, layout, layout == ieBW1 ? 2 : 200);
            const PixelImage source = test::BitmapToRGB(*io.Bitmap());
            const bool wideLayout = layout == ieGray16 || layout == ieRGB48;
            const PixelImage sourceWords = wideLayout ? Words(*io.Bitmap()) : PixelImage{};
            io.Params().FileType = fkUnknown;
            io.Params().BitsPerSample = k.bits;
            io.Params().SamplesPerPixel = k.samples;
            const auto bytes = test::SaveAs(io, fkPXM);
            // 16-bit pixels written as 16-bit samples are compared as words.
            const bool words = wideLayout && HeaderOf(bytes, 1).find("65535") != std::string::npos;
            TIEImageIO back;
            back.SetNativePixelFormat(words);
            ASSERT_TRUE(LoadBytes(back, bytes));
            EXPECT_EQ(test::MaxDifference(words ? Words(*back.Bitmap()) : test::BitmapToRGB(*back.Bitmap()),
                                          words ? sourceWords : source),
                      0);
            // Without pamfile and pamdepth the netpbm half of each case is skipped.
            if (!oracle) continue;
            test::TempDir tmp;
            test::WriteFileBytes(tmp / "out.pnm", bytes);
            std::string info;
            ASSERT_EQ(test::Run("pamfile " + test::Quote((tmp / "out.pnm").string()), &info), 0);
            // pamfile must report PBM for every ieBW1 source and PPM for every ieRGB48 source,
            // whatever kind was asked. Other layouts must give the asked kind.
            const std::string kind = layout == ieBW1 ? "PBM raw" : layout == ieRGB48 ? "PPM raw" : k.pamKind;
            EXPECT_NE(info.find(kind), std::string::npos) << info;
            PixelImage ref;
            if (words) {
                // 16-bit output goes through pamtopnm alone, so it keeps maxval 65535 and can be
                // compared with the source words.
                ASSERT_EQ(test::Run("pamtopnm " + test::Quote((tmp / "out.pnm").string()) + " > " +
                                    test::Quote((tmp / "ref.pnm").string())),
                          0);
                ASSERT_TRUE(test::ReadPNM(tmp / "ref.pnm", ref));
                // netpbm's grey reading has one channel, so it is tripled to match the
                // three-sample words.
                if (ref.channels == 1) ref = SpreadGray(ref);
                EXPECT_EQ(test::MaxDifference(ref, sourceWords), 0);
                continue;
            }
            // Otherwise bilevel output goes straight through pamtopnm, and the rest is first
            // rescaled to maxval 255.
            ASSERT_TRUE(test::OracleRGB(
                k.bits == 1 ? "pamtopnm {in} > {out}" : "pamdepth 255 {in} | pamtopnm > {out}",
                tmp / "out.pnm", ref));
            EXPECT_EQ(test::MaxDifference(ref, source), 0);
        }
    }
}

// --- WBMP ----------------------------------------------------------------------------

TEST(WbmpCorpus, FilesMatchWbmptopbm) {
    VELMORA_REQUIRE_CORPUS();
    if (!test::HaveTool("wbmptopbm")) GTEST_SKIP() << "needs wbmptopbm";
    int checked = 0;
    for (const auto& entry : test::CorpusFiles("wbmp")) {
        SCOPED_TRACE(entry.file);
        TIEImageIO io;
        // The load must succeed exactly when the entry is not marked corrupt.
        ASSERT_EQ(test::LoadAs(io, entry.Path(), fkWBMP), !entry.Corrupt());
        if (entry.Corrupt()) continue;
        PixelImage ref;
        ASSERT_TRUE(test::OracleRGB("wbmptopbm {in} > {out}", entry.Path(), ref));
        EXPECT_EQ(test::MaxDifference(test::BitmapToRGB(*io.Bitmap()), ref), 0);
        ++checked;
    }
    // At least three good WBMP files must have been compared.
    EXPECT_GE(checked, 3);
}

TEST(Wbmp, SizesUseWholeMultiByteIntegersAndLargeImagesAreWrittenWhole) {
    TIEImageIO io;
    test::MakePicture(*io.Bitmap(), 200, 100, ieBW1, 2);
    auto bytes = test::SaveAs(io, fkWBMP);
    ASSERT_GE(bytes.size(), 5u);
    // The header is type 0 and fixed header 0, then width and height as multi-byte integers whose
    // high bit marks continuation. Here 200 is 0x81 0x48 (1×128 + 72), and 100 fits in one byte.
    EXPECT_EQ((std::vector<uint8_t>(bytes.begin(), bytes.begin() + 5)),
              (std::vector<uint8_t>{0, 0, 0x81, 0x48, 100}));
    // Each 200-pixel row takes 25 bytes, so 100 such rows follow the five header bytes and nothing
    // more.
    EXPECT_EQ(bytes.size(), 5u + 25u * 100u);

    test::MakePicture(*io.Bitmap(), 600, 300, ieBW1, 2);
    const PixelImage source = test::BitmapToRGB(*io.Bitmap());
    bytes = test::SaveAs(io, fkWBMP);
    // 600 is 0x84 0x58 (4×128 + 88) and 300 is 0x82 0x2C (2×128 + 44), so both sizes take two
    // bytes.
    EXPECT_EQ((std::vector<uint8_t>(bytes.begin(), bytes.begin() + 6)),
              (std::vector<uint8_t>{0, 0, 0x84, 0x58, 0x82, 0x2C}));
    TIEImageIO back;
    ASSERT_TRUE(LoadBytes(back, bytes, fkWBMP));
    EXPECT_EQ(back.Params().Width, 600);
    EXPECT_EQ(test::MaxDifference(test::BitmapToRGB(*back.Bitmap()), source), 0);
    // The netpbm check runs only when wbmptopbm is installed; the round trip above runs
    // regardless.
    if (!test::HaveTool("wbmptopbm")) return;
    test::TempDir tmp;
    test::WriteFileBytes(tmp / "big.wbmp", bytes);
    PixelImage ref;
    ASSERT_TRUE(test::OracleRGB("wbmptopbm {in} > {out}", tmp / "big.wbmp", ref));
    EXPECT_EQ(test::MaxDifference(ref, source), 0);
}

TEST(Wbmp, ColourImagesAreWrittenAsBilevel) {
    TIEImageIO io;
    ASSERT_TRUE(io.Bitmap()->Allocate(9, 3, ieRGB24));
    // The image is all white with one black pixel, so the read-back must keep that pixel distinct
    // from its neighbour.
    io.Bitmap()->Fill(0xFFFFFF);
    io.Bitmap()->SetPixelRGB(2, 1, TRGB{});
    const auto bytes = test::SaveAs(io, fkWBMP);
    TIEImageIO back;
    ASSERT_TRUE(LoadBytes(back, bytes, fkWBMP));
    EXPECT_EQ(back.Bitmap()->Layout(), ieBW1);
    // As in the anymap reader, a clear bit is black.
    EXPECT_FALSE(back.Bitmap()->PixelBit(2, 1));
    EXPECT_TRUE(back.Bitmap()->PixelBit(3, 1));
}

TEST(Wbmp, BadHeadersAndShortDataFail) {
    // In the last case, width 16 makes two bytes a row, so height 2 needs four raster bytes and
    // only three follow.
    const std::vector<std::vector<uint8_t>> bad = {
        {1, 0, 2, 2, 0xFF, 0xFF},                                // type 1
        {0, 1, 2, 2, 0xFF, 0xFF},                                // fixed header 1
        {0, 0, 0, 2, 0xFF, 0xFF},                                // no width
        {0, 0, 0x80, 0x80, 0x80, 0x80, 0x01, 1},                 // five bytes of width
        {0, 0, 0xFF, 0xFF, 0xFF, 0x7F, 0xFF, 0xFF, 0xFF, 0x7F},  // beyond the pixel limit
        {0, 0, 16, 2, 0xFF, 0xFF, 0xFF},                         // the last row is short
    };
    for (const auto& b : bad) {
        TIEImageIO io;
        EXPECT_FALSE(LoadBytes(io, b, fkWBMP));
    }
}

}  // namespace
}  // namespace velmora
