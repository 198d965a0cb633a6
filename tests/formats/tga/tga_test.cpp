// Targa: the corpus against tgatoppm, crafted headers, colour maps and
// run-length data, the extension area and footer, the writer's depths and
// run-length encoder, and round trips read back by tgatoppm.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <ctime>

#include "formats/params.h"
#include "formats/tga/tga.h"
#include "image/bitmap.h"
#include "image/mask.h"
#include "io/detect.h"
#include "io/image_io.h"
#include "io/progress.h"
#include "io/stream.h"
#include "io/stream_util.h"
#include "tests/formats/pxm/raster_test_util.h"

namespace velmora {
namespace {

using test::PixelImage;
namespace fs = std::filesystem;

// The defaults describe a 1 x 1 uncompressed true-colour image of 24 bits, stored top-down
// (descriptor bit 5).
struct TgaFields {
    int idLength = 0, mapType = 0, type = 2, mapFirst = 0, mapLength = 0, mapBits = 0;
    int width = 1, height = 1, depth = 24, descriptor = 0x20;
};

// Builds the 18-byte header with little-endian 16-bit fields; the origin bytes 8 to 11 stay zero.
std::vector<uint8_t> TgaHeader(const TgaFields& s) {
    std::vector<uint8_t> h(18, 0);
    h[0] = uint8_t(s.idLength);
    h[1] = uint8_t(s.mapType);
    h[2] = uint8_t(s.type);
    StoreLE16(&h[3], uint16_t(s.mapFirst));
    StoreLE16(&h[5], uint16_t(s.mapLength));
    h[7] = uint8_t(s.mapBits);
    StoreLE16(&h[12], uint16_t(s.width));
    StoreLE16(&h[14], uint16_t(s.height));
    h[16] = uint8_t(s.depth);
    h[17] = uint8_t(s.descriptor);
    return h;
}

// Takes the first vector by value so it can append to it and return it.
std::vector<uint8_t> Concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

bool LoadBytes(TIEImageIO& io, const std::vector<uint8_t>& bytes) {
    io.AutoAdjustDPI = false;
    io.LoadImageBuffer(bytes.data(), int64_t(bytes.size()), fkTGA);
    return !io.Aborted();
}

// --- the corpus ------------------------------------------------------------------

bool AllZero(const PixelImage& p) {
    // Returns true for an empty image as well.
    return std::all_of(p.samples.begin(), p.samples.end(), [](uint16_t v) { return v == 0; });
}

TEST(TgaCorpus, GoodFilesMatchTgatoppmAndCorruptOnesFail) {
    VELMORA_REQUIRE_CORPUS();
    if (!test::HaveTool("tgatoppm")) GTEST_SKIP() << "needs tgatoppm";
    int checked = 0;
    for (const auto& entry : test::CorpusFiles("tga")) {
        SCOPED_TRACE(entry.file);
        TIEImageIO io;
        const bool ok = test::LoadAs(io, entry.Path(), fkTGA);
        if (entry.Corrupt()) {
            EXPECT_FALSE(ok);
            continue;
        }
        ASSERT_TRUE(ok);
        const std::vector<uint8_t> bytes = test::ReadFileBytes(entry.Path());
        // The type, depth and descriptor come from the raw header bytes, to choose which
        // comparison applies.
        const int type = bytes[2], depth = bytes[16], descriptor = bytes[17];
        const PixelImage ours = test::BitmapToRGB(*io.Bitmap());
        if ((type == 3 || type == 11) && depth == 16) {
            // Grey and alpha, 8 bits each. tgatoppm reads these as 5-5-5
            // colour; the suite's plain grey file holds the same picture.
            PixelImage gray;
            ASSERT_TRUE(test::OracleRGB("tgatoppm {in} > {out}",
                                        entry.Path().parent_path() / "gray8-bottomleft-raw.tga", gray));
            EXPECT_EQ(test::MaxDifference(ours, gray), 0);
            EXPECT_TRUE(io.Bitmap()->HasAlphaChannel());
            ++checked;
            continue;
        }
        PixelImage ref, alpha;
        ASSERT_TRUE(test::OracleRGB("tgatoppm {in} > {out}", entry.Path(), ref));
        ASSERT_TRUE(test::OracleGray("tgatoppm -alphaout={out} {in}", entry.Path(), alpha));
        // tgatoppm ignores the right-to-left bit; the pixels are mirrored.
        const bool mirrored = descriptor & 0x10;
        if (mirrored) {
            ref = test::MirrorX(ref);
            alpha = test::MirrorX(alpha);
        }
        EXPECT_EQ(test::MaxDifference(ours, ref), 0);
        if (depth == 32) {
            // When every alpha value is zero, the loader must drop alpha entirely, as
            // AlphaOfZeroEverywhereMeansNoAlpha shows.
            if (AllZero(alpha))
                EXPECT_FALSE(io.Bitmap()->HasAlphaChannel());
            else
                EXPECT_EQ(test::MaxDifference(test::BitmapAlpha(*io.Bitmap()), alpha), 0);
        }
        ++checked;
    }
    // A lower count means files were skipped or missing, which would let the test pass without
    // checking them.
    EXPECT_GE(checked, 17);
}

TEST(TgaCorpus, ExtensionAreaAndImageIdAreRead) {
    VELMORA_REQUIRE_CORPUS();
    TIEImageIO io;
    io.ProbeFileParams((test::CorpusDir() / "tga/extension-area.tga").string());
    ASSERT_EQ(io.Params().FileType, fkTGA);
    EXPECT_EQ(io.Params().TgaAuthor, "KDE Project");
    // rfind at position 0 tests only that the id begins with this text.
    EXPECT_EQ(io.Params().TgaImageId.rfind("Test Card", 0), 0u);
    EXPECT_EQ(io.Params().Width, 131);
    EXPECT_EQ(io.Params().BitsPerSample, 8);
    EXPECT_EQ(io.Params().SamplesPerPixel, 4);
    std::tm t{};
    const std::time_t date = io.Params().TgaDate;
    // gmtime_r reads the stamp as UTC, so the fields below do not depend on the local time zone.
    ASSERT_TRUE(gmtime_r(&date, &t));
    EXPECT_EQ(t.tm_year + 1900, 2025);  // the file's stamp: 21 August 2025, 07:32:45
    EXPECT_EQ(t.tm_mon + 1, 8);
    EXPECT_EQ(t.tm_mday, 21);
    EXPECT_EQ(t.tm_hour, 7);
    EXPECT_EQ(t.tm_min, 32);
    EXPECT_EQ(t.tm_sec, 45);
}

// --- crafted files -----------------------------------------------------------------

TEST(TgaDecode, RefusesUnknownTypesAndDepths) {
    struct Case {
        int type, depth, mapType, mapBits;
    };
    // Refused in turn: type 0, type 4, a depth of 7, map type 2 and a colour map of 12-bit
    // entries.
    for (const Case c :
         {Case{0, 24, 0, 0}, Case{4, 24, 0, 0}, Case{2, 7, 0, 0}, Case{2, 24, 2, 0}, Case{1, 8, 1, 12}}) {
        TgaFields s;
        s.type = c.type;
        s.depth = c.depth;
        s.mapType = c.mapType;
        s.mapBits = c.mapBits;
        // The colour-mapped cases get a non-empty map, so the refusal comes from the field under
        // test.
        s.mapLength = c.mapType ? 2 : 0;
        // Plenty of trailing bytes, so no case fails merely for being short.
        const auto bytes = Concat(TgaHeader(s), std::vector<uint8_t>(64, 1));
        TIEMemStream m(bytes.data(), int64_t(bytes.size()));
        // Both the probe and the full load must refuse.
        EXPECT_FALSE(ProbeTGA(m));
        TIEImageIO io;
        EXPECT_FALSE(LoadBytes(io, bytes)) << c.type << "/" << c.depth;
    }
}

TEST(TgaDecode, SurplusColourMapEntriesAreSkippedByTheirSize) {
    // 300 entries of 16 bits: the last 44 cannot be used but must be stepped over.
    TgaFields s;
    s.type = 1;
    s.mapType = 1;
    s.mapLength = 300;
    s.mapBits = 16;
    s.depth = 8;
    s.width = 3;
    // 300 entries of 2 bytes each.
    std::vector<uint8_t> map(600, 0);
    // The 16-bit entries are 5-5-5: 0x7C00 sets only the red bits, 0x001F only blue and 0x03E0
    // only green.
    StoreLE16(&map[2 * 7], 0x7C00);    // entry 7: red
    StoreLE16(&map[2 * 255], 0x001F);  // entry 255: blue
    StoreLE16(&map[2 * 299], 0x03E0);  // entry 299: green, unusable
    TIEImageIO io;
    ASSERT_TRUE(LoadBytes(io, Concat(Concat(TgaHeader(s), map), {7, 255, 0})));
    // Pixel 0 uses entry 7, which is red, so TRGB's braces list blue first here.
    EXPECT_EQ(io.Bitmap()->PixelRGB(0, 0), (TRGB{0, 0, 255}));
    EXPECT_EQ(io.Bitmap()->PixelRGB(1, 0), (TRGB{255, 0, 0}));
    // Index 0 points at an untouched all-zero entry, so the pixel is black.
    EXPECT_EQ(io.Bitmap()->PixelRGB(2, 0), (TRGB{0, 0, 0}));
    // Only the 256 entries an 8-bit index can reach are kept.
    EXPECT_EQ(io.Params().ColorMapCount(), 256);
}

TEST(TgaDecode, RunLengthPacketsRunOnIntoTheNextRow) {
    // 4 x 2, 8-bit grey, top-down: raw(1 2), then a run of 5 x 9 filling
    // the last 2 pixels of row 0 and the first 3 of row 1, then raw(4).
    TgaFields s;
    s.type = 11;
    s.depth = 8;
    s.width = 4;
    s.height = 2;
    TIEImageIO io;
    // 0x01 is a raw packet of 2 pixels, 0x84 a run of 5, and 0x00 a raw packet of 1.
    ASSERT_TRUE(LoadBytes(io, Concat(TgaHeader(s), {0x01, 1, 2, 0x84, 9, 0x00, 4})));
    const uint8_t want[2][4] = {{1, 2, 9, 9}, {9, 9, 9, 4}};
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 4; ++x)
            EXPECT_EQ(io.Bitmap()->ReadPixelAsColor(x, y).g, want[y][x]) << x << "," << y;
    EXPECT_TRUE(io.Params().TgaGrayscale);
    EXPECT_TRUE(io.Params().TgaCompressed);

    // Cut in the second row: aborted, the first row kept.
    EXPECT_FALSE(LoadBytes(io, Concat(TgaHeader(s), {0x01, 1, 2, 0x81, 9, 0x02, 4})));
    // The aborted load still keeps what was decoded before the cut.
    EXPECT_EQ(io.Bitmap()->ReadPixelAsColor(2, 0).g, 9);
}

TEST(TgaDecode, OneBitRunPacketsRepeatAPackedByte) {
    TgaFields s;
    s.type = 11;
    s.depth = 1;
    s.width = 16;
    s.height = 2;
    TIEImageIO io;
    // One run of three bytes 0xF0 (two rows of two bytes, the last one a raw 0x0F).
    ASSERT_TRUE(LoadBytes(io, Concat(TgaHeader(s), {0x82, 0xF0, 0x00, 0x0F})));
    ASSERT_EQ(io.Bitmap()->Layout(), ieBW1);
    EXPECT_EQ(io.Bitmap()->Scanline(0)[0], 0xF0);
    EXPECT_EQ(io.Bitmap()->Scanline(0)[1], 0xF0);
    EXPECT_EQ(io.Bitmap()->Scanline(1)[0], 0xF0);
    EXPECT_EQ(io.Bitmap()->Scanline(1)[1], 0x0F);
}

TEST(TgaDecode, OrientationBitsMirrorWholePixelsWithTheirAlpha) {
    // 3 x 2, 32-bit. Bit 4 mirrors each row; bit 5 alone says top-down.
    const std::vector<uint8_t> pixels = {1, 1, 1, 10, 2, 2, 2, 20, 3, 3, 3, 30,
                                         4, 4, 4, 40, 5, 5, 5, 50, 6, 6, 6, 60};
    struct Case {
        int descriptor;
        uint8_t topLeft, alpha;
    };
    // Stored order is 1 2 3 / 4 5 6. Top-down leaves pixel 1 at the top left; mirroring gives 3;
    // bottom-up gives 4; both give 6. In each case the alpha moves with its pixel.
    for (const Case c : {Case{0x28, 1, 10}, Case{0x38, 3, 30}, Case{0x08, 4, 40}, Case{0x18, 6, 60}}) {
        TgaFields s;
        s.depth = 32;
        s.width = 3;
        s.height = 2;
        s.descriptor = c.descriptor;
        TIEImageIO io;
        ASSERT_TRUE(LoadBytes(io, Concat(TgaHeader(s), pixels)));
        EXPECT_EQ(io.Bitmap()->PixelRGB(0, 0).g, c.topLeft) << std::hex << c.descriptor;
        EXPECT_EQ(io.Bitmap()->Alpha(0, 0), c.alpha) << std::hex << c.descriptor;
    }
}

TEST(TgaDecode, AlphaOfZeroEverywhereMeansNoAlpha) {
    TgaFields s;
    s.depth = 32;
    s.width = 2;
    TIEImageIO io;
    // Every alpha is zero, so the picture is loaded without an alpha channel.
    ASSERT_TRUE(LoadBytes(io, Concat(TgaHeader(s), {1, 2, 3, 0, 4, 5, 6, 0})));
    EXPECT_FALSE(io.Bitmap()->HasAlphaChannel());
    // One nonzero alpha keeps the whole channel, zeros included.
    ASSERT_TRUE(LoadBytes(io, Concat(TgaHeader(s), {1, 2, 3, 0, 4, 5, 6, 7})));
    ASSERT_TRUE(io.Bitmap()->HasAlphaChannel());
    EXPECT_EQ(io.Bitmap()->Alpha(0, 0), 0);
    EXPECT_EQ(io.Bitmap()->Alpha(1, 0), 7);

    // Called directly with alpha ignored, no mask is made.
    const auto bytes = Concat(TgaHeader(s), {1, 2, 3, 0, 4, 5, 6, 7});
    TIEMemStream m(bytes.data(), int64_t(bytes.size()));
    TIEBitmap bmp;
    TIOParamsVals p;
    bool aborted = false;
    TIEProgressInfo progress;
    progress.AbortFlag = &aborted;
    std::unique_ptr<TIEMask> mask;
    DecodeTGA(m, bmp, p, true, mask, false, progress);
    EXPECT_FALSE(aborted);
    EXPECT_FALSE(mask);
}

TEST(TgaDecode, FooterIsGuardedAgainstShortStreamsAndBadOffsets) {
    TgaFields s;
    s.width = 1;
    const auto image = Concat(TgaHeader(s), {9, 8, 7});
    std::vector<uint8_t> footer(26, 0);
    // The signature sits at byte 8 of the 26-byte footer; its 18 bytes include the terminating
    // zero.
    std::memcpy(&footer[8], "TRUEVISION-XFILE.", 18);
    // 0 points at no extension; 5 points inside the header; 21 is where the footer itself begins,
    // too near the end for an extension area; the last two lie far past the stream.
    for (const uint32_t offset : {0u, 5u, 21u, 0x7FFFFFFFu, 0xFFFFFFF0u}) {
        StoreLE32(footer.data(), offset);
        TIEImageIO io;
        // The stale author must be cleared by the load, not carried over from earlier parameters.
        io.Params().TgaAuthor = "left over";
        ASSERT_TRUE(LoadBytes(io, Concat(image, footer))) << offset;
        EXPECT_EQ(io.Bitmap()->PixelRGB(0, 0), (TRGB{9, 8, 7}));
        EXPECT_TRUE(io.Params().TgaAuthor.empty());
        // With no extension area read, gamma keeps its default.
        EXPECT_DOUBLE_EQ(io.Params().TgaGamma, 2.2);
    }
    // Shorter than a footer: the header alone decides (and is too short).
    TIEImageIO io;
    // Five bytes are fewer than the 18 of a header.
    EXPECT_FALSE(LoadBytes(io, {0, 0, 2, 0, 0}));
}

// --- the writer -----------------------------------------------------------------------

// A 1-bit Targa has no colour map: of two colours the darker becomes black
// and the other white (on equal greys the first one met is black).
PixelImage AsBlackAndWhite(const PixelImage& two) {
    // Meant for two-colour pictures: the darker colour by rounded weights of 21, 71 and 8 per cent
    // becomes black, and every other colour becomes white.
    PixelImage out = two;
    auto luma = [&](size_t i) {
        return std::nearbyint((two.samples[i] * 21 + two.samples[i + 1] * 71 + two.samples[i + 2] * 8) /
                              100.0);
    };
    size_t dark = 0;
    for (size_t i = 0; i < two.samples.size(); i += 3)
        if (luma(i) < luma(dark)) dark = i;
    for (size_t i = 0; i < two.samples.size(); i += 3) {
        // The whole colour is compared, not the luma, so a second colour of the same luma still
        // becomes white.
        const bool same = std::equal(&two.samples[i], &two.samples[i] + 3, &two.samples[dark]);
        out.samples[i] = out.samples[i + 1] = out.samples[i + 2] = same ? 0 : 255;
    }
    return out;
}

struct Tga {
    std::vector<uint8_t> bytes;
    int type() const { return bytes[2]; }
    int depth() const { return bytes[16]; }
    int descriptor() const { return bytes[17]; }
    // Pixels follow the header, the id field and the colour map, e.g. 18 + 3 + 256 * 3 for an id
    // of 3 bytes and a 24-bit map of 256 entries.
    size_t PixelStart() const {
        return 18 + bytes[0] + (bytes[1] ? size_t(LoadLE16(&bytes[5])) * ((bytes[7] + 7) / 8) : 0);
    }
};

Tga Encode(TIEImageIO& io, TIEFileKind from, int bits, int samples, bool rle = true) {
    // Setting FileType to another kind makes the saved picture look as if it was loaded from that
    // kind.
    io.Params().FileType = from;
    io.Params().BitsPerSample = bits;
    io.Params().SamplesPerPixel = samples;
    io.Params().TgaCompressed = rle;
    return {test::SaveAs(io, fkTGA)};
}

TEST(TgaEncode, RunLengthPacketsFollowTheRules) {
    struct Case {
        std::vector<uint8_t> row, packets;
    };
    // Two equal pixels already make a run: raw (1 2), run of 2 threes, raw (4).
    std::vector<Case> cases = {{{1, 2, 3, 3, 4}, {0x01, 1, 2, 0x81, 3, 0x00, 4}}};
    // 130 equal pixels become a run of 128 (0xFF) and a run of 2 (0x81).
    cases.push_back({std::vector<uint8_t>(130, 7), {0xFF, 7, 0x81, 7}});
    std::vector<uint8_t> distinct(200);
    for (int i = 0; i < 200; ++i) distinct[size_t(i)] = uint8_t(i);
    // 200 distinct pixels become raw packets of 127 (header 126) and 73 (header 72).
    std::vector<uint8_t> packets = {126};
    packets.insert(packets.end(), distinct.begin(), distinct.begin() + 127);
    packets.push_back(72);
    packets.insert(packets.end(), distinct.begin() + 127, distinct.end());
    cases.push_back({distinct, packets});
    for (const auto& c : cases) {
        TIEImageIO io;
        ASSERT_TRUE(io.Bitmap()->Allocate(int32_t(c.row.size()), 1, ieRGB24));
        for (size_t x = 0; x < c.row.size(); ++x) {
            const uint8_t v = c.row[x];
            io.Bitmap()->SetPixelRGB(int32_t(x), 0, TRGB{v, v, v});
        }
        // Asking for grey at 8 bits gives run-length grey, type 11.
        io.Params().TgaGrayscale = true;
        const Tga t = Encode(io, fkTGA, 8, 1);
        ASSERT_EQ(t.type(), 11);
        const size_t start = t.PixelStart();
        EXPECT_EQ(std::vector<uint8_t>(t.bytes.begin() + start, t.bytes.begin() + start + c.packets.size()),
                  c.packets);
        // After the pixels come only the 495-byte extension area and the 26-byte footer.
        EXPECT_EQ(t.bytes.size(), start + c.packets.size() + 495 + 26);
    }
}

TEST(TgaEncode, ExtensionAreaAndFooter) {
    TIEImageIO io;
    ASSERT_TRUE(io.Bitmap()->Allocate(2, 2, ieRGB24));
    // The author runs past forty characters, so it must be cut.
    io.Params().TgaAuthor = "A. Author with a name longer than forty characters";
    io.Params().TgaJobName = "job";
    io.Params().TgaImageId = "id";
    io.Params().TgaKeyColor = TRGB{3, 2, 1};
    io.Params().TgaDate = 1600000000;  // 13 September 2020, 12:26:40
    const Tga t = Encode(io, fkTGA, 8, 3);
    ASSERT_GT(t.bytes.size(), 26u + 495u);
    const uint8_t* footer = &t.bytes[t.bytes.size() - 26];
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(footer + 8)), "TRUEVISION-XFILE.");
    const uint32_t offset = LoadLE32(footer);
    // The extension area sits directly before the footer.
    ASSERT_EQ(offset, t.bytes.size() - 26 - 495);
    const uint8_t* e = &t.bytes[offset];
    EXPECT_EQ(LoadLE16(e), 495);
    // The author field holds the first 40 characters, followed by a terminating zero.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(e + 2)).size(), 40u);
    // Gamma is stored as a numerator over a denominator: 22000 / 10000.
    EXPECT_EQ(LoadLE16(e + 478), 22000);  // gamma 2.2
    EXPECT_EQ(LoadLE16(e + 480), 10000);
    // Aspect sits at 474 and 476 as 10000 / 10000.
    EXPECT_EQ(LoadLE16(e + 474), 10000);  // aspect 1.0
    EXPECT_EQ(LoadLE16(e + 476), 10000);
    EXPECT_EQ(t.bytes[0], 3);  // "id" and its NUL

    TIEImageIO back;
    ASSERT_TRUE(LoadBytes(back, t.bytes));
    EXPECT_EQ(back.Params().TgaAuthor, io.Params().TgaAuthor.substr(0, 40));
    EXPECT_EQ(back.Params().TgaJobName, "job");
    EXPECT_EQ(back.Params().TgaImageId, "id");
    EXPECT_EQ(back.Params().TgaKeyColor, (TRGB{3, 2, 1}));
    EXPECT_EQ(back.Params().TgaDate, 1600000000);

    // A gamma whose ten-thousandths overflow 16 bits keeps its value.
    io.Params().TgaGamma = 7.5;
    // 7.5 in ten-thousandths would be 75000, more than 16 bits hold.
    const Tga g = Encode(io, fkTGA, 8, 3);
    TIEImageIO back2;
    ASSERT_TRUE(LoadBytes(back2, g.bytes));
    EXPECT_NEAR(back2.Params().TgaGamma, 7.5, 1e-3);
}

TEST(TgaEncode, DepthFollowsOwnRequestsAndOtherwiseTheLayout) {
    struct Case {
        TIEPixelLayout layout;
        TIEFileKind from;
        int bits, samples;
        bool alpha;
        int wantDepth, wantType;  // type with compression on
    };
    // With compression on, the types are 10 (true colour), 9 (colour-mapped), 11 (grey), 1 (4-bit
    // mapped, uncompressed), 3 (1-bit, uncompressed) and 2 (32-bit with alpha, uncompressed).
    const Case cases[] = {
        {ieRGB24, fkTGA, 8, 3, false, 24, 10},
        {ieRGB24, fkTGA, 8, 3, true, 32, 2},
        {ieRGB24, fkTGA, 8, 1, false, 8, 9},
        {ieRGB24, fkTGA, 4, 1, false, 4, 1},
        {ieRGB24, fkTGA, 1, 1, false, 1, 3},
        {ieRGB24, fkBMP, 8, 3, false, 24, 10},
        // A palette (or grey) source of another format whose colours fit
        // keeps an 8-bit colour map, unless it has transparency.
        {ieRGB24, fkBMP, 4, 1, false, 8, 9},
        {ieRGB24, fkGIF, 8, 1, true, 32, 2},
        {ieBW1, fkTIFF, 1, 1, false, 8, 11},
        {ieGray8, fkPNG, 8, 1, false, 8, 9},
        {ieCMYK, fkTIFF, 8, 4, false, 24, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << LayoutName(c.layout) << " from " << c.from << " asking "
                                          << c.bits << "x" << c.samples);
        TIEImageIO io;
        test::MakePicture(*io.Bitmap(), 9, 4, c.layout, 2);
        if (c.alpha) io.Bitmap()->SetAlpha(1, 1, 100);
        const Tga t = Encode(io, c.from, c.bits, c.samples);
        ASSERT_FALSE(t.bytes.empty());
        EXPECT_EQ(t.depth(), c.wantDepth);
        EXPECT_EQ(t.type(), c.wantType);
        // 32-bit output sets 8 alpha bits as well as top-down; every other depth sets top-down
        // only.
        EXPECT_EQ(t.descriptor(), c.wantDepth == 32 ? 0x28 : 0x20);
        if (c.wantDepth == 1) {
            // At 1 bit the writer switches compression off in the parameters too.
            EXPECT_FALSE(io.Params().TgaCompressed);
        }
        TIEImageIO back;
        ASSERT_TRUE(LoadBytes(back, t.bytes));
        PixelImage want = test::BitmapToRGB(*io.Bitmap());
        if (c.wantDepth == 1) want = AsBlackAndWhite(want);
        EXPECT_EQ(test::MaxDifference(test::BitmapToRGB(*back.Bitmap()), want), 0);
        if (c.alpha) {
            EXPECT_EQ(back.Bitmap()->Alpha(1, 1), 100);
        }
    }
}

TEST(TgaEncode, OnlyRGB24AndBW1AreWrittenDirectly) {
    TIEBitmap gray;
    ASSERT_TRUE(gray.Allocate(4, 4, ieGray8));
    TIOParamsVals p;
    TMemoryStream out;
    bool aborted = false;
    TIEProgressInfo progress;
    progress.AbortFlag = &aborted;
    // The gray bitmap is neither ieRGB24 nor ieBW1, so the encoder writes nothing at all.
    EncodeTGA(out, gray, p, nullptr, progress);
    EXPECT_EQ(out.Size(), 0);
}

// Every layout the save accepts, at every depth the writer has: read back by
// this decoder and, for the standard depths, by tgatoppm.
TEST(TgaEncode, RoundTripTable) {
    const bool oracle = test::HaveTool("tgatoppm");
    struct Depth {
        int bits, samples, colors;
    };
    const TIEPixelLayout layouts[] = {ieBW1, iePal8, ieGray8, ieGray16, ieRGB24, ieRGB32, ieRGB48, ieCMYK};
    for (const TIEPixelLayout layout : layouts) {
        for (const Depth d : {Depth{1, 1, 2}, Depth{4, 1, 16}, Depth{8, 1, 256}, Depth{8, 3, 100000}}) {
            for (const bool rle : {true, false}) {
                for (const bool gray : {false, true}) {
                    // Grey is requested only at 8 bits, and below only on grey layouts.
                    if (gray && d.bits != 8) continue;
                    SCOPED_TRACE(::testing::Message() << LayoutName(layout) << " at " << d.bits * d.samples
                                                      << " bits, rle " << rle << ", grey " << gray);
                    TIEImageIO io;
                    const bool grayLayout = layout == ieBW1 || layout == ieGray8 || layout == ieGray16;
                    const int colors = layout == ieBW1 ? 2 : std::min(d.colors, 251);
                    if (gray && !grayLayout) continue;
                    test::MakePicture(*io.Bitmap(), 37, 11, layout, colors);
                    PixelImage source = test::BitmapToRGB(*io.Bitmap());
                    if (d.bits == 1) source = AsBlackAndWhite(source);
                    io.Params().TgaGrayscale = gray;
                    // With no source kind, the depth follows the requested bits and samples.
                    const Tga t = Encode(io, fkUnknown, d.bits, d.samples, rle);
                    TIEImageIO back;
                    ASSERT_TRUE(LoadBytes(back, t.bytes));
                    EXPECT_EQ(test::MaxDifference(test::BitmapToRGB(*back.Bitmap()), source), 0);
                    if (!oracle || d.bits < 8) continue;  // 1- and 4-bit pixels are this library's own
                    test::TempDir tmp;
                    test::WriteFileBytes(tmp / "out.tga", t.bytes);
                    PixelImage ref;
                    ASSERT_TRUE(test::OracleRGB("tgatoppm {in} > {out}", tmp / "out.tga", ref));
                    EXPECT_EQ(test::MaxDifference(ref, source), 0);
                }
            }
        }
    }
}

TEST(TgaEncode, AlphaSurvivesTgatoppm) {
    if (!test::HaveTool("tgatoppm")) GTEST_SKIP() << "needs tgatoppm";
    TIEImageIO io;
    test::MakePicture(*io.Bitmap(), 20, 7, ieRGB24, 40);
    // One pixel per column gets alpha x * 13, from 0 up to 247, spread over all seven rows.
    for (int x = 0; x < 20; ++x) io.Bitmap()->SetAlpha(x, x % 7, uint8_t(x * 13));
    const Tga t = Encode(io, fkTGA, 8, 3);
    ASSERT_EQ(t.depth(), 32);
    test::TempDir tmp;
    test::WriteFileBytes(tmp / "a.tga", t.bytes);
    PixelImage alpha;
    ASSERT_TRUE(test::OracleGray("tgatoppm -alphaout={out} {in}", tmp / "a.tga", alpha));
    EXPECT_EQ(test::MaxDifference(alpha, test::BitmapAlpha(*io.Bitmap())), 0);
}

}  // namespace
}  // namespace velmora
