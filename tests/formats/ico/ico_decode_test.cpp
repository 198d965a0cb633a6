// DecodeICO, DecodeCUR and the probes on small files built in memory.
#include <gtest/gtest.h>

#include "io/stream.h"
#include "tests/formats/ico/ico_fixtures.h"

namespace velmora {
namespace {

using test::DecodeIconBytes;
using test::IconDecodeOptions;
using test::IconEntryRecipe;
using test::IconImageRecipe;
using test::MakeIco;
using test::MakeIconImage;

constexpr TRGB kBlack{0, 0, 0}, kWhite{255, 255, 255};
constexpr TRGB kRed{0, 0, 255}, kGreen{0, 255, 0}, kBlue{255, 0, 0};
constexpr uint16_t kIcon = 1, kCursor = 2;

TRGB Pixel(const test::Decoded& d, int x, int y) { return d.bitmap.ReadPixelAsColor(x, y); }
int MaskAt(const test::Decoded& d, int x, int y) { return d.mask ? d.mask->GetPixel(x, y) : 255; }

IconEntryRecipe Entry(const IconImageRecipe& image, uint16_t bits = 0, uint8_t colorCount = 0) {
    IconEntryRecipe e;
    e.width = uint8_t(image.width), e.height = uint8_t(image.height);
    e.bitsOrHotY = bits, e.colorCount = colorCount;
    e.data = MakeIconImage(image);
    return e;
}

TEST(IcoDecode, AnIconFileThatIsABmpDecodesAsThatBmp) {
    test::BmpRecipe s;
    s.width = 2, s.height = 1, s.bits = 32;
    s.pixels = test::PackRows({{0x80FF0000, 0xFF0000FF}}, 32);
    auto d = DecodeIconBytes(test::MakeBmp(s));
    ASSERT_FALSE(d->aborted);
    EXPECT_EQ(Pixel(*d, 0, 0), kRed);
    EXPECT_EQ(MaskAt(*d, 0, 0), 0x80);  // the mask slot receives the BMP's alpha
    EXPECT_EQ(d->params.BmpVersion, 1);
}

TEST(IcoDecode, ThirtyTwoBitAlphaAndTheAndMask) {
    IconImageRecipe img;
    img.pixels = {{0x80FF0000, 0xFF00FF00}, {0x000000FF, 0xFFFFFFFF}};
    img.andMask = {{1, 0}, {0, 1}};
    auto d = DecodeIconBytes(MakeIco(kIcon, {Entry(img, 32)}));
    ASSERT_FALSE(d->aborted);
    EXPECT_EQ(Pixel(*d, 0, 0), kRed);
    EXPECT_EQ(MaskAt(*d, 0, 0), 0x80);  // alpha, not the AND mask
    EXPECT_EQ(MaskAt(*d, 0, 1), 0);
    EXPECT_EQ(MaskAt(*d, 1, 1), 255);
    EXPECT_EQ(d->params.BitsPerSample, 8);
    EXPECT_EQ(d->params.SamplesPerPixel, 4);
    // Alpha bytes all 0: the AND mask says what is transparent...
    img.pixels = {{0xFF0000, 0x00FF00}, {0x0000FF, 0xFFFFFF}};
    d = DecodeIconBytes(MakeIco(kIcon, {Entry(img, 32)}));
    EXPECT_EQ(MaskAt(*d, 0, 0), 0);
    EXPECT_EQ(MaskAt(*d, 1, 0), 255);
    EXPECT_EQ(MaskAt(*d, 1, 1), 0);
    // ...and without one, nothing is (no fully transparent picture).
    img.andMask.clear();
    d = DecodeIconBytes(MakeIco(kIcon, {Entry(img, 32)}));
    ASSERT_FALSE(d->aborted);
    EXPECT_EQ(d->mask, nullptr);
    // Skip mask: no mask at all.
    img.andMask = {{1, 1}, {1, 1}};
    d = DecodeIconBytes(MakeIco(kIcon, {Entry(img, 32)}), IconDecodeOptions{.skipMask = true});
    EXPECT_EQ(d->mask, nullptr);
}

TEST(IcoDecode, OneBitIconsAgainstTheBackground) {
    // XOR 0 + AND 1: transparent; XOR 1 + AND 1: inverted.
    IconImageRecipe img;
    img.width = 4, img.height = 1, img.bits = 1;
    img.palette = {kBlack, kWhite};
    img.pixels = {{0, 1, 0, 1}};
    img.andMask = {{0, 0, 1, 1}};
    auto white = DecodeIconBytes(MakeIco(kIcon, {Entry(img, 1, 2)}));
    ASSERT_EQ(white->bitmap.Layout(), ieBW1);
    EXPECT_EQ(Pixel(*white, 0, 0), kBlack);
    EXPECT_EQ(Pixel(*white, 1, 0), kWhite);
    EXPECT_EQ(Pixel(*white, 2, 0), kWhite);  // transparent shows white
    EXPECT_EQ(Pixel(*white, 3, 0), kBlack);  // inverted
    EXPECT_EQ(MaskAt(*white, 1, 0), 255);
    EXPECT_EQ(MaskAt(*white, 2, 0), 0);
    EXPECT_EQ(MaskAt(*white, 3, 0), 0);
    auto other = DecodeIconBytes(MakeIco(kIcon, {Entry(img, 1, 2)}), IconDecodeOptions{.background = kRed});
    EXPECT_EQ(Pixel(*other, 2, 0), kBlack);  // XOR colour unchanged
    EXPECT_EQ(Pixel(*other, 3, 0), kWhite);
    // A 1-bit icon of two other colours keeps them.
    img.palette = {kRed, kBlue};
    img.andMask = {{0, 0, 0, 0}};
    auto colored = DecodeIconBytes(MakeIco(kIcon, {Entry(img, 1, 2)}));
    EXPECT_EQ(colored->bitmap.Layout(), ieRGB24);
    EXPECT_EQ(Pixel(*colored, 0, 0), kRed);
    EXPECT_EQ(Pixel(*colored, 1, 0), kBlue);
}

TEST(IcoDecode, PaletteIconsTakeTheBackgroundOrKeepTheirIndexes) {
    IconImageRecipe img;
    img.width = 3, img.height = 2, img.bits = 4;  // odd width: the last nibble is padding
    img.palette = {kBlack, kRed, kGreen, kBlue};
    img.pixels = {{1, 2, 3}, {3, 0, 1}};
    img.andMask = {{0, 1, 0}, {0, 0, 0}};
    const auto file = MakeIco(kIcon, {Entry(img, 0, 16)});
    auto d = DecodeIconBytes(file, IconDecodeOptions{.background = kGreen});
    ASSERT_EQ(d->bitmap.Layout(), ieRGB24);
    EXPECT_EQ(Pixel(*d, 0, 0), kRed);
    EXPECT_EQ(Pixel(*d, 1, 0), kGreen);  // transparent: the background
    EXPECT_EQ(Pixel(*d, 2, 1), kRed);
    EXPECT_EQ(MaskAt(*d, 1, 0), 0);
    EXPECT_EQ(d->params.BitsPerSample, 4);
    EXPECT_EQ(d->params.ColorMapCount(), 16);
    auto native = DecodeIconBytes(file, IconDecodeOptions{.native = true});
    ASSERT_EQ(native->bitmap.Layout(), iePal8);
    EXPECT_EQ(native->bitmap.PixelByte(1, 0), 2);
    EXPECT_EQ(native->bitmap.PixelByte(0, 1), 3);
    EXPECT_EQ(native->bitmap.PaletteColors(), 16);
    EXPECT_EQ(MaskAt(*native, 1, 0), 0);
}

TEST(IcoDecode, TrueColourWithAndWithoutItsAndMask) {
    IconImageRecipe img;
    img.bits = 24;
    img.pixels = {{0xFF0000, 0x00FF00}, {0x0000FF, 0x123456}};
    img.andMask = {{0, 1}, {0, 0}};
    auto d = DecodeIconBytes(MakeIco(kIcon, {Entry(img, 24)}));
    EXPECT_EQ(Pixel(*d, 1, 1), (TRGB{0x56, 0x34, 0x12}));
    EXPECT_EQ(MaskAt(*d, 1, 0), 0);
    // A truncated AND mask is skipped; the picture stays.
    auto file = MakeIco(kIcon, {Entry(img, 24)});
    file.resize(file.size() - 4);
    d = DecodeIconBytes(file);
    ASSERT_FALSE(d->aborted);
    EXPECT_EQ(d->mask, nullptr);
    EXPECT_EQ(Pixel(*d, 0, 1), kBlue);
}

TEST(IcoDecode, DirectorySizesAndEntryChoice) {
    IconImageRecipe small;
    small.bits = 8, small.palette = {kRed}, small.pixels = {{0, 0}, {0, 0}}, small.andMask = {{0, 0}, {0, 0}};
    IconImageRecipe big = small;
    big.width = 256, big.height = 256, big.palette = {kGreen};
    big.pixels.assign(256, std::vector<uint32_t>(256, 0));
    big.andMask.assign(256, std::vector<uint32_t>(256, 0));
    IconEntryRecipe e0 = Entry(small, 0, 255), e1 = Entry(big, 8), e2 = Entry(small, 0, 2),
                    e3 = Entry(small, 0, 0);
    e1.width = e1.height = 0;  // 256
    const auto file = MakeIco(kIcon, {e0, e1, e2, e3});
    auto d = DecodeIconBytes(file, IconDecodeOptions{.parametersOnly = true});
    ASSERT_FALSE(d->aborted);
    EXPECT_EQ(d->params.IcoSizes[0], (TIEIcoSize{2, 2}));
    EXPECT_EQ(d->params.IcoSizes[1], (TIEIcoSize{0, 0}));  // left out
    EXPECT_EQ(d->params.IcoSizes[2], (TIEIcoSize{2, 2}));
    EXPECT_EQ(d->params.IcoBitCounts[0], 8);   // from the colour count 255
    EXPECT_EQ(d->params.IcoBitCounts[2], 1);   // 2 colours
    EXPECT_EQ(d->params.IcoBitCounts[3], 24);  // nothing said: true colour
    EXPECT_EQ(d->params.ImageCount, 4);
    // Index 1 names the 256 entry, which is never matched: the last entry is used.
    d = DecodeIconBytes(file, IconDecodeOptions{.index = 1});
    EXPECT_EQ(d->bitmap.Width(), 2);
    // A file whose only entry is 256 pixels decodes through it, at the header's size.
    d = DecodeIconBytes(MakeIco(kIcon, {e1}));
    ASSERT_FALSE(d->aborted);
    EXPECT_EQ(d->bitmap.Width(), 256);
    EXPECT_EQ(d->bitmap.Height(), 256);
    EXPECT_EQ(Pixel(*d, 100, 100), kGreen);
    // A header size that disagrees with the directory's wins when it is small.
    IconEntryRecipe wrong = Entry(small, 8);
    wrong.width = 16;
    d = DecodeIconBytes(MakeIco(kIcon, {wrong}));
    ASSERT_FALSE(d->aborted);
    EXPECT_EQ(d->bitmap.Width(), 2);
    EXPECT_EQ(d->bitmap.Height(), 2);
}

TEST(IcoDecode, BadDirectoriesAndEntriesFailCleanly) {
    IconImageRecipe img;
    img.pixels = {{0xFF0000FF, 0xFF0000FF}, {0xFF0000FF, 0xFF0000FF}};
    img.andMask = {{0, 0}, {0, 0}};
    const IconEntryRecipe good = Entry(img, 32);
    struct Case {
        const char* what;
        std::vector<uint8_t> file;
        IconDecodeOptions options;
    };
    std::vector<Case> cases;
    auto add = [&](const char* what, auto change, IconDecodeOptions o = {}) {
        IconEntryRecipe e = good;
        change(e);
        cases.push_back({what, MakeIco(kIcon, {e}), o});
    };
    add(
        "index past the end", [](IconEntryRecipe&) {}, IconDecodeOptions{.index = 1});
    add(
        "negative index", [](IconEntryRecipe&) {}, IconDecodeOptions{.index = -1});
    add("data inside the directory", [](IconEntryRecipe& e) { e.offsetField = 8; });
    add("data past the end", [](IconEntryRecipe& e) { e.offsetField = 5000; });
    add("entry size too small for its rows", [](IconEntryRecipe& e) { e.bytesField = 48; });
    add("core header", [&](IconEntryRecipe& e) { StoreLE32(e.data.data(), 12); });
    add("unknown header size", [&](IconEntryRecipe& e) { StoreLE32(e.data.data(), 0x474E5089); });
    add("no depth anywhere", [&](IconEntryRecipe& e) { e.bitsOrHotY = 0, StoreLE16(&e.data[14], 0); });
    add("negative header width",
        [&](IconEntryRecipe& e) { e.width = 0, StoreLE32(&e.data[4], uint32_t(-2)); });
    add("truncated rows", [&](IconEntryRecipe& e) { e.data.resize(40 + 10); });
    cases.push_back({"no entries", MakeIco(kIcon, {}), {}});
    cases.push_back({"directory past the end", MakeIco(kIcon, {good}), {}});
    cases.back().file.resize(6 + 8);
    cases.push_back({"cursor index past the end", MakeIco(kCursor, {good}),
                     IconDecodeOptions{.cursor = true, .index = 3}});
    for (const Case& c : cases) {
        auto d = DecodeIconBytes(c.file, c.options);
        EXPECT_TRUE(d->aborted) << c.what;
        EXPECT_TRUE(d->bitmap.IsEmpty()) << c.what;
    }
    // An entry size too small to hold even a header is ignored (some writers leave it unset).
    IconEntryRecipe unset = good;
    unset.bytesField = 8;
    EXPECT_FALSE(DecodeIconBytes(MakeIco(kIcon, {unset}))->aborted);
}

TEST(IcoDecode, PngEntriesAreNeverReadAsBmpHeaders) {
    // Signature and IHDR of a 5 x 7 RGBA picture without its image data: the
    // load fails in the PNG decoder, and a probe reports the PNG's size.
    IconEntryRecipe png;
    png.data = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R', 0,
                0,    0,   5,   0,   0,    0,    7,    8,    6, 0, 0, 0,  0,   0,   0,   0};
    const auto file = MakeIco(kIcon, {png});
    auto load = DecodeIconBytes(file);
    EXPECT_TRUE(load->aborted);
    EXPECT_TRUE(load->bitmap.IsEmpty());
    auto probe = DecodeIconBytes(file, IconDecodeOptions{.parametersOnly = true});
    ASSERT_FALSE(probe->aborted);
    EXPECT_EQ(probe->params.Width, 5);
    EXPECT_EQ(probe->params.Height, 7);
    EXPECT_EQ(probe->params.SamplesPerPixel, 4);
    // A PNG signature without its header is no picture at all.
    png.data.resize(8);
    EXPECT_TRUE(DecodeIconBytes(MakeIco(kIcon, {png}), IconDecodeOptions{.parametersOnly = true})->aborted);
}

TEST(IcoDecode, UnsupportedDepths) {
    IconImageRecipe img;
    img.bits = 16;
    img.pixels = {{1, 2}, {3, 4}};
    const auto file = MakeIco(kIcon, {Entry(img, 16)});
    EXPECT_TRUE(DecodeIconBytes(file)->aborted);
    auto probe = DecodeIconBytes(file, IconDecodeOptions{.parametersOnly = true});
    EXPECT_FALSE(probe->aborted);
    EXPECT_EQ(probe->params.Width, 2);
    try {
        DecodeIconBytes(file, IconDecodeOptions{.native = true});
        ADD_FAILURE() << "no exception";
    } catch (const EIEException& e) {
        EXPECT_STREQ(e.what(), "Unsupported pixel format");
    }
}

TEST(CurDecode, CursorEntries) {
    IconImageRecipe img;
    img.width = 2, img.height = 1, img.bits = 4;
    img.palette = {kBlack, kRed, kGreen, kBlue};
    img.pixels = {{3, 1}};
    img.andMask = {{0, 1}};
    IconEntryRecipe e = Entry(img);
    e.colorCount = 2;  // says two colours, but the data is 4-bit
    e.planesOrHotX = 5, e.bitsOrHotY = 7;
    auto d = DecodeIconBytes(MakeIco(kCursor, {e}), IconDecodeOptions{.cursor = true, .background = kGreen});
    ASSERT_FALSE(d->aborted);
    ASSERT_EQ(d->bitmap.Layout(), ieRGB24);  // not read as bilevel
    EXPECT_EQ(Pixel(*d, 0, 0), kBlue);
    EXPECT_EQ(Pixel(*d, 1, 0), kGreen);  // the cursor background
    EXPECT_EQ(MaskAt(*d, 1, 0), 0);
    EXPECT_EQ(d->params.ColorMapCount(), 16);
    EXPECT_EQ(d->params.CurHotSpotX, 5);
    EXPECT_EQ(d->params.CurHotSpotY, 7);
    // The directory's size bytes of a cursor come first; 0 means the header's.
    IconImageRecipe rgba;
    rgba.pixels = {{0xFF00FF00, 0x00FF0000}, {0xFF0000FF, 0xFFFFFFFF}};
    rgba.andMask = {{0, 0}, {0, 0}};
    IconEntryRecipe e32 = Entry(rgba);
    e32.width = e32.height = 0;
    d = DecodeIconBytes(MakeIco(kCursor, {e32}), IconDecodeOptions{.cursor = true});
    ASSERT_FALSE(d->aborted);
    EXPECT_EQ(d->bitmap.Width(), 2);
    EXPECT_EQ(Pixel(*d, 0, 0), kGreen);
    EXPECT_EQ(MaskAt(*d, 1, 0), 0);
    // A cursor that is a BMP file is not a cursor.
    test::BmpRecipe s;
    s.pixels = {1, 2, 3, 0};
    EXPECT_TRUE(DecodeIconBytes(test::MakeBmp(s), IconDecodeOptions{.cursor = true})->aborted);
}

TEST(IcoDecode, ResolutionFromTheHeader) {
    IconImageRecipe img;
    img.pixels = {{0, 0}, {0, 0}};
    img.pelsPerMeter = 3780;
    auto d = DecodeIconBytes(MakeIco(kIcon, {Entry(img, 32)}), IconDecodeOptions{.parametersOnly = true});
    EXPECT_EQ(d->params.DpiX, 96);
    img.pelsPerMeter = 0;
    d = DecodeIconBytes(MakeIco(kIcon, {Entry(img, 32)}), IconDecodeOptions{.parametersOnly = true});
    EXPECT_EQ(d->params.DpiY, kDefaultDpi);
}

TEST(IcoProbe, IconAndCursorTests) {
    IconImageRecipe img;
    img.pixels = {{0, 0}, {0, 0}};
    const IconEntryRecipe good = Entry(img, 32);
    struct Case {
        const char* what;
        std::vector<uint8_t> file;
        bool icon, cursor;
    };
    std::vector<Case> cases = {
        {"icon", MakeIco(kIcon, {good}), true, false},
        {"cursor", MakeIco(kCursor, {good}), false, true},
        {"no entries", MakeIco(kIcon, {}), false, false},
        {"type 3", MakeIco(3, {good}), false, false},
    };
    auto add = [&](const char* what, auto change) {
        IconEntryRecipe e = good;
        change(e);
        cases.push_back({what, MakeIco(kIcon, {e}), false, false});
    };
    add("entry reserved byte", [](IconEntryRecipe& e) { e.reserved = 1; });
    add("zero data size", [](IconEntryRecipe& e) { e.bytesField = 0; });
    add("offset past the end", [](IconEntryRecipe& e) { e.offsetField = 100000; });
    cases.push_back({"reserved field", MakeIco(kIcon, {good}), false, false});
    cases.back().file[0] = 1;
    cases.push_back({"22 bytes", MakeIco(kIcon, {good}), false, false});
    cases.back().file.resize(22);
    cases.push_back({"directory past the end", MakeIco(kIcon, {good, good}), false, false});
    StoreLE16(&cases.back().file[4], 4000);
    for (const Case& c : cases) {
        TIEMemStream s(c.file.data(), int64_t(c.file.size()));
        s.SetPosition(0);
        EXPECT_EQ(ProbeICO(s), c.icon) << c.what;
        EXPECT_EQ(ProbeCUR(s), c.cursor) << c.what;
        EXPECT_EQ(s.Position(), 0) << c.what;
    }
    const auto file = MakeIco(kIcon, {good, good, good});
    TIEMemStream s(file.data(), int64_t(file.size()));
    EXPECT_EQ(ICOImageCount(s), 3);
}

// An entry with a V5 header and an embedded colour profile after its rows
// has no AND mask where the profile lies: reading the profile's bytes as the
// mask would punch holes in the picture. No oracle reads such entries alike
// (icotool and ImageMagick both take the profile for a mask), so the case
// trusts its own construction: every pixel opaque in its stored colour.
TEST(IcoDecode, V5EntryWithAProfileInsteadOfAMask) {
    constexpr int32_t kWidth = 127, kHeight = 64;
    constexpr int64_t kRowBytes = 384;  // 127 x 3 padded to 4
    struct Case {
        const char* what;
        uint32_t gap;          // zero bytes between the rows and the profile
        uint32_t profileSize;  // 0: no profile, the AND mask follows the rows
    };
    const Case cases[] = {
        {"profile where the mask would be", 20, 3000},
        {"profile far after a whole mask", 1024 + 64, 3000},
    };
    auto color = [](int x, int y) { return TRGB{uint8_t(2 * x), uint8_t(4 * y), uint8_t(x + y)}; };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> e(124, 0);
        StoreLE32(&e[0], 124);
        StoreLE32(&e[4], kWidth);
        StoreLE32(&e[8], 2 * kHeight);
        StoreLE16(&e[12], 1);
        StoreLE16(&e[14], 24);
        StoreLE32(&e[56], 0x4D424544);  // "MBED": the profile is embedded
        const uint32_t profileAt = uint32_t(124 + kRowBytes * kHeight + c.gap);
        StoreLE32(&e[112], profileAt);
        StoreLE32(&e[116], c.profileSize);
        for (int32_t row = kHeight - 1; row >= 0; --row) {  // bottom-up
            std::vector<uint8_t> line(kRowBytes, 0);
            for (int32_t x = 0; x < kWidth; ++x) {
                const TRGB k = color(x, row);
                line[size_t(3 * x)] = k.b, line[size_t(3 * x + 1)] = k.g, line[size_t(3 * x + 2)] = k.r;
            }
            e.insert(e.end(), line.begin(), line.end());
        }
        e.resize(profileAt, 0);  // the gap (for the second case: an all-opaque mask and more)
        for (uint32_t i = 0; i < c.profileSize; ++i) e.push_back(uint8_t(i * 37 + 11));
        IconEntryRecipe entry;
        entry.width = kWidth, entry.height = kHeight, entry.bitsOrHotY = 24;
        entry.data = e;
        auto d = DecodeIconBytes(MakeIco(kIcon, {entry}));
        ASSERT_FALSE(d->aborted);
        EXPECT_EQ(d->mask, nullptr) << "every pixel opaque";
        for (int y = 0; y < kHeight; y += 7)
            for (int x = 0; x < kWidth; x += 5) ASSERT_EQ(Pixel(*d, x, y), color(x, y)) << x << "," << y;
    }
}

}  // namespace
}  // namespace velmora
