// DecodeJPEG: layouts, arguments of the embedding callers, scaling,
// resolution, markers and failures.
#include <gtest/gtest.h>

#include <jpeglib.h>

#include <stdexcept>

#include "formats/jpeg/jpeg_exif.h"
#include "image/color_rules.h"
#include "image/colorspace.h"
#include "tests/formats/jpeg/jpeg_test_util.h"

namespace velmora {
namespace {

using namespace jpegtest;

// colorSpace and quality go straight into the encoder parameters: the tests pass 1 for a grayscale
// file, keep 2 for the three Y, Cb, Cr components and use 3 for CMYK.
Bytes PictureJpeg(int32_t w, int32_t h, uint8_t colorSpace = 2, int quality = 90) {
    TIEBitmap bmp;
    FillPicture(bmp, w, h);
    return Encode(bmp,
                  [&](TIOParamsVals& p) {
                      p.JpegColorSpace = colorSpace;
                      p.JpegQuality = quality;
                  })
        .bytes;
}

// Patches the JFIF header our encoder writes right after SOI.
Bytes WithJfifDensity(Bytes jpeg, uint8_t unit, uint16_t x, uint16_t y) {
    // The offsets follow the JFIF layout: SOI at 0 and 1, APP0 marker at 2 and 3, length, "JFIF"
    // and its zero, a two-byte version, then the unit at 13 and the X and Y densities at 14 and
    // 16. The check fails if the encoder writes any other segment first.
    EXPECT_EQ(jpeg[3], 0xE0);
    jpeg[13] = unit;
    // Densities are big-endian: 300 becomes 0x01 then 0x2C.
    jpeg[14] = uint8_t(x >> 8);
    jpeg[15] = uint8_t(x);
    jpeg[16] = uint8_t(y >> 8);
    jpeg[17] = uint8_t(y);
    return jpeg;
}

TEST(JpegDecode, GrayscaleGivesGray8OnlyInNativeLayout) {
    const Bytes jpeg = PictureJpeg(33, 17, 1);
    Decoded rgb, gray;
    DecodeInto(jpeg, rgb);
    DecodeInto(jpeg, gray, {.nativeLayout = true});
    ASSERT_FALSE(rgb.aborted || gray.aborted);
    EXPECT_EQ(rgb.bitmap.Layout(), ieRGB24);
    EXPECT_EQ(gray.bitmap.Layout(), ieGray8);
    for (const Decoded* d : {&rgb, &gray}) {
        EXPECT_EQ(d->params.JpegColorSpace, 1);
        EXPECT_EQ(d->params.SamplesPerPixel, 1);
        EXPECT_EQ(d->params.BitsPerSample, 8);
    }
    for (int y = 0; y < 17; ++y)
        for (int x = 0; x < 33; ++x) {
            const TRGB c = rgb.bitmap.PixelRGB(x, y);
            ASSERT_TRUE(c.r == c.g && c.g == c.b);
            // The RGB decode must be the grey value repeated in all three channels.
            ASSERT_EQ(c.r, gray.bitmap.PixelByte(x, y));
        }
}

TEST(JpegDecode, HeaderOnlyFillsParametersWithoutPixels) {
    TIEBitmap bmp;
    FillPicture(bmp, 64, 40);
    const Bytes jpeg = Encode(bmp, [](TIOParamsVals& p) {
                           p.JpegProgressive = true;
                           p.DpiX = 150;
                           p.DpiY = 75;
                       }).bytes;
    Decoded d;
    d.params.JpegScale = 2;  // the header size is reported whatever the scale
    // A stale four-entry palette must be cleared by a header-only read.
    d.params.ColorMap.resize(4);
    DecodeInto(jpeg, d, {.headerOnly = true});
    EXPECT_FALSE(d.aborted);
    EXPECT_EQ(d.rows, 0);
    EXPECT_TRUE(d.bitmap.IsEmpty());
    EXPECT_EQ(d.params.Width, 64);
    EXPECT_EQ(d.params.Height, 40);
    EXPECT_EQ(d.params.OriginalWidth, 64);
    // The requested scale is reported although Width and Height keep the full header size.
    EXPECT_EQ(d.params.JpegScaleUsed, 2);
    EXPECT_TRUE(d.params.JpegProgressive);
    EXPECT_EQ(d.params.DpiX, 150);
    EXPECT_EQ(d.params.DpiY, 75);
    EXPECT_EQ(d.params.ImageCount, 1);
    EXPECT_EQ(d.params.ColorMapCount(), 0);
}

// Cases for a 3000 x 2000 file: 400 x 300 takes 1/4, since 1/8 gives 375, too narrow, and 1/4
// gives 750 x 500; 1000 x 1000 takes 1/2, since 1/4 gives only 500 rows; 375 x 250 is met exactly
// by 1/8; 4000 x 100 is wider than even the full image, and a zero or negative side also keeps 1.
TEST(JpegDecode, AutomaticScaleTakesTheLargestReductionThatCoversTheRequest) {
    const Bytes jpeg = PictureJpeg(3000, 2000, 1, 50);
    struct Case {
        int32_t w, h, denom;
    };
    for (const Case c : {Case{400, 300, 4}, Case{1000, 1000, 2}, Case{4000, 100, 1}, Case{375, 250, 8},
                         Case{0, 300, 1}, Case{100, -1, 1}}) {
        Decoded d;
        d.params.JpegScale = 0;
        d.params.Width = c.w;
        d.params.Height = c.h;
        DecodeInto(jpeg, d, {.headerOnly = true});
        EXPECT_EQ(d.params.JpegScaleUsed, c.denom) << c.w << "x" << c.h;
    }
    Decoded d;
    d.params.JpegScale = 0;
    d.params.Width = 400;
    d.params.Height = 300;
    // A full decode with the same request gives the 1/4 size, and params.Width is rewritten to it
    // while OriginalWidth keeps 3000.
    DecodeInto(jpeg, d);
    EXPECT_FALSE(d.aborted);
    EXPECT_EQ(d.bitmap.Width(), 750);
    EXPECT_EQ(d.bitmap.Height(), 500);
    EXPECT_EQ(d.params.Width, 750);
    EXPECT_EQ(d.params.OriginalWidth, 3000);
    EXPECT_EQ(d.rows, 500);
}

TEST(JpegDecode, RowLimitStopsEarlyWithoutFailing) {
    const Bytes jpeg = PictureJpeg(48, 40);
    Decoded full, part;
    DecodeInto(jpeg, full);
    DecodeInto(jpeg, part, {.rowLimit = 10});
    EXPECT_FALSE(part.aborted);
    EXPECT_EQ(part.rows, 10);
    EXPECT_EQ(part.bitmap.Height(), 40);
    // The bitmap keeps its full 40 rows; rows at or past the limit stay TRGB{}.
    for (int y = 0; y < 40; ++y)
        for (int x = 0; x < 48; ++x)
            ASSERT_EQ(part.bitmap.PixelRGB(x, y), y < 10 ? full.bitmap.PixelRGB(x, y) : TRGB{})
                << x << "," << y;
}

TEST(JpegDecode, KeptComponentsArriveUnconvertedInStreamOrder) {
    const Bytes jpeg = PictureJpeg(40, 24, 2);
    Decoded rgb, kept;
    DecodeInto(jpeg, rgb);
    DecodeInto(jpeg, kept, {.keepComponents = true});
    ASSERT_FALSE(kept.aborted);
    ASSERT_EQ(kept.bitmap.Layout(), ieRGB24);
    // Bytes 0, 1, 2 are Y, Cb, Cr: converting them gives the normal decode.
    int worst = 0;
    // One 40-pixel row; the converted bytes are compared in the same byte order as the normal
    // decode's scanline, allowing 2 levels of rounding.
    std::vector<uint8_t> bgr(3 * 40);
    for (int y = 0; y < 24; ++y) {
        IEConvertColorRow(kept.bitmap.Scanline(y), csYCbCr, bgr.data(), csBGR, 40);
        const uint8_t* ref = rgb.bitmap.Scanline(y);
        for (int i = 0; i < 3 * 40; ++i) worst = std::max(worst, std::abs(int(bgr[size_t(i)]) - int(ref[i])));
    }
    EXPECT_LE(worst, 2);
    // ... and they are not the B, G, R bytes.
    EXPECT_NE(kept.bitmap.Scanline(0)[1], rgb.bitmap.Scanline(0)[1]);
}

// An abbreviated image stream (no tables) with its tables-only stream, as
// a TIFF file's JPEGTables and strip hold them.
std::pair<Bytes, Bytes> SplitTables(const Bytes& jpeg) {
    // Segments before SOS are split: quantisation (0xDB) and Huffman (0xC4) tables go to the
    // tables stream, all others to the image stream. Both streams start with SOI; the tables
    // stream is closed with EOI.
    Bytes tables = {0xFF, 0xD8}, image = {0xFF, 0xD8};
    size_t sos = 0;
    for (const Segment& s : HeaderSegments(jpeg)) {
        const Bytes seg = SegmentBytes(s.code, s.payload);
        Bytes& to = (s.code == 0xDB || s.code == 0xC4) ? tables : image;
        // The SOS segment is not appended here: the tail copy from its offset brings it with the
        // entropy data and the closing marker.
        if (s.code == 0xDA) {
            sos = s.offset;
            break;
        }
        to.insert(to.end(), seg.begin(), seg.end());
    }
    tables.insert(tables.end(), {0xFF, 0xD9});
    // If no SOS is found, sos stays 0 and the whole file follows the image stream's SOI.
    image.insert(image.end(), jpeg.begin() + long(sos), jpeg.end());
    return {tables, image};
}

// The split pair must decode identically; the image stream alone has no tables and fails, and an
// empty tables stream also fails, even in front of a complete file.
TEST(JpegDecode, TablesStreamIsReadBeforeTheImage) {
    const Bytes jpeg = PictureJpeg(40, 32);
    const auto [tables, image] = SplitTables(jpeg);
    Decoded whole, split, without, emptyTables;
    DecodeInto(jpeg, whole);
    DecodeInto(image, split, {.tables = &tables});
    EXPECT_FALSE(split.aborted);
    EXPECT_EQ(test::MaxDifference(test::BitmapToRGB(split.bitmap), test::BitmapToRGB(whole.bitmap)), 0);
    DecodeInto(image, without);
    EXPECT_TRUE(without.aborted);  // no quantisation tables
    const Bytes none;
    DecodeInto(jpeg, emptyTables, {.tables = &none});
    EXPECT_TRUE(emptyTables.aborted);
}

// A two-component JPEG: a colour space the image model cannot hold.
Bytes TwoComponentJpeg() {
    // Encodes an 8 x 8 picture with two components of mid grey through libjpeg to memory;
    // jpeg_mem_dest allocates the output, so the bytes are copied before the compressor is
    // destroyed and the buffer freed.
    jpeg_compress_struct c{};
    jpeg_error_mgr err{};
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &out, &size);
    c.image_width = 8;
    c.image_height = 8;
    c.input_components = 2;
    c.in_color_space = JCS_UNKNOWN;
    // jpeg_set_defaults reads input_components and in_color_space, so these are set first;
    // jpeg_set_colorspace then keeps JCS_UNKNOWN so the components are stored unconverted.
    jpeg_set_defaults(&c);
    jpeg_set_colorspace(&c, JCS_UNKNOWN);
    jpeg_start_compress(&c, TRUE);
    // 16 bytes hold 8 pixels of 2 components.
    std::vector<uint8_t> row(16, 128);
    JSAMPROW rows[1] = {row.data()};
    while (c.next_scanline < c.image_height) jpeg_write_scanlines(&c, rows, 1);
    jpeg_finish_compress(&c);
    Bytes b(out, out + size);
    jpeg_destroy_compress(&c);
    std::free(out);
    return b;
}

TEST(JpegDecode, UnknownColourSpaceFails) {
    const Bytes jpeg = TwoComponentJpeg();
    for (bool native : {false, true}) {
        Decoded d;
        DecodeInto(jpeg, d, {.nativeLayout = native});
        EXPECT_TRUE(d.aborted);
        EXPECT_EQ(d.rows, 0);
        EXPECT_TRUE(d.bitmap.IsEmpty());
    }
    // A header-only read still succeeds, so the failure comes from the colour space, not from the
    // stream.
    Decoded probe;
    DecodeInto(jpeg, probe, {.headerOnly = true});
    EXPECT_FALSE(probe.aborted);  // the header itself is fine
    EXPECT_EQ(probe.params.Width, 8);
}

TEST(JpegDecode, CMYKIntoAPlatformRasterFallsBackToRGB) {
    TIEBitmap bmp;
    FillPicture(bmp, 24, 16);
    const Bytes jpeg = Encode(bmp, [](TIOParamsVals& p) { p.JpegColorSpace = 3; }).bytes;
    Decoded d;
    // A platform raster gets RGB even with nativeLayout, while JpegColorSpace still reports CMYK.
    d.bitmap.SetLocation(ieTBitmap);
    DecodeInto(jpeg, d, {.nativeLayout = true});
    EXPECT_FALSE(d.aborted);
    EXPECT_EQ(d.bitmap.Layout(), ieRGB24);
    EXPECT_EQ(d.rows, 16);
    EXPECT_EQ(d.params.JpegColorSpace, 3);
}

TEST(JpegDecode, InvertCMYKComplementsTheInks) {
    // Colour management is a global switch; turned off, the decoder's CMYK conversion can be
    // compared with CMYKToRGB.
    TIEColorManagement::SetEnabled(false);
    TIEBitmap bmp;
    FillPicture(bmp, 24, 16);
    const Bytes jpeg = Encode(bmp, [](TIOParamsVals& p) { p.JpegColorSpace = 3; }).bytes;
    Decoded inks, inverted;
    inks.bitmap.SetLocation(ieMemoryBlock);
    DecodeInto(jpeg, inks, {.nativeLayout = true});
    DecodeInto(jpeg, inverted, {.invertCMYK = true});
    ASSERT_EQ(inks.bitmap.Layout(), ieCMYK);
    int mismatches = 0;
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 24; ++x) {
            const uint8_t* p = inks.bitmap.Scanline(y) + 4 * x;
            // Each of the four inks is complemented: 200 becomes 55.
            const uint8_t flipped[4] = {uint8_t(255 - p[0]), uint8_t(255 - p[1]), uint8_t(255 - p[2]),
                                        uint8_t(255 - p[3])};
            mismatches += inverted.bitmap.PixelRGB(x, y) != CMYKToRGB(flipped);
        }
    TIEColorManagement::SetEnabled(true);
    EXPECT_EQ(mismatches, 0);
}

TEST(JpegDecode, ResolutionFromJfifAndExif) {
    const Bytes plain = PictureJpeg(16, 16);
    struct Case {
        const char* name;
        Bytes jpeg;
        int32_t dpiX, dpiY;
    };
    // Worked values: 118 dots per centimetre times 2.54 is 299.72, reported as 299; 28.35 per
    // centimetre times 2.54 is 72.009, reported as 72. A JFIF unit of 1 takes precedence over
    // EXIF; a unit of 7 is neither, so the 55 and 66 set before the decode remain.
    const Case cases[] = {
        {"dots per centimetre", WithJfifDensity(plain, 2, 118, 118), 299, 299},
        // Units 0: an aspect ratio, no resolution; the library default stands in.
        {"aspect ratio only", WithJfifDensity(plain, 0, 1, 2), kDefaultDpi, kDefaultDpi},
        {"EXIF inches over a 1:2 ratio",
         InsertAfterSOI(WithJfifDensity(plain, 0, 1, 2), {SegmentBytes(0xE1, ExifPayload(1, 72, 72, 2))}), 72,
         72},
        {"unknown unit keeps the old value", WithJfifDensity(plain, 7, 5, 5), 55, 66},
        {"EXIF inches over a 1:1 ratio",
         InsertAfterSOI(WithJfifDensity(plain, 0, 1, 1), {SegmentBytes(0xE1, ExifPayload(1, 72, 72, 2))}), 72,
         72},
        {"EXIF centimetres over a 1:1 ratio",
         InsertAfterSOI(WithJfifDensity(plain, 0, 1, 1),
                        {SegmentBytes(0xE1, ExifPayload(1, 28.35, 28.35, 3))}),
         72, 72},
        {"JFIF dots per inch win over EXIF",
         InsertAfterSOI(WithJfifDensity(plain, 1, 96, 96), {SegmentBytes(0xE1, ExifPayload(1, 72, 72, 2))}),
         96, 96},
    };
    for (const Case& c : cases) {
        Decoded d;
        // Preset values that no case writes, so a case that keeps the old resolution shows it.
        d.params.SetDpiX(55);
        d.params.SetDpiY(66);
        DecodeInto(c.jpeg, d);
        EXPECT_FALSE(d.aborted) << c.name;
        EXPECT_EQ(d.params.DpiX, c.dpiX) << c.name;
        EXPECT_EQ(d.params.DpiY, c.dpiY) << c.name;
    }
}

TEST(JpegDecode, MarkersAreKeptInStreamOrderWithoutTheJfifHeader) {
    const Bytes jfxx = {'J', 'F', 'X', 'X', 0, 0x10};
    // The segments are inserted after SOI, in front of the encoder's JFIF header; the two ICC
    // chunks are in reverse sequence order.
    const Bytes jpeg = InsertAfterSOI(
        PictureJpeg(16, 16),
        {SegmentBytes(0xE1, ExifPayload(6)), SegmentBytes(0xFE, Text("hello")),
         SegmentBytes(0xE2, ICCChunk(2, 2, Bytes(20, 2))), SegmentBytes(0xE2, ICCChunk(1, 2, Bytes(30, 1)))});
    Decoded d;
    DecodeInto(jpeg, d);
    ASSERT_FALSE(d.aborted);
    // Our JFIF header stands after the inserted segments here, so it is the
    // first APP0 and left out.
    std::vector<int> codes;
    for (const auto& m : d.params.JpegMarkers.Items()) codes.push_back(m.Type);
    EXPECT_EQ(codes, (std::vector<int>{0xE1, 0xFE, 0xE2, 0xE2}));
    // Index 1 is the comment segment.
    EXPECT_EQ(d.params.JpegMarkers.MarkerData(1), Text("hello"));
    EXPECT_TRUE(d.params.ExifPresent);
    EXPECT_EQ(d.params.ExifOrientation, 6);
    // A second APP0 (JFXX) after the JFIF header is kept.
    const Bytes two = PictureJpeg(16, 16);
    // SOI takes 2 bytes and the JFIF APP0 takes 2 for the marker plus its length of 16, so 20
    // bytes end the header.
    Bytes withJfxx(two.begin(), two.begin() + 20);  // SOI + JFIF header
    const Bytes ext = SegmentBytes(0xE0, jfxx);
    withJfxx.insert(withJfxx.end(), ext.begin(), ext.end());
    withJfxx.insert(withJfxx.end(), two.begin() + 20, two.end());
    Decoded e;
    DecodeInto(withJfxx, e);
    // Only the JFXX segment is kept: the encoder's own APP0 is the first and is dropped.
    ASSERT_EQ(e.params.JpegMarkers.Count(), 1);
    EXPECT_EQ(e.params.JpegMarkers.MarkerType(0), 0xE0);
    EXPECT_EQ(e.params.JpegMarkers.MarkerData(0), jfxx);
}

TEST(JpegDecode, XmpAndIptcAreReadFromTheMarkers) {
    Bytes xmp = Text("http://ns.adobe.com/xap/1.0/", true);
    const std::string packet = "<x:xmpmeta xmlns:x='adobe:ns:meta/'/>";
    xmp.insert(xmp.end(), packet.begin(), packet.end());
    TIEIPTCInfoList iptc;
    iptc.Add(2, 5, "Title", 5);
    iptc.Add(2, 25, "kw", 2);
    const Bytes app13 = iptc.SaveToStandardBuffer(true);
    // The first APP13 carries only the Photoshop signature; the IPTC records come in the second,
    // and XMP follows as APP1.
    const Bytes jpeg =
        InsertAfterSOI(PictureJpeg(8, 8), {SegmentBytes(0xED, Text("Photoshop 3.0", true)),
                                           SegmentBytes(0xED, app13), SegmentBytes(0xE1, xmp)});
    Decoded d;
    DecodeInto(jpeg, d);
    EXPECT_EQ(d.params.XmpText, packet);
    ASSERT_EQ(d.params.IptcInfo.Count(), 2);
    EXPECT_EQ(d.params.IptcInfo.Item(0), iptc.Item(0));
    EXPECT_EQ(d.params.IptcInfo.Item(1), iptc.Item(1));
    Decoded off;
    // With metadata reading off, the three segments are still kept as markers, but no XMP or IPTC
    // is parsed from them.
    DecodeInto(jpeg, off, {.readMetadata = false});
    EXPECT_TRUE(off.params.XmpText.empty());
    EXPECT_EQ(off.params.IptcInfo.Count(), 0);
    EXPECT_EQ(off.params.JpegMarkers.Count(), 3);
}

TEST(JpegDecode, AutoRotateTurnsUprightAndResetsTheOrientation) {
    const Bytes jpeg = InsertAfterSOI(PictureJpeg(40, 24), {SegmentBytes(0xE1, ExifPayload(6))});
    Decoded plain, turned;
    DecodeInto(jpeg, plain);
    turned.params.SetAutoRotate(true);
    DecodeInto(jpeg, turned);
    EXPECT_EQ(plain.params.ExifOrientation, 6);
    EXPECT_EQ(turned.params.ExifOrientation, 1);
    // Orientation 6 swaps the sides: 40 x 24 becomes 24 x 40.
    ASSERT_EQ(turned.bitmap.Width(), 24);
    ASSERT_EQ(turned.bitmap.Height(), 40);
    // Orientation 6: the stored top row is the picture's right column.
    EXPECT_EQ(turned.bitmap.PixelRGB(23, 0), plain.bitmap.PixelRGB(0, 0));
}

// Orientation values 2..8: where the stored corners end up.
TEST(JpegDecode, TurnUprightFollowsTheOrientationValues) {
    // A 3 x 2 image whose pixels are numbered 1..6 row by row:
    //   1 2 3
    //   4 5 6
    auto make = [](TIEBitmap& b) {
        b.Allocate(3, 2, ieGray8);
        for (int i = 0; i < 6; ++i) b.SetPixelByte(i % 3, i / 3, uint8_t(i + 1));
    };
    auto rows = [](const TIEBitmap& b) {
        std::string s;
        for (int y = 0; y < b.Height(); ++y) {
            // Each pixel value 1..6 becomes one digit, and each row ends with '/'.
            for (int x = 0; x < b.Width(); ++x) s += char('0' + b.PixelByte(x, y));
            s += '/';
        }
        return s;
    };
    // Value 1 and the out-of-range 9 leave the image unchanged; 5 to 8 swap width and height,
    // giving three rows of two.
    const std::pair<int, const char*> cases[] = {
        {1, "123/456/"},  {2, "321/654/"},  {3, "654/321/"},  {4, "456/123/"}, {5, "14/25/36/"},  // transpose
        {6, "41/52/63/"}, {7, "63/52/41/"}, {8, "36/25/14/"}, {9, "123/456/"},
    };
    for (const auto& [orientation, expected] : cases) {
        TIEBitmap b;
        make(b);
        TurnUpright(b, orientation);
        EXPECT_EQ(rows(b), expected) << orientation;
    }
}

// The EXIF thumbnail request goes back to where the JPEG data starts, not to
// the start of the stream holding it.
TEST(JpegDecode, ThumbnailRequestRewindsToTheJpegStart) {
    const Bytes jpeg = InsertAfterSOI(PictureJpeg(32, 16), {SegmentBytes(0xE1, ExifPayload(1))});
    // 1000 filler bytes come before the JPEG, and startAt points past them.
    Bytes container(1000, 0x55);
    container.insert(container.end(), jpeg.begin(), jpeg.end());
    Decoded d;
    d.params.SetLoadExifThumbnail(true);
    d.params.Width = 12;
    d.params.Height = 34;
    DecodeInto(container, d, {.startAt = 1000});
    EXPECT_FALSE(d.aborted);
    // The decode ends with the full 32 x 16 image and the thumbnail flag still set.
    EXPECT_EQ(d.rows, 16);
    EXPECT_EQ(d.bitmap.Width(), 32);
    EXPECT_TRUE(d.params.JpegLoadExifThumbnail);
}

TEST(JpegDecode, ProgressIsReportedAndCancelStopsTheRows) {
    const Bytes jpeg = PictureJpeg(16, 200);
    struct Sink {
        std::vector<int> seen;
        bool* abort = nullptr;
        int cancelAt = 1000;
    } sink;
    // Records every percentage and sets the abort flag once it reaches cancelAt; 1000 is never
    // reached.
    auto proc = [](void* data, void*, int percent) {
        auto* s = static_cast<Sink*>(data);
        s->seen.push_back(percent);
        if (percent >= s->cancelAt) *s->abort = true;
    };
    for (int cancelAt : {1000, 30}) {
        sink.seen.clear();
        sink.cancelAt = cancelAt;
        TIEBitmap bmp;
        TIOParamsVals params;
        bool aborted = false;
        sink.abort = &aborted;
        TIEProgressInfo progress;
        progress.ProgressProc = proc;
        progress.ProgressData = &sink;
        progress.AbortFlag = &aborted;
        TIEMemStream in(jpeg.data(), int64_t(jpeg.size()));
        const int32_t rows =
            DecodeJPEG(in, nullptr, bmp, false, -1, true, false, true, false, false, progress, params);
        ASSERT_FALSE(sink.seen.empty());
        // Percentages must never go down; an uncancelled run ends at 100 with all 200 rows.
        EXPECT_TRUE(std::is_sorted(sink.seen.begin(), sink.seen.end()));
        if (cancelAt == 1000) {
            EXPECT_FALSE(aborted);
            EXPECT_EQ(rows, 200);
            EXPECT_EQ(sink.seen.back(), 100);
        } else {
            EXPECT_TRUE(aborted);
            EXPECT_LT(rows, 200);
            EXPECT_LT(sink.seen.back(), 100);
        }
    }
}

// A stream that fails after its first block: the failure reaches nobody
// through the library; the decode just fails.
class FailingStream : public TIEMemStream {
public:
    using TIEMemStream::TIEMemStream;
    // The first two calls read at most 700 bytes each; the third and later ones throw.
    int64_t Read(void* buffer, int64_t count) override {
        if (m_reads++ >= 2) throw EReadError("device gone");
        return TIEMemStream::Read(buffer, std::min<int64_t>(count, 700));
    }

private:
    int m_reads = 0;
};

TEST(JpegDecode, StreamErrorsDoNotCrossTheLibrary) {
    const Bytes jpeg = PictureJpeg(300, 300);
    FailingStream in(jpeg.data(), int64_t(jpeg.size()));
    TIEBitmap bmp;
    TIOParamsVals params;
    bool aborted = false;
    TIEProgressInfo progress;
    progress.AbortFlag = &aborted;
    // The exception must not leave DecodeJPEG; the failure shows only as the abort flag.
    EXPECT_NO_THROW(
        DecodeJPEG(in, nullptr, bmp, false, -1, false, false, true, false, false, progress, params));
    EXPECT_TRUE(aborted);
}

TEST(JpegDecode, TruncatedDataDecodesWithWarnings) {
    const Bytes jpeg = PictureJpeg(64, 64);
    // Two thirds of the file: the decode still yields all 64 rows, with the missing data reported
    // as warnings rather than an abort.
    const Bytes cut(jpeg.begin(), jpeg.begin() + long(jpeg.size() * 2 / 3));
    Decoded d;
    DecodeInto(cut, d);
    EXPECT_FALSE(d.aborted);
    EXPECT_EQ(d.rows, 64);
    EXPECT_GT(d.params.JpegWarningCount, 0);
    EXPECT_NE(d.params.JpegWarningCode, 0);
    Decoded clean;
    // A stale count of 9 must be reset to 0 by a decode that gives no warnings.
    clean.params.JpegWarningCount = 9;
    DecodeInto(jpeg, clean);
    EXPECT_EQ(clean.params.JpegWarningCount, 0);
}

}  // namespace
}  // namespace velmora
