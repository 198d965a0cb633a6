// The marker scans: start-of-image search, datastream length, ICC pre-pass.
#include <gtest/gtest.h>

#include "tests/formats/jpeg/jpeg_test_util.h"

namespace velmora {
namespace {

using namespace jpegtest;

// Encodes the 40x24 synthetic picture only on the first call, because the function-local static is
// initialised once, and then hands the same bytes to every test.
const Bytes& SmallJpeg() {
    static const Bytes bytes = [] {
        TIEBitmap bmp;
        FillPicture(bmp, 40, 24);
        return Encode(bmp).bytes;
    }();
    return bytes;
}

Bytes WithJunk(size_t junk, const Bytes& jpeg) {
    // The junk is spaces (0x20), never 0xFF, so it cannot look like a marker and the SOI lands
    // exactly at offset `junk`.
    Bytes b(junk, 0x20);
    b.insert(b.end(), jpeg.begin(), jpeg.end());
    return b;
}

TEST(JpegScan, StartOfImageIsSearchedOver150Positions) {
    // The counts bracket the search window: junk 149 is the farthest SOI still found, while junk
    // 150 must give -1.
    for (size_t junk : {size_t(0), size_t(1), size_t(149), size_t(150)}) {
        const Bytes b = WithJunk(junk, SmallJpeg());
        TIEMemStream s(b.data(), int64_t(b.size()));
        s.SetPosition(0);
        EXPECT_EQ(LocateJPEGStart(s, true), junk < 150 ? int64_t(junk) : -1) << junk;
        // The search has to restore the stream position it started from, whether or not it found
        // the SOI.
        EXPECT_EQ(s.Position(), 0);
        // Without the search only the current position counts, reported as 0.
        EXPECT_EQ(LocateJPEGStart(s, false), junk == 0 ? 0 : -1) << junk;
    }
    // The search starts at the current position.
    const Bytes b = WithJunk(300, SmallJpeg());
    TIEMemStream s(b.data(), int64_t(b.size()));
    // From position 200 the SOI is 100 bytes ahead, inside the window, and the result is the
    // absolute offset 300 rather than the distance 100.
    s.SetPosition(200);
    EXPECT_EQ(LocateJPEGStart(s, true), 300);
    EXPECT_EQ(s.Position(), 200);
}

TEST(JpegScan, DecodeSkipsUpTo149BytesOfJunk) {
    Decoded ok;
    DecodeInto(WithJunk(149, SmallJpeg()), ok);
    EXPECT_FALSE(ok.aborted);
    EXPECT_EQ(ok.rows, 24);

    Decoded bad;
    // Width is preset to 7 so that the later check can show a failed start search leaves the
    // parameters untouched.
    bad.params.Width = 7;
    DecodeInto(WithJunk(150, SmallJpeg()), bad);
    EXPECT_TRUE(bad.aborted);
    EXPECT_EQ(bad.rows, 0);
    EXPECT_EQ(bad.params.Width, 7);  // nothing changed
    EXPECT_TRUE(bad.bitmap.IsEmpty());

    Decoded empty;
    // An empty stream has no SOI to find and aborts like the too-far case.
    DecodeInto(Bytes{}, empty);
    EXPECT_TRUE(empty.aborted);
}

TEST(JpegScan, StreamLengthEndsAtEOI) {
    const Bytes& jpeg = SmallJpeg();
    Bytes b = WithJunk(10, jpeg);
    // A second EOI and loose bytes follow the real EOI; the length must stop at the first EOI, so
    // it equals the unpadded size.
    b.insert(b.end(), {0xFF, 0xD9, 1, 2, 3});  // trailing bytes after the EOI
    TIEMemStream s(b.data(), int64_t(b.size()));
    s.SetPosition(10);
    EXPECT_EQ(JPEGStreamLength(s), int64_t(jpeg.size()));
    EXPECT_EQ(s.Position(), 10);
    // Fill bytes before the EOI are part of the marker.
    Bytes padded(jpeg.begin(), jpeg.end() - 2);
    // The final FF D9 becomes FF FF FF D9 followed by 7 7, so the expected length covers the fill
    // bytes and the EOI but not the two 7s.
    padded.insert(padded.end(), {0xFF, 0xFF, 0xFF, 0xD9, 7, 7});
    TIEMemStream p(padded.data(), int64_t(padded.size()));
    EXPECT_EQ(JPEGStreamLength(p), int64_t(padded.size()) - 2);
    // Cut short: everything up to the end counts.
    const Bytes cut(jpeg.begin(), jpeg.begin() + long(jpeg.size()) / 2);
    TIEMemStream c(cut.data(), int64_t(cut.size()));
    EXPECT_EQ(JPEGStreamLength(c), int64_t(cut.size()));
}

Bytes Profile(size_t n, uint8_t seed) {
    Bytes p(n);
    // The values wrap modulo 256, so seed 1 gives 1, 8, 15 and so on; different seeds keep the
    // chunks distinguishable.
    for (size_t i = 0; i < n; ++i) p[i] = uint8_t(seed + i * 7);
    return p;
}

Bytes ProfileOf(const TIOParamsVals& params) {
    // Gives an empty vector when no profile was read, so the cases can compare against an expected
    // empty result.
    return params.InputICC.Exists() ? params.InputICC.Peek()->Raw() : Bytes{};
}

TEST(JpegScan, ICCChunksAreAssembledInSequenceOrder) {
    const Bytes a = Profile(100, 1), b = Profile(60, 9);
    Bytes whole = a;
    whole.insert(whole.end(), b.begin(), b.end());
    struct Case {
        const char* name;
        std::vector<Bytes> segments;
        Bytes expected;
    };
    const Bytes xmpLike = Text("http://ns.adobe.com/xap/1.0/", true);
    // In "missing chunk", count 3 with only sequences 2 and 3 present yields b then a: the chunks
    // that are present are joined in sequence order and the gap is skipped.
    const Case cases[] = {
        {"in order", {SegmentBytes(0xE2, ICCChunk(1, 2, a)), SegmentBytes(0xE2, ICCChunk(2, 2, b))}, whole},
        {"reversed", {SegmentBytes(0xE2, ICCChunk(2, 2, b)), SegmentBytes(0xE2, ICCChunk(1, 2, a))}, whole},
        {"missing chunk",
         {SegmentBytes(0xE2, ICCChunk(2, 3, b)), SegmentBytes(0xE2, ICCChunk(3, 3, a))},
         [&] {
             Bytes e = b;
             e.insert(e.end(), a.begin(), a.end());
             return e;
         }()},
        {"other APP2 and APP1 ignored",
         {SegmentBytes(0xE1, xmpLike), SegmentBytes(0xE2, Text("FPXR", true)),
          SegmentBytes(0xE2, ICCChunk(1, 1, a))},
         a},
        // Sequence 0 would land before the first slot: the chunk is ignored.
        {"sequence zero", {SegmentBytes(0xE2, ICCChunk(0, 1, b)), SegmentBytes(0xE2, ICCChunk(1, 1, a))}, a},
        // A segment shorter than the chunk header carries no profile data.
        {"short segment",
         {SegmentBytes(0xE2, Bytes{'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', 0, 1}),
          SegmentBytes(0xE2, ICCChunk(1, 1, a))},
         a},
        {"fill bytes before the marker", {Bytes{0xFF, 0xFF}, SegmentBytes(0xE2, ICCChunk(1, 1, b))}, b},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The segments go before the encoder's own headers, so the pre-pass reaches them before
        // the frame header.
        const Bytes jpeg = InsertAfterSOI(SmallJpeg(), c.segments);
        TIEMemStream s(jpeg.data(), int64_t(jpeg.size()));
        TIOParamsVals params;
        ReadJPEGICCProfile(s, params);
        // The ICC pre-pass must leave the stream where it found it, at 0, so that decoding can
        // start from the SOI.
        EXPECT_EQ(s.Position(), 0);
        EXPECT_EQ(ProfileOf(params), c.expected);
        // The full decode runs the same pre-pass.
        Decoded d;
        DecodeInto(jpeg, d);
        EXPECT_FALSE(d.aborted);
        EXPECT_EQ(ProfileOf(d.params), c.expected);
    }
    // Chunks after the frame header are not looked for.
    Decoded none;
    DecodeInto(SmallJpeg(), none);
    // A plain encoder output has no ICC chunks before its frame header, so no profile is reported.
    EXPECT_TRUE(ProfileOf(none.params).empty());
}

}  // namespace
}  // namespace velmora
