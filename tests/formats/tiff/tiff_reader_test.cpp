// The TIFF reader on files made to measure: directory chain, tag rules,
// parameters, the checks that refuse damaged files, and the pixel rules
// that the corpus does not reach.
#include <gtest/gtest.h>

#include <zlib.h>

#include <cstring>

#include "formats/params.h"
#include "formats/tiff/ccitt.h"
#include "formats/tiff/lzw.h"
#include "formats/tiff/tiff.h"
#include "image/bitmap.h"
#include "image/mask.h"
#include "io/image_io.h"
#include "io/progress.h"
#include "io/stream.h"
#include "tests/formats/tiff/tiff_builder.h"

namespace velmora {
namespace {

using namespace tifftest;

// Everything one DecodeTIFF call leaves behind: the abort flag, which the progress record points
// at, the page count, the bitmap, the optional alpha mask and the parameters. pages starts at -1,
// so any value of 0 or more was written by the decoder.
struct TRead {
    bool aborted = false;
    int32_t pages = -1;
    TIEBitmap bitmap;
    std::unique_ptr<TIEMask> mask;
    TIOParamsVals params;
};

// Decoding choices, all off by default with page 0. A subIndex of -1 reads the main directory's
// own image, as the plain read in SubDirectoryReplacesThePage shows.
struct TOptions {
    int32_t index = 0;
    int32_t subIndex = -1;
    bool thumbnailOnly = false;
    bool ignoreAlpha = false;
    bool paramsOnly = false;
    bool native = false;
    bool autoRotate = false;
};

// The options go into params before DecodeTIFF runs, because the decoder takes the page index,
// sub-directory, native-format and rotation choices from there. Failure is read from r.aborted,
// which the progress record's AbortFlag aims at.
void Read(const std::vector<uint8_t>& file, TRead& r, const TOptions& o = {}) {
    TIEMemStream stream(file.data(), int64_t(file.size()));
    r.params.SetImageIndex(o.index);
    r.params.TiffSubIndex = o.subIndex;
    r.params.NativePixelFormat = o.native;
    r.params.SetAutoRotate(o.autoRotate);
    TIEProgressInfo progress;
    progress.AbortFlag = &r.aborted;
    // The sixth argument is always false in this helper; the other flags come from the options.
    DecodeTIFF(r.bitmap, stream, r.pages, o.thumbnailOnly, o.ignoreAlpha, false, r.mask, o.paramsOnly,
               progress, &r.params);
}

// One uncompressed strip.
TPage Image(uint32_t width, uint32_t height, uint32_t bits, uint32_t samples, uint32_t photometric,
            std::vector<uint8_t> data) {
    // The tests rely on BasicTags' order: entry 0 is the width (erased in TiffProbes), entry 3 is
    // compression (replaced to pick a codec) and entry 4 is photometric (replaced or erased).
    TPage p;
    p.tags = BasicTags(width, height, bits, samples, photometric);
    p.chunks = {std::move(data)};
    return p;
}

// Byte i is seed + 7 * i, wrapping at 256. With seed 1 the bytes are 1, 8, 15, and so on, so
// neighbouring pixels always differ.
std::vector<uint8_t> Gray8(uint32_t width, uint32_t height, uint8_t seed = 0) {
    std::vector<uint8_t> d(size_t(width) * height);
    for (size_t i = 0; i < d.size(); ++i) d[i] = uint8_t(seed + i * 7);
    return d;
}

// TRGB's braced form lists blue, green, red, as the expected colours in the pixel tests show; for
// grey pixels every channel equals the sample.
TRGB Pixel(const TIEBitmap& b, int x, int y) { return b.ReadPixelAsColor(x, y); }

// --- directory chain ---------------------------------------------------------

TEST(TiffChain, PagesAreCountedAndChosenByIndex) {
    // The first pixels are 10, 30 and 50, so page i shows 10 + 20 * i in its first pixel.
    const auto file = BuildTiff(
        {Image(2, 1, 8, 1, 1, {10, 20}), Image(2, 1, 8, 1, 1, {30, 40}), Image(3, 1, 8, 1, 1, {50, 60, 70})});
    for (int index = 0; index < 3; ++index) {
        TRead r;
        Read(file, r, {.index = index});
        EXPECT_FALSE(r.aborted);
        EXPECT_EQ(r.pages, 3);
        EXPECT_EQ(r.params.TiffImageCount, 3);
        EXPECT_EQ(r.params.ImageCount, 3);
        EXPECT_EQ(Pixel(r.bitmap, 0, 0).g, 10 + 20 * index);
    }
    // Index 3 is one past the last page. The read aborts, but the count of 3 is still filled in,
    // so the chain is walked before the page is picked.
    TRead beyond;
    Read(file, beyond, {.index = 3});
    EXPECT_TRUE(beyond.aborted);
    EXPECT_EQ(beyond.pages, 3);
    EXPECT_EQ(beyond.params.TiffImageCount, 3);
}

// A page's next value aims its chain pointer. A value of 0 or more names an earlier page, so the
// loop closes there, and the expected count is the number of distinct directories before the loop.
TEST(TiffChain, LoopsAndEmptyDirectoriesEndTheChain) {
    struct TCase {
        const char* what;
        std::vector<int> next;  // per page
        int pages;
    };
    const TCase cases[] = {
        {"points at itself", {-2}, 1},
        {"second points back at the first", {-1, 0}, 2},
        {"third points back at the second", {-1, -1, 1}, 3},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<TPage> pages;
        for (int n : c.next) {
            pages.push_back(Image(1, 1, 8, 1, 1, {1}));
            pages.back().next = n;
        }
        TRead r;
        // The last page is read so that a count that missed a page, or read past the loop, would
        // show.
        Read(BuildTiff(pages), r, {.index = c.pages - 1});
        EXPECT_FALSE(r.aborted);
        EXPECT_EQ(r.pages, c.pages);
    }
    // A directory without entries ends the chain and is not a page.
    auto file = BuildTiff({Image(1, 1, 8, 1, 1, {1})});
    // The appended six zero bytes are an entry count of 0 and a next offset of 0, placed at the
    // file's end.
    const uint32_t empty = uint32_t(file.size());
    file.insert(file.end(), {0, 0, 0, 0, 0, 0});
    // The first directory's offset is taken from header bytes 4 and 5 (little-endian). Only the
    // low half is read, which is enough for a file this small.
    const uint32_t first = file[4] | file[5] << 8;
    // The next pointer follows the 2-byte entry count and 12 bytes per entry. For example, a
    // directory at 8 with 10 entries has its pointer at 8 + 2 + 120 = 130.
    const uint32_t nextAt = first + 2 + 12 * (file[first] | file[first + 1] << 8);
    std::memcpy(&file[nextAt], &empty, 4);
    TRead r;
    Read(file, r);
    EXPECT_EQ(r.pages, 1);
}

TEST(TiffChain, HeaderChecks) {
    auto file = BuildTiff({Image(1, 1, 8, 1, 1, {77})});
    file[2] = 43;  // not 42: still read
    TRead r;
    Read(file, r);
    EXPECT_FALSE(r.aborted);
    // The pixel is decoded in spite of the changed version word.
    EXPECT_EQ(Pixel(r.bitmap, 0, 0).r, 77);

    // The three damages are a broken byte-order mark, a first-directory offset of 0, and a file
    // cut off after 6 bytes, in the middle of that offset. Each must abort with no pages counted.
    for (auto damage : {+[](std::vector<uint8_t>& f) { f[0] = 'X'; },
                        +[](std::vector<uint8_t>& f) { std::fill(f.begin() + 4, f.begin() + 8, 0); },
                        +[](std::vector<uint8_t>& f) { f.resize(6); }}) {
        auto bad = BuildTiff({Image(1, 1, 8, 1, 1, {77})});
        damage(bad);
        TRead b;
        Read(bad, b);
        EXPECT_TRUE(b.aborted);
        EXPECT_EQ(b.pages, 0);
    }
}

TEST(TiffChain, SubDirectoryReplacesThePage) {
    TPage main = Image(2, 1, 8, 1, 1, {1, 2});
    main.tags.push_back(Long(330, {0}));  // a single LONG, set below
    auto file = BuildTiff({main, Image(1, 1, 8, 1, 1, {99})});
    // Page 0's next pointer names the second directory: make that the
    // SubIFDs value instead, and end the main chain after page 0.
    const uint32_t first = file[4] | file[5] << 8 | file[6] << 16 | file[7] << 24;
    const uint32_t n = file[first] | file[first + 1] << 8;
    const uint32_t nextAt = first + 2 + 12 * n;
    uint32_t subAt;
    // Page 1's directory offset is saved before the pointer is cleared, so it can become the
    // SubIFDs value.
    std::memcpy(&subAt, &file[nextAt], 4);
    std::memset(&file[nextAt], 0, 4);
    for (uint32_t i = 0; i < n; ++i) {
        uint8_t* e = &file[first + 2 + 12 * i];
        // A single LONG fits in the entry's 4-byte value field at bytes 8 to 11, so the offset is
        // written there directly.
        if ((e[0] | e[1] << 8) == 330) std::memcpy(e + 8, &subAt, 4);
    }
    // The plain read yields the 2-wide main image. Sub-index 0 yields the 1-wide image from the
    // SubIFDs directory.
    TRead plain, sub0;
    Read(file, plain);
    Read(file, sub0, {.subIndex = 0});
    EXPECT_FALSE(sub0.aborted);
    EXPECT_EQ(plain.bitmap.Width(), 2);
    EXPECT_EQ(sub0.bitmap.Width(), 1);
    EXPECT_EQ(Pixel(sub0.bitmap, 0, 0).r, 99);
    EXPECT_EQ(sub0.pages, 1);  // the main chain's count
}

// --- tags and parameters --------------------------------------------------------

std::vector<TTag> RichTags() {
    std::vector<TTag> t = BasicTags(4, 2, 16, 1, 1);
    t.push_back(Ascii(269, "doc"));  // short text: kept in the entry
    t.push_back(Ascii(270, "a longer description"));
    t.push_back(Ascii(285, "page one"));
    t.push_back(Short(297, {2, 5}));
    t.push_back(Short(274, {3}));
    t.push_back(Rational(282, 11811, 100));  // per centimetre
    // At 59.05 per centimetre, 59.05 * 2.54 = 149.987, which is read as 150 DPI. The X value of
    // 118.11 gives 299.9994, which is rounded to 300 DPI, while ExifXResolution keeps the
    // unrounded figure.
    t.push_back(Rational(283, 5905, 100));
    t.push_back(Short(296, {3}));
    t.push_back(Rational(286, 254, 100));
    return t;
}

TEST(TiffTags, BothByteOrdersGiveTheSameImageAndParameters) {
    // Eight 16-bit words, i * 8000 + 123, from 123 to 56123, all within 16 bits. They are stored
    // low byte first in le and high byte first in be.
    std::vector<uint8_t> le(16), be(16);
    for (int i = 0; i < 8; ++i) {
        const uint16_t w = uint16_t(i * 8000 + 123);
        le[2 * i] = uint8_t(w), le[2 * i + 1] = uint8_t(w >> 8);
        be[2 * i] = uint8_t(w >> 8), be[2 * i + 1] = uint8_t(w);
    }
    // Each page matches its file's byte order: pl goes into a little-endian file and pb into a
    // big-endian one.
    TPage pl{RichTags(), {le}}, pb{RichTags(), {be}};
    TRead a, b;
    // BuildTiff's second argument selects big-endian, as the TiffLittleEndian checks confirm. With
    // native set, the words stay 16-bit in ieGray16 and can be compared exactly.
    Read(BuildTiff({pl}, false), a, {.native = true});
    Read(BuildTiff({pb}, true), b, {.native = true});
    ASSERT_FALSE(a.aborted);
    ASSERT_FALSE(b.aborted);
    EXPECT_TRUE(a.params.TiffLittleEndian);
    EXPECT_FALSE(b.params.TiffLittleEndian);
    ASSERT_EQ(a.bitmap.Layout(), ieGray16);
    ASSERT_EQ(b.bitmap.Layout(), ieGray16);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 4; ++x) {
            EXPECT_EQ(a.bitmap.PixelWord(x, y), uint16_t((y * 4 + x) * 8000 + 123));
            EXPECT_EQ(b.bitmap.PixelWord(x, y), a.bitmap.PixelWord(x, y));
        }
    for (const TRead* r : {&a, &b}) {
        const TIOParamsVals& p = r->params;
        EXPECT_EQ(p.TiffDocumentName, std::string("doc\0", 4));  // a short text keeps its zero byte
        EXPECT_EQ(p.TiffImageDescription, "a longer description");
        EXPECT_EQ(p.TiffPageName, "page one");
        EXPECT_EQ(p.TiffPageNumber, 2);
        EXPECT_EQ(p.TiffPageTotal, 5);
        EXPECT_EQ(p.TiffOrientation, 3);
        EXPECT_EQ(p.ExifOrientation, 3);
        EXPECT_EQ(p.DpiX, 300);  // 118.11 per centimetre
        EXPECT_EQ(p.DpiY, 150);
        EXPECT_NEAR(p.ExifXResolution, 299.9994, 1e-3);
        EXPECT_EQ(p.TiffXPos, 6);  // trunc(2.54 * 2.54)
        EXPECT_EQ(p.BitsPerSample, 16);
        EXPECT_EQ(p.SamplesPerPixel, 1);
        EXPECT_EQ(p.Width, 4);
        EXPECT_EQ(p.Height, 2);
        EXPECT_EQ(p.TiffPhotometric, tfpBlackIsZero);
        EXPECT_EQ(p.TiffCompression, tfcNone);
    }
}

TEST(TiffTags, ParamsOnlyFillsParametersAndAllocatesNothing) {
    // A 3 x 2 palette page. The colour map holds 256 reds i * 257, then 256 greens of 0, then 256
    // blues of 65535.
    TPage page = Image(3, 2, 8, 1, 3, Gray8(3, 2));
    std::vector<uint32_t> map(3 * 256);
    for (uint32_t i = 0; i < 256; ++i) map[i] = i * 257, map[256 + i] = 0, map[512 + i] = 65535;
    page.tags.push_back(Short(320, map));
    page.tags.push_back(Short(266, {3}));  // not a fill order: read as 1
    page.tags.push_back(Short(292, {1}));
    page.tags[3] = Short(259, {3});  // Group 3, two-dimensional
    TRead r;
    // Only the directory is parsed, so the bitmap stays empty and no strip is decoded.
    Read(BuildTiff({page}), r, {.paramsOnly = true});
    EXPECT_FALSE(r.aborted);
    EXPECT_TRUE(r.bitmap.IsEmpty());
    EXPECT_EQ(r.params.Width, 3);
    EXPECT_EQ(r.params.TiffCompression, tfcFax3TwoD);
    EXPECT_EQ(r.params.TiffPhotometric, tfpPalette);
    EXPECT_EQ(r.params.TiffFillOrder, 1);
    ASSERT_EQ(r.params.ColorMapCount(), 256);
    // Entry 200 has red 200 * 257 = 51400. Its high byte is 200, blue's is 255 and green's is 0.
    EXPECT_EQ(r.params.ColorMap[200], (TRGB{255, 0, 200}));  // blue, green, red; high bytes of 16-bit values
    EXPECT_EQ(r.params.DpiX, 300);                           // no resolution: the default
    EXPECT_EQ(r.params.ExifXResolution, 0.0);
}

// Each block's tag is matched by the checks below: XMP text, an ICC profile, IPTC records and an
// imaging-annotation block.
TEST(TiffTags, MetadataBlocksAreKept) {
    TPage page = Image(1, 1, 8, 1, 1, {5});
    page.tags.push_back(Undefined(700, {'<', 'x', '/', '>'}));
    page.tags.push_back(Undefined(34675, std::vector<uint8_t>(40, 7)));
    // IPTC is often stored as LONGs: its bytes are taken as they stand.
    TTag iptc = Undefined(33723, {0x1C, 2, 5, 0, 3, 'a', 'b', 'c', 0x1C, 2, 120, 0, 1, 'd', 0, 0});
    // The entry is typed LONG while still carrying its 16 bytes.
    iptc.type = 4;
    page.tags.push_back(iptc);
    page.tags.push_back(Undefined(32933, {1, 2, 3, 4, 5}));
    TRead r;
    // In a big-endian file, a LONG array would normally be byte-swapped. The IPTC checks below
    // pass only if its bytes are kept in stored order.
    Read(BuildTiff({page}, true), r, {.paramsOnly = true});
    EXPECT_EQ(r.params.XmpText, "<x/>");
    ASSERT_TRUE(r.params.InputICC.Exists());
    EXPECT_EQ(r.params.InputICC.Peek()->Raw().size(), 40u);
    ASSERT_EQ(r.params.IptcInfo.Count(), 2);
    EXPECT_EQ(r.params.IptcInfo.Item(0).Dataset, 5);
    EXPECT_EQ(std::string(r.params.IptcInfo.Item(0).Data.begin(), r.params.IptcInfo.Item(0).Data.end()),
              "abc");
    EXPECT_EQ(r.params.IptcInfo.Item(1).Dataset, 120);
    EXPECT_EQ(r.params.TiffAnnotationTag, 32933);
    ASSERT_TRUE(r.params.HasImagingAnnotations());
    EXPECT_EQ(r.params.ImagingAnnotations().Block().size(), 5u);
}

TEST(TiffTags, ExifDirectoryAndMakerNote) {
    // An EXIF directory holding a maker note of a known device whose values
    // lie outside its entries (offsets counted from the file's header).
    auto build = [](uint32_t exifAt, uint32_t noteAt) {
        TPage page = Image(1, 1, 8, 1, 1, {5});
        page.tags.push_back(Long(34665, {exifAt}));
        std::vector<uint8_t> file = BuildTiff({page});
        // The file is padded with zeros up to exifAt, so the EXIF directory starts there.
        // BuildTiff's output must be shorter than that.
        file.resize(exifAt, 0);
        // EXIF directory: one entry, MakerNote UNDEFINED.
        const uint8_t note[] = {
            'P',  'a', 'n', 'a', 's', 'o', 'n', 'i', 'c', 0, 0, 0, 1, 0,  // one entry
            0x10, 0,   2,   0,   6,   0,   0,   0,   0,   0, 0, 0,  // tag 16, ASCII, 6 bytes at (patched)
            'h',  'e', 'l', 'l', 'o', 0};
        const uint8_t exif[] = {1, 0, 0x7C, 0x92, 7, 0, sizeof note, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
        file.insert(file.end(), exif, exif + sizeof exif);
        // The directory's single entry starts after its 2-byte count, and its value offset is 8
        // bytes into the entry. That puts the note's offset at exifAt + 10.
        std::memcpy(&file[exifAt + 10], &noteAt, 4);
        file.resize(noteAt, 0);
        file.insert(file.end(), note, note + sizeof note);
        // The text follows the note's 14-byte header and its one 12-byte entry, at noteAt + 26.
        const uint32_t value = noteAt + 26;
        // The entry's value field lies at 14 + 8 = 22 bytes into the note. It gets a file offset
        // here, which the reader must turn into a position inside the rebuilt note.
        std::memcpy(&file[noteAt + 22], &value, 4);
        return file;
    };
    // The EXIF directory takes 18 bytes from 200, ending at 218, which leaves a gap before the
    // note at 260.
    const auto file = build(200, 260);
    TRead r;
    Read(file, r, {.paramsOnly = true});
    EXPECT_TRUE(r.params.ExifPresent);
    const TIETagsHandler& note = r.params.ExifMakerNote;
    ASSERT_FALSE(note.Empty());
    EXPECT_EQ(note.Device().Signature.substr(0, 9), "Panasonic");
    const auto& rebuilt = note.Rebuilt();
    // The rebuilt note is the entry count (2 bytes), one entry (12 bytes) and the 6 text bytes, 20
    // in all.
    ASSERT_EQ(rebuilt.size(), 2u + 12 + 6);
    // Bytes 10 and 11 are the low half of the entry's value offset. 14 = 2 + 12 places the text
    // right after the entry, counted from the note's own start.
    EXPECT_EQ(rebuilt[10] | rebuilt[11] << 8, 14);  // the value now follows the entry
    EXPECT_EQ(std::string(rebuilt.begin() + 14, rebuilt.end() - 1), "hello");
}

// --- checks that refuse a file --------------------------------------------------------

TEST(TiffChecks, ContradictoryOrUnusableTagsFail) {
    struct TCase {
        const char* what;
        std::vector<TTag> tags;
        bool fails;
    };
    // with() replaces the entry of the same tag number if there is one, or else appends it, so
    // each case changes one rule of an otherwise valid page.
    auto with = [](std::vector<TTag> base, TTag t) {
        for (auto& x : base)
            if (x.tag == t.tag) {
                x = t;
                return base;
            }
        base.push_back(t);
        return base;
    };
    // 2 x 2 RGB, 8 bits per sample, the base most cases alter.
    const auto rgb = BasicTags(2, 2, 8, 3, 2);
    const TCase cases[] = {
        {"bits 8, 8, 16", with(rgb, Short(258, {8, 8, 16})), true},
        {"bits 8, 8, 8", with(rgb, Short(258, {8, 8, 8})), false},
        {"no samples", with(rgb, Short(277, {0})), true},
        {"bits 0", with(BasicTags(2, 2, 8, 1, 1), Short(258, {0})), true},
        {"bits 17", with(BasicTags(2, 2, 8, 1, 1), Short(258, {17})), true},
        {"tile width only", with(rgb, Long(322, {16})), true},
        {"tile length 0", with(with(rgb, Long(322, {16})), Long(323, {0})), true},
        {"a 16 x 16 tile for a 2 x 2 image", with(with(rgb, Long(322, {16})), Long(323, {16})), false},
        {"tiles far larger than their image", with(with(rgb, Long(322, {1 << 20})), Long(323, {1 << 20})),
         true},
        {"palette without a colour map", BasicTags(2, 2, 8, 1, 3), true},
        {"palette with a short colour map",
         with(BasicTags(2, 2, 8, 1, 3), Short(320, std::vector<uint32_t>(3 * 16))), true},
        {"eleven planes", with(with(BasicTags(2, 2, 8, 11, 1), Short(284, {2})), Short(338, {0})), true},
        {"planar configuration 3", with(rgb, Short(284, {3})), true},
        {"compression 34925", with(rgb, Short(259, {34925})), true},
        {"Group 4 with 8-bit samples", with(BasicTags(2, 2, 8, 1, 0), Short(259, {4})), true},
        {"width 0", with(rgb, Long(256, {0})), true},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.what);
        // The strip has 2 * 2 * 11 * 2 = 88 bytes, enough for the largest case (eleven samples of
        // up to 2 bytes per pixel). A failure therefore comes from the tags, not from missing
        // data.
        TPage page{c.tags, {std::vector<uint8_t>(2 * 2 * 11 * 2, 100)}};
        TRead r;
        Read(BuildTiff({page}), r);
        EXPECT_EQ(r.aborted, c.fails);
    }
}

TEST(TiffChecks, OffsetsOutsideTheFileReadAsNothing) {
    // A strip beyond the end, a colour map that does not fit, a strip whose
    // byte count runs past the end: no reads outside the data. A picture
    // none of whose data is in the file fails.
    TPage page = Image(4, 2, 8, 1, 1, {1, 2, 3, 4, 5, 6, 7, 8});
    TRead whole;
    Read(BuildTiff({page}), whole);
    ASSERT_FALSE(whole.aborted);

    TPage moved = page;
    moved.chunks.clear();
    // The one strip's offset is near 2 GiB, far past the file's end. No strip has data, so the
    // page fails.
    moved.tags.push_back(Long(273, {0x7FFFFFF0}));
    moved.tags.push_back(Long(279, {8}));
    TRead far;
    Read(BuildTiff({moved}), far);
    EXPECT_TRUE(far.aborted);

    TPage longCount = page;
    longCount.chunks.clear();
    longCount.tags.push_back(Long(273, {8}));
    // A byte count past the end is cut at the file's end. The strip still decodes, and the page is
    // read.
    longCount.tags.push_back(Long(279, {0xFFFFFFF0}));
    TRead clipped;
    Read(BuildTiff({longCount}), clipped);
    EXPECT_FALSE(clipped.aborted);

    TPage hugeArray = page;
    hugeArray.chunks.clear();
    // The entry declares 0x40000000 LONG offsets, 4 GiB of array. The strip list is read as
    // absent, so there is nothing to decode.
    hugeArray.tags.push_back({273, 4, 0x40000000, {8}, {}});  // a count no file could hold
    TRead absent;
    Read(BuildTiff({hugeArray}), absent);
    EXPECT_TRUE(absent.aborted);  // no strips: nothing to decode
}

TEST(TiffChecks, ThumbnailSizeLimit) {
    // A width of 401 is refused even with a height of 10, while 400 x 400 is read.
    const std::tuple<uint32_t, uint32_t, bool> cases[] = {{401, 10, true}, {400, 400, false}};
    for (auto [w, h, fails] : cases) {
        TRead r;
        Read(BuildTiff({Image(w, h, 8, 1, 1, Gray8(w, h))}), r, {.thumbnailOnly = true});
        EXPECT_EQ(r.aborted, fails) << w << " x " << h;
    }
}

TEST(TiffChecks, WithoutAnLZWDecoderLZWImagesFail) {
    TPage page = Image(2, 1, 8, 1, 1, {});
    page.tags[3] = Short(259, {5});
    TMemoryStream strip;
    void* state = nullptr;
    const uint8_t row[] = {9, 9};
    // state starts null and is carried between calls. The second call, with no data, ends the code
    // stream.
    TiffLZWEncode(row, 2, strip, state);
    TiffLZWEncode(nullptr, 0, strip, state);
    page.chunks = {strip.Bytes()};
    const auto file = BuildTiff({page});

    TRead withHook;
    Read(file, withHook);
    EXPECT_FALSE(withHook.aborted);
    EXPECT_EQ(Pixel(withHook.bitmap, 1, 0).r, 9);

    // The defaults are saved first and put back before the check, so later tests still find an LZW
    // decoder.
    const auto decoder = DefaultTiffLZWDecoder();
    const auto encoder = DefaultTiffLZWEncoder();
    SetDefaultTiffLZWHooks(nullptr, encoder);
    TRead without;
    // Both the default hook and the per-read decoder are cleared, so no LZW decoder is left for
    // the read.
    without.params.TiffLZWDecoder = nullptr;
    TIEMemStream stream(file.data(), int64_t(file.size()));
    TIEProgressInfo progress;
    progress.AbortFlag = &without.aborted;
    DecodeTIFF(without.bitmap, stream, without.pages, false, false, false, without.mask, false, progress,
               &without.params);
    SetDefaultTiffLZWHooks(decoder, encoder);
    EXPECT_TRUE(without.aborted);
}

// --- pixels ----------------------------------------------------------------------------------

TEST(TiffPixels, TwoBitGrayScalesToTheFullRange) {
    // The byte holds the samples 0, 1, 2 and 3, and each is scaled by 85 to reach 255. Photometric
    // 0 inverts them, giving 255, 170, 85 and 0.
    for (uint32_t photometric : {1u, 0u}) {
        TRead r;
        Read(BuildTiff({Image(4, 1, 2, 1, photometric, {0b00011011})}), r);
        ASSERT_FALSE(r.aborted);
        const int expect[4] = {0, 85, 170, 255};
        for (int x = 0; x < 4; ++x)
            EXPECT_EQ(Pixel(r.bitmap, x, 0).g, photometric == 1 ? expect[x] : 255 - expect[x]);
    }
}

TEST(TiffPixels, OddDepthsReachWhite) {
    // 3-, 5- and 6-bit samples at their maximum are white, not dark grey.
    for (uint32_t bits : {3u, 5u, 6u, 7u}) {
        TRead r;
        // Eight samples of bits each fill exactly bits bytes. With all bits set, the last pixel
        // holds the maximum value.
        Read(BuildTiff({Image(8, 1, bits, 1, 1, std::vector<uint8_t>(bits, 0xFF))}), r);
        EXPECT_EQ(Pixel(r.bitmap, 7, 0).g, 255) << bits << " bits";
    }
}

TEST(TiffPixels, BilevelWithoutPhotometricIsWhiteIsZero) {
    // Two rows of 8 pixels: 0x0F = four white, four black in white-is-zero.
    std::vector<uint8_t> rows = {0x0F, 0xF0};
    std::vector<TTag> tags = BasicTags(8, 2, 1, 1, 0);
    // Entry 4 is the photometric tag, so the page has no photometric tag at all.
    tags.erase(tags.begin() + 4);  // no Photometric
    TRead plain;
    Read(BuildTiff({TPage{tags, {rows}}}), plain);
    ASSERT_EQ(plain.bitmap.Layout(), ieBW1);
    EXPECT_EQ(plain.bitmap.Scanline(0)[0], 0xF0);  // 1 = white
    EXPECT_EQ(plain.bitmap.Scanline(1)[0], 0x0F);

    // The same rows coded in each CCITT scheme read alike; marked
    // black-is-zero they read as the complement.
    for (uint32_t compression : {2u, 3u, 4u}) {
        TMemoryStream coded;
        TFaxEncoderState state;
        // Each 8-pixel row is one byte, coded on its own in the chosen scheme.
        for (const uint8_t& row : rows) {
            if (compression == 2) EncodeFaxHuffmanRow(&row, 8, coded, 1, nullptr);
            if (compression == 3) EncodeFax1DRow(&row, 8, coded, 1, nullptr, state);
            if (compression == 4) EncodeFax4Row(&row, 8, coded, 1, nullptr, state);
        }
        // Group 4 takes one more call with no row to close the coding before the strip is
        // finished.
        if (compression == 4) EncodeFax4Row(nullptr, 8, coded, 1, nullptr, state);
        FinishFaxStrip(coded, 1, nullptr, state);
        // -1 drops the photometric tag. 1 marks the page black-is-zero, and every bit of the
        // result flips.
        for (int photometric : {-1, 1}) {
            std::vector<TTag> t = BasicTags(8, 2, 1, 1, 0, compression);
            if (photometric < 0)
                t.erase(t.begin() + 4);
            else
                t[4] = Short(262, {uint32_t(photometric)});
            TRead r;
            Read(BuildTiff({TPage{t, {coded.Bytes()}}}), r);
            SCOPED_TRACE(compression);
            ASSERT_FALSE(r.aborted);
            const uint8_t flip = photometric == 1 ? 0xFF : 0x00;
            EXPECT_EQ(r.bitmap.Scanline(0)[0], 0xF0 ^ flip);
            EXPECT_EQ(r.bitmap.Scanline(1)[0], 0x0F ^ flip);
        }
    }
}

TEST(TiffPixels, StripLayoutRules) {
    // RowsPerStrip 0 and -1 mean one strip; a strip's rows beyond its data
    // stay as allocated.
    for (uint32_t rps : {0u, 0xFFFFFFFFu}) {
        TPage page = Image(2, 3, 8, 1, 1, {1, 2, 3, 4, 5, 6});
        page.tags.push_back(Long(278, {rps}));
        TRead r;
        Read(BuildTiff({page}), r);
        // Pixel (1, 2) is byte 6, in the third row, so all three rows came from the one strip.
        EXPECT_EQ(Pixel(r.bitmap, 1, 2).r, 6) << rps;
    }
    TPage twoStrips = Image(2, 3, 8, 1, 1, {});
    twoStrips.tags.push_back(Long(278, {2}));
    // With 2 rows per strip, strip 1 holds rows 0 and 1. Row 2 needs 2 bytes but its strip has 1,
    // so only pixel (0, 2) gets data.
    twoStrips.chunks = {{1, 2, 3, 4}, {5}};  // the last strip is one byte short
    TRead r;
    Read(BuildTiff({twoStrips}), r);
    EXPECT_EQ(Pixel(r.bitmap, 0, 2).r, 5);
}

std::vector<uint8_t> PackBitsStrip() {
    // Row 1: literal 3 bytes, run of 2 x 9 (row of 5 bytes). Row 2: -128
    // (skipped), then a run of 7 x 4 that passes the row's end and is cut.
    return {2, 1, 2, 3, uint8_t(-1), 9, 0x80, uint8_t(-6), 4};
}

TEST(TiffPixels, PackBitsRules) {
    // The 5-pixel rows are PackBits-coded, with each row's data cut at the row's end, as in
    // PackBitsStrip's second row.
    TPage page = Image(5, 2, 8, 1, 1, PackBitsStrip());
    page.tags[3] = Short(259, {32773});
    TRead r;
    Read(BuildTiff({page}), r);
    ASSERT_FALSE(r.aborted);
    // Row 1 shows the -128 byte was passed over and the 7-byte run was cut at 5.
    const int row0[] = {1, 2, 3, 9, 9}, row1[] = {4, 4, 4, 4, 4};
    for (int x = 0; x < 5; ++x) {
        EXPECT_EQ(Pixel(r.bitmap, x, 0).r, row0[x]);
        EXPECT_EQ(Pixel(r.bitmap, x, 1).r, row1[x]);
    }
}

// zlib's compress writes a zlib stream. The buffer is sized by compressBound and then trimmed to
// the length actually written.
std::vector<uint8_t> Deflate(const std::vector<uint8_t>& data) {
    uLongf size = compressBound(uLong(data.size()));
    std::vector<uint8_t> out(size);
    compress(out.data(), &size, data.data(), uLong(data.size()));
    out.resize(size);
    return out;
}

TEST(TiffPixels, PredictorIsUndoneForEveryDeflateCodeAndPackBits) {
    // 3 x 1 RGB 16-bit and 2 x 1 four-sample 8-bit, differenced.
    const uint16_t words[9] = {1000, 2000, 3000, 1100, 2200, 3300, 900, 1800, 2700};
    std::vector<uint8_t> diff16;
    for (int i = 0; i < 9; ++i) {
        // Pixel 2's red gives 900 - 1100, which wraps to 65336. Undoing the predictor adds 1100
        // back modulo 65536, returning 900.
        const uint16_t d = uint16_t(words[i] - (i >= 3 ? words[i - 3] : 0));
        diff16.push_back(uint8_t(d));
        diff16.push_back(uint8_t(d >> 8));
    }
    // Both compression codes carry the same zlib data and must undo the predictor alike.
    for (uint32_t compression : {8u, 32946u}) {
        TPage page = Image(3, 1, 16, 3, 2, Deflate(diff16));
        page.tags[3] = Short(259, {compression});
        page.tags.push_back(Short(317, {2}));
        TRead r;
        Read(BuildTiff({page}), r, {.native = true});
        ASSERT_EQ(r.bitmap.Layout(), ieRGB48);
        uint16_t red, green, blue;
        r.bitmap.PixelRGB48(2, 0, red, green, blue);
        EXPECT_EQ(red, 900) << compression;
        EXPECT_EQ(blue, 2700) << compression;
    }
    // PackBits, four samples (the fourth is alpha).
    const uint8_t rgba[8] = {10, 20, 30, 255, 15, 25, 35, 128};
    // The header byte 7 starts a literal run of 8 bytes. The differences use a stride of 4, so the
    // alpha difference is 128 - 255, which wraps to 129, and undoing it gives 255 + 129 = 384, or
    // 128 modulo 256.
    std::vector<uint8_t> packed = {7};
    for (int i = 0; i < 8; ++i) packed.push_back(uint8_t(rgba[i] - (i >= 4 ? rgba[i - 4] : 0)));
    TPage page = Image(2, 1, 8, 4, 2, packed);
    page.tags[3] = Short(259, {32773});
    page.tags.push_back(Short(317, {2}));
    // Extra-sample value 2 sends the fourth sample to the mask, where 128 is expected.
    page.tags.push_back(Short(338, {2}));
    TRead r;
    Read(BuildTiff({page}), r);
    // Braced in blue, green, red order: red 15, green 25, blue 35.
    EXPECT_EQ(Pixel(r.bitmap, 1, 0), (TRGB{35, 25, 15}));
    ASSERT_NE(r.mask, nullptr);
    EXPECT_EQ(r.mask->GetPixel(1, 0), 128);
}

TEST(TiffPixels, AlphaAsMask) {
    struct TCase {
        const char* what;
        std::vector<TTag> tags;
        std::vector<uint8_t> data;
        bool ignoreAlpha;
        TRGB colour;  // of the pixel (not checked for CMYK, which goes through a colour profile)
        int alpha;    // -1: no mask written
    };
    std::vector<uint32_t> map(3 * 256, 0);
    // Entry 2's red is at its maximum and its other channels are 0, so index 2 reads as TRGB{0, 0,
    // 255}.
    map[2] = 65535;  // entry 2: pure red
    auto palette = BasicTags(1, 1, 8, 2, 3);
    palette.push_back(Short(320, map));
    auto withExtra = [](std::vector<TTag> t, uint32_t extra) {
        t.push_back(Short(338, {extra}));
        return t;
    };
    const TCase cases[] = {
        {"RGB, fourth sample undeclared",
         BasicTags(1, 1, 8, 4, 2),
         {200, 100, 50, 77},
         false,
         {50, 100, 200},
         77},
        {"RGB, fourth sample ignored",
         BasicTags(1, 1, 8, 4, 2),
         {200, 100, 50, 77},
         true,
         {50, 100, 200},
         -1},
        // Associated alpha: the colours were multiplied by alpha / 255.
        {"RGB, associated alpha",
         withExtra(BasicTags(1, 1, 8, 4, 2), 1),
         {100, 50, 25, 128},
         false,
         {49, 99, 199},
         128},
        {"grey, associated alpha",
         withExtra(BasicTags(1, 1, 8, 2, 1), 1),
         {64, 128},
         false,
         {127, 127, 127},
         128},
        {"palette with alpha: the value itself", palette, {2, 64}, false, {0, 0, 255}, 64},
        {"CMYK, unassociated fifth sample",
         withExtra(BasicTags(1, 1, 8, 5, 5), 2),
         {0, 0, 0, 0, 99},
         false,
         {255, 255, 255},
         99},
        {"CMYK, fifth sample unspecified",
         withExtra(BasicTags(1, 1, 8, 5, 5), 0),
         {0, 0, 0, 0, 99},
         false,
         {255, 255, 255},
         -1},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.what);
        TRead r;
        Read(BuildTiff({TPage{c.tags, {c.data}}}), r, {.ignoreAlpha = c.ignoreAlpha});
        ASSERT_FALSE(r.aborted);
        const TRGB got = Pixel(r.bitmap, 0, 0);
        // Cases whose name starts with CMYK skip the colour checks. Only their mask is checked.
        if (std::string(c.what).rfind("CMYK", 0) != 0) {
            EXPECT_NEAR(got.r, c.colour.r, 2);
            EXPECT_NEAR(got.g, c.colour.g, 2);
            EXPECT_NEAR(got.b, c.colour.b, 2);
        }
        if (c.alpha < 0) {
            // Either no mask was made, or it was made fully opaque.
            EXPECT_TRUE(!r.mask || r.mask->Full());
        } else {
            ASSERT_TRUE(r.mask && !r.mask->Full());
            EXPECT_EQ(r.mask->GetPixel(0, 0), c.alpha);
        }
    }
}

TEST(TiffPixels, SixteenBitGreyOfOneScannerHoldsTwelveBits) {
    // The same 0x0ABC sample gives 0xAB when the software string is the first one, read as 12 bits
    // shifted up by 4, and its high byte 0x0A otherwise.
    const std::pair<const char*, int> cases[] = {{"Look@Molli v1.1 scan", 0xAB}, {"Other", 0x0A}};
    for (auto [software, expect] : cases) {
        TPage page = Image(1, 1, 16, 1, 1, {0xBC, 0x0A});  // 0x0ABC, little-endian
        page.tags.push_back(Ascii(305, software));
        TRead r;
        Read(BuildTiff({page}), r);
        EXPECT_EQ(Pixel(r.bitmap, 0, 0).r, expect) << software;
    }
}

TEST(TiffPixels, YCbCrSubsampledRows) {
    // Grey YCbCr (Cb = Cr = 128): a 4 x 1 row of 2 x 1 units is 8 bytes; a
    // 2 x 2 unit covers two rows, and a subsampling of 0 counts as 2.
    TPage h21 = Image(4, 1, 8, 3, 6, {10, 20, 128, 128, 30, 40, 128, 128});
    h21.tags.push_back(Short(530, {2, 1}));
    TRead r;
    Read(BuildTiff({h21}), r);
    ASSERT_FALSE(r.aborted);
    const int luma[4] = {10, 20, 30, 40};
    for (int x = 0; x < 4; ++x)
        EXPECT_EQ(Pixel(r.bitmap, x, 0), (TRGB{uint8_t(luma[x]), uint8_t(luma[x]), uint8_t(luma[x])}));

    for (uint32_t declared : {2u, 0u}) {
        // One 2 x 2 unit: four luma bytes, row by row (10, 20 on top, 30, 40 below), then one Cb
        // and one Cr.
        TPage h22 = Image(2, 2, 8, 3, 6, {10, 20, 30, 40, 128, 128});
        h22.tags.push_back(Short(530, {declared, declared}));
        TRead q;
        Read(BuildTiff({h22}), q);
        // Right values on row 1 show both rows came from the single unit, which needs a declared 0
        // to be read as 2.
        EXPECT_EQ(Pixel(q.bitmap, 0, 1).g, 30) << declared;
        EXPECT_EQ(Pixel(q.bitmap, 1, 1).g, 40) << declared;
    }
}

TEST(TiffPixels, NativeLayouts) {
    std::vector<uint32_t> map(3 * 256, 0);
    map[5] = 65535;
    auto palette = BasicTags(2, 1, 8, 1, 3);
    palette.push_back(Short(320, map));
    struct TCase {
        const char* what;
        std::vector<TTag> tags;
        std::vector<uint8_t> data;
        TIEPixelLayout native;
    };
    // Each native layout must show the same colours as the default RGB24 read. 4-bit grey has no
    // native layout of its own and stays RGB24.
    const TCase cases[] = {
        {"palette 8", palette, {5, 0}, iePal8},
        {"grey 8", BasicTags(2, 1, 8, 1, 1), {1, 2}, ieGray8},
        {"grey 16", BasicTags(2, 1, 16, 1, 0), {1, 2, 3, 4}, ieGray16},
        {"CMYK 8", BasicTags(2, 1, 8, 4, 5), std::vector<uint8_t>(8, 30), ieCMYK},
        {"RGB 16", BasicTags(2, 1, 16, 3, 2), std::vector<uint8_t>(12, 30), ieRGB48},
        {"grey 4", BasicTags(2, 1, 4, 1, 1), {0x1F}, ieRGB24},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.what);
        TRead plain, native;
        const auto file = BuildTiff({TPage{c.tags, {c.data}}});
        Read(file, plain);
        Read(file, native, {.native = true});
        ASSERT_FALSE(native.aborted);
        EXPECT_EQ(plain.bitmap.Layout(), ieRGB24);
        EXPECT_EQ(native.bitmap.Layout(), c.native);
        for (int x = 0; x < 2; ++x) EXPECT_EQ(Pixel(native.bitmap, x, 0), Pixel(plain.bitmap, x, 0));
    }
}

TEST(TiffPixels, AutoRotateTurnsImageAndMask) {
    // 3 x 2 grey with alpha; every orientation against the picture it shows.
    const uint8_t v[2][3] = {{1, 2, 3}, {4, 5, 6}};
    std::vector<uint8_t> data;
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x) data.insert(data.end(), {v[y][x], uint8_t(100 + v[y][x])});
    for (uint32_t orientation = 1; orientation <= 8; ++orientation) {
        SCOPED_TRACE(orientation);
        TPage page = Image(3, 2, 8, 2, 1, data);
        page.tags.push_back(Short(274, {orientation}));
        page.tags.push_back(Short(338, {2}));
        TRead r;
        Read(BuildTiff({page}), r, {.autoRotate = true});
        ASSERT_FALSE(r.aborted);
        // Orientations 5 to 8 swap the axes, so the 3 x 2 picture becomes 2 x 3.
        const bool turned = orientation >= 5;
        ASSERT_EQ(r.bitmap.Width(), turned ? 2 : 3);
        ASSERT_EQ(r.mask->Width(), r.bitmap.Width());
        EXPECT_EQ(r.params.Width, r.bitmap.Width());
        // Where the stored pixel (sx, sy) shows, by the TIFF 6.0 definitions.
        for (int sy = 0; sy < 2; ++sy)
            for (int sx = 0; sx < 3; ++sx) {
                int x = sx, y = sy;
                // For example, with orientation 6 the stored (0, 0) shows at (1 - 0, 0) = (1, 0),
                // the top-right of the 2-wide result.
                switch (orientation) {
                    case 2: x = 2 - sx; break;
                    case 3: x = 2 - sx, y = 1 - sy; break;
                    case 4: y = 1 - sy; break;
                    case 5: x = sy, y = sx; break;
                    case 6: x = 1 - sy, y = sx; break;
                    case 7: x = 1 - sy, y = 2 - sx; break;
                    case 8: x = sy, y = 2 - sx; break;
                }
                EXPECT_EQ(Pixel(r.bitmap, x, y).g, v[sy][sx]) << sx << "," << sy;
                EXPECT_EQ(r.mask->GetPixel(x, y), 100 + v[sy][sx]);
            }
        // The tag keeps the value in the file even though the pixels were turned.
        EXPECT_EQ(r.params.TiffOrientation, int(orientation));  // as read
    }
}

TEST(TiffPixels, TilesAreCroppedAndPlacedInEveryPlanarConfiguration) {
    // 5 x 3 RGB in 4 x 2 tiles, chunky and separate planes.
    auto sample = [](int x, int y, int c) { return uint8_t(10 * x + 50 * y + c); };
    for (uint32_t planar : {1u, 2u}) {
        SCOPED_TRACE(planar);
        TPage page;
        page.tags = BasicTags(5, 3, 8, 3, 2);
        page.tags.push_back(Short(284, {planar}));
        page.tags.push_back(Long(322, {4}));
        page.tags.push_back(Long(323, {2}));
        page.tiled = true;
        const int planes = planar == 2 ? 3 : 1;
        // Tiles go in plane order, then row, then column. Separate planes give 3 * 4 = 12 chunks
        // of one sample each; chunky gives 4 chunks of three.
        for (int p = 0; p < planes; ++p)
            for (int ty = 0; ty < 2; ++ty)
                for (int tx = 0; tx < 2; ++tx) {
                    std::vector<uint8_t> tile;
                    for (int y = 0; y < 2; ++y)
                        for (int x = 0; x < 4; ++x)
                            for (int c = 0; c < 3; ++c)
                                if (planes == 1 || c == p) tile.push_back(sample(tx * 4 + x, ty * 2 + y, c));
                    page.chunks.push_back(tile);
                }
        TRead r;
        Read(BuildTiff({page}), r);
        ASSERT_FALSE(r.aborted);
        ASSERT_EQ(r.bitmap.Width(), 5);
        ASSERT_EQ(r.bitmap.Height(), 3);
        for (int y = 0; y < 3; ++y)
            for (int x = 0; x < 5; ++x)
                EXPECT_EQ(Pixel(r.bitmap, x, y), (TRGB{sample(x, y, 2), sample(x, y, 1), sample(x, y, 0)}));
    }
}

TEST(TiffPixels, CancelStopsTheDecoding) {
    const uint32_t w = 64, h = 256;
    // Decoded fully, the last pixel would be 1 + 16383 * 7 modulo 256 = 250, so a 0 there shows
    // its row was never written.
    const auto file = BuildTiff({Image(w, h, 8, 1, 1, Gray8(w, h, 1))});
    TIEImageIO io;
    int calls = 0;
    io.OnProgress = [&](TIEImageIO& self, int percent) {
        ++calls;
        // The first report from 10 up to, but not including, 100 aborts the load part-way.
        if (percent >= 10 && percent < 100) self.SetAborted(true);
    };
    io.LoadImageBuffer(file.data(), int64_t(file.size()), fkTIFF);
    EXPECT_TRUE(io.Aborted());
    EXPECT_EQ(io.Bitmap()->PixelRGB(w - 1, h - 1).r, 0);  // the last rows were never decoded
}

// --- detection -----------------------------------------------------------------------------

TEST(TiffProbes, Detection) {
    const auto tiff = BuildTiff({Image(1, 1, 8, 1, 1, {1})});
    const auto tiffBE = BuildTiff({Image(1, 1, 8, 1, 1, {1})}, true);
    TPage noSize = Image(1, 1, 8, 1, 1, {1});
    noSize.tags.erase(noSize.tags.begin());  // no ImageWidth
    TPage dng = Image(1, 1, 8, 1, 1, {1});
    dng.tags.push_back(Byte(50706, {1, 4, 0, 0}));
    TPage cfa = Image(1, 1, 8, 1, 1, {1});
    cfa.tags[4] = Short(262, {32803});
    TPage hdp = Image(1, 1, 8, 1, 1, {1});
    for (uint16_t t : {48256, 48257, 48129, 48320, 48321}) hdp.tags.push_back(Long(t, {1}));
    // A big-endian file with byte 8 set to 0xBA, padded to at least 9 bytes if needed, must be
    // refused.
    auto ba = tiffBE;
    ba.resize(std::max<size_t>(ba.size(), 9));
    ba[8] = 0xBA;

    struct TCase {
        const char* what;
        std::vector<uint8_t> file;
        bool tiff, raw, hd;
    };
    const TCase cases[] = {
        {"little-endian", tiff, true, false, false},
        {"big-endian", tiffBE, true, false, false},
        {"no width", BuildTiff({noSize}), false, false, false},
        {"DNG", BuildTiff({dng}), true, true, false},
        {"colour filter array", BuildTiff({cfa}), true, true, false},
        {"HD Photo", BuildTiff({hdp}), true, false, true},
        {"HD Photo tags in a big-endian file", BuildTiff({hdp}, true), true, false, false},
        {"big-endian with 0xBA at 8", ba, false, false, false},
        {"eight bytes", {'I', 'I', 42, 0, 8, 0, 0, 0}, false, false, false},
        {"text", {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'}, false, false, false},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Two leading bytes put the file at position 2. Each probe must work from there and leave
        // the position unchanged, as the check on s.Position() requires.
        std::vector<uint8_t> padded = {0xAA, 0xBB};  // tests run from the stream's position
        padded.insert(padded.end(), c.file.begin(), c.file.end());
        TIEMemStream s(padded.data(), int64_t(padded.size()));
        s.SetPosition(2);
        EXPECT_EQ(ProbeTIFF(s), c.tiff);
        EXPECT_EQ(ProbeCameraRawTIFF(s), c.raw);
        EXPECT_EQ(ProbeHDP(s), c.hd);
        EXPECT_EQ(s.Position(), 2);
    }
}

TEST(TiffTagsListing, NamesTypesAndCounts) {
    TPage page = Image(3, 1, 8, 1, 1, {1, 2, 3});
    page.tags.push_back(Ascii(305, "me"));
    page.tags.push_back(Short(65000, {1, 2, 3}));
    // A big-endian file with ten entries: the tags from Image plus a software text and an unnamed
    // tag 65000.
    const auto file = BuildTiff({page}, true);
    TIEMemStream s(file.data(), int64_t(file.size()));
    const auto tags = ListTIFFTags(s);
    ASSERT_EQ(tags.size(), 10u);
    EXPECT_EQ(tags[0].Tag, 256);
    EXPECT_EQ(tags[0].Name, "ImageWidth");
    EXPECT_EQ(tags[0].TypeName, "LONG");
    const auto& last = tags.back();
    EXPECT_EQ(last.Tag, 65000);
    // A tag number with no known name gets an empty name but still its type and count.
    EXPECT_EQ(last.Name, "");
    EXPECT_EQ(last.TypeName, "SHORT");
    EXPECT_EQ(last.Count, 3u);
    // The listing leaves the stream where it found it.
    EXPECT_EQ(s.Position(), 0);
    // The file has one page, so asking for index 1 lists nothing.
    EXPECT_TRUE(ListTIFFTags(s, 1).empty());
}

}  // namespace
}  // namespace velmora
