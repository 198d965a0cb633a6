// DecodeBMP on small files built in memory: header variants, bit fields,
// palettes, alpha, run-length codes and hostile headers.
#include <gtest/gtest.h>

#include <climits>

#include "tests/formats/bmp/bmp_fixtures.h"

namespace velmora {
namespace {

using test::BmpRecipe;
using test::DecodeBmpBytes;
using test::DecodeOptions;
using test::MakeBmp;
using test::PackRows;

constexpr TRGB kBlack{0, 0, 0}, kWhite{255, 255, 255};
constexpr TRGB kRed{0, 0, 255}, kGreen{0, 255, 0}, kBlue{255, 0, 0};

TRGB Pixel(const test::Decoded& d, int x, int y) { return d.bitmap.ReadPixelAsColor(x, y); }

TEST(BmpDecode, HeaderVariantsFindMasksAndColourTable) {
    // The 5-6-5 masks sit inside headers of 52 bytes and more, and after a
    // 40-byte header; read any other way, V4 and V5 files get garbage colours.
    struct Case {
        uint32_t headerSize;
        bool trailing;
        uint8_t version;
    };
    for (const Case c : {Case{40, true, 1}, Case{52, false, 0}, Case{56, false, 0}, Case{108, false, 0},
                         Case{124, false, 0}}) {
        BmpRecipe s;
        s.headerSize = c.headerSize;
        s.width = 2, s.height = 2, s.bits = 16, s.compression = 3;
        s.masks = {0xF800, 0x07E0, 0x001F, 0};
        s.trailingMasks = c.trailing;
        s.pixels = PackRows({{0x001F, 0xFFFF}, {0xF800, 0x07E0}}, 16);
        auto d = DecodeBmpBytes(MakeBmp(s));
        ASSERT_FALSE(d->aborted) << c.headerSize;
        EXPECT_EQ(Pixel(*d, 0, 0), (TRGB{0, 0, 248})) << c.headerSize;  // low bits stay 0
        EXPECT_EQ(Pixel(*d, 1, 0), (TRGB{0, 252, 0})) << c.headerSize;
        EXPECT_EQ(Pixel(*d, 0, 1), (TRGB{248, 0, 0})) << c.headerSize;
        EXPECT_EQ(Pixel(*d, 1, 1), (TRGB{248, 252, 248})) << c.headerSize;
        EXPECT_EQ(d->params.BmpVersion, c.version);
    }
    // A colour table right after a long header (data offset 0: data after the table).
    for (uint32_t size : {12u, 40u, 64u, 108u, 124u}) {
        BmpRecipe s;
        s.headerSize = size;
        s.width = 3, s.height = 1, s.bits = 8;
        s.palette = {kBlack, kRed, kGreen};
        s.palette.resize(256, kWhite);
        s.pixels = PackRows({{1, 2, 0}}, 8);
        s.dataOffset = 0;
        auto d = DecodeBmpBytes(MakeBmp(s));
        ASSERT_FALSE(d->aborted) << size;
        EXPECT_EQ(Pixel(*d, 0, 0), kRed) << size;
        EXPECT_EQ(Pixel(*d, 1, 0), kGreen) << size;
        EXPECT_EQ(Pixel(*d, 2, 0), kBlack) << size;
        EXPECT_EQ(d->params.BmpVersion, size == 12 ? 2 : size == 64 ? 3 : size == 40 ? 1 : 0);
        EXPECT_EQ(d->params.ColorMapCount(), 256);
    }
}

TEST(BmpDecode, SixteenBitDefaultsAndMaskChecks) {
    {  // Compression 0 is 5-5-5: 0x7FFF reads (248, 248, 248).
        BmpRecipe s;
        s.width = 1, s.bits = 16;
        s.pixels = PackRows({{0x7FFF}}, 16);
        auto d = DecodeBmpBytes(MakeBmp(s));
        ASSERT_FALSE(d->aborted);
        EXPECT_EQ(Pixel(*d, 0, 0), (TRGB{248, 248, 248}));
        EXPECT_EQ(d->params.BitsPerSample, 5);
        EXPECT_EQ(d->params.SamplesPerPixel, 3);
    }
    // Masks that are zero, broken or outside the pixel refuse the image; its
    // parameters are still reported.
    for (const auto& masks : std::vector<std::array<uint32_t, 4>>{
             {0, 0x07E0, 0x001F, 0}, {0xF000, 0x0A00, 0x001F, 0}, {0x1F0000, 0x07E0, 0x001F, 0}}) {
        BmpRecipe s;
        s.width = 1, s.bits = 16, s.compression = 3, s.trailingMasks = true, s.masks = masks;
        s.pixels = PackRows({{0xFFFF}}, 16);
        EXPECT_TRUE(DecodeBmpBytes(MakeBmp(s))->aborted) << std::hex << masks[0] << " " << masks[1];
        auto probe = DecodeBmpBytes(MakeBmp(s), DecodeOptions{.parametersOnly = true});
        EXPECT_FALSE(probe->aborted);
        EXPECT_EQ(probe->params.Width, 1);
    }
}

TEST(BmpDecode, ThirtyTwoBitAlpha) {
    auto make = [](std::vector<uint32_t> bottom, std::vector<uint32_t> top, int height) {
        BmpRecipe s;
        s.width = 2, s.height = height, s.bits = 32;
        s.pixels = PackRows(height > 0 ? std::vector<std::vector<uint32_t>>{bottom, top}
                                       : std::vector<std::vector<uint32_t>>{top, bottom},
                            32);
        return MakeBmp(s);
    };
    const DecodeOptions withAlpha{.skipAlpha = false};
    // Fourth bytes all 0 or all 255: no mask.
    EXPECT_EQ(DecodeBmpBytes(make({0x00FF0000, 0x0000FF00}, {0xFF, 0x10}, 2), withAlpha)->mask, nullptr);
    EXPECT_EQ(DecodeBmpBytes(make({0xFFFF0000, 0xFF00FF00}, {0xFF0000FF, 0xFF101010}, 2), withAlpha)->mask,
              nullptr);
    // Mixed alpha, bottom-up and top-down: each value on its own pixel.
    for (int height : {2, -2}) {
        auto d = DecodeBmpBytes(make({0x80FF0000, 0xFF00FF00}, {0x000000FF, 0x40101010}, height), withAlpha);
        ASSERT_FALSE(d->aborted);
        ASSERT_NE(d->mask, nullptr);
        EXPECT_EQ(Pixel(*d, 0, 0), kBlue) << height;
        EXPECT_EQ(d->mask->GetPixel(0, 0), 0) << height;
        EXPECT_EQ(d->mask->GetPixel(1, 0), 0x40) << height;
        EXPECT_EQ(d->mask->GetPixel(0, 1), 0x80) << height;
        EXPECT_EQ(d->mask->GetPixel(1, 1), 0xFF) << height;
        EXPECT_EQ(Pixel(*d, 0, 1), kRed) << height;
    }
    // Skip alpha: the caller's slot stays empty.
    EXPECT_EQ(DecodeBmpBytes(make({0x80FF0000, 0xFF00FF00}, {0xFF, 0x10}, 2))->mask, nullptr);
}

TEST(BmpDecode, OneBitPalettes) {
    // White-black with inverted bits is the same picture as black-white.
    BmpRecipe bw;
    bw.width = 9, bw.height = 1, bw.bits = 1;
    bw.palette = {kBlack, kWhite};
    bw.pixels = PackRows({{1, 0, 1, 1, 0, 0, 0, 0, 1}}, 1);
    BmpRecipe wb = bw;
    wb.palette = {kWhite, kBlack};
    wb.pixels = PackRows({{0, 1, 0, 0, 1, 1, 1, 1, 0}}, 1);
    auto a = DecodeBmpBytes(MakeBmp(bw)), b = DecodeBmpBytes(MakeBmp(wb));
    ASSERT_EQ(a->bitmap.Layout(), ieBW1);
    ASSERT_EQ(b->bitmap.Layout(), ieBW1);
    const bool white[9] = {true, false, true, true, false, false, false, false, true};
    for (int x = 0; x < 9; ++x) {
        EXPECT_EQ(Pixel(*a, x, 0), white[x] ? kWhite : kBlack) << x;
        EXPECT_EQ(Pixel(*b, x, 0), white[x] ? kWhite : kBlack) << x;
    }
    // Any other two colours are kept, not read as black and white.
    BmpRecipe colored = bw;
    colored.palette = {kRed, kBlue};
    auto c = DecodeBmpBytes(MakeBmp(colored));
    ASSERT_FALSE(c->aborted);
    EXPECT_EQ(Pixel(*c, 0, 0), kBlue);
    EXPECT_EQ(Pixel(*c, 1, 0), kRed);
    EXPECT_EQ(c->params.BitsPerSample, 1);
}

TEST(BmpDecode, IndexesBeyondTheTableReadBlack) {
    BmpRecipe s;
    s.width = 4, s.bits = 8, s.colorsUsed = 2;
    s.palette = {kRed, kGreen};
    s.pixels = PackRows({{0, 1, 2, 255}}, 8);
    for (bool native : {false, true}) {
        auto d = DecodeBmpBytes(MakeBmp(s), DecodeOptions{.native = native});
        ASSERT_FALSE(d->aborted);
        EXPECT_EQ(d->bitmap.Layout(), native ? iePal8 : ieRGB24);
        EXPECT_EQ(Pixel(*d, 0, 0), kRed);
        EXPECT_EQ(Pixel(*d, 1, 0), kGreen);
        EXPECT_EQ(Pixel(*d, 2, 0), kBlack);
        EXPECT_EQ(Pixel(*d, 3, 0), kBlack);
    }
    // A table that would run into the pixel data stops there.
    BmpRecipe shortTable = s;
    shortTable.colorsUsed = 0;  // 256 entries claimed, two present
    shortTable.dataOffset = 14 + 40 + 8;
    auto d = DecodeBmpBytes(MakeBmp(shortTable));
    ASSERT_FALSE(d->aborted);
    EXPECT_EQ(d->params.ColorMapCount(), 2);
    EXPECT_EQ(Pixel(*d, 1, 0), kGreen);
    EXPECT_EQ(Pixel(*d, 2, 0), kBlack);
}

TEST(BmpDecode, NativeLayoutKeepsIndexesAndPalette) {
    BmpRecipe s;
    s.width = 3, s.bits = 4;
    s.palette = {kBlack, kRed, kGreen, kBlue};
    s.colorsUsed = 4;
    s.pixels = PackRows({{3, 1, 2}}, 4);
    auto d = DecodeBmpBytes(MakeBmp(s), DecodeOptions{.native = true});
    ASSERT_EQ(d->bitmap.Layout(), iePal8);
    EXPECT_EQ(d->bitmap.PixelByte(0, 0), 3);
    EXPECT_EQ(d->bitmap.PaletteColors(), 16);
    EXPECT_EQ(Pixel(*d, 1, 0), kRed);
}

TEST(BmpDecode, HostileSizesAndOffsetsAreRefusedBeforeAllocating) {
    BmpRecipe base;
    base.width = 2, base.height = 2, base.bits = 24;
    base.pixels = std::vector<uint8_t>(16, 0x55);
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
    };
    std::vector<Case> cases;
    auto add = [&](const char* what, auto change) {
        BmpRecipe s = base;
        change(s);
        cases.push_back({what, MakeBmp(s)});
    };
    add("negative width", [](BmpRecipe& s) { s.width = -2; });
    add("height INT_MIN", [](BmpRecipe& s) { s.height = INT32_MIN; });
    add("rows beyond the pixel limit", [](BmpRecipe& s) { s.width = INT32_MAX, s.height = INT32_MAX; });
    add("width x bits beyond the pixel limit",
        [](BmpRecipe& s) { s.width = INT32_MAX, s.height = 1, s.bits = 32; });
    add("unknown header size", [](BmpRecipe& s) { s.headerSize = 66; });
    add("data offset inside the headers", [](BmpRecipe& s) { s.dataOffset = 20; });
    add("not one whole row", [](BmpRecipe& s) { s.pixels.resize(5); });
    BmpRecipe v5 = base;
    v5.headerSize = 124;
    cases.push_back({"header past the end", MakeBmp(v5)});
    cases.back().bytes.resize(14 + 100);
    cases.push_back({"data offset past the end", MakeBmp(base)});
    StoreLE32(&cases.back().bytes[10], 100000);
    for (const Case& c : cases) {
        auto d = DecodeBmpBytes(c.bytes);
        EXPECT_TRUE(d->aborted) << c.what;
        EXPECT_TRUE(d->bitmap.IsEmpty()) << c.what;
        EXPECT_TRUE(DecodeBmpBytes(c.bytes, DecodeOptions{.parametersOnly = true})->aborted) << c.what;
    }
    // A wrong signature stops at once.
    std::vector<uint8_t> bytes = MakeBmp(base);
    bytes[0] = 'X';
    EXPECT_TRUE(DecodeBmpBytes(bytes)->aborted);
    // The last row may lack its padding.
    bytes = MakeBmp(base);
    bytes.resize(bytes.size() - 2);
    EXPECT_FALSE(DecodeBmpBytes(bytes)->aborted);
    // A picture without pixels reports its parameters but is no load.
    BmpRecipe empty = base;
    empty.width = 0;
    EXPECT_FALSE(DecodeBmpBytes(MakeBmp(empty), DecodeOptions{.parametersOnly = true})->aborted);
    EXPECT_TRUE(DecodeBmpBytes(MakeBmp(empty))->aborted);
}

TEST(BmpDecode, UnsupportedCombinationsFailTheLoadButReportParameters) {
    struct Case {
        uint16_t bits;
        uint32_t compression;
    };
    for (const Case c : {Case{4, 1}, Case{8, 2}, Case{1, 1}, Case{24, 3}, Case{24, 1}, Case{32, 2},
                         Case{0, 4}, Case{24, 5}, Case{32, 6}, Case{7, 0}}) {
        BmpRecipe s;
        s.width = 2, s.height = 2, s.bits = c.bits, s.compression = c.compression;
        s.trailingMasks = c.compression == 3;
        s.masks = {0xFF0000, 0xFF00, 0xFF, 0};
        s.pixels = std::vector<uint8_t>(64, 0);
        auto d = DecodeBmpBytes(MakeBmp(s));
        EXPECT_TRUE(d->aborted) << c.bits << "/" << c.compression;
        auto p = DecodeBmpBytes(MakeBmp(s), DecodeOptions{.parametersOnly = true});
        EXPECT_FALSE(p->aborted) << c.bits << "/" << c.compression;
        EXPECT_EQ(p->params.Width, 2);
    }
}

// Bottom-up 4 x 3 picture, 8-bit palette of four colours.
BmpRecipe RleRecipe(uint32_t compression, std::vector<uint8_t> codes) {
    BmpRecipe s;
    s.width = 4, s.height = 3, s.bits = compression == 1 ? 8 : 4, s.compression = compression;
    s.palette = {kWhite, kRed, kGreen, kBlue};
    s.colorsUsed = 4;
    s.pixels = std::move(codes);
    return s;
}

// The picture as palette indexes, top row first.
std::vector<std::vector<int>> Indexes(const test::Decoded& d) {
    std::vector<std::vector<int>> rows;
    for (int y = 0; y < d.bitmap.Height(); ++y) {
        rows.emplace_back();
        for (int x = 0; x < d.bitmap.Width(); ++x) rows.back().push_back(d.bitmap.PixelByte(x, y));
    }
    return rows;
}

TEST(BmpDecode, RunLengthCodes) {
    struct Case {
        const char* what;
        uint32_t compression;
        std::vector<uint8_t> codes;
        std::vector<std::vector<int>> expected;  // top row first
    };
    const Case cases[] = {
        {"RLE8 runs, absolute run with padding, end of line",
         1,
         {2, 1, 0, 3, 2, 3, 1, 0, 0, 0, 4, 3, 0, 0, 1, 2, 0, 1},
         {{2, 0, 0, 0}, {3, 3, 3, 3}, {1, 1, 2, 3}}},
        {"RLE8 delta: skipped pixels are index 0",
         1,
         {1, 1, 0, 2, 2, 1, 1, 2, 0, 1},
         {{0, 0, 0, 0}, {0, 0, 0, 2}, {1, 0, 0, 0}}},
        {"RLE8 runs past the row end are clipped",
         1,
         {9, 3, 0, 0, 0, 5, 1, 2, 1, 2, 1, 0, 1, 1, 0, 1},
         {{0, 0, 0, 0}, {1, 2, 1, 2}, {3, 3, 3, 3}}},
        {"RLE8 delta beyond the width and height",
         1,
         {0, 2, 200, 0, 1, 2, 0, 0, 0, 2, 0, 200, 1, 3},
         {{0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}}},
        {"RLE8 data ending without end of bitmap",
         1,
         {4, 1, 0, 0, 2},
         {{0, 0, 0, 0}, {0, 0, 0, 0}, {1, 1, 1, 1}}},
        {"RLE4 runs alternate nibbles; absolute runs pad to words",
         2,
         {4, 0x12, 0, 0, 0, 3, 0x32, 0x10, 0, 0, 5, 0x30, 0, 1},
         {{3, 0, 3, 0}, {3, 2, 1, 0}, {1, 2, 1, 2}}},
        {"RLE4 odd run past the row end is dropped",
         2,
         {5, 0x21, 0, 1},
         {{0, 0, 0, 0}, {0, 0, 0, 0}, {2, 1, 2, 1}}},
    };
    for (const Case& c : cases) {
        auto d = DecodeBmpBytes(MakeBmp(RleRecipe(c.compression, c.codes)), DecodeOptions{.native = true});
        ASSERT_FALSE(d->aborted) << c.what;
        EXPECT_EQ(Indexes(*d), c.expected) << c.what;
        EXPECT_EQ(d->params.BmpCompression, 1) << c.what;
    }
    // As colours, unreached pixels take colour 0 as well.
    auto d = DecodeBmpBytes(MakeBmp(RleRecipe(1, {1, 1, 0, 1})));
    EXPECT_EQ(Pixel(*d, 0, 2), kRed);
    EXPECT_EQ(Pixel(*d, 3, 0), kWhite);
}

TEST(BmpDecode, ResolutionAndHeaderlessForm) {
    BmpRecipe s;
    s.width = 1, s.bits = 24, s.pixels = {1, 2, 3, 0};
    s.pelsPerMeterX = 3780, s.pelsPerMeterY = 0;
    const std::vector<uint8_t> bytes = MakeBmp(s);
    auto d = DecodeBmpBytes(bytes);
    EXPECT_EQ(d->params.DpiX, 96);
    EXPECT_EQ(d->params.DpiY, kDefaultDpi);
    EXPECT_EQ(d->params.ImageCount, 1);
    // The same bytes without the file header: the data follows the table.
    auto h = DecodeBmpBytes(bytes, DecodeOptions{.headerless = true});
    ASSERT_FALSE(h->aborted);
    EXPECT_EQ(Pixel(*h, 0, 0), (TRGB{1, 2, 3}));
}

TEST(BmpDecode, ProgressAndCancel) {
    BmpRecipe s;
    s.width = 4, s.height = 50, s.bits = 24;
    s.pixels = std::vector<uint8_t>(size_t(12 * 50), 7);
    auto d = DecodeBmpBytes(MakeBmp(s));
    EXPECT_GT(d->progressCalls, 10);
    // A handler that sets the flag stops the decoder at the next row.
    auto bytes = MakeBmp(s);
    TIEMemStream stream(bytes.data(), int64_t(bytes.size()));
    TIEBitmap bitmap;
    TIOParamsVals params;
    std::unique_ptr<TIEMask> mask;
    struct State {
        bool aborted = false;
        int calls = 0;
    } state;
    TIEProgressInfo progress;
    progress.AbortFlag = &state.aborted;
    progress.ProgressData = &state;
    progress.ProgressProc = [](void* data, void*, int) {
        auto* st = static_cast<State*>(data);
        if (++st->calls == 3) st->aborted = true;
    };
    DecodeBMP(stream, bitmap, params, progress, 0, true, mask, false, false);
    EXPECT_TRUE(state.aborted);
    EXPECT_EQ(state.calls, 3);
}

// Fields wider than 8 bits (10-10-10, 11-11-10, a 9-bit 16-bit field) keep
// their top 8 bits: the expected samples are worked out by hand from the masks.
TEST(BmpDecode, BitFieldsWiderThanEightBits) {
    struct Case {
        const char* what;
        uint16_t bits;
        std::array<uint32_t, 4> masks;
        uint32_t pixel;
        TRGB want;  // b, g, r
    };
    const Case cases[] = {
        // r = 0x3FF, g = 0x200, b = 0x0FF: top 8 bits 0xFF, 0x80, 0x3F.
        {"10-10-10", 32, {0x3FF00000, 0x000FFC00, 0x000003FF, 0}, 0x3FF800FF, {0x3F, 0x80, 0xFF}},
        // r = 0x7FF, g = 0x001, b = 0x2AA: 0xFF, 0x00, 0xAA.
        {"11-11-10", 32, {0xFFE00000, 0x001FFC00, 0x000003FF, 0}, 0xFFE006AA, {0xAA, 0x00, 0xFF}},
        // 16 bits, r in 9 bits: r = 0x155 -> 0xAA; g 0b011 -> 0x60; b 0b1111 -> 0xF0.
        {"9-3-4 in 16 bits", 16, {0xFF80, 0x0070, 0x000F, 0}, 0xAABF, {0xF0, 0x60, 0xAA}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        BmpRecipe s;
        s.width = 1, s.bits = c.bits, s.compression = 3, s.trailingMasks = true, s.masks = c.masks;
        s.pixels = PackRows({{c.pixel}}, c.bits);
        auto d = DecodeBmpBytes(MakeBmp(s));
        ASSERT_FALSE(d->aborted);
        EXPECT_EQ(Pixel(*d, 0, 0), c.want);
    }
}

// A file cut inside its pixel data keeps the rows it holds (rows are stored
// bottom-up: the bottom of the picture), the rest stay zero, and the decoder
// says it was truncated. Pillow's BMP suite has such a file (short-file.bmp);
// ImageMagick refuses it, so these cases trust their hand-built rows.
TEST(BmpDecode, TruncatedPixelDataKeepsTheRowsItHolds) {
    struct Case {
        const char* what;
        int32_t height;  // negative: top-down
        size_t bytes;    // pixel data kept of 4 rows of 8 bytes
        int wholeRows;
    };
    const Case cases[] = {
        {"bottom-up, two rows and a part", 4, 20, 2},
        {"bottom-up, the last row without its padding", 4, 30, 4},
        {"top-down, one row", -4, 8, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        BmpRecipe s;
        s.width = 2, s.height = c.height, s.bits = 24;
        for (int row = 0; row < 4; ++row)  // stored row k: both pixels grey 10 * (k + 1)
            for (int i = 0; i < 8; ++i) s.pixels.push_back(i < 6 ? uint8_t(10 * (row + 1)) : 0);
        s.pixels.resize(c.bytes);
        auto d = DecodeBmpBytes(MakeBmp(s));
        ASSERT_FALSE(d->aborted);
        const bool complete = c.wholeRows == 4;
        EXPECT_EQ(d->result.Code, complete ? TIEResultCode::Ok : TIEResultCode::Truncated)
            << d->result.Message;
        for (int k = 0; k < 4; ++k) {
            const int y = c.height > 0 ? 3 - k : k;
            const uint8_t v = k < c.wholeRows ? uint8_t(10 * (k + 1)) : 0;
            EXPECT_EQ(Pixel(*d, 1, y), (TRGB{v, v, v})) << "stored row " << k;
        }
    }
}

}  // namespace
}  // namespace velmora
