// The PSD writer: the bytes of the sections, PackBits runs, every layout read
// back by our reader and by ImageMagick, the resources as exiftool lists
// them, the transparent index, and failures (layouts, sizes, short writes).
#include <gtest/gtest.h>

#include <random>

#include "formats/params.h"
#include "formats/psd/psd.h"
#include "image/bitmap.h"
#include "io/image_io.h"
#include "io/progress.h"
#include "io/stream.h"
#include "io/stream_util.h"
#include "tests/formats/psd/psd_builder.h"
#include "tests/formats/pxm/raster_test_util.h"

namespace velmora {
namespace {

using psdtest::Bytes;
using test::PixelImage;
namespace fs = std::filesystem;

// The sections of a written file, found by an independent walk.
struct TWalk {
    // Header fields as read at fixed offsets 12, 14, 18, 22 and 24; colorData is the colour-mode
    // section's contents and resources holds (id, data) pairs without padding.
    int channels = 0, height = 0, width = 0, depth = 0, mode = 0;
    Bytes colorData;
    std::vector<std::pair<int, Bytes>> resources;
    size_t layerSection = 0, layerLength = 0;  // offset of the contents
    size_t image = 0;                          // offset of the compression field
};

// Walks only as far as the image data. The colour section starts at 26, each section begins with a
// 4-byte big-endian length, and the walk relies on every resource having an empty name. Nothing is
// bounds-checked, so it suits only files this writer produced.
TWalk Walk(const Bytes& f) {
    TWalk w;
    w.channels = LoadBE16(&f[12]);
    w.height = int(LoadBE32(&f[14]));
    w.width = int(LoadBE32(&f[18]));
    w.depth = LoadBE16(&f[22]);
    w.mode = LoadBE16(&f[24]);
    size_t p = 26;
    const size_t colorLength = LoadBE32(&f[p]);
    w.colorData.assign(f.begin() + long(p + 4), f.begin() + long(p + 4 + colorLength));
    p += 4 + colorLength;
    const size_t resourceEnd = p + 4 + LoadBE32(&f[p]);
    // A block with an empty name has a 12-byte head: signature, id, a 2-byte empty padded name and
    // a size. A block must have at least that much room before the section end.
    for (size_t r = p + 4; r + 12 <= resourceEnd;) {
        EXPECT_EQ(std::string(f.begin() + long(r), f.begin() + long(r + 4)), "8BIM");
        EXPECT_EQ(LoadBE16(&f[r + 6]), 0);  // empty name
        const size_t size = LoadBE32(&f[r + 8]);
        w.resources.push_back(
            {LoadBE16(&f[r + 4]), Bytes(f.begin() + long(r + 12), f.begin() + long(r + 12 + size))});
        // Data is padded to an even length, e.g. size 5 advances 12 + 5 + 1 = 18 bytes to the next
        // block.
        r += 12 + size + (size & 1);
    }
    p = resourceEnd;
    w.layerLength = LoadBE32(&f[p]);
    w.layerSection = p + 4;
    // The merged image begins right after the layer section, at its 2-byte compression field.
    w.image = w.layerSection + w.layerLength;
    return w;
}

// Row `y` of channel `c` of the merged image, unpacked.
Bytes MergedRow(const Bytes& f, const TWalk& w, int c, int y) {
    // Only PackBits data (compression 1) is handled. A table of 16-bit packed row lengths follows
    // the field, one per row of each channel, channel after channel. Row c, y is therefore entry c
    // * height + y, and its data offset is the sum of all earlier lengths. For 3 channels of
    // height 2, channel 2 row 0 is entry 4, after 4 rows.
    EXPECT_EQ(LoadBE16(&f[w.image]), 1);
    const size_t rows = size_t(w.channels) * w.height;
    size_t p = w.image + 2 + 2 * rows;
    const size_t index = size_t(c) * w.height + y;
    for (size_t i = 0; i < index; ++i) p += LoadBE16(&f[w.image + 2 + 2 * i]);
    // The unpacked row length in bytes rounds bits up, e.g. 37 one-bit pixels take (37 + 7) / 8 =
    // 5 bytes.
    Bytes row(size_t(w.width * w.depth + 7) / 8);
    UnpackBitsRow(&f[p], LoadBE16(&f[w.image + 2 + 2 * index]), row.data(), row.size());
    return row;
}

// Returns the saved file's bytes, or an empty vector when the save fails, which the tests below
// rely on to detect refusals.
Bytes Save(TIEImageIO& io) { return test::SaveAs(io, fkPSD); }

// Fills every byte of each row with data that is deterministic for each layout, because the
// generator is seeded from the layout: every fifth byte is 40 and the others are random. A palette
// image gets 256 distinct entries. Alpha x * 13 + y wraps in 8 bits, so a width of 37 covers the
// full range.
void Paint(TIEBitmap& b, int32_t w, int32_t h, TIEPixelLayout layout, bool alpha) {
    ASSERT_TRUE(b.Allocate(w, h, layout));
    std::mt19937 rng(uint32_t(layout) * 7 + 1);
    for (int32_t y = 0; y < h; ++y) {
        uint8_t* s = b.Scanline(y);
        for (int64_t i = 0; i < RowLength(w, LayoutBits(layout), 8); ++i)
            s[i] = uint8_t(i % 5 == 0 ? 40 : rng());  // runs and literals
    }
    if (layout == iePal8) {
        std::vector<TRGB> pal(256);
        for (int i = 0; i < 256; ++i) pal[size_t(i)] = TRGB{uint8_t(i), uint8_t(255 - i), uint8_t(i * 7)};
        b.SetPalette(pal.data(), 256);
    }
    if (alpha)
        for (int32_t y = 0; y < h; ++y)
            for (int32_t x = 0; x < w; ++x) b.AlphaChannel()->Scanline(y)[x] = uint8_t(x * 13 + y);
}

// Pixels (and alpha) exactly equal.
void ExpectSamePixels(const TIEBitmap& a, const TIEBitmap& b) {
    ASSERT_EQ(a.Width(), b.Width());
    ASSERT_EQ(a.Height(), b.Height());
    // Bilevel rows are compared pixel by pixel, so padding bits past the width in the last byte
    // cannot cause a mismatch.
    const int64_t bytes = RowLength(a.Width(), a.BitCount(), 8);
    for (int32_t y = 0; y < a.Height(); ++y) {
        if (a.Layout() == ieBW1) {
            for (int32_t x = 0; x < a.Width(); ++x)
                ASSERT_EQ(a.PixelBit(x, y), b.PixelBit(x, y)) << x << "," << y;
        } else {
            ASSERT_EQ(Bytes(a.Scanline(y), a.Scanline(y) + bytes),
                      Bytes(b.Scanline(y), b.Scanline(y) + bytes))
                << y;
        }
    }
}

// A 5 x 2 RGB image at 72 dpi, with pixel (0, 0) set to 1, 2, 250, so the merged image's red
// channel must start with 250 and its blue with 1.
TEST(PsdEncode, RgbImageSectionsByteForByte) {
    TIEImageIO io;
    Paint(*io.Bitmap(), 5, 2, ieRGB24, false);
    io.Bitmap()->SetPixelRGB(0, 0, TRGB{1, 2, 250});
    io.Params().SetDpiX(72);
    io.Params().SetDpiY(72);
    const Bytes f = Save(io);
    ASSERT_FALSE(f.empty()) << io.LastResult().Message;
    const TWalk w = Walk(f);
    EXPECT_EQ(std::string(f.begin(), f.begin() + 6), std::string("8BPS\0\1", 6));
    EXPECT_EQ(w.channels, 3);
    EXPECT_EQ(w.depth, 8);
    EXPECT_EQ(w.mode, 3);
    EXPECT_TRUE(w.colorData.empty());
    ASSERT_EQ(w.resources.size(), 1u);  // only the resolution: no metadata, no palette
    EXPECT_EQ(w.resources[0].first, 1005);
    // Resolution is 16.16 fixed point, 72 << 16, and the 16-bit unit after it is 1.
    EXPECT_EQ(LoadBE32(&w.resources[0].second[0]), 72u << 16);
    EXPECT_EQ(LoadBE32(&w.resources[0].second[8]), 72u << 16);
    EXPECT_EQ(LoadBE16(&w.resources[0].second[4]), 1);

    // The layer record.
    const uint8_t* l = &f[w.layerSection];
    const size_t infoLength = LoadBE32(l);
    EXPECT_EQ(infoLength % 2, 0u);
    EXPECT_EQ(LoadBE16(l + 4), 1);                                                             // one layer
    // Layer bounds as four 32-bit values: top 0, left 0, bottom 2 (height), right 5 (width).
    EXPECT_EQ(Bytes(l + 6, l + 22), (Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 5}));  // 0, 0, 2, 5
    EXPECT_EQ(LoadBE16(l + 22), 3);  // channels 0, 1, 2
    // Each channel entry takes 6 bytes, a 16-bit id then a 32-bit data length, so three entries
    // end at offset 24 + 18, where the blend signature starts.
    for (int c = 0; c < 3; ++c) EXPECT_EQ(LoadBE16(l + 24 + 6 * c), c);
    const uint8_t* blend = l + 24 + 18;
    EXPECT_EQ(std::string(blend, blend + 8), "8BIMnorm");
    // Opacity 255, then three zero bytes.
    EXPECT_EQ(Bytes(blend + 8, blend + 12), (Bytes{255, 0, 0, 0}));
    // 12 bytes of extra data: the two zero 32-bit lengths and the name field checked next.
    EXPECT_EQ(LoadBE32(blend + 12), 12u);
    EXPECT_EQ(Bytes(blend + 16, blend + 28), (Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1}));
    // Channel 0's length covers its compression field, counts and rows.
    const uint8_t* data = blend + 28;
    EXPECT_EQ(LoadBE16(data), 1);
    // Channel 0's data holds a 2-byte compression field, two 16-bit row lengths (height 2) and the
    // two packed rows, so its recorded length must be their sum.
    const size_t channel0 = 2 + 4 + LoadBE16(data + 2) + LoadBE16(data + 4);
    EXPECT_EQ(LoadBE32(l + 26), channel0);
    // The global mask information follows the layer info directly, and its length is zero.
    EXPECT_EQ(LoadBE32(&f[w.layerSection + 4 + infoLength]), 0u);  // global mask information

    // The merged image: channel 0 is red.
    EXPECT_EQ(MergedRow(f, w, 0, 0)[0], 250);
    EXPECT_EQ(MergedRow(f, w, 2, 0)[0], 1);
}

TEST(PsdEncode, PackBitsRuns) {
    struct Case {
        const char* name;
        Bytes row, packed;
    };
    Bytes literal300(300);
    for (size_t i = 0; i < literal300.size(); ++i) literal300[i] = uint8_t(i % 2 ? i : 255 - i);
    const Case cases[] = {
        {"ten equal bytes", Bytes(10, 9), {0xF7, 9}},
        {"three equal, two different", {4, 4, 4, 1, 2}, {4, 4, 4, 4, 1, 2}},
        {"run of 200", Bytes(200, 3), {0x81, 3, 0xB9, 3}},
        {"literal, run, literal", {1, 2, 6, 6, 6, 6, 3}, {1, 1, 2, 0xFD, 6, 0, 3}},
        {"empty", {}, {}},
    };
    for (const Case& c : cases) {
        Bytes out;
        PackBitsRow(c.row.data(), c.row.size(), out);
        EXPECT_EQ(out, c.packed) << c.name;
    }
    Bytes out;
    PackBitsRow(literal300.data(), literal300.size(), out);
    // 300 bytes with no run long enough to pack go out as literals of 128, 128 and 44 bytes.
    // Headers 127, 127 and 43 sit at offsets 0, 129 and 258, for 300 + 3 = 303 bytes.
    ASSERT_EQ(out.size(), 303u);
    EXPECT_EQ(out[0], 127);
    EXPECT_EQ(out[129], 127);
    EXPECT_EQ(out[258], 43);
    Bytes back(300);
    EXPECT_EQ(UnpackBitsRow(out.data(), out.size(), back.data(), back.size()), 300u);
    EXPECT_EQ(back, literal300);
}

// Every writable layout, with and without alpha, must come back in the same layout with identical
// samples and palette. A width of 37 leaves partial bytes in bilevel rows.
TEST(PsdEncode, EveryLayoutRoundTripsThroughOurReader) {
    for (const TIEPixelLayout layout :
         {ieBW1, ieGray8, ieGray16, iePal8, ieRGB24, ieRGB48, ieRGB32, ieCMYK, ieCIELab}) {
        for (const bool alpha : {false, true}) {
            SCOPED_TRACE(std::string(LayoutName(layout)) + (alpha ? " with alpha" : ""));
            TIEImageIO io;
            Paint(*io.Bitmap(), 37, 5, layout, alpha);
            const Bytes f = Save(io);
            ASSERT_FALSE(f.empty()) << io.LastResult().Message;
            TIEImageIO back;
            psdtest::LoadPsd(back, f, true);
            ASSERT_FALSE(back.Aborted()) << back.LastResult().Message;
            const TIEBitmap& b = *back.Bitmap();
            if (layout == ieRGB32) {
                // The fourth byte is a fourth channel, read back as alpha.
                ASSERT_EQ(b.Layout(), ieRGB24);
                for (int32_t x = 0; x < 37; ++x) {
                    EXPECT_EQ(b.ReadPixelAsColor(x, 2), io.Bitmap()->ReadPixelAsColor(x, 2));
                    // In ieRGB32 the fourth byte of each pixel, at offset 4x + 3, is written as a
                    // fourth channel and must come back as the alpha channel.
                    EXPECT_EQ(b.ExistingAlphaChannel()->PixelByte(x, 2), io.Bitmap()->Scanline(2)[4 * x + 3]);
                }
                continue;
            }
            ASSERT_EQ(b.Layout(), layout);
            ExpectSamePixels(*io.Bitmap(), b);
            if (layout == iePal8) {
                for (int i = 0; i < 256; ++i) EXPECT_EQ(b.Palette()[i], io.Bitmap()->Palette()[i]) << i;
            }
        }
    }
}

TEST(PsdEncode, ImageMagickReadsWhatWeWrite) {
    if (test::ImageMagickConvert().empty()) GTEST_SKIP() << "needs ImageMagick";
    test::TempDir dir;
    // ImageMagick cannot read indexed PSD files at all (its own included).
    for (const TIEPixelLayout layout : {ieBW1, ieGray8, ieGray16, ieRGB24, ieRGB48, ieCMYK, ieCIELab}) {
        SCOPED_TRACE(LayoutName(layout));
        TIEImageIO io;
        Paint(*io.Bitmap(), 37, 5, layout, true);
        const fs::path file = dir / "out.psd";
        io.SaveImageFile(file.string());
        ASSERT_FALSE(io.Aborted()) << io.LastResult().Message;
        std::string identify;
        ASSERT_EQ(test::Run("identify " + test::Quote(file.string() + "[0]"), &identify), 0);
        EXPECT_NE(identify.find("37x5"), std::string::npos) << identify;
        // For Lab and CMYK only the size is checked, since ImageMagick's conversion to RGB differs
        // from ours.
        if (layout == ieCIELab || layout == ieCMYK) continue;  // colour conversions of their own
        PixelImage ref;
        ASSERT_TRUE(test::DecodeWithImageMagick(file.string() + "[0]", ref));
        TIEBitmap rgb;
        rgb.Assign(*io.Bitmap());
        EXPECT_LE(test::MaxDifference(test::BitmapToRGB(rgb), ref),
                  layout == ieGray16 || layout == ieRGB48 ? 1 : 0);
    }
}

// exiftool -a -G1 lists every resource we wrote.
TEST(PsdEncode, ResourcesAsExiftoolListsThem) {
    if (!test::HaveTool("exiftool")) GTEST_SKIP() << "needs exiftool";
    const fs::path icc = "/usr/share/color/icc/ghostscript/srgb.icc";
    if (!fs::exists(icc)) GTEST_SKIP() << "no ICC profile at " << icc;
    test::TempDir dir;
    TIEImageIO io;
    Paint(*io.Bitmap(), 16, 8, ieRGB24, false);
    TIOParamsVals& p = io.Params();
    p.SetDpiX(150);
    p.SetDpiY(150);
    const std::string keyword = "velvet";
    p.IptcInfo.Add(2, 25, keyword.data(), int32_t(keyword.size()));
    const Bytes profile = test::ReadFileBytes(icc);
    p.InputICC.Get().LoadFromBuffer(profile.data(), int64_t(profile.size()));
    p.XmpText =
        "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF "
        "xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>"
        "<rdf:Description xmlns:dc='http://purl.org/dc/elements/1.1/'><dc:format>rosebud</dc:format>"
        "</rdf:Description></rdf:RDF></x:xmpmeta>";
    // The thumbnail is painted as a separate 8 x 4 bitmap; it must come back both as a resource
    // and as the image a thumbnail load gives.
    Paint(p.ExifThumbnail.Get(), 8, 4, ieRGB24, false);
    const fs::path file = dir / "meta.psd";
    io.SaveImageFile(file.string());
    ASSERT_FALSE(io.Aborted()) << io.LastResult().Message;
    std::string out;
    ASSERT_EQ(test::Run("exiftool -a -G1 " + test::Quote(file.string()), &out), 0);
    for (const char* line :
         {"[Photoshop]     X Resolution                    : 150",
          "[IPTC]          Keywords                        : velvet", "[ICC-header]    Profile Class",
          "[XMP-dc]        Format                          : rosebud", "[Photoshop]     Photoshop Thumbnail",
          "[Photoshop]     Layer Count                     : 1"})
        EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;

    // Our reader takes them all back.
    TIEImageIO back;
    back.LoadImageFile(file.string());
    ASSERT_FALSE(back.Aborted());
    const TIOParamsVals& q = back.Params();
    EXPECT_EQ(q.DpiX, 150);
    // The reader yields two IPTC records, the record version and then the keyword, so the keyword
    // is item 1.
    ASSERT_EQ(q.IptcInfo.Count(), 2);  // the record version, then the keyword
    EXPECT_EQ(q.IptcInfo.Item(1).Data, Bytes(keyword.begin(), keyword.end()));
    ASSERT_TRUE(q.InputICC.Exists());
    EXPECT_EQ(q.InputICC.Peek()->Raw(), profile);
    EXPECT_EQ(q.XmpText, p.XmpText);
    ASSERT_TRUE(q.ExifThumbnail.Exists());
    EXPECT_EQ(q.ExifThumbnail.Peek()->Width(), 8);
    EXPECT_EQ(q.ExifThumbnail.Peek()->Height(), 4);

    // Asked for the thumbnail, the load gives it instead of the image.
    TIEImageIO thumb;
    thumb.Params().SetLoadExifThumbnail(true);
    thumb.LoadImageFile(file.string());
    ASSERT_FALSE(thumb.Aborted());
    EXPECT_EQ(thumb.Bitmap()->Width(), 8);
}

// Resource 1047 may name only an index whose pixels are all transparent while every other pixel is
// opaque. Column 15 is index 250; the other columns cycle through indices 0 to 8, so index 7
// appears in every row, including pixel (7, 0).
TEST(PsdEncode, TransparentIndexOnlyWhereTheImageHasOne) {
    struct Case {
        const char* name;
        bool alpha;
        int clearIndex;  // pixels of this index made transparent (-1: none)
        bool mixed;      // one more transparent pixel of another index
        int expected;    // resource 1047, or -1 for none
    };
    const Case cases[] = {
        {"no alpha", false, -1, false, -1},
        {"opaque alpha", true, -1, false, -1},
        {"index 7 transparent", true, 7, false, 7},
        {"two transparent indices", true, 7, true, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TIEImageIO io;
        TIEBitmap& b = *io.Bitmap();
        Paint(b, 16, 4, iePal8, false);
        for (int32_t y = 0; y < 4; ++y)
            for (int32_t x = 0; x < 16; ++x) b.Scanline(y)[x] = uint8_t(x == 15 ? 250 : (x + y) % 9);
        if (c.alpha) {
            b.AlphaChannel()->Fill(255);
            for (int32_t y = 0; y < 4; ++y)
                for (int32_t x = 0; x < 16; ++x)
                    if (b.Scanline(y)[x] == c.clearIndex) b.AlphaChannel()->Scanline(y)[x] = 0;
            // A transparent pixel of index 250 makes the transparency no longer tied to a single
            // index, so no index may be recorded.
            if (c.mixed) b.AlphaChannel()->Scanline(0)[15] = 0;  // index 250
        }
        const Bytes f = Save(io);
        ASSERT_FALSE(f.empty());
        int found = -1;
        for (const auto& [id, data] : Walk(f).resources)
            if (id == 1047) found = LoadBE16(data.data());
        EXPECT_EQ(found, c.expected);
        TIEImageIO back;
        psdtest::LoadPsd(back, f);
        ASSERT_FALSE(back.Aborted());
        // Only the marked index turns transparent; every colour survives.
        EXPECT_EQ(back.Bitmap()->HasAlphaChannel(), c.expected >= 0);
        if (c.expected >= 0) {
            EXPECT_EQ(back.Bitmap()->ExistingAlphaChannel()->PixelByte(7, 0), 0);
        }
        // Even when its alpha was cleared, index 250 keeps its palette colour, because the reader
        // turns only the recorded index transparent.
        EXPECT_EQ(back.Bitmap()->ReadPixelAsColor(15, 0), b.ReadPixelAsColor(15, 0));
    }
}

// A stream that stores only its first `limit` bytes.
class TShortStream : public TMemoryStream {
public:
    // Write stores at most limit - Position() bytes and reports how many it stored, e.g. with
    // limit 20 at position 16 a 10-byte write stores 4. The encoder must treat the short count as
    // a failure.
    explicit TShortStream(int64_t limit) : m_limit(limit) {}
    int64_t Write(const void* buffer, int64_t count) override {
        const int64_t room = std::max<int64_t>(0, std::min(count, m_limit - Position()));
        return TMemoryStream::Write(buffer, room);
    }

private:
    int64_t m_limit;
};

TEST(PsdEncode, FailuresAreReported) {
    TIEBitmap image;
    Paint(image, 40, 30, ieRGB24, true);
    TIOParamsVals params;
    // The complete file's size comes from an unlimited stream, so the limits below can cut it
    // anywhere up to its last byte.
    const int64_t full = [&] {
        TMemoryStream m;
        bool aborted = false;
        TIEProgressInfo progress;
        progress.AbortFlag = &aborted;
        EncodePSD(m, params, image, progress);
        EXPECT_FALSE(aborted);
        return m.Size();
    }();
    // Limits from 0 to one byte short of the full size cut the header, the sections and finally
    // the last byte of image data; each cut must end in IOError.
    for (const int64_t limit : {int64_t(0), int64_t(20), int64_t(60), int64_t(200), full / 2, full - 1}) {
        SCOPED_TRACE(limit);
        TShortStream s(limit);
        bool aborted = false;
        TIEResult result;
        TIEProgressInfo progress;
        progress.AbortFlag = &aborted;
        progress.Result = &result;
        EncodePSD(s, params, image, progress);
        EXPECT_TRUE(aborted);
        EXPECT_EQ(result.Code, TIEResultCode::IOError);
    }

    struct Refused {
        const char* name;
        int32_t w, h;
        TIEPixelLayout layout;
    };
    // A float layout and either dimension above 30000 are refused with a message, the same size
    // bound the reader applies.
    for (const Refused r : {Refused{"float", 4, 4, ie32f}, Refused{"too wide", 30001, 1, ieBW1},
                            Refused{"too tall", 1, 30001, ieBW1}}) {
        SCOPED_TRACE(r.name);
        TIEImageIO io;
        ASSERT_TRUE(io.Bitmap()->Allocate(r.w, r.h, r.layout));
        EXPECT_TRUE(Save(io).empty());
        EXPECT_TRUE(io.Aborted());
        EXPECT_FALSE(io.LastResult().Message.empty());
    }
}

}  // namespace
}  // namespace velmora
