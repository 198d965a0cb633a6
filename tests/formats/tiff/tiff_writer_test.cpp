// The TIFF writer against libtiff: strips, fax coding, depths and layouts,
// alpha, tags, page insertion and failures.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "formats/tiff/lzw.h"
#include "formats/tiff/tiff_writer.h"
#include "image/colorspace.h"
#include "io/progress.h"
#include "io/stream.h"
#include "io/stream_util.h"
#include "tests/formats/tiff/fax_test_rows.h"
#include "tests/formats/tiff/tiff_writer_test_util.h"

namespace velmora {
namespace {

using namespace tifftest;
namespace fs = std::filesystem;

// Skips the test unless both tiffcp and tiff2rgba are installed; WriteAndRead and the render
// checks call both.
#define REQUIRE_LIBTIFF()                                                                                  \
    do {                                                                                                   \
        if (!test::HaveTool("tiffcp") || !test::HaveTool("tiff2rgba")) GTEST_SKIP() << "no libtiff tools"; \
    } while (0)

// A parse failure shows up as a test failure; with no directory, a default one is returned, so the
// caller's own checks fail instead of the test crashing.
TTiffDirectory FirstDirectory(const std::vector<uint8_t>& file) {
    TTiffFile f;
    EXPECT_TRUE(ParseTiff(file, f));
    return f.dirs.empty() ? TTiffDirectory{} : f.dirs[0];
}

// Writes `bmp` to `path` in memory first, then checks libtiff reads it and
// returns its stored samples (tiffcp -c none) and its first directory.
struct TWritten {
    TTiffDirectory dir;        // as written
    std::vector<uint8_t> raw;  // samples as stored, decompressed by libtiff
    // The single page as tiff2rgba renders it; left default-constructed when rendering fails or
    // gives a different number of pages.
    test::PixelImage rendered;
};

// Encodes to memory (expecting 1 page), saves the bytes, and checks that tiffcp can rewrite them
// uncompressed. raw comes from the strips of that uncompressed copy, and the directory comes from
// the encoder's own bytes.
TWritten WriteAndRead(const test::TempDir& tmp, TIEBitmap& bmp, TIOParamsVals& params) {
    TWritten w;
    std::vector<uint8_t> file;
    EXPECT_EQ(EncodeToMemory(&bmp, params, file), 1);
    const fs::path path = tmp / "w.tif", plain = tmp / "plain.tif";
    test::WriteFileBytes(path, file);
    w.dir = FirstDirectory(file);
    std::string messages;
    EXPECT_EQ(TiffcpUncompressed(path, plain, &messages), 0) << messages;
    TTiffFile f;
    // Chunks(0) is the stored data of the first directory, so for uncompressed chunky output its
    // size is rows times row bytes.
    if (ParseTiffFile(plain, f) && !f.dirs.empty()) w.raw = f.Chunks(0);
    std::vector<test::PixelImage> pages;
    if (RenderWithLibtiff(path, pages) && pages.size() == 1)
        w.rendered = pages[0];
    else
        ADD_FAILURE() << "tiff2rgba failed";
    return w;
}

// --- strips ----------------------------------------------------------------------

TEST(TiffWriterStrips, RowsPerStripFollowTheBudget) {
    REQUIRE_LIBTIFF();
    // Case: 1000 RGB pixels make 3000-byte rows, and 200 rows per strip cover 1001 rows as five
    // full strips plus one strip of a single row.
    struct TCase {
        int32_t width, height;
        uint8_t compression;
        uint32_t rowsPerStrip, strips;
    } cases[] = {
        {1000, 1001, tfcNone, 200, 6},  // 3000-byte rows: 5 strips of 200 rows and one of 1
        {1000, 1001, tfcLZW, 200, 6},  {1000, 1001, tfcPackBits, 200, 6},
        {1000, 1001, tfcZip, 1001, 1},  // Deflate: one strip
        {400000, 2, tfcNone, 1, 2},     // a row above twice the budget: still one row per strip
        {7, 3, tfcNone, 3, 1},
    };
    test::TempDir tmp;
    for (const TCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " compression " +
                     std::to_string(c.compression));
        TIEBitmap bmp;
        FillColourField(bmp, c.width, c.height);
        TIOParamsVals params;
        params.TiffCompression = c.compression;
        const TWritten w = WriteAndRead(tmp, bmp, params);
        EXPECT_EQ(w.dir.Value(278), c.rowsPerStrip);
        EXPECT_EQ(w.dir.Count(273), c.strips);
        EXPECT_EQ(w.dir.Count(279), c.strips);
        EXPECT_EQ(test::MaxDifference(w.rendered, test::BitmapToRGB(bmp)), 0);
        // Only uncompressed strips have a predictable size: the last one here is (1001 - 5 * 200)
        // rows * 1000 * 3 = 3000 bytes.
        if (c.compression == tfcNone) {
            EXPECT_EQ(w.dir.Value(279, c.strips - 1),
                      uint64_t(c.height - (c.strips - 1) * c.rowsPerStrip) * uint64_t(c.width) * 3);
        }
    }
}

TEST(TiffWriterStrips, PackBitsRunsAndLiteralsOfEveryLength) {
    REQUIRE_LIBTIFF();
    // Rows of runs of 1..300 equal bytes between literal stretches of up to
    // 300 bytes, so that runs and literals cross the 128-byte limits.
    const int32_t w = 997, h = 40;
    TIEBitmap bmp;
    bmp.SetLocation(ieMemoryBlock);
    ASSERT_TRUE(bmp.Allocate(w, h, ieGray8));
    // A fixed seed gives the same picture on every run, so a failure can be reproduced.
    std::mt19937 rng(5);
    for (int32_t y = 0; y < h; ++y) {
        uint8_t* row = bmp.Scanline(y);
        for (int32_t x = 0; x < w;) {
            // Odd rows get literals of up to 299 bytes and even rows literals of up to 4, so both
            // long literal stretches and rows made almost entirely of runs are covered.
            const int32_t run = 1 + int32_t(rng() % 300), literal = int32_t(rng() % (y % 2 ? 300 : 5));
            const auto v = uint8_t(rng());
            // Both loops stop at the row's end, so the last run or literal in a row may be cut
            // short.
            for (int32_t i = 0; i < run && x < w; ++i) row[x++] = v;
            for (int32_t i = 0; i < literal && x < w; ++i) row[x++] = uint8_t(rng());
        }
    }
    TIOParamsVals p;
    p.BitsPerSample = 8;
    p.SamplesPerPixel = 1;
    p.TiffCompression = tfcPackBits;
    test::TempDir tmp;
    const TWritten out = WriteAndRead(tmp, bmp, p);
    EXPECT_EQ(out.dir.Value(259), 32773u);
    // The uncompressed copy has one byte per pixel with no row padding, which is what lets each
    // row be compared with a single memcmp.
    ASSERT_EQ(out.raw.size(), size_t(w) * h);
    for (int32_t y = 0; y < h; ++y)
        ASSERT_EQ(std::memcmp(&out.raw[size_t(y) * w], bmp.Scanline(y), w), 0) << y;
}

// --- fax ---------------------------------------------------------------------------

// A bilevel picture from the fax coders' test rows (long runs, noise, rows
// that repeat and shift), `height` rows high.
void FaxPicture(TIEBitmap& bmp, int32_t width, int32_t height) {
    // Rows are reused in a cycle once the picture is taller than the test row set.
    const faxtest::TRows rows = faxtest::TestRows(width, 7);
    bmp.SetLocation(ieMemoryBlock);
    ASSERT_TRUE(bmp.Allocate(width, height, ieBW1));
    for (int32_t y = 0; y < height; ++y) {
        const auto& r = rows[size_t(y) % rows.size()];
        uint8_t* line = bmp.Scanline(y);
        // Each byte is inverted as it is copied, so the bitmap holds the complement of the test
        // row's bits.
        for (size_t i = 0; i < r.size(); ++i) line[i] = uint8_t(~r[i]);
    }
}

TEST(TiffWriterFax, EveryFaxCodeAndFillOrderDecodesInLibtiff) {
    REQUIRE_LIBTIFF();
    struct TCase {
        uint8_t compression;
        uint16_t code;
        int32_t width, height;  // a tall one gives two strips
    } cases[] = {
        {tfcHuffman, 2, 301, 90}, {tfcFax3, 3, 301, 90},        {tfcFax3TwoD, 3, 301, 90},
        {tfcFax4, 4, 301, 90},    {tfcFax3TwoD, 3, 2048, 4200}, {tfcFax4, 4, 2048, 4200},
    };
    test::TempDir tmp;
    for (const TCase& c : cases) {
        for (int fillOrder : {1, 2}) {
            // The two tall pages are tried with fill order 1 only.
            if (c.height > 1000 && fillOrder == 2) continue;
            SCOPED_TRACE("compression " + std::to_string(c.compression) + " fill order " +
                         std::to_string(fillOrder) + " height " + std::to_string(c.height));
            TIEBitmap bmp;
            FaxPicture(bmp, c.width, c.height);
            TIOParamsVals params;
            params.BitsPerSample = 1;
            params.SamplesPerPixel = 1;
            params.TiffCompression = c.compression;
            params.TiffFillOrder = fillOrder;
            const TWritten w = WriteAndRead(tmp, bmp, params);
            EXPECT_EQ(w.dir.Value(259), c.code);
            // Fax output is expected as WhiteIsZero (Photometric 0).
            EXPECT_EQ(w.dir.Value(262), 0u);
            EXPECT_EQ(w.dir.Value(266), uint64_t(fillOrder));
            // The third argument is what Value returns for an absent tag, so 99 means "not
            // written"; CleanFaxData (327) has to be present with the value 0.
            EXPECT_EQ(w.dir.Value(327, 0, 99), 0u);
            // Group 3 carries T4Options only and Group 4 T6Options only
            // (libtiff warns on the other code's tag); modified Huffman neither.
            EXPECT_EQ(w.dir.Has(292), c.code == 3);
            // T4Options bit 0 marks two-dimensional coding, so it is 1 for tfcFax3TwoD and 0 for
            // one-dimensional Group 3.
            EXPECT_EQ(w.dir.Value(292, 0, 99), c.code != 3 ? 99u : c.compression == tfcFax3TwoD ? 1u : 0u);
            EXPECT_EQ(w.dir.Has(293), c.code == 4);
            EXPECT_EQ(w.dir.Value(293, 0, 99), c.code == 4 ? 0u : 99u);
            if (test::HaveTool("tiffinfo")) {
                std::string warnings;
                // "2>&1 >/dev/null" sends standard error to the captured output and drops standard
                // output, so only libtiff's warnings and errors are collected.
                test::Run("tiffinfo " + test::Quote((tmp / "w.tif").string()) + " 2>&1 >/dev/null",
                          &warnings);
                EXPECT_EQ(warnings, "") << "libtiff's reader has something to say";
            }
            // The 4200-row pages are expected to be split into two strips.
            EXPECT_EQ(w.dir.Count(273), c.height > 1000 ? 2u : 1u);
            EXPECT_EQ(test::MaxDifference(w.rendered, test::BitmapToRGB(bmp)), 0);
            if (HaveTIFFReader()) {
                TIEBitmap back;
                ASSERT_TRUE(LoadWithOurReader(tmp / "w.tif", 0, back));
                EXPECT_EQ(test::MaxDifference(test::BitmapToRGB(back), test::BitmapToRGB(bmp)), 0);
            }
        }
    }
}

// --- depths and layouts -----------------------------------------------------------------

// Unpacks samples of `bits` bits (most significant first) from packed rows.
std::vector<int> Unpack(const std::vector<uint8_t>& raw, int32_t width, int32_t height, int bits) {
    std::vector<int> v;
    // Rows are padded to whole bytes: 37 samples of 4 bits make 148 bits, so each row takes 19
    // bytes.
    const size_t rowBytes = (size_t(width) * bits + 7) / 8;
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x) {
            int value = 0;
            for (int b = 0; b < bits; ++b) {
                const size_t bit = size_t(x) * bits + b;
                // Bit 0 of a row is the top bit of its first byte, matching the MSB-first packing
                // that TIFF uses with fill order 1.
                value = value << 1 | ((raw[y * rowBytes + bit / 8] >> (7 - bit % 8)) & 1);
            }
            v.push_back(value);
        }
    return v;
}

TEST(TiffWriterPalette, ColorMapCoversTheWrittenDepth) {
    REQUIRE_LIBTIFF();
    test::TempDir tmp;
    struct TCase {
        int colours;
        int bits;          // BitsPerSample asked for
        uint16_t written;  // BitsPerSample written
        bool exact;
    } cases[] = {{3, 4, 4, true}, {3, 2, 2, true}, {40, 4, 4, false}, {200, 8, 8, true}};
    for (const TCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.colours) + " colours at " + std::to_string(c.bits) + " bits");
        TIEBitmap bmp;
        bmp.SetLocation(ieMemoryBlock);
        ASSERT_TRUE(bmp.Allocate(37, 21, ieRGB24));
        for (int32_t y = 0; y < 21; ++y)
            for (int32_t x = 0; x < 37; ++x) {
                // Pixels cycle through the colours in raster order, so every colour is used.
                const int i = (x + 37 * y) % c.colours;
                bmp.SetPixelRGB(x, y, TRGB{uint8_t(i * 6), uint8_t(255 - i), uint8_t(i * 97)});
            }
        TIOParamsVals params;
        params.BitsPerSample = c.bits;
        params.SamplesPerPixel = 1;
        params.TiffPhotometric = tfpPalette;
        const TWritten w = WriteAndRead(tmp, bmp, params);
        EXPECT_EQ(w.dir.Value(262), 3u);
        EXPECT_EQ(w.dir.Value(258), c.written);
        // ColorMap holds 2^bits entries for each of red, green and blue: 3 << 4 = 48 values at 4
        // bits.
        ASSERT_EQ(w.dir.Count(320), 3u << c.written);
        // Entries past the colours used are black.
        const size_t n = size_t(1) << c.written;
        // Starts at the number of colours used, or at n when there are more colours than entries,
        // in which case nothing is checked.
        for (size_t i = size_t(std::min<int>(c.colours, int(n))); i < n; ++i)
            EXPECT_EQ(w.dir.Value(320, i) + w.dir.Value(320, n + i) + w.dir.Value(320, 2 * n + i), 0u) << i;
        // Every stored index must address an entry in the written map.
        for (int v : Unpack(w.raw, 37, 21, c.written)) ASSERT_LT(v, int(n));
        if (c.exact)
            EXPECT_EQ(test::MaxDifference(w.rendered, test::BitmapToRGB(bmp)), 0);
        else
            EXPECT_GT(test::PSNR(w.rendered, test::BitmapToRGB(bmp)), 20);
        // The encoder writes back the depth it actually used into the parameters.
        EXPECT_EQ(params.BitsPerSample, c.written);
    }
}

TEST(TiffWriterPalette, PaletteImageKeepsItsIndexesAndPalette) {
    REQUIRE_LIBTIFF();
    test::TempDir tmp;
    TIEBitmap bmp;
    bmp.SetLocation(ieMemoryBlock);
    ASSERT_TRUE(bmp.Allocate(33, 17, iePal8));
    const TRGB palette[5] = {{10, 20, 30}, {200, 0, 0}, {0, 200, 0}, {0, 0, 200}, {90, 90, 250}};
    // Five palette entries, with pixels taking indexes 0 to 4 along the diagonals.
    bmp.SetPalette(palette, 5);
    for (int32_t y = 0; y < 17; ++y)
        for (int32_t x = 0; x < 33; ++x) bmp.SetPixelByte(x, y, uint8_t((x + y) % 5));
    TIOParamsVals params;
    params.BitsPerSample = 4;
    params.SamplesPerPixel = 1;
    const TWritten w = WriteAndRead(tmp, bmp, params);
    EXPECT_EQ(w.dir.Value(262), 3u);
    // The requested 4 bits are not applied to a palette bitmap: it is written at 8 bits with a
    // full 256-entry map (3 * 256 = 768 values).
    EXPECT_EQ(w.dir.Value(258), 8u);
    EXPECT_EQ(w.dir.Count(320), 768u);
    for (int32_t y = 0; y < 17; ++y)
        for (int32_t x = 0; x < 33; ++x) ASSERT_EQ(w.raw[size_t(y) * 33 + x], bmp.PixelByte(x, y));
    EXPECT_EQ(test::MaxDifference(w.rendered, test::BitmapToRGB(bmp)), 0);
}

TEST(TiffWriterGray, DepthsFollowTheRequestAndTheLayout) {
    REQUIRE_LIBTIFF();
    test::TempDir tmp;
    const int32_t w = 41, h = 13;
    // 16-bit grey written word for word.
    {
        TIEBitmap bmp;
        bmp.SetLocation(ieMemoryBlock);
        ASSERT_TRUE(bmp.Allocate(w, h, ieGray16));
        for (int32_t y = 0; y < h; ++y)
            for (int32_t x = 0; x < w; ++x) bmp.SetPixelWord(x, y, uint16_t(x * 1531 + y * 17));
        TIOParamsVals params;
        params.BitsPerSample = 16;
        params.SamplesPerPixel = 1;
        params.TiffCompression = tfcLZW;
        const TWritten out = WriteAndRead(tmp, bmp, params);
        EXPECT_EQ(out.dir.Value(262), 1u);
        EXPECT_EQ(out.dir.Value(258), 16u);
        ASSERT_EQ(out.raw.size(), size_t(w) * h * 2);
        for (int32_t y = 0; y < h; ++y)
            for (int32_t x = 0; x < w; ++x)
                ASSERT_EQ(LoadLE16(&out.raw[(size_t(y) * w + x) * 2]), bmp.PixelWord(x, y));
    }
    // Grey colour pixels at 4 bits: the top four bits of each grey.
    {
        TIEBitmap bmp;
        TIOParamsVals params;
        MakeInput(TInput::Gray, bmp, params, w, h);
        params.BitsPerSample = 4;
        params.TiffCompression = tfcPackBits;
        const TWritten out = WriteAndRead(tmp, bmp, params);
        EXPECT_EQ(out.dir.Value(262), 1u);
        EXPECT_EQ(out.dir.Value(258), 4u);
        EXPECT_EQ(out.dir.Value(259), 32773u);
        const std::vector<int> v = Unpack(out.raw, w, h, 4);
        for (int32_t y = 0; y < h; ++y)
            for (int32_t x = 0; x < w; ++x) ASSERT_EQ(v[size_t(y) * w + x], bmp.PixelRGB(x, y).r >> 4);
    }
}

TEST(TiffWriterLayouts, EveryLayoutIsWritten) {
    REQUIRE_LIBTIFF();
    test::TempDir tmp;
    struct TCase {
        TIEPixelLayout layout;
        uint16_t photometric, bits, samples;
        double minPSNR;  // 0: identical
    } cases[] = {
        {ieRGB48, 2, 16, 3, 0}, {ieCMYK, 5, 8, 4, 0},   {ieCIELab, 2, 8, 3, 0}, {ieRGB32, 2, 8, 3, 0},
        {ie32f, 2, 8, 3, 0},    {ieGray16, 2, 8, 3, 0}, {ieGray8, 2, 8, 3, 0},  {iePal8, 2, 8, 3, 0},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(LayoutName(c.layout));
        TIEBitmap bmp;
        FillColourField(bmp, 30, 20, c.layout);
        ASSERT_EQ(bmp.Layout(), c.layout);
        // What the image holds, as the library reads it.
        const test::PixelImage picture = test::BitmapToRGB(bmp);
        TIOParamsVals params;  // 8 bits x 3 samples, RGB
        const TWritten w = WriteAndRead(tmp, bmp, params);
        EXPECT_EQ(w.dir.Value(262), c.photometric);
        EXPECT_EQ(w.dir.Value(258), c.bits);
        EXPECT_EQ(w.dir.Value(277), c.samples);
        if (c.layout == ieRGB48) {
            ASSERT_EQ(w.raw.size(), size_t(30) * 20 * 6);
            // Only the first row is compared, as 30 pixels * 6 bytes.
            EXPECT_EQ(std::memcmp(w.raw.data(), bmp.Scanline(0), 30 * 6), 0);
        } else if (c.layout == ieCMYK) {
            // Plain inks in the file, the complement of the image's bytes.
            ASSERT_EQ(w.raw.size(), size_t(30) * 20 * 4);
            for (int32_t y = 0; y < 20; ++y)
                for (int i = 0; i < 30 * 4; ++i)
                    ASSERT_EQ(w.raw[size_t(y) * 120 + i], uint8_t(~bmp.Scanline(y)[i]));
        } else {
            EXPECT_EQ(test::MaxDifference(w.rendered, picture), 0);
        }
    }
}

// --- alpha -------------------------------------------------------------------------------

TEST(TiffWriterAlpha, UnassociatedAlphaRidesWithNoneLZWAndPackBits) {
    REQUIRE_LIBTIFF();
    test::TempDir tmp;
    TIEBitmap bmp;
    FillColourField(bmp, 23, 11);
    for (int32_t y = 0; y < 11; ++y)
        for (int32_t x = 0; x < 23; ++x) bmp.SetAlpha(x, y, uint8_t(x * 11));
    ASSERT_FALSE(bmp.AlphaFull());
    struct TCase {
        uint8_t compression;
        bool alpha;
    } cases[] = {{tfcNone, true}, {tfcLZW, true}, {tfcPackBits, true}, {tfcZip, false}};
    for (const TCase& c : cases) {
        SCOPED_TRACE(int(c.compression));
        TIOParamsVals params;
        params.SamplesPerPixel = 4;  // as read from an RGBA file
        params.TiffCompression = c.compression;
        const TWritten w = WriteAndRead(tmp, bmp, params);
        EXPECT_FALSE(w.dir.Has(317)) << "no predictor with an alpha channel";
        if (!c.alpha) {
            EXPECT_EQ(w.dir.Value(277), 3u);
            EXPECT_FALSE(w.dir.Has(338));
            continue;
        }
        EXPECT_EQ(w.dir.Value(277), 4u);
        EXPECT_EQ(w.dir.Count(258), 4u);
        // ExtraSamples 2 marks unassociated alpha: the colour is stored as it is, not multiplied
        // by alpha.
        EXPECT_EQ(w.dir.Value(338), 2u) << "unassociated alpha";
        ASSERT_EQ(w.raw.size(), size_t(23) * 11 * 4);
        for (int32_t y = 0; y < 11; ++y)
            for (int32_t x = 0; x < 23; ++x) {
                const uint8_t* p = &w.raw[(size_t(y) * 23 + x) * 4];
                const TRGB c0 = bmp.PixelRGB(x, y);
                ASSERT_EQ(p[0], c0.r);
                ASSERT_EQ(p[1], c0.g);
                ASSERT_EQ(p[2], c0.b);
                ASSERT_EQ(p[3], bmp.Alpha(x, y));
            }
    }
}

// --- tags --------------------------------------------------------------------------------

TEST(TiffWriterTags, TextsOrientationResolutionAndPages) {
    TIEBitmap bmp;
    TIOParamsVals base;
    MakeInput(TInput::RGB, bmp, base, 5, 4);
    // Each call starts from a copy of base, applies one setter, encodes to memory and returns the
    // first directory.
    auto write = [&](const std::function<void(TIOParamsVals&)>& set) {
        TIOParamsVals p(base);
        set(p);
        std::vector<uint8_t> file;
        EXPECT_EQ(EncodeToMemory(&bmp, p, file), 1);
        return FirstDirectory(file);
    };
    // Texts: up to four characters in the entry, longer ones with their zero byte.
    TTiffDirectory d = write([](TIOParamsVals& p) {
        p.TiffPageName = "abcd";
        p.TiffDocumentName = "abcde";
        p.TiffImageDescription = "";
    });
    EXPECT_EQ(d.Count(285), 4u);
    // Four characters with no terminator fit in the entry's 4-byte value field, which then holds
    // the text itself rather than an offset.
    EXPECT_EQ(d.fields[285].valueField, LoadLE32(reinterpret_cast<const uint8_t*>("abcd")));
    // "abcde" is stored with its zero byte: 6 bytes, written out of line.
    EXPECT_EQ(d.Count(269), 6u);
    EXPECT_EQ(d.Text(269), "abcde");
    // An empty description is not written at all.
    EXPECT_FALSE(d.Has(270));

    // Orientation: written when not 1; a cleared or unknown value as 1.
    for (auto [value, written] : {std::pair{1, 0}, {6, 6}, {0, 1}, {9, 1}}) {
        d = write([v = value](TIOParamsVals& p) { p.SetOrientation(v); });
        EXPECT_EQ(d.Value(274), uint64_t(written)) << value;
        EXPECT_EQ(d.Has(274), written != 0) << value;
    }

    // Resolution as rationals, inches.
    d = write([](TIOParamsVals& p) {
        p.SetDpiX(72);
        p.SetDpiY(204);
    });
    // Value(282, 0) and Value(282, 1) are the numerator and denominator: 72 / 1.
    EXPECT_EQ(d.Value(282, 0), 72u);
    EXPECT_EQ(d.Value(282, 1), 1u);
    EXPECT_EQ(d.Rational(283), 204.0);
    // ResolutionUnit 2 is the inch.
    EXPECT_EQ(d.Value(296), 2u);

    // Page numbers only when set; positions only when not zero.
    d = write([](TIOParamsVals& p) {
        p.TiffPageNumber = 1;
        p.TiffPageTotal = 3;
        p.TiffXPos = 12;
    });
    EXPECT_EQ(d.Value(297, 0), 1u);
    EXPECT_EQ(d.Value(297, 1), 3u);
    EXPECT_EQ(d.Rational(286), 12.0);
    // The Y position stays 0 here, so YPosition (287) is left out.
    EXPECT_FALSE(d.Has(287));
    d = write([](TIOParamsVals&) {});
    EXPECT_FALSE(d.Has(297));
    // NewSubfileType (254) has to be present with the value 0 here.
    EXPECT_EQ(d.Value(254, 0, 99), 0u);
}

// The smallest profile the colour management library opens: a 128-byte
// header (size, version 2.1, display class, RGB data, XYZ connection space,
// the "acsp" signature) and an empty tag table.
std::vector<uint8_t> MinimalProfile() {
    // 128 bytes of header plus a 4-byte tag count of zero.
    std::vector<uint8_t> p(132, 0);
    // Profile fields are big-endian whatever the host's byte order.
    auto be32 = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) p[at + size_t(i)] = uint8_t(v >> (24 - 8 * i));
    };
    // The first header field is the profile's total size, 132 bytes.
    be32(0, 132);
    be32(8, 0x02100000);
    std::memcpy(&p[12], "mntrRGB XYZ ", 12);
    std::memcpy(&p[36], "acsp", 4);
    return p;
}

// A colour profile is embedded only when it opens: bytes that are no
// profile would make readers refuse the file.
TEST(TiffWriterTags, OnlyAProfileThatOpensIsEmbedded) {
    TIEBitmap bmp;
    TIOParamsVals p;
    MakeInput(TInput::RGB, bmp, p);
    const std::vector<uint8_t> good = MinimalProfile();
    // cut loses part of the header; unsigned_ replaces the first byte of the "acsp" signature.
    std::vector<uint8_t> cut(good.begin(), good.begin() + 100), unsigned_(good);
    unsigned_[36] = 'x';
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        bool embedded;
    };
    const Case cases[] = {{"a profile", good, true},
                          {"text", std::vector<uint8_t>{'p', 'r', 'o', 'f', 'i', 'l', 'e'}, false},
                          {"a header cut short", cut, false},
                          {"no acsp signature", unsigned_, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        p.InputICC.Get().LoadFromBuffer(c.bytes.data(), int64_t(c.bytes.size()));
        // Whether the bytes opened as a profile must match whether the writer embeds them as tag
        // 34675.
        EXPECT_EQ(p.InputICC.Peek()->HasProfile(), c.embedded);
        std::vector<uint8_t> file;
        ASSERT_EQ(EncodeToMemory(&bmp, p, file), 1);
        TTiffFile f;
        ASSERT_TRUE(ParseTiff(file, f));
        ASSERT_EQ(f.dirs[0].Has(34675), c.embedded);
        // An embedded profile is copied byte for byte.
        if (c.embedded) EXPECT_EQ(f.dirs[0].fields.at(34675).bytes, c.bytes);
    }
}

TEST(TiffWriterTags, MetadataBlocksAndLayout) {
    TIEBitmap bmp;
    TIOParamsVals p;
    MakeInput(TInput::Palette, bmp, p, 9, 7);
    p.IptcInfo.Add(2, 5, "Title", 5);
    // A 40000-byte data set is more than the 2-byte IPTC length field can hold (at most 32767), so
    // the writer has to use the extended form.
    const std::vector<uint8_t> caption(40000, 'c');  // needs the extended length form
    p.IptcInfo.Add(2, 120, caption.data(), int32_t(caption.size()));
    p.XmpText = "<x:xmpmeta/>";
    const std::vector<uint8_t> profile = MinimalProfile();
    p.InputICC.Get().LoadFromBuffer(profile.data(), int64_t(profile.size()));
    // The annotation block is stored under the tag chosen in TiffAnnotationTag, 32933 here.
    p.ImagingAnnotations().SetBlock({0, 0, 0, 0, 1, 0, 0, 0});
    p.TiffAnnotationTag = 32933;
    std::vector<uint8_t> file;
    ASSERT_EQ(EncodeToMemory(&bmp, p, file), 1);
    TTiffFile f;
    ASSERT_TRUE(ParseTiff(file, f));
    const TTiffDirectory& d = f.dirs[0];

    // IPTC as LONGs: the standard block padded to whole values.
    ASSERT_EQ(d.Type(33723), 4u);
    const std::vector<uint8_t>& iptc = d.fields.at(33723).bytes;
    EXPECT_EQ(iptc.size(), d.Count(33723) * 4u);
    // Record 2 version data set (1C 02 00, length 2, value 2), then 2:05 "Title", then 2:120,
    // where 80 04 flags a 4-byte length, 0x00009C40 = 40000.
    const std::vector<uint8_t> head = {0x1C, 2,   0,   0,   2,    0, 2,   0x1C, 2,    5, 0, 5,    'T',
                                       'i',  't', 'l', 'e', 0x1C, 2, 120, 0x80, 0x04, 0, 0, 0x9C, 0x40};
    ASSERT_GE(iptc.size(), head.size() + caption.size());
    EXPECT_TRUE(std::equal(head.begin(), head.end(), iptc.begin()));
    // Every byte after the caption is zero padding, added to reach a whole number of LONGs.
    EXPECT_TRUE(std::all_of(iptc.begin() + long(head.size() + caption.size()), iptc.end(),
                            [](uint8_t b) { return b == 0; }));

    // XMP is stored as BYTE (type 1) and the ICC profile as UNDEFINED (type 7), with all 132
    // bytes.
    EXPECT_EQ(d.Type(700), 1u);
    EXPECT_EQ(d.Text(700), "<x:xmpmeta/>");
    EXPECT_EQ(d.Type(34675), 7u);
    EXPECT_EQ(d.Count(34675), 132u);
    EXPECT_EQ(d.Count(32933), 8u);
    // Only the chosen annotation tag is written, not its neighbour 32932.
    EXPECT_FALSE(d.Has(32932));

    // Sorted, unique tags; out-of-line values and the directory at even offsets.
    EXPECT_TRUE(std::is_sorted(d.order.begin(), d.order.end()));
    EXPECT_EQ(d.offset % 2, 0u);
    for (const auto& [tag, field] : d.fields) {
        // Byte size from the TIFF type: SHORT 2, LONG 4, RATIONAL 8, and 1 for any other type this
        // check meets.
        const size_t unit = field.type == 3 ? 2 : field.type == 4 ? 4 : field.type == 5 ? 8 : 1;
        // Only values larger than 4 bytes live outside the entry and need an even offset; tag 273
        // is not checked.
        if (size_t(field.count) * unit > 4 && tag != 273) {
            EXPECT_EQ(field.valueField % 2, 0u) << tag;
        }
    }
}

TEST(TiffWriterTags, FractionsStopAtTheLastConvergentThatFits) {
    struct TCase {
        double x;
        int64_t limit, n, d;
    } cases[] = {
        {72, 0xFFFFFFFF, 72, 1},
        {0.1, 0xFFFFFFFF, 1, 10},
        {204.0 / 98.0, 0xFFFFFFFF, 102, 49},
        {-2.5, 0x7FFFFFFF, -5, 2},
        {1e-12, 0xFFFFFFFF, 0, 1},  // no convergent but 0/1 fits
        {1e-20, 0xFFFFFFFF, 1, 999999999},
        {5e9 + 0.5, 0xFFFFFFFF, 0xFFFFFFFF, 1},  // beyond the field
        {1e20, 0xFFFFFFFF, 999999999, 1},
        {4294967295.0, 0xFFFFFFFF, 4294967295, 1},
    };
    for (const TCase& c : cases) {
        const TIEFraction f = ApproximateFraction(c.x, c.limit);
        EXPECT_EQ(f.Numerator, c.n) << c.x;
        EXPECT_EQ(f.Denominator, c.d) << c.x;
    }
    // Values that need large terms: within the limit, and close.
    for (double x : {M_PI, std::sqrt(2.0), 1.0 / 3.0, 123456.789, 0.000123}) {
        for (int64_t limit : {int64_t(0xFFFFFFFF), int64_t(0x7FFFFFFF), int64_t(1000)}) {
            const TIEFraction f = ApproximateFraction(x, limit);
            EXPECT_LE(f.Numerator, limit);
            EXPECT_LE(f.Denominator, limit);
            EXPECT_GT(f.Denominator, 0);
            // The 1e-6 closeness is checked only for the large limits; with terms capped at 1000,
            // values like 123456.789 cannot come that close.
            if (limit > 1000000) {
                EXPECT_NEAR(double(f.Numerator) / double(f.Denominator), x, 1e-6) << x;
            }
        }
    }
}

TEST(TiffWriterTags, WithoutABitmapOnlyTheDescriptiveDirectory) {
    TIOParamsVals p;
    p.ExifPresent = true;
    p.ExifXResolution = 72;
    p.ExifYResolution = 72;
    p.SetOrientation(0);
    p.TiffImageDescription = "A description";
    std::vector<uint8_t> file;
    // Without a bitmap the encoder still reports one page written.
    ASSERT_EQ(EncodeToMemory(nullptr, p, file), 1);
    const TTiffDirectory d = FirstDirectory(file);
    // The EXIF directory comes too: it always names its version.
    EXPECT_EQ(d.order, (std::vector<uint16_t>{270, 274, 282, 283, 296, 34665}));
    // An orientation of 0 is written as 1, the same as with a bitmap.
    EXPECT_EQ(d.Value(274), 1u);
    EXPECT_EQ(d.Text(270), "A description");
}

// --- parameters stored back, hooks ---------------------------------------------------------

TEST(TiffWriterParams, TheValuesUsedAreStoredBack) {
    TIEBitmap bmp;
    TIOParamsVals p;
    MakeInput(TInput::RGB, bmp, p);
    // Both requests are impossible for RGB input; the encoder falls back to RGB and no compression
    // and stores those choices back in p.
    p.TiffPhotometric = tfpPalette;  // no palette for three samples
    p.TiffCompression = tfcFax4;     // no fax code for colour
    std::vector<uint8_t> file;
    ASSERT_EQ(EncodeToMemory(&bmp, p, file), 1);
    EXPECT_EQ(p.TiffPhotometric, tfpRGB);
    EXPECT_EQ(p.TiffCompression, tfcNone);

    MakeInput(TInput::Gray, bmp, p);
    // JPEG for grey input falls back to no compression, and the grey is written as BlackIsZero.
    p.TiffCompression = tfcJpeg;
    ASSERT_EQ(EncodeToMemory(&bmp, p, file), 1);
    EXPECT_EQ(p.TiffCompression, tfcNone);
    EXPECT_EQ(p.TiffPhotometric, tfpBlackIsZero);
    EXPECT_EQ(FirstDirectory(file).Value(259), 1u);
}

TEST(TiffWriterParams, LZWWithoutAnyEncoderIsWrittenUncompressed) {
    TIEBitmap bmp;
    TIOParamsVals p;
    MakeInput(TInput::RGB, bmp, p);
    p.TiffCompression = tfcLZW;
    p.TiffLZWEncoder = nullptr;  // the module's encoder stands in
    std::vector<uint8_t> file;
    ASSERT_EQ(EncodeToMemory(&bmp, p, file), 1);
    EXPECT_EQ(FirstDirectory(file).Value(259), 5u);
    // Predictor 2 is horizontal differencing, written with LZW.
    EXPECT_EQ(FirstDirectory(file).Value(317), 2u);

    const TTiffLZWDecoder decoder = DefaultTiffLZWDecoder();
    const TTiffLZWEncoder encoder = DefaultTiffLZWEncoder();
    // Removes the default LZW encoder and keeps the decoder, so no encoder is left to use.
    SetDefaultTiffLZWHooks(decoder, nullptr);
    p.TiffCompression = tfcLZW;
    p.TiffLZWEncoder = nullptr;
    const int32_t pages = EncodeToMemory(&bmp, p, file);
    // Restores the hooks before any ASSERT below can return from the test, so later tests still
    // have the encoder.
    SetDefaultTiffLZWHooks(decoder, encoder);
    ASSERT_EQ(pages, 1);
    // With no encoder at all, the page is written uncompressed, the predictor is dropped, and the
    // parameters record tfcNone.
    EXPECT_EQ(FirstDirectory(file).Value(259), 1u);
    EXPECT_FALSE(FirstDirectory(file).Has(317));
    EXPECT_EQ(p.TiffCompression, tfcNone);
}

// --- page insertion ---------------------------------------------------------------------------

// A solid picture `width` pixels wide, so that pages can be told apart.
void Page(TIEBitmap& bmp, int32_t width) {
    bmp.SetLocation(ieMemoryBlock);
    ASSERT_TRUE(bmp.Allocate(width, 6, ieRGB24));
    // The fill colour grows with the width, so every page also has its own colour.
    bmp.Fill(0x102030 * width);
}

std::vector<uint64_t> PageWidths(const fs::path& path) {
    TTiffFile f;
    EXPECT_TRUE(ParseTiffFile(path, f));
    std::vector<uint64_t> widths;
    // ImageWidth of each directory, in chain order; page widths identify the pages.
    for (const auto& d : f.dirs) widths.push_back(d.Value(256));
    return widths;
}

// Opens the existing file for read and write and calls EncodeTIFF with its insert argument set,
// placing the page at TiffImageIndex. Returns the page count it reports; when aborted is given, it
// also returns whether the progress abort flag was set.
int32_t InsertPage(const fs::path& path, int32_t width, int32_t index, bool* aborted = nullptr) {
    TIEBitmap bmp;
    Page(bmp, width);
    TIOParamsVals p;
    p.TiffImageIndex = index;
    p.TiffCompression = tfcLZW;
    bool abortFlag = false;
    TIEProgressInfo progress;
    progress.AbortFlag = &abortFlag;
    TIEWideFileStream stream(path.string(), TIEWideFileStream::fmOpenReadWrite);
    const int32_t pages = EncodeTIFF(stream, true, &bmp, progress, p);
    if (aborted) *aborted = abortFlag;
    return pages;
}

// Three pages 10, 20 and 30 pixels wide, joined by tiffcp.
void ThreePages(const test::TempDir& tmp, const fs::path& out) {
    std::string names;
    for (int32_t w : {10, 20, 30}) {
        TIEBitmap bmp;
        Page(bmp, w);
        TIOParamsVals p;
        const fs::path one = tmp / ("p" + std::to_string(w) + ".tif");
        ASSERT_TRUE(SaveTIFF(bmp, p, one));
        names += test::Quote(one.string()) + " ";
    }
    // Pages are joined in the order 10, 20, 30.
    ASSERT_EQ(test::Run("tiffcp " + names + test::Quote(out.string()) + " >/dev/null 2>&1"), 0);
}

TEST(TiffWriterInsert, PagesGoWhereAskedAndLibtiffReadsThemInOrder) {
    REQUIRE_LIBTIFF();
    test::TempDir tmp;
    const fs::path file = tmp / "three.tif";
    ThreePages(tmp, file);
    // Index 0 puts the new page first.
    EXPECT_EQ(InsertPage(file, 40, 0), 4);
    EXPECT_EQ(PageWidths(file), (std::vector<uint64_t>{40, 10, 20, 30}));
    // An index past the end appends the page.
    EXPECT_EQ(InsertPage(file, 50, 10), 5);  // past the end: appended
    // Index 2 in {40, 10, 20, 30, 50} goes between 10 and 20.
    EXPECT_EQ(InsertPage(file, 60, 2), 6);
    // -1 also appends.
    EXPECT_EQ(InsertPage(file, 70, -1), 7);
    EXPECT_EQ(PageWidths(file), (std::vector<uint64_t>{40, 10, 60, 20, 30, 50, 70}));
    std::string messages;
    // A full rewrite by tiffcp has to find the same chain, in the same order.
    EXPECT_EQ(TiffcpUncompressed(file, tmp / "copy.tif", &messages), 0) << messages;
    EXPECT_EQ(PageWidths(tmp / "copy.tif"), PageWidths(file));
    std::vector<test::PixelImage> pages;
    ASSERT_TRUE(RenderWithLibtiff(file, pages));
    ASSERT_EQ(pages.size(), 7u);
    TIEBitmap expected;
    Page(expected, 60);
    EXPECT_EQ(test::MaxDifference(pages[2], test::BitmapToRGB(expected)), 0);
    if (HaveTIFFReader()) {
        TIEBitmap back;
        ASSERT_TRUE(LoadWithOurReader(file, 2, back));
        EXPECT_EQ(test::MaxDifference(test::BitmapToRGB(back), test::BitmapToRGB(expected)), 0);
    }
}

// Rewrites the next-directory link of the last directory of `path`.
void BreakLastLink(const fs::path& path, uint32_t value) {
    std::vector<uint8_t> bytes = test::ReadFileBytes(path);
    TTiffFile f;
    ASSERT_TRUE(ParseTiff(bytes, f));
    const TTiffDirectory& last = f.dirs.back();
    // The link follows the 2-byte entry count and the 12-byte entries: offset + 2 + 12 * entries.
    StoreLE32(&bytes[last.offset + 2 + 12 * last.order.size()], value);
    test::WriteFileBytes(path, bytes);
}

TEST(TiffWriterInsert, ADamagedChainEndsWhereTheReaderStops) {
    REQUIRE_LIBTIFF();
    test::TempDir tmp;
    const fs::path file = tmp / "three.tif";
    ThreePages(tmp, file);
    TTiffFile f;
    ASSERT_TRUE(ParseTiffFile(file, f));
    // A loop back to the first directory, a link past the end, a link into
    // the header: each is the end of the chain, and the new page mends it.
    for (uint32_t link : {f.dirs[0].offset, uint32_t(fs::file_size(file) + 100), 4u}) {
        SCOPED_TRACE(link);
        fs::copy_file(file, tmp / "bad.tif", fs::copy_options::overwrite_existing);
        BreakLastLink(tmp / "bad.tif", link);
        EXPECT_EQ(InsertPage(tmp / "bad.tif", 40, 10), 4);
        // The new page goes after the three real pages, and the file's chain is whole again.
        EXPECT_EQ(PageWidths(tmp / "bad.tif"), (std::vector<uint64_t>{10, 20, 30, 40}));
        EXPECT_EQ(TiffcpUncompressed(tmp / "bad.tif", tmp / "copy.tif"), 0);
    }
}

TEST(TiffWriterInsert, OnlyLittleEndianFilesTakePages) {
    REQUIRE_LIBTIFF();
    test::TempDir tmp;
    const fs::path file = tmp / "three.tif", big = tmp / "big.tif";
    ThreePages(tmp, file);
    // tiffcp -B writes the same pages big-endian.
    ASSERT_EQ(test::Run("tiffcp -B " + test::Quote(file.string()) + " " + test::Quote(big.string())), 0);
    const std::vector<uint8_t> before = test::ReadFileBytes(big);
    bool aborted = false;
    // Inserting into a big-endian file reports 0 pages, sets the abort flag and leaves every byte
    // of the file as it was.
    EXPECT_EQ(InsertPage(big, 40, 0, &aborted), 0);
    EXPECT_TRUE(aborted);
    EXPECT_EQ(test::ReadFileBytes(big), before);
}

// --- failures ------------------------------------------------------------------------------------

// Stores the first `limit` bytes written and refuses the rest.
class TShortStream : public TStream {
public:
    explicit TShortStream(int64_t limit) : m_limit(limit) {}
    int64_t Read(void* b, int64_t n) override { return m_mem.Read(b, n); }
    int64_t Write(const void* b, int64_t n) override {
        // Room is measured from the current position, so a seek back and rewrite inside the limit
        // still succeeds; bytes past the limit are dropped, and Write reports fewer bytes than
        // asked for.
        const int64_t room = std::max<int64_t>(0, m_limit - m_mem.Position());
        return m_mem.Write(b, std::min(n, room));
    }
    int64_t Seek(int64_t offset, TSeekOrigin origin) override { return m_mem.Seek(offset, origin); }
    int64_t Size() override { return m_mem.Size(); }

private:
    TMemoryStream m_mem;
    int64_t m_limit;
};

TEST(TiffWriterFailures, AShortWriteAnywhereFailsTheEncode) {
    TIEBitmap bmp;
    TIOParamsVals base;
    MakeInput(TInput::RGB, bmp, base);
    for (uint8_t compression : {tfcNone, tfcLZW, tfcPackBits, tfcZip}) {
        TIOParamsVals p(base);
        p.TiffCompression = compression;
        std::vector<uint8_t> whole;
        ASSERT_EQ(EncodeToMemory(&bmp, p, whole), 1);
        // About 97 cut points spread over the file, at least one byte apart, from 0 bytes on up to
        // the last byte.
        for (int64_t limit = 0; limit < int64_t(whole.size());
             limit += std::max<int64_t>(1, int64_t(whole.size()) / 97)) {
            // A fresh copy for each try, because the encoder stores the values it used back in the
            // parameters.
            TIOParamsVals q(base);
            q.TiffCompression = compression;
            TShortStream s(limit);
            bool aborted = false;
            TIEProgressInfo progress;
            progress.AbortFlag = &aborted;
            EXPECT_EQ(EncodeTIFF(s, false, &bmp, progress, q), 0) << int(compression) << " at " << limit;
            EXPECT_TRUE(aborted);
        }
    }
    // Fax output through the fax coders' own write path.
    TIEBitmap bw;
    TIOParamsVals fax;
    MakeInput(TInput::Bilevel, bw, fax);
    fax.TiffCompression = tfcFax4;
    // Forty bytes stops the file before all of the fax data is written.
    TShortStream s(40);
    bool aborted = false;
    TIEProgressInfo progress;
    progress.AbortFlag = &aborted;
    EXPECT_EQ(EncodeTIFF(s, false, &bw, progress, fax), 0);
    EXPECT_TRUE(aborted);
}

TEST(TiffWriterFailures, CancellingFromTheProgressHandlerStopsTheRows) {
    TIEBitmap bmp;
    FillColourField(bmp, 300, 400);
    TIOParamsVals p;
    p.TiffCompression = tfcLZW;
    bool aborted = false;
    struct TState {
        bool* flag;
        int calls = 0;
    } state{&aborted};
    TIEProgressInfo progress;
    progress.AbortFlag = &aborted;
    progress.ProgressData = &state;
    progress.ProgressProc = [](void* data, void*, int percent) {
        auto* s = static_cast<TState*>(data);
        ++s->calls;
        // Sets the abort flag once progress reaches 50%.
        if (percent >= 50) *s->flag = true;
    };
    TMemoryStream stream;
    EXPECT_EQ(EncodeTIFF(stream, false, &bmp, progress, p), 0);
    EXPECT_TRUE(aborted);
    // At most 52 progress calls: the rows stop soon after the flag is set, not at the end of the
    // image.
    EXPECT_LE(state.calls, 52);
}

TEST(TiffWriterFailures, AnEmptyBitmapWritesNothing) {
    TIEBitmap empty;
    TIOParamsVals p;
    std::vector<uint8_t> file;
    // An empty bitmap reports 0 pages, and no bytes are written.
    EXPECT_EQ(EncodeToMemory(&empty, p, file), 0);
    EXPECT_TRUE(file.empty());
}

// JPEG cannot code a row wider than 65500 pixels: both JPEG compressions
// fail the page and leave no file.
TEST(TiffWriterFailures, JpegTooWideLeavesNoFile) {
    test::TempDir tmp;
    // 65600 pixels is wider than the 65500 that JPEG can code.
    TIEBitmap bmp(65600, 2, ieRGB24);
    for (uint8_t c : {tfcJpeg, tfcOldJpeg}) {
        TIOParamsVals p;
        p.TiffCompression = c;
        EXPECT_FALSE(SaveTIFF(bmp, p, tmp / "j.tif"));
        EXPECT_FALSE(fs::exists(tmp / "j.tif"));
    }
}

// --- offsets ---------------------------------------------------------------------------------------

TEST(TiffWriterOffsets, CountFromWhereTheFileBegins) {
    REQUIRE_LIBTIFF();
    TIEBitmap bmp;
    TIOParamsVals p;
    MakeInput(TInput::RGB, bmp, p);
    p.TiffCompression = tfcPackBits;
    p.TiffDocumentName = "a longer text";
    TMemoryStream stream;
    // Twelve bytes already in the stream before the TIFF data starts.
    stream.WriteBuffer("0123456789ab", 12);  // say, a stream header block
    bool aborted = false;
    TIEProgressInfo progress;
    progress.AbortFlag = &aborted;
    ASSERT_EQ(EncodeTIFF(stream, false, &bmp, progress, p), 1);
    // Only the bytes after the prefix are saved as the file; libtiff can render it only if every
    // offset was counted from the TIFF header, not from the start of the stream.
    const std::vector<uint8_t> tiff(stream.Bytes().begin() + 12, stream.Bytes().end());
    test::TempDir tmp;
    test::WriteFileBytes(tmp / "t.tif", tiff);
    std::vector<test::PixelImage> pages;
    ASSERT_TRUE(RenderWithLibtiff(tmp / "t.tif", pages));
    EXPECT_EQ(test::MaxDifference(pages[0], test::BitmapToRGB(bmp)), 0);
}

}  // namespace
}  // namespace velmora
