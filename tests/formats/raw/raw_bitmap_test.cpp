// Headerless pixel data: round trips of our own dumps in every layout and
// mode, the worked cases of row padding, planes, text numbers and offsets,
// the faults of short data, long numbers and 48-bit channel order, and the
// command-line form.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "formats/params.h"
#include "formats/raw/raw_bitmap.h"
#include "formats/raw/raw_params.h"
#include "image/bitmap.h"
#include "io/image_io.h"
#include "io/stream.h"
#include "tests/support/test_support.h"

namespace velmora {
namespace {

// Settings for the test's own writer, matching the reader fields set in the round trip: format
// follows BmpRawDataFormat, and align is a row alignment in bits, because endRow rounds the row's
// bit count up to a multiple of it before turning it into bytes.
struct DumpMode {
    uint8_t format = 0;  // 0 binary, 1 decimal, 2 hexadecimal
    bool planar = false;
    bool bgr = false;
    int32_t align = 8;
};

// How the dump writer walks a layout: channels per pixel and bytes per sample. ieBW1 counts as one
// channel of one byte because DataSample hands out whole packed bytes for it.
struct LayoutShape {
    TIEPixelLayout layout;
    int channels;
    int sampleBytes;
};

// ie32f carries 4-byte samples, which put writes as floats in binary and as whole numbers in text.
constexpr LayoutShape kShapes[] = {
    {ieBW1, 1, 1},   {iePal8, 1, 1}, {ieGray8, 1, 1}, {ieGray16, 1, 2},
    {ieRGB24, 3, 1}, {ie32f, 1, 4},  {ieCMYK, 4, 1},  {ieRGB48, 3, 2},
};

// Sample `c` of pixel x in the order the data carry it (R, G, B unless bgr).
uint32_t DataSample(const TIEBitmap& bmp, const LayoutShape& s, int32_t x, int32_t y, int c, bool bgr) {
    // Reads straight from the bitmap's scanline bytes, so the dump shows the stored samples
    // exactly.
    const uint8_t* row = bmp.Scanline(y);
    if (s.layout == ieBW1) return row[x];  // x counts bytes of eight pixels
    int stored = c;
    // ieRGB24 stores B, G, R; ieRGB48 stores R, G, B.
    if (s.layout == ieRGB24) stored = bgr ? c : 2 - c;
    // With bgr false, asking for R (c = 0) reads stored index 2 of ieRGB24 but stored index 0 of
    // ieRGB48; with bgr true the two layouts swap roles.
    if (s.layout == ieRGB48) stored = bgr ? 2 - c : c;
    // Byte offset of the sample, e.g. ieRGB48 at x = 2 with stored = 1: (2 * 3 + 1) * 2 = 14.
    const uint8_t* p = row + (int64_t(x) * s.channels + stored) * s.sampleBytes;
    if (s.sampleBytes == 1) return *p;
    // 16-bit samples are read little-endian.
    if (s.sampleBytes == 2) return uint32_t(p[0] | p[1] << 8);
    // Floats are cut to an integer; FillRandom stores only whole numbers below 100000, so nothing
    // is lost and put can rebuild the same float.
    float f;
    std::memcpy(&f, p, 4);
    return uint32_t(f);
}

// The test's own writer of headerless data, from the description of the
// format rather than from the reader.
std::string Dump(const TIEBitmap& bmp, const LayoutShape& s, const DumpMode& m) {
    const int32_t w = bmp.Width(), h = bmp.Height();
    // For ieBW1 the row is counted in packed bytes, so 13 pixels give (13 + 7) / 8 = 2 units.
    const int32_t units = s.layout == ieBW1 ? (w + 7) / 8 : w;  // samples of a row per channel
    std::string out;
    // Binary samples go out little-endian, or as a float for 4-byte samples; text samples go out
    // as decimal or upper-case hexadecimal, each followed by a space.
    auto put = [&](uint32_t v) {
        if (m.format == 0) {
            if (s.sampleBytes == 4) {
                const float f = float(v);
                out.append(reinterpret_cast<const char*>(&f), 4);
            } else {
                for (int i = 0; i < s.sampleBytes; ++i) out += char((v >> (8 * i)) & 0xFF);
            }
        } else {
            // Sixteen characters hold the longest 32-bit decimal (10 digits), the space and the
            // terminating zero.
            char text[16];
            std::snprintf(text, sizeof text, m.format == 1 ? "%u " : "%X ", v);
            out += text;
        }
    };
    // Text rows end in a newline and carry no padding; binary rows are filled with 0xEE up to the
    // alignment, so the reader must step over pad bytes rather than read them as pixels.
    auto endRow = [&](int64_t rowBytes, int bitsPerPixel) {
        if (m.format != 0) {
            out += '\n';
            return;
        }
        const int64_t bits = int64_t(w) * bitsPerPixel;
        // Worked case: 13 ieRGB24 pixels at align 32 give 312 bits, rounded to 320 bits = 40
        // bytes, so one 0xEE follows the 39 data bytes; at align 8 no padding is added.
        const int64_t padded = ((bits + m.align - 1) / m.align * m.align + 7) / 8;
        out.append(size_t(padded - rowBytes), '\xEE');
    };
    // Planar data hold one whole plane per channel, every row of it, before the next channel;
    // single-channel layouts always take the interleaved path.
    if (m.planar && s.channels > 1) {
        for (int c = 0; c < s.channels; ++c)
            for (int32_t y = 0; y < h; ++y) {
                for (int32_t x = 0; x < w; ++x) put(DataSample(bmp, s, x, y, c, m.bgr));
                // A plane row counts one sample per pixel, e.g. 13 ieRGB24 pixels give 13 bytes,
                // and at align 32 the 104 bits round up to 16 bytes, so 3 pad bytes follow.
                endRow(int64_t(w) * s.sampleBytes, 8 * s.sampleBytes);
            }
    } else {
        for (int32_t y = 0; y < h; ++y) {
            for (int32_t x = 0; x < units; ++x)
                for (int c = 0; c < s.channels; ++c) put(DataSample(bmp, s, x, y, c, m.bgr));
            // An interleaved row is padded by the layout's bits per pixel, the same figure
            // FillRandom uses to size a row.
            endRow(int64_t(units) * s.channels * s.sampleBytes, LayoutBits(s.layout));
        }
    }
    return out;
}

// Fills only the bytes a row actually uses, which for ieBW1 includes the spare bits of the last
// byte; the round trip compares those bytes too. ie32f gets whole-number floats so that text and
// binary dumps both reproduce them exactly.
void FillRandom(TIEBitmap& bmp, const LayoutShape& s, std::mt19937& rng) {
    for (int32_t y = 0; y < bmp.Height(); ++y) {
        uint8_t* row = bmp.Scanline(y);
        const int64_t bytes = (int64_t(bmp.Width()) * LayoutBits(s.layout) + 7) / 8;
        if (s.layout == ie32f) {
            for (int32_t x = 0; x < bmp.Width(); ++x) {
                const float f = float(rng() % 100000);
                std::memcpy(row + 4 * x, &f, 4);
            }
        } else {
            for (int64_t i = 0; i < bytes; ++i) row[i] = uint8_t(rng());
        }
    }
}

bool LoadRaw(TIEImageIO& io, const std::string& data, const TIERawBitmapParams& raw) {
    // Overwrites only the raw-bitmap part of the parameters with the settings under test.
    static_cast<TIERawBitmapParams&>(io.Params()) = raw;
    io.AutoAdjustDPI = false;
    // The bitmap must already be allocated: headerless data carry no size or layout, so the reader
    // takes both from it. Success is read from Aborted, and the reason from LastResult.
    io.LoadImageBuffer(data.data(), int64_t(data.size()), fkBMPRAW);
    return !io.Aborted();
}

TEST(RawBitmap, OwnDumpsReadBackExactlyInEveryLayoutAndMode) {
    std::mt19937 rng(7);
    for (const LayoutShape& s : kShapes)
        for (uint8_t format : {0, 1, 2})
            for (bool planar : {false, true})
                for (bool bgr : {false, true})
                    for (int32_t align : {8, 32}) {
                        if (format == 2 && s.layout == ie32f) continue;  // refused, tested below
                        // A planar single-channel image is the same as an interleaved one, so that
                        // combination is skipped.
                        if (planar && s.channels == 1) continue;
                        SCOPED_TRACE(testing::Message()
                                     << "layout " << int(s.layout) << " format " << int(format) << " planar "
                                     << planar << " bgr " << bgr << " align " << align);
                        TIEBitmap source(13, 3, s.layout);  // 13: rows that need padding
                        FillRandom(source, s, rng);
                        const DumpMode mode{format, planar, bgr, align};
                        TIERawBitmapParams raw;
                        raw.BmpRawDataFormat = format;
                        raw.BmpRawPlanar = planar ? 1 : 0;
                        raw.BmpRawBGR = bgr;
                        raw.BmpRawRowAlign = align;
                        TIEImageIO io;
                        // The destination gets the same size and layout as the source, because the
                        // reader takes them from here.
                        io.Bitmap()->Allocate(13, 3, s.layout);
                        ASSERT_TRUE(LoadRaw(io, Dump(source, s, mode), raw)) << io.LastResult().Message;
                        // Only the bytes that hold pixels are compared, not any padding the bitmap
                        // keeps at a row's end.
                        const int64_t bytes = (13 * int64_t(LayoutBits(s.layout)) + 7) / 8;
                        for (int32_t y = 0; y < 3; ++y)
                            ASSERT_EQ(
                                0, std::memcmp(source.Scanline(y), io.Bitmap()->Scanline(y), size_t(bytes)))
                                << "row " << y;
                        EXPECT_EQ(io.Params().FileType, fkBMPRAW);
                    }
}

// Row padding and planes of a 4 x 2 RGB image.
TEST(RawBitmap, RowPaddingAndPlanes) {
    // rows12 needs no padding at align 32 (4 pixels * 24 = 96 bits); rows16 pads each row to 128
    // bits at align 64 with four 0x7F bytes; planes holds three planes of 8 bytes at align 8.
    std::string rows12, rows16, planes;
    for (int y = 0; y < 2; ++y) {
        for (int x = 0; x < 4; ++x)
            for (int c = 0; c < 3; ++c) rows12 += char(10 * y + 3 * x + c);
        rows16 += rows12.substr(size_t(12 * y), 12) + std::string(4, '\x7F');
    }
    for (int c = 0; c < 3; ++c)
        for (int i = 0; i < 8; ++i) planes += char(100 * c + i);
    struct Case {
        const std::string* data;
        int32_t align;
        bool planar;
    };
    // None of the cases sets a data format, so all three are read as binary.
    for (const Case& k : {Case{&rows12, 32, false}, Case{&rows16, 64, false}, Case{&planes, 8, true}}) {
        SCOPED_TRACE(k.align);
        TIEImageIO io;
        io.Bitmap()->Allocate(4, 2, ieRGB24);
        TIERawBitmapParams raw;
        raw.BmpRawRowAlign = k.align;
        raw.BmpRawPlanar = k.planar ? 1 : 0;
        ASSERT_TRUE(LoadRaw(io, *k.data, raw)) << io.LastResult().Message;
        for (int y = 0; y < 2; ++y)
            for (int x = 0; x < 4; ++x) {
                const TRGB p = io.Bitmap()->PixelRGB(x, y);
                const int i = 4 * y + x;
                if (k.planar) {
                    EXPECT_EQ(p.r, i);  // the first plane is red
                    EXPECT_EQ(p.g, 100 + i);
                    EXPECT_EQ(p.b, 200 + i);
                } else {
                    // Padding bytes must be skipped: with rows16, any misstep would shift row 1 by
                    // the four 0x7F bytes.
                    EXPECT_EQ(p.r, 10 * y + 3 * x);
                    EXPECT_EQ(p.g, 10 * y + 3 * x + 1);
                    EXPECT_EQ(p.b, 10 * y + 3 * x + 2);
                }
            }
    }
}

TEST(RawBitmap, TextNumbers) {
    struct Case {
        const char* text;
        uint8_t format;
        int32_t width;
        std::vector<int> values;  // empty: the data are too short
    };
    // A comma or any other non-digit separates numbers; in hexadecimal only upper-case letters are
    // digits, so "ff 0a" yields the single number 0 against a width of 2. 300 keeps its low byte,
    // 44, and the minus sign only separates.
    const Case cases[] = {
        {"12 7, 255", 1, 3, {12, 7, 255}},
        {"FF 0A", 2, 2, {255, 10}},
        {"ff 0a", 2, 2, {}},  // lower-case letters separate: one number only
        {"x1y2z3\n", 1, 3, {1, 2, 3}},
        {"300 -5", 1, 2, {300 & 0xFF, 5}},  // a byte keeps the low bits; no sign
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.text);
        TIEImageIO io;
        io.Bitmap()->Allocate(k.width, 1, ieGray8);
        TIERawBitmapParams raw;
        raw.BmpRawDataFormat = k.format;
        const bool ok = LoadRaw(io, k.text, raw);
        // A case with no values must fail as truncated rather than fill the missing pixels.
        if (k.values.empty()) {
            EXPECT_FALSE(ok);
            EXPECT_EQ(io.LastResult().Code, TIEResultCode::Truncated);
            continue;
        }
        ASSERT_TRUE(ok) << io.LastResult().Message;
        for (int x = 0; x < k.width; ++x) EXPECT_EQ(io.Bitmap()->PixelByte(x, 0), k.values[size_t(x)]);
    }
}

// Numbers longer than their sample wrap modulo 2^64 and keep their low bits;
// after 34 digits a new number starts.
TEST(RawBitmap, LongNumbersWrapWithoutOverflow) {
    const std::string twenty = "99999999999999999999";  // 10^20 - 1
    uint64_t wrapped = 0;
    // Unsigned arithmetic wraps modulo 2^64, as the reader does; the loop yields the value checked
    // on the next lines.
    for (char c : twenty) wrapped = wrapped * 10 + uint64_t(c - '0');
    // Forty digits: the first 34 ones make one number, and "654321" starts the next, which becomes
    // the third sample.
    const std::string digits40 = std::string(34, '1') + "654321";
    TIEImageIO io;
    io.Bitmap()->Allocate(3, 1, ieGray16);
    TIERawBitmapParams raw;
    raw.BmpRawDataFormat = 1;
    ASSERT_TRUE(LoadRaw(io, twenty + " " + digits40, raw)) << io.LastResult().Message;
    // The 16-bit sample keeps the low 16 bits of the wrapped value.
    EXPECT_EQ(io.Bitmap()->PixelWord(0, 0), uint16_t(wrapped));
    EXPECT_EQ(wrapped, 7766279631452241919ull);
    uint64_t ones = 0;
    for (int i = 0; i < 34; ++i) ones = ones * 10 + 1;
    EXPECT_EQ(io.Bitmap()->PixelWord(1, 0), uint16_t(ones));
    EXPECT_EQ(io.Bitmap()->PixelWord(2, 0), uint16_t(654321));

    TIEImageIO hex;
    hex.Bitmap()->Allocate(1, 1, ieGray16);
    raw.BmpRawDataFormat = 2;
    // The first 34 F's make one number; the six F's and ABCD left over start another, which the 1
    // x 1 bitmap does not need.
    ASSERT_TRUE(LoadRaw(hex, std::string(40, 'F') + "ABCD", raw));
    EXPECT_EQ(hex.Bitmap()->PixelWord(0, 0), 0xFFFF);  // 34 F's: a new number would start after them
}

// ieRGB48 keeps red in word 0: R, G, B data stay as they are and B, G, R data
// are turned round (the other way from ieRGB24).
TEST(RawBitmap, Rgb48ChannelOrder) {
    const uint16_t words[3] = {0x1111, 0x2222, 0x3333};
    const std::string data(reinterpret_cast<const char*>(words), 6);
    for (bool bgr : {false, true}) {
        TIEImageIO io;
        io.Bitmap()->Allocate(1, 1, ieRGB48);
        TIERawBitmapParams raw;
        raw.BmpRawBGR = bgr;
        ASSERT_TRUE(LoadRaw(io, data, raw));
        uint16_t r, g, b;
        io.Bitmap()->PixelRGB48(0, 0, r, g, b);
        // With bgr set, the first word lands in blue and the third in red; green stays in the
        // middle either way.
        EXPECT_EQ(r, bgr ? 0x3333 : 0x1111);
        EXPECT_EQ(g, 0x2222);
        EXPECT_EQ(b, bgr ? 0x1111 : 0x3333);
    }
}

TEST(RawBitmap, FailuresHaveReasons) {
    struct Case {
        const char* what;
        int32_t width, height;
        TIEPixelLayout layout;
        uint8_t format, planar;
        std::string data;
        TIEResultCode code;
    };
    // Worked sizes: 4 x 2 ieRGB24 needs 24 bytes, one more than given; in planar form it needs
    // three planes of 8 bytes, and 20 bytes stop inside the third. 2 x 2 grey needs four numbers,
    // not three. Planar mode 2 is neither of the known modes, and a zero width leaves no bitmap
    // allocated.
    const Case cases[] = {
        {"binary data one byte short", 4, 2, ieRGB24, 0, 0, std::string(23, 'a'), TIEResultCode::Truncated},
        {"planes cut in the last plane", 4, 2, ieRGB24, 0, 1, std::string(20, 'a'), TIEResultCode::Truncated},
        {"decimal text short", 2, 2, ieGray8, 1, 0, "1 2 3", TIEResultCode::Truncated},
        {"hexadecimal floats", 1, 1, ie32f, 2, 0, "3F", TIEResultCode::Unsupported},
        {"a layout without raw form", 2, 2, ieCIELab, 0, 0, std::string(12, 'a'), TIEResultCode::Unsupported},
        {"unknown planar mode", 1, 1, ieRGB24, 0, 2, "abc", TIEResultCode::Invalid},
        {"no bitmap", 0, 0, ieRGB24, 0, 0, "abc", TIEResultCode::Invalid},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        TIEImageIO io;
        if (k.width > 0) io.Bitmap()->Allocate(k.width, k.height, k.layout);
        TIERawBitmapParams raw;
        raw.BmpRawDataFormat = k.format;
        raw.BmpRawPlanar = k.planar;
        EXPECT_FALSE(LoadRaw(io, k.data, raw));
        EXPECT_EQ(io.LastResult().Code, k.code);
        // Every failure must carry a message as well as a code.
        EXPECT_FALSE(io.LastResult().Message.empty());
    }
}

// The offset counts from where the stream stood, and only the pixels are read.
TEST(RawBitmap, DataOffsetFromTheStreamPosition) {
    // With the stream at 1000 and an offset of 100, the pixels are bytes 1100 and 1101; an offset
    // counted from the start of the data would read zeros.
    std::string data(1200, '\0');
    data[1100] = 7;
    data[1101] = 9;
    TIEMemStream stream(data.data(), int64_t(data.size()));
    stream.SetPosition(1000);
    TIEImageIO io;
    io.AutoAdjustDPI = false;
    io.Bitmap()->Allocate(2, 1, ieGray8);
    // Set directly on the parameters, since LoadRaw reads from a buffer, not a stream.
    io.Params().BmpRawDataOffset = 100;
    io.LoadImageStreamOfKind(stream, fkBMPRAW);
    ASSERT_FALSE(io.Aborted()) << io.LastResult().Message;
    EXPECT_EQ(io.Bitmap()->PixelByte(0, 0), 7);
    EXPECT_EQ(io.Bitmap()->PixelByte(1, 0), 9);
}

TEST(RawBitmap, SpecTextOfTheCommandLine) {
    int32_t w = 0, h = 0;
    TIEPixelLayout layout = ieNone;
    TIERawBitmapParams raw;
    std::string error;
    // The form is WIDTHxHEIGHT, then a layout name, then options, all separated by colons; "hex"
    // selects format 2.
    ASSERT_TRUE(
        ParseRawBitmapForm("640x480:rgb48:planar:bgr:hex:align=32:offset=12", w, h, layout, raw, error));
    EXPECT_EQ(w, 640);
    EXPECT_EQ(h, 480);
    EXPECT_EQ(layout, ieRGB48);
    EXPECT_EQ(raw.BmpRawPlanar, 1);
    EXPECT_TRUE(raw.BmpRawBGR);
    EXPECT_EQ(raw.BmpRawDataFormat, 2);
    EXPECT_EQ(raw.BmpRawRowAlign, 32);
    EXPECT_EQ(raw.BmpRawDataOffset, 12);
    // In order: no height, a zero width, no layout, an unknown layout name, a zero alignment and
    // an unknown option; each must fail with an error text.
    for (const char* bad :
         {"640:rgb24", "0x4:gray8", "4x4", "4x4:rgb", "4x4:gray8:align=0", "4x4:gray8:zip"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(ParseRawBitmapForm(bad, w, h, layout, raw, error));
        EXPECT_FALSE(error.empty());
    }
}

TEST(RawBitmap, CommandLineConvertsHeaderlessData) {
    test::TempDir dir;
    std::string data;
    // 18 bytes fill a 3 x 2 ieRGB24 image, with values 0, 14, ... 238.
    for (int i = 0; i < 2 * 3 * 3; ++i) data += char(i * 14);
    const std::vector<uint8_t> bytes(data.begin(), data.end());
    test::WriteFileBytes(dir / "in.raw", bytes);
    const std::string cli = test::Quote(test::VelmoraCli().string());
    ASSERT_EQ(test::Run(cli + " convert --raw 3x2:rgb24 " + test::Quote((dir / "in.raw").string()) + " " +
                        test::Quote((dir / "out.ppm").string())),
              0);
    test::PixelImage out;
    ASSERT_TRUE(test::ReadPNM(dir / "out.ppm", out));
    ASSERT_EQ(out.width, 3);
    ASSERT_EQ(out.height, 2);
    // The PPM samples equal the raw bytes in order, so the command line reads the data as R, G, B.
    for (size_t i = 0; i < out.samples.size(); ++i) EXPECT_EQ(out.samples[i], uint8_t(data[i])) << i;
    // Short data and a bad layout fail with the reading and usage codes.
    EXPECT_EQ(test::Run(cli + " convert --raw 3x3:rgb24 " + test::Quote((dir / "in.raw").string()) + " " +
                        test::Quote((dir / "out2.ppm").string()) + " 2>/dev/null"),
              4);
    // "rgb25" is not a layout name, so the spec is refused before any data is read.
    EXPECT_EQ(test::Run(cli + " convert --raw 3x2:rgb25 " + test::Quote((dir / "in.raw").string()) + " " +
                        test::Quote((dir / "out2.ppm").string()) + " 2>/dev/null"),
              2);
}

}  // namespace
}  // namespace velmora
