// EncodeJPEG: settings of the parameter set, markers, failures.
#include <gtest/gtest.h>

#include "image/color_rules.h"
#include "tests/formats/jpeg/jpeg_test_util.h"

namespace velmora {
namespace {

using namespace jpegtest;

std::string Codes(const std::vector<Segment>& segments) {
    std::string s;
    for (const auto& seg : segments) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "%02X ", seg.code);
        s += buf;
    }
    return s;
}

const Segment* Find(const std::vector<Segment>& segments, uint8_t code) {
    for (const auto& s : segments)
        if (s.code == code) return &s;
    return nullptr;
}

// Both the marker prefix and the decoded colour space are checked for each case, so writing and
// reading JpegColorSpace must agree. Codes() ends every code with a space, so comparing only the
// first strlen(header) characters lets "EE" match "EE E0 ..." as well as "EE" alone.
TEST(JpegEncode, ColourSpacesRoundTrip) {
    TIEBitmap bmp;
    FillPicture(bmp, 64, 48);
    struct Case {
        uint8_t colorSpace;
        const char* header;  // the library's markers before the tables
        double minPSNR;
    };
    // Adobe APP14 = EE, JFIF APP0 = E0. CMYK keeps a JFIF header as well.
    const Case cases[] = {{0, "EE", 35}, {1, "E0", 0}, {2, "E0", 28}, {3, "E0 EE", 30}, {4, "EE", 28}};
    // The plain CMYK formula both ways: saturated colours would leave a
    // printing profile's gamut.
    TIEColorManagement::SetEnabled(false);
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.colorSpace));
        // Quality is fixed at 95 so that the PSNR floors measure the colour conversion rather than
        // the quantisation.
        const Encoded e = Encode(bmp, [&](TIOParamsVals& p) {
            p.JpegColorSpace = c.colorSpace;
            p.JpegQuality = 95;
        });
        ASSERT_FALSE(e.aborted);
        const auto segs = HeaderSegments(e.bytes);
        EXPECT_EQ(Codes(segs).substr(0, std::string(c.header).size()), c.header);
        Decoded d;
        DecodeInto(e.bytes, d);
        ASSERT_FALSE(d.aborted);
        EXPECT_EQ(d.params.JpegColorSpace, c.colorSpace);
        if (c.minPSNR > 0) {
            EXPECT_GE(test::PSNR(test::BitmapToRGB(d.bitmap), test::BitmapToRGB(bmp)), c.minPSNR);
        }
    }
    TIEColorManagement::SetEnabled(true);
}

TEST(JpegEncode, QualityProgressiveOptimisationAndSampling) {
    TIEBitmap bmp;
    FillPicture(bmp, 128, 96);
    // Encodes the same 128 x 96 picture with one parameter changed and returns the byte count, so
    // two settings can be compared by file size.
    auto size = [&](const std::function<void(TIOParamsVals&)>& f) { return Encode(bmp, f).bytes.size(); };
    EXPECT_LT(size([](TIOParamsVals& p) { p.JpegQuality = 75; }),
              size([](TIOParamsVals& p) { p.JpegQuality = 95; }));
    // The right-hand encode leaves every parameter at its default, so this shows that optimised
    // Huffman tables shrink the file.
    EXPECT_LT(size([](TIOParamsVals& p) { p.JpegOptimizeCoding = true; }), size([](TIOParamsVals&) {}));

    const Encoded prog = Encode(bmp, [](TIOParamsVals& p) { p.JpegProgressive = true; });
    // 0xC2 is the progressive start-of-frame marker. The decoder must also report the mode back
    // through JpegProgressive.
    EXPECT_NE(Find(HeaderSegments(prog.bytes), 0xC2), nullptr);
    Decoded d;
    DecodeInto(prog.bytes, d);
    EXPECT_TRUE(d.params.JpegProgressive);

    // Luminance sampling factors in the frame header (byte 7: H << 4 | V).
    const std::pair<uint8_t, uint8_t> sampling[] = {{0, 0x21}, {1, 0x22}, {2, 0x11}, {9, 0x22}};
    for (const auto& [code, factors] : sampling) {
        const Encoded e = Encode(bmp, [code = code](TIOParamsVals& p) { p.JpegChromaSubsampling = code; });
        const auto segs = HeaderSegments(e.bytes);
        const Segment* sof = Find(segs, 0xC0);
        ASSERT_NE(sof, nullptr);
        EXPECT_EQ(sof->payload[7], factors) << int(code);
        EXPECT_EQ(sof->payload[10], 0x11);
        EXPECT_EQ(sof->payload[13], 0x11);
    }
    // Every DCT method and a smoothing factor give a valid image.
    for (uint8_t dct : {0, 1, 2, 7}) {
        // 250 is passed as JpegSmoothing together with each JpegDctMethod value. The only
        // requirement is that decoding succeeds with a PSNR of at least 24 dB.
        const Encoded e = Encode(bmp, [&](TIOParamsVals& p) {
            p.JpegDctMethod = dct;
            p.JpegSmoothing = 250;
        });
        Decoded r;
        DecodeInto(e.bytes, r);
        EXPECT_FALSE(r.aborted);
        EXPECT_GE(test::PSNR(test::BitmapToRGB(r.bitmap), test::BitmapToRGB(bmp)), 24.0) << int(dct);
    }
}

TEST(JpegEncode, ResolutionGoesToTheJfifHeader) {
    TIEBitmap bmp;
    FillPicture(bmp, 8, 8);
    // Each tuple holds DpiX and DpiY as set, then the densities expected in the header. For
    // example, 0 x 0 is written as 300 x 300, and 70000 is written as 65535 because the JFIF
    // density field holds only 16 bits.
    const std::tuple<int32_t, int32_t, int, int> cases[] = {
        {72, 144, 72, 144}, {0, 0, 300, 300}, {70000, 5, 65535, 5}};
    for (const auto& [x, y, ex, ey] : cases) {
        const Encoded e = Encode(bmp, [x = x, y = y](TIOParamsVals& p) {
            p.DpiX = x;
            p.DpiY = y;
        });
        const auto segs = HeaderSegments(e.bytes);
        const Segment* jfif = Find(segs, 0xE0);
        ASSERT_NE(jfif, nullptr);
        // The JFIF payload is "JFIF\0" (5 bytes), the version (2 bytes), the units byte at index
        // 7, then Xdensity at 8-9 and Ydensity at 10-11, both big-endian.
        EXPECT_EQ(jfif->payload[7], 1);  // dots per inch
        EXPECT_EQ(jfif->payload[8] << 8 | jfif->payload[9], ex);
        EXPECT_EQ(jfif->payload[10] << 8 | jfif->payload[11], ey);
    }
}

// The example of the marker order: JFIF, JFXX, EXIF, two ICC chunks and a
// comment come back in ascending codes with the chunks in sequence order.
TEST(JpegEncode, KeptMarkersAreWrittenSortedAfterTheJfifHeader) {
    TIEBitmap bmp;
    FillPicture(bmp, 16, 16);
    const Bytes jfxx = {'J', 'F', 'X', 'X', 0, 0x13};
    const Bytes exif = ExifPayload(1);
    const Bytes icc1 = ICCChunk(1, 2, Bytes(40, 1)), icc2 = ICCChunk(2, 2, Bytes(30, 2));
    const Bytes adobe = {'A', 'd', 'o', 'b', 'e', 0, 100, 0, 0, 0, 0, 1};
    Bytes source = Encode(bmp).bytes;
    // 20 bytes are SOI (2), the APP0 marker (2) and the JFIF segment's 16 bytes including its
    // length field. The extra segments are spliced in right after them, deliberately out of code
    // order.
    Bytes withJfxx(source.begin(), source.begin() + 20);  // SOI and JFIF header
    for (const Bytes& seg :
         {SegmentBytes(0xE0, jfxx), SegmentBytes(0xFE, Text("note")), SegmentBytes(0xE2, icc2),
          SegmentBytes(0xEE, adobe), SegmentBytes(0xE1, exif), SegmentBytes(0xE2, icc1)})
        withJfxx.insert(withJfxx.end(), seg.begin(), seg.end());
    withJfxx.insert(withJfxx.end(), source.begin() + 20, source.end());

    Decoded loaded;
    DecodeInto(withJfxx, loaded);
    // All six spliced segments are kept, including the second APP0 (JFXX) and the Adobe APP14. The
    // encoder's own JFIF header is not counted among them.
    ASSERT_EQ(loaded.params.JpegMarkers.Count(), 6);
    TMemoryStream out;
    bool aborted = false;
    TIEProgressInfo progress;
    progress.AbortFlag = &aborted;
    EncodeJPEG(out, bmp, loaded.params, progress);
    ASSERT_FALSE(aborted);
    const auto segs = HeaderSegments(out.Bytes());
    ASSERT_GE(segs.size(), 6u);
    // 18 characters are six 3-character codes: the fresh JFIF, then the kept markers sorted by
    // code with the Adobe one gone. icc1 must come before icc2 even though icc2 was inserted
    // first.
    EXPECT_EQ(Codes(segs).substr(0, 18), "E0 E0 E1 E2 E2 FE ");
    EXPECT_EQ(segs[1].payload, jfxx);
    EXPECT_EQ(segs[2].payload, exif);
    EXPECT_EQ(segs[3].payload, icc1);
    EXPECT_EQ(segs[4].payload, icc2);
    EXPECT_EQ(Find(segs, 0xEE), nullptr);  // the kept Adobe marker is not written back
}

TEST(JpegEncode, OversizedMarkerIsDroppedAndTheImageStillWritten) {
    TIEBitmap bmp;
    FillPicture(bmp, 16, 16);
    const Encoded e = Encode(bmp, [](TIOParamsVals& p) {
        // A segment's length field counts itself, so a payload can be at most 65533 bytes. The
        // 65535-byte marker cannot be written and must be skipped, while the 65533-byte one
        // exactly fits.
        p.JpegMarkers.AddMarker(0xE5, Bytes(65535, 7).data(), 65535);
        p.JpegMarkers.AddMarker(0xE6, Bytes(65533, 8).data(), 65533);
    });
    EXPECT_FALSE(e.aborted);
    const auto segs = HeaderSegments(e.bytes);
    EXPECT_EQ(Find(segs, 0xE5), nullptr);
    ASSERT_NE(Find(segs, 0xE6), nullptr);
    EXPECT_EQ(Find(segs, 0xE6)->payload.size(), 65533u);
    Decoded d;
    DecodeInto(e.bytes, d);
    EXPECT_FALSE(d.aborted);
}

TEST(JpegEncode, OtherLayoutsAreConvertedOnACopy) {
    TIEBitmap gray(10, 6, ieGray8);
    for (int y = 0; y < 6; ++y)
        for (int x = 0; x < 10; ++x) gray.SetPixelByte(x, y, uint8_t(20 * x));
    TIEBitmap bw(10, 6, ieBW1);
    bw.SetPixelBit(3, 2, true);
    for (TIEBitmap* b : {&gray, &bw}) {
        const TIEPixelLayout before = b->Layout();
        // The layout is compared before and after encoding, so the encoder must convert Gray8 and
        // BW1 pixels on a copy rather than on the caller's bitmap.
        const Encoded e = Encode(*b);
        EXPECT_FALSE(e.aborted);
        EXPECT_EQ(b->Layout(), before);
        Decoded d;
        DecodeInto(e.bytes, d);
        EXPECT_GE(test::PSNR(test::BitmapToRGB(d.bitmap), test::BitmapToRGB(*b)), 25.0);
    }
}

// A sink that takes only so many bytes.
class ShortStream : public TMemoryStream {
public:
    explicit ShortStream(int64_t room) : m_room(room) {}
    int64_t Write(const void* buffer, int64_t count) override {
        // Accepts at most the remaining room and returns the shortened count. The encoder sees a
        // short write, as on a full disk, once the running total passes the constructor's limit.
        const int64_t n = std::min(count, m_room);
        m_room -= n;
        return TMemoryStream::Write(buffer, n);
    }

private:
    int64_t m_room;
};

TEST(JpegEncode, FailuresSetTheAbortFlagOrRaise) {
    TIOParamsVals params;
    TIEProgressInfo progress;
    bool aborted = false;
    progress.AbortFlag = &aborted;
    {
        TIEBitmap empty;
        TMemoryStream out;
        // An empty bitmap must set the abort flag without writing a single byte to the stream.
        EncodeJPEG(out, empty, params, progress);
        EXPECT_TRUE(aborted);
        EXPECT_EQ(out.Size(), 0);
    }
    {
        // Wider than a JPEG frame can be: the library's error comes out as our exception.
        aborted = false;
        // 70000 exceeds the 65535 limit of the frame header's 16-bit width field. This case must
        // both throw and set the abort flag.
        TIEBitmap wide(70000, 1, ieRGB24);
        TMemoryStream out;
        try {
            EncodeJPEG(out, wide, params, progress);
            ADD_FAILURE() << "no exception";
        } catch (const EIEJpegException& e) {
            EXPECT_STREQ(e.what(), "Maximum supported image dimension is ? pixels");
        }
        EXPECT_TRUE(aborted);
    }
    {
        aborted = false;
        TIEBitmap bmp;
        FillPicture(bmp, 600, 400);
        // A 600 x 400 picture needs far more than 1000 bytes. Running out of room must be reported
        // through the abort flag rather than by an exception.
        ShortStream out(1000);
        EXPECT_NO_THROW(EncodeJPEG(out, bmp, params, progress));
        EXPECT_TRUE(aborted);
    }
}

TEST(JpegSortMarkers, CodesIccSequenceAndExifFirst) {
    TIEMarkerList list;
    const Bytes xmp = Text("http://ns.adobe.com/xap/1.0/", true);
    list.AddMarker(0xFE, "c", 1);
    list.AddMarker(0xE2, ICCChunk(3, 3, {3}).data(), 17);
    list.AddMarker(0xE1, xmp.data(), int64_t(xmp.size()));
    list.AddMarker(0xE2, "FPXR", 4);
    list.AddMarker(0xE2, ICCChunk(1, 3, {1}).data(), 17);
    list.AddMarker(0xE1, "Exif\0\0", 6);
    list.AddMarker(0xE0, "JFXX", 4);
    list.AddMarker(0xE2, ICCChunk(2, 3, {2}).data(), 17);
    list.SortMarkers();
    std::string order;
    for (const auto& m : list.Items()) {
        char buf[16];
        // For ICC chunks (data starting with 'I'), the character printed is the byte after the
        // 12-byte signature, which the expected string shows as 1, 2 and 3. Every other entry
        // prints its first data byte, so XMP shows as 'h' from "http".
        std::snprintf(buf, sizeof buf, "%02X:%c ", m.Type,
                      m.Data[0] == 'I' ? char('0' + m.Data[12]) : char(m.Data[0]));
        order += buf;
    }
    // ICC chunks fill the APP2 places of ICC chunks in sequence order; the
    // other APP2 entry keeps its place; EXIF comes first among the APP1s.
    EXPECT_EQ(order, "E0:J E1:E E1:h E2:1 E2:F E2:2 E2:3 FE:c ");
}

}  // namespace
}  // namespace velmora
