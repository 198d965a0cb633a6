// The DICOM reader on files made in memory: the element walk in every
// encoding, sequences, frames, the value pipeline and the refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "formats/dicom/dicom.h"
#include "formats/params.h"
#include "image/bitmap.h"
#include "io/format_table.h"
#include "io/image_io.h"
#include "io/progress.h"
#include "io/stream.h"
#include "tests/formats/dicom/dicom_fixtures.h"

namespace velmora {
namespace {

using test::DicomBuilder;

struct Loaded {
    TIEImageIO io;
    bool ok = false;
};

void Load(Loaded& l, const std::vector<uint8_t>& bytes, int32_t index = 0) {
    l.io.AutoAdjustDPI = false;
    // The frame to decode is chosen through the parameters before the load starts; the reader may
    // move it, as the frame tests show.
    l.io.Params().SetImageIndex(index);
    // Reads the bytes as DICOM by naming the format outright, so detection plays no part.
    l.io.LoadImageBuffer(bytes.data(), int64_t(bytes.size()), fkDICOM);
    // ok is true just when the load did not abort; the message of a failure stays in
    // io.LastResult() for the assertions.
    l.ok = !l.io.Aborted();
}

// Pixels come in row-major order, each read as a little-endian 16-bit word at byte 2*x of its row,
// so element y*Width()+x is pixel (x, y).
std::vector<int> Gray16(const TIEBitmap& b) {
    std::vector<int> v;
    for (int y = 0; y < b.Height(); ++y)
        for (int x = 0; x < b.Width(); ++x) v.push_back(LoadLE16(b.Scanline(y) + 2 * x));
    return v;
}

// One byte per pixel, in the same row-major order as Gray16.
std::vector<int> Gray8(const TIEBitmap& b) {
    std::vector<int> v;
    for (int y = 0; y < b.Height(); ++y)
        for (int x = 0; x < b.Width(); ++x) v.push_back(b.Scanline(y)[x]);
    return v;
}

// A 12-bit CT slice stored signed, rescaled by -1024.
DicomBuilder CT(const std::vector<int>& raw, int rows, int cols, const std::string& window = "") {
    // 16 bits allocated and 12 stored; the optional window, the rescale and the pixels follow.
    DicomBuilder d;
    d.Image(rows, cols, 16, 12, false);
    // The window comes as "centre/width" and is split at the slash: "40/400" gives centre "40" and
    // width "400". With an empty string no window elements are written and the reader stretches
    // the frame's range instead.
    if (!window.empty()) {
        d.Text(0x0028, 0x1050, "DS", window.substr(0, window.find('/')));
        d.Text(0x0028, 0x1051, "DS", window.substr(window.find('/') + 1));
    }
    // Intercept -1024 with slope 1 maps a stored value r to r - 1024, which is why the tests add
    // 1024 to the values they want after rescaling.
    d.Text(0x0028, 0x1052, "DS", "-1024").Text(0x0028, 0x1053, "DS", "1").Pixels16(raw);
    return d;
}

// --- the value pipeline ----------------------------------------------------------

TEST(DicomPipeline, CtWindowFollowsTheLinearFunction) {
    // Rescaled values around the window 40/400: -160 and below black, 239 and above white.
    const std::vector<int> hu = {-1000, -160, -159, 0, 39, 40, 238, 239, 1000};
    // Adding 1024 undoes the intercept of CT, so after rescaling the reader sees exactly the
    // values in hu.
    std::vector<int> raw;
    for (int h : hu) raw.push_back(h + 1024);
    Loaded l;
    Load(l, CT(raw, 1, int(raw.size()), "40/400").Bytes());
    ASSERT_TRUE(l.ok) << l.io.LastResult().Message;
    // Checked first because Gray16 would misread an 8-bit bitmap.
    ASSERT_EQ(l.io.Bitmap()->Layout(), ieGray16);
    const std::vector<int> got = Gray16(*l.io.Bitmap());
    for (size_t i = 0; i < hu.size(); ++i) {
        SCOPED_TRACE(hu[i]);
        // The window function for centre 40 and width 400 is y = ((v - 39.5) / 399 + 0.5) * 65535,
        // clamped and truncated. For -159 that is (-198.5 / 399 + 0.5) * 65535 = 164.25, so 164;
        // for 238 it is 65370.75, so 65370.
        const double y = std::clamp(((hu[i] - 39.5) / 399 + 0.5) * 65535, 0.0, 65535.0);
        EXPECT_EQ(got[i], int(std::trunc(y)));
    }
    // At -160 the fraction is exactly -0.5, giving 0; at 239 it is exactly +0.5, giving 65535: the
    // two edges of the window.
    EXPECT_EQ(got[1], 0);
    EXPECT_EQ(got[7], 65535);
}

TEST(DicomPipeline, WithoutWindowTheRangeIsStretchedWhateverTheOrder) {
    // The same values in two orders give the same mapping: the bounds of the
    // stretch are the frame's, not those met so far.
    const std::vector<int> a = {0, 1024, 2048, 100, 4095, 3000};
    // b holds a reversed, so pixel i of a and pixel 5 - i of b carry the same value.
    std::vector<int> b(a.rbegin(), a.rend());
    Loaded la, lb;
    Load(la, CT(a, 2, 3).Bytes());
    Load(lb, CT(b, 2, 3).Bytes());
    ASSERT_TRUE(la.ok && lb.ok);
    const std::vector<int> ga = Gray16(*la.io.Bitmap()), gb = Gray16(*lb.io.Bitmap());
    for (size_t i = 0; i < a.size(); ++i) {
        // The bounds are 0 and 4095. The intercept shifts every value by the same amount, so
        // stretching the raw values gives the same fractions: 2048 gives 2048 / 4095 * 65535 =
        // 32775.5, truncated to 32775.
        EXPECT_EQ(ga[i], int(std::trunc((a[i] - 0.0) / 4095 * 65535)));
        EXPECT_EQ(ga[i], gb[a.size() - 1 - i]);
    }
}

TEST(DicomPipeline, MonochromeOneIsComplementedAfterTheStretch) {
    DicomBuilder d;
    d.Image(1, 3, 16, 16, false, "MONOCHROME1").Pixels16({10, 20, 30});
    Loaded l;
    Load(l, d.Bytes());
    ASSERT_TRUE(l.ok);
    // 10, 20 and 30 stretch to 0, 32767 (from 32767.5) and 65535, and the complement 65535 - y
    // turns them into 65535, 32768 and 0, so the truncation comes before the inversion.
    EXPECT_EQ(Gray16(*l.io.Bitmap()), (std::vector<int>{65535, 32768, 0}));
}

TEST(DicomPipeline, FlatImagesAndAWindowOfWidthOneDoNotDivideByZero) {
    Loaded flat;
    Load(flat, CT({500, 500, 500, 500}, 2, 2).Bytes());
    ASSERT_TRUE(flat.ok);
    // All four values are equal, so the stretch has no range, and every pixel comes out 0 instead
    // of a division by zero.
    EXPECT_EQ(Gray16(*flat.io.Bitmap()), (std::vector<int>{0, 0, 0, 0}));
    // Width 1 is a threshold at the centre.
    Loaded step;
    // After the intercept the values are 9, 10 and 11 around centre 10. With width 1 the lower
    // edge is 10 - 0.5 = 9.5, so 9 turns black while 10 and 11 turn white.
    Load(step, CT({1024 + 9, 1024 + 10, 1024 + 11}, 1, 3, "10/1").Bytes());
    ASSERT_TRUE(step.ok);
    EXPECT_EQ(Gray16(*step.io.Bitmap()), (std::vector<int>{0, 65535, 65535}));
}

TEST(DicomPipeline, SignedSamplesAreSignExtendedFromTheStoredBits) {
    // 12 stored bits, signed, with junk in the unused high bits.
    DicomBuilder d;
    // Only the low 12 bits count. 0xF800 leaves 0x800, whose top stored bit is the sign, and the
    // 0x5000 in the second value is dropped.
    d.Image(1, 3, 16, 12, true).Pixels16({0xF800, 0x07FF | 0x5000, 0x0000});  // -2048, 2047, 0
    Loaded l;
    Load(l, d.Bytes());
    ASSERT_TRUE(l.ok);
    // The range -2048..2047 is stretched, so 0 lies 2048 steps above the bottom: 2048 / 4095 *
    // 65535 = 32775.5, truncated to 32775.
    EXPECT_EQ(Gray16(*l.io.Bitmap()), (std::vector<int>{0, 65535, int(2048.0 / 4095 * 65535)}));
}

TEST(DicomPipeline, NativeEightBitGreyIsOnlyScaledToEightBits) {
    DicomBuilder d;
    // 8 bits allocated and 6 stored; the image is 1 by 3, so only the first three bytes are
    // pixels.
    d.Image(1, 3, 8, 6, false).Pixels8({0, 1, 63, 0});
    Loaded l;
    Load(l, d.Bytes());
    ASSERT_TRUE(l.ok);
    // The output stays at 8 bits, which Gray8 needs.
    ASSERT_EQ(l.io.Bitmap()->Layout(), ieGray8);
    // Each 6-bit value is multiplied by 4 rather than stretched; a stretch would have turned 63
    // into 255.
    EXPECT_EQ(Gray8(*l.io.Bitmap()), (std::vector<int>{0, 4, 252}));
}

// --- the walk --------------------------------------------------------------------

// The same picture in every encoding the walk reads.
TEST(DicomWalk, EveryEncodingGivesTheSamePicture) {
    // 4095 at index 2 is the largest value, so every encoding must put 65535 there.
    const std::vector<int> raw = {0, 100, 4095, 2000, 7, 3333};
    struct Case {
        const char* name;
        bool preamble, explicitVR, bigEndian;
        std::string syntax;
    };
    const Case cases[] = {
        {"explicit little", true, true, false, dicom_syntax::kExplicitLittle},
        {"implicit little", true, false, false, dicom_syntax::kImplicitLittle},
        {"explicit big", true, true, true, dicom_syntax::kExplicitBig},
        {"no preamble", false, true, false, dicom_syntax::kExplicitLittle},
        {"no preamble, no meta group, implicit", false, false, false, ""},
    };
    std::vector<int> expected;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DicomBuilder d;
        // Each case sets the four layout switches of the builder before any element is added.
        d.Preamble = c.preamble;
        d.ExplicitVR = c.explicitVR;
        d.BigEndian = c.bigEndian;
        d.Syntax = c.syntax;
        // Modality comes before the image elements, so without a meta group the first listed
        // element is in group 0x0008.
        d.Text(0x0008, 0x0060, "CS", "CT");
        d.Image(2, 3, 16, 12, false).Pixels16(raw);
        Loaded l;
        Load(l, d.Bytes());
        ASSERT_TRUE(l.ok) << l.io.LastResult().Message;
        const std::vector<int> got = Gray16(*l.io.Bitmap());
        // The first case fixes the picture that every later case must match.
        if (expected.empty()) expected = got;
        EXPECT_EQ(got, expected);
        EXPECT_EQ(got[2], 65535);
        EXPECT_EQ(l.io.Params().Width, 3);
        EXPECT_EQ(l.io.Params().Height, 2);
        // BitsPerSample reports the 12 stored bits, not the 16 allocated.
        EXPECT_EQ(l.io.Params().BitsPerSample, 12);
        // Every element is listed, the pixel data last.
        const auto& items = l.io.Params().DicomTags.Items();
        ASSERT_FALSE(items.empty());
        EXPECT_EQ(items.back().Group, 0x7FE0);
        // A transfer syntax puts the meta group 0x0002 first; with none, the dataset starts
        // straight at Modality.
        EXPECT_EQ(items.front().Group, c.syntax.empty() ? 0x0008 : 0x0002);
    }
}

TEST(DicomWalk, LongValueLengthsOfTheNewerRepresentations) {
    // UT, UC, UR, OF, OD, OL, OV, SV and UV carry a 32-bit length after two
    // reserved bytes; a value longer than 65535 bytes proves it.
    for (const char* vr : {"UT", "UC", "UR", "OF", "OD", "OL", "OV", "SV", "UV"}) {
        SCOPED_TRACE(vr);
        DicomBuilder d;
        // 70000 does not fit a 16-bit length, so reading the short form would misplace every later
        // element and the width check would fail.
        d.Element(0x0009, 0x1010, vr, std::vector<uint8_t>(70000, 'A'));
        d.Image(1, 2, 16, 16, false).Pixels16({1, 2});
        Loaded l;
        Load(l, d.Bytes());
        ASSERT_TRUE(l.ok) << l.io.LastResult().Message;
        EXPECT_EQ(l.io.Params().Width, 2);
        // The whole value is kept, not cut at 65535 bytes.
        EXPECT_EQ(l.io.Params().DicomTags.Items()[1].Data.size(), 70000u);
    }
}

// An icon image sequence of undefined length, holding its own rows, columns
// and pixel data inside a nested sequence, ahead of the real attributes.
std::vector<uint8_t> WithIconSequence(bool explicitVR) {
    // The icon is built as a bare element list, with no preamble and an empty syntax, as in the
    // "no preamble, no meta group" case above.
    DicomBuilder icon;
    icon.ExplicitVR = explicitVR;
    icon.Syntax = "";
    icon.Preamble = false;
    // These rows and columns of 64 would replace the outer 1 by 2 image if the walk read into the
    // sequence.
    icon.US(0x0028, 0x0010, 64).US(0x0028, 0x0011, 64);
    // Length 0xFFFFFFFF marks an undefined length, so the walk has to find the end by the
    // delimiters rather than by counting bytes.
    icon.Element(0x0040, 0xA730, "SQ", {}, 0xFFFFFFFF);  // nested, undefined length
    // An item of undefined length inside the nested sequence. It is closed two lines down by an
    // item delimiter and then a sequence delimiter, each of length 0.
    icon.Raw(icon.Item(0xE000, 0xFFFFFFFF));
    icon.Text(0x0008, 0x0100, "SH", "NESTED");
    icon.Raw(icon.Item(0xE00D, 0)).Raw(icon.Item(0xE0DD, 0));
    // Pixel data inside the icon; the expected 0 and 65535 show it is not taken for the image.
    icon.Pixels8(std::vector<uint8_t>(16, 0xAA));
    const std::vector<uint8_t> iconBody = icon.Bytes();

    DicomBuilder d;
    d.ExplicitVR = explicitVR;
    d.Syntax = explicitVR ? dicom_syntax::kExplicitLittle : dicom_syntax::kImplicitLittle;
    // The outer sequence, also of undefined length, holds one item whose body is the icon's
    // elements.
    d.Element(0x0088, 0x0200, "SQ", {}, 0xFFFFFFFF);
    d.Raw(d.Item(0xE000, 0xFFFFFFFF)).Raw(iconBody).Raw(d.Item(0xE00D, 0)).Raw(d.Item(0xE0DD, 0));
    // The real image comes only after the sequence closes.
    d.Image(1, 2, 16, 16, false).Pixels16({0, 1000});
    return d.Bytes();
}

TEST(DicomWalk, SequencesOfUndefinedLengthAreSkippedWithTheirIcon) {
    for (bool explicitVR : {true, false}) {
        SCOPED_TRACE(explicitVR ? "explicit" : "implicit");
        Loaded l;
        Load(l, WithIconSequence(explicitVR));
        ASSERT_TRUE(l.ok) << l.io.LastResult().Message;
        EXPECT_EQ(l.io.Params().Width, 2);
        EXPECT_EQ(l.io.Params().Height, 1);
        // 0 and 1000 are the outer pixels, stretched to the two ends of the range.
        EXPECT_EQ(Gray16(*l.io.Bitmap()), (std::vector<int>{0, 65535}));
    }
}

TEST(DicomWalk, HeaderOnlyFillsTheParametersAndTheFrameCount) {
    DicomBuilder d;
    // After the photometric interpretation come 1 sample per pixel and 3 frames; the 12 bytes are
    // 2 x 2 pixels times 3 frames.
    d.Image(2, 2, 8, 8, false, "MONOCHROME2", 1, 3).Pixels8(std::vector<uint8_t>(12, 1));
    const std::vector<uint8_t> bytes = d.Bytes();
    TIEMemStream s(bytes.data(), int64_t(bytes.size()));
    // The frame count reads the header and leaves the stream at its start, so a later reader can
    // begin from position 0.
    EXPECT_EQ(DicomFrameCount(s), 3);
    EXPECT_EQ(s.Position(), 0);
    TIEImageIO io;
    // The probe fills the parameters from the header alone, with ImageCount taken from the frame
    // count.
    io.ProbeStreamParamsOfKind(s, fkDICOM);
    EXPECT_EQ(io.Params().ImageCount, 3);
    EXPECT_EQ(io.Params().Width, 2);
    const std::vector<uint8_t> junk(300, 7);
    TIEMemStream j(junk.data(), int64_t(junk.size()));
    // 300 bytes with no DICOM header give 0 frames rather than an error.
    EXPECT_EQ(DicomFrameCount(j), 0);
}

TEST(DicomWalk, TheDictionaryMapsContextsAndDelimiters) {
    // The dictionary answers "xs" where the representation depends on context or is unknown, and
    // "!!" for the item and delimiter tags of group 0xFFFE.
    EXPECT_STREQ(DicomDictionaryVR(0x0028, 0x0010), "US");
    EXPECT_STREQ(DicomDictionaryVR(0x7FE0, 0x0010), "xs");  // OB or OW
    EXPECT_STREQ(DicomDictionaryVR(0x0028, 0x1101), "xs");  // US or SS
    EXPECT_STREQ(DicomDictionaryVR(0xFFFE, 0xE000), "!!");
    EXPECT_STREQ(DicomDictionaryVR(0xFFFE, 0xE0DD), "!!");
    EXPECT_STREQ(DicomDictionaryVR(0x6002, 0x0010), "US");  // a repeating group
    EXPECT_STREQ(DicomDictionaryVR(0x6003, 0x0010), "LO");  // odd: a private creator instead
    EXPECT_STREQ(DicomDictionaryVR(0x0029, 0x0010), "LO");  // a private creator
    EXPECT_STREQ(DicomDictionaryVR(0x0013, 0x1234), "xs");  // unknown
    EXPECT_STREQ(DicomTagName(0x0008, 0x0060), "Modality");
}

// --- frames ----------------------------------------------------------------------

TEST(DicomFrames, TheIndexIsLimitedToTheFrameCount) {
    DicomBuilder d;
    // Three frames of two pixels each: frame k holds 10(k+1) and 10(k+1)+1.
    d.Image(1, 2, 8, 8, false, "MONOCHROME2", 1, 3).Pixels8({10, 11, 20, 21, 30, 31});
    // An index past the end is brought down to the last frame, so 5 becomes 2 with 3 frames;
    // ImageIndex reports the frame actually read.
    for (const auto& [asked, used] : std::vector<std::pair<int, int>>{{0, 0}, {1, 1}, {5, 2}}) {
        SCOPED_TRACE(asked);
        Loaded l;
        Load(l, d.Bytes(), asked);
        ASSERT_TRUE(l.ok);
        EXPECT_EQ(l.io.Params().ImageIndex, used);
        EXPECT_EQ(l.io.Params().ImageCount, 3);
        // Native 8-bit samples are not stretched here, so the stored values come back unchanged.
        EXPECT_EQ(Gray8(*l.io.Bitmap()), (std::vector<int>{10 * (used + 1), 10 * (used + 1) + 1}));
    }
}

TEST(DicomFrames, EncapsulatedFramesByOffsetTableOrFragment) {
    // Three RLE frames of one 8-bit pixel pair each; frame 2 in two fragments.
    const auto rle = [](uint8_t a, uint8_t b) {
        std::vector<uint8_t> f(64, 0);
        StoreLE32(f.data(), 1);
        StoreLE32(f.data() + 4, 64);
        f.insert(f.end(), {1, a, b, 0});
        return f;
    };
    std::vector<uint8_t> f2 = rle(50, 60);
    // Frame 2 is split at byte 40, inside its header, so the frame is whole only when both
    // fragments are joined.
    const std::vector<uint8_t> f2a(f2.begin(), f2.begin() + 40), f2b(f2.begin() + 40, f2.end());
    const std::vector<uint8_t> f1 = rle(10, 20), f3 = rle(90, 100);
    // Each fragment item has an 8-byte header before its bytes.
    const uint32_t item = 8;
    // Offsets count from the first item. f1 is 68 bytes, so o2 = 68 + 8 = 76, and o3 = 76 + 68 + 2
    // * 8 = 160, past both items of frame 2.
    const uint32_t o2 = uint32_t(f1.size()) + item, o3 = o2 + uint32_t(f2a.size() + f2b.size()) + 2 * item;
    struct Case {
        const char* name;
        std::vector<std::vector<uint8_t>> fragments;
        std::vector<uint32_t> offsets;
        bool ok;
    };
    // Without a table, fragments map one per frame, so four fragments for three frames fail. An
    // offset of o2 + 2 = 78 falls inside frame 2's first item instead of at its start, so it fails
    // too.
    const Case cases[] = {
        {"offset table", {f1, f2a, f2b, f3}, {0, o2, o3}, true},
        {"one fragment per frame", {f1, f2, f3}, {}, true},
        {"several fragments, no table", {f1, f2a, f2b, f3}, {}, false},
        {"an offset inside a fragment", {f1, f2a, f2b, f3}, {0, o2 + 2, o3}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DicomBuilder d;
        d.Syntax = dicom_syntax::kRLE;
        d.Image(1, 2, 8, 8, false, "MONOCHROME2", 1, 3).Encapsulated(c.fragments, c.offsets);
        Loaded l;
        // Index 1 is the middle frame, the split one in the fragmented cases.
        Load(l, d.Bytes(), 1);
        EXPECT_EQ(l.ok, c.ok) << l.io.LastResult().Message;
        if (!c.ok) continue;
        // The 8-bit pipeline stretches 50..60 to 0..255.
        EXPECT_EQ(Gray8(*l.io.Bitmap()), (std::vector<int>{0, 255}));
        Loaded last;
        // The last frame must load too, so the walk past the split frame lands on frame 3's item.
        Load(last, d.Bytes(), 2);
        ASSERT_TRUE(last.ok);
    }
}

// --- RLE -------------------------------------------------------------------------

TEST(DicomRLE, ThreeSamplesComeFromThreePlanes) {
    std::vector<uint8_t> f(64, 0);
    // Three segments, one per colour sample, at offsets 64, 68 and 72, each 4 bytes long.
    StoreLE32(f.data(), 3);
    StoreLE32(f.data() + 4, 64);
    StoreLE32(f.data() + 8, 68);
    StoreLE32(f.data() + 12, 72);
    // 0xFF as a signed byte is -1, so the next byte repeats 1 - (-1) = 2 times, filling the row of
    // two pixels.
    f.insert(f.end(), {0xFF, 200, 0, 0});  // red: a run of two 200s
    f.insert(f.end(), {1, 10, 20, 0});     // green: two literals
    f.insert(f.end(), {0xFF, 7, 0, 0});    // blue: a run
    DicomBuilder d;
    d.Syntax = dicom_syntax::kRLE;
    d.Image(1, 2, 8, 8, false, "RGB", 3).Encapsulated({f});
    Loaded l;
    Load(l, d.Bytes());
    ASSERT_TRUE(l.ok) << l.io.LastResult().Message;
    ASSERT_EQ(l.io.Bitmap()->Layout(), ieRGB24);
    const uint8_t* row = l.io.Bitmap()->Scanline(0);
    EXPECT_EQ((std::vector<int>{row[0], row[1], row[2], row[3], row[4], row[5]}),
              (std::vector<int>{7, 10, 200, 7, 20, 200}));  // blue, green, red
}

TEST(DicomRLE, SixteenBitSamplesTakeHighThenLowBytes) {
    std::vector<uint8_t> f(64, 0);
    // Two segments for one 16-bit sample, with the segment of the most significant bytes first.
    StoreLE32(f.data(), 2);
    StoreLE32(f.data() + 4, 64);
    StoreLE32(f.data() + 8, 68);
    f.insert(f.end(), {1, 0x01, 0x10, 0});  // high bytes
    f.insert(f.end(), {1, 0x00, 0x00, 0});  // low bytes
    DicomBuilder d;
    d.Syntax = dicom_syntax::kRLE;
    // A 1 by 3 image needs 3 bytes per segment, but each segment gives only 2.
    d.Image(1, 3, 16, 16, false).Encapsulated({f});
    Loaded l;
    Load(l, d.Bytes());
    EXPECT_FALSE(l.ok) << "two segments hold 2 of 3 pixels";
    DicomBuilder d2;
    d2.Syntax = dicom_syntax::kRLE;
    d2.Image(1, 2, 16, 16, false).Encapsulated({f});
    Loaded l2;
    Load(l2, d2.Bytes());
    ASSERT_TRUE(l2.ok) << l2.io.LastResult().Message;
    // The samples are 0x0100 = 256 and 0x1000 = 4096, the minimum and the maximum, so they stretch
    // to 0 and 65535.
    EXPECT_EQ(Gray16(*l2.io.Bitmap()), (std::vector<int>{0, 65535}));  // 0x0100 and 0x1000 stretched
}

// --- refusals --------------------------------------------------------------------

TEST(DicomRefusals, FailuresSayWhy) {
    // The builder is taken by value, so each call adds the image to its own copy.
    const auto native = [](DicomBuilder d) {
        return d.Image(2, 2, 16, 16, false).Pixels16({1, 2, 3, 4}).Bytes();
    };
    // Every case built here is refused by its syntax, so the content of the zero fragment plays no
    // part in the outcome.
    const auto encapsulated = [](const std::string& syntax) {
        DicomBuilder d;
        d.Syntax = syntax;
        return d.Image(2, 2, 16, 16, false).Encapsulated({std::vector<uint8_t>(40, 0)}).Bytes();
    };
    DicomBuilder deflated;
    // A transfer syntax UID the reader refuses, written over native pixel data.
    deflated.Syntax = "1.2.840.10008.1.2.1.99";
    std::vector<uint8_t> truncated = native(DicomBuilder());
    // The native data of a 2 by 2 16-bit image is 8 bytes. Cutting 3 leaves 5: one whole row of 4
    // bytes and part of the second, hence "ends after 1 of 2 rows".
    truncated.resize(truncated.size() - 3);
    std::vector<uint8_t> noPixels = DicomBuilder().Image(2, 2, 16, 16, false).Bytes();
    DicomBuilder hugeFrames;
    // One frame of data but a million declared. Asking for index 999999 reports the 1-based frame
    // number 1000000 as lying past the data.
    hugeFrames.Image(2, 2, 16, 16, false, "MONOCHROME2", 1, 1000000).Pixels16({1, 2, 3, 4});
    DicomBuilder tooManyFrames;
    // 512 x 512 x 100000 is about 2.6e10 pixels, refused as over the limit even though only 4
    // samples follow.
    tooManyFrames.Image(512, 512, 16, 16, false, "MONOCHROME2", 1, 100000).Pixels16({1, 2, 3, 4});
    DicomBuilder palette;
    // Palette colour is given no colour table elements.
    palette.Image(2, 2, 8, 8, false, "PALETTE COLOR").Pixels8({1, 2, 3, 4});
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        int32_t index;
        TIEResultCode code;
        const char* reason;
    };
    const Case cases[] = {
        {"JPEG extended", encapsulated("1.2.840.10008.1.2.4.51"), 0, TIEResultCode::Unsupported,
         "unsupported transfer syntax 1.2.840.10008.1.2.4.51"},
        {"JPEG-LS", encapsulated("1.2.840.10008.1.2.4.80"), 0, TIEResultCode::Unsupported,
         "unsupported transfer syntax 1.2.840.10008.1.2.4.80"},
        {"MPEG", encapsulated("1.2.840.10008.1.2.4.100"), 0, TIEResultCode::Unsupported,
         "unsupported transfer syntax 1.2.840.10008.1.2.4.100"},
        {"deflated", native(deflated), 0, TIEResultCode::Unsupported,
         "unsupported transfer syntax 1.2.840.10008.1.2.1.99"},
        {"truncated native data", truncated, 0, TIEResultCode::Truncated, "ends after 1 of 2 rows"},
        {"no pixel data", noPixels, 0, TIEResultCode::Invalid, "no pixel data"},
        {"a frame past the data", hugeFrames.Bytes(), 999999, TIEResultCode::Truncated, "frame 1000000"},
        {"frames above the pixel limit", tooManyFrames.Bytes(), 0, TIEResultCode::OverLimit, "100000 frames"},
        {"palette colour without tables", palette.Bytes(), 0, TIEResultCode::Invalid, "colour tables"},
        {"not DICOM", std::vector<uint8_t>(400, 0x41), 0, TIEResultCode::Invalid, "no \"DICM\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Loaded l;
        Load(l, c.bytes, c.index);
        EXPECT_FALSE(l.ok);
        EXPECT_EQ(l.io.LastResult().Code, c.code);
        // The message only has to contain the reason, whatever the wording around it.
        EXPECT_NE(l.io.LastResult().Message.find(c.reason), std::string::npos) << l.io.LastResult().Message;
    }
}

TEST(DicomRefusals, AValueLongerThanTheFileIsRecordedWithoutIt) {
    DicomBuilder d;
    d.Text(0x0008, 0x0060, "CS", "MR");
    // The last argument writes a length of 5000 while only 4 value bytes follow, so the value runs
    // past the end of the file.
    std::vector<uint8_t> bytes = d.Element(0x0010, 0x0010, "PN", std::vector<uint8_t>(4, 'A'), 5000).Bytes();
    TIEMemStream s(bytes.data(), int64_t(bytes.size()));
    TIOParamsVals params;
    TIEBitmap bitmap;
    bool aborted = false;
    TIEProgressInfo progress;
    // Without the TIEImageIO wrapper, the decoder reports failure by setting this flag.
    progress.AbortFlag = &aborted;
    DecodeDICOM(s, params, bitmap, true, progress);
    EXPECT_TRUE(aborted);  // no pixel data
    // The over-long element is still listed, as the last of three items, with its group kept and
    // its data left empty.
    ASSERT_EQ(params.DicomTags.Count(), 3);
    EXPECT_EQ(params.DicomTags.Items()[2].Group, 0x0010);
    EXPECT_TRUE(params.DicomTags.Items()[2].Data.empty());
}

}  // namespace
}  // namespace velmora

namespace velmora {
namespace {

TEST(DicomInfo, DetailsComeFromTheTagList) {
    DicomBuilder d;
    // The details are read from the tag list alone, so the two 40-byte fragments under this JPEG
    // Lossless syntax are never decoded.
    d.Syntax = dicom_syntax::kJPEGLosslessSV1;
    d.Text(0x0008, 0x0060, "CS", "CT");
    d.Image(4, 5, 16, 12, true, "MONOCHROME2", 1, 2);
    // Two values each, separated by a backslash; the detail shows them as given.
    d.Text(0x0028, 0x1050, "DS", "40\\50").Text(0x0028, 0x1051, "DS", "400\\500");
    d.Encapsulated({std::vector<uint8_t>(40, 0), std::vector<uint8_t>(40, 0)});
    const std::vector<uint8_t> bytes = d.Bytes();
    TIEMemStream s(bytes.data(), int64_t(bytes.size()));
    // The format table has to be filled before a row can be looked up.
    EnsureFormatsRegistered();
    const TIEFormatRow* row = FindFormatRow(fkDICOM);
    ASSERT_TRUE(row && row->Details);
    std::vector<TIEDetail> lines;
    row->Details(s, TIOParamsVals(), lines);
    std::map<std::string, std::string> got;
    // Keyed by detail name, so a later line with the same name replaces an earlier one.
    for (const TIEDetail& l : lines) got[l.Name] = l.Value;
    EXPECT_EQ(got["modality"], "CT");
    EXPECT_EQ(got["rows"], "4");
    EXPECT_EQ(got["columns"], "5");
    EXPECT_EQ(got["frames"], "2");
    EXPECT_EQ(got["transfer syntax"], "JPEG Lossless SV1 (1.2.840.10008.1.2.4.70)");
    // Centres and widths are joined as "centre / width", each kept as its full multi-valued text.
    EXPECT_EQ(got["window"], "40\\50 / 400\\500");
}

}  // namespace
}  // namespace velmora
