#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <set>
#include <string>

#include "formats/tiff/bit_order.h"
#include "formats/tiff/ccitt.h"
#include "formats/tiff/ccitt_tables.h"
#include "tests/formats/tiff/fax_test_rows.h"

namespace velmora {
namespace {

using namespace fax_tables;
using namespace faxtest;

// Bits written as text ("0001 1"), spaces ignored, packed first bit most
// significant and padded with zeros.
std::vector<uint8_t> PackBits(const std::string& bits) {
    std::vector<uint8_t> out;
    int n = 0;
    for (char c : bits) {
        if (c != '0' && c != '1') continue;
        if (n % 8 == 0) out.push_back(0);
        if (c == '1') out.back() |= uint8_t(0x80 >> (n % 8));
        ++n;
    }
    return out;
}

// A run as T.4 codes it, composed independently of the encoder.
std::string RunBits(int run, bool black) {
    std::string s;
    for (; run > 2560; run -= 2560) s += kExtendedMakeUp[12];
    if (run >= 64) {
        const int m = run / 64;
        s += m <= 27 ? (black ? kBlackMakeUp : kWhiteMakeUp)[m - 1] : kExtendedMakeUp[m - 28];
        run -= m * 64;
    }
    return s + (black ? kBlackTerminating : kWhiteTerminating)[run];
}

TEST(FaxTables, CodesArePrefixFreeAndComplete) {
    for (bool black : {false, true}) {
        SCOPED_TRACE(black ? "black" : "white");
        std::vector<std::string> codes;
        for (int r = 0; r < 64; ++r) codes.push_back((black ? kBlackTerminating : kWhiteTerminating)[r]);
        for (auto c : black ? kBlackMakeUp : kWhiteMakeUp) codes.push_back(c);
        for (auto c : kExtendedMakeUp) codes.push_back(c);
        double kraft = 1.0 / 256;  // patterns of eight leading zeros: EOL and fill
        for (const auto& a : codes) {
            kraft += std::ldexp(1.0, -int(a.size()));
            EXPECT_EQ(a.find("00000000"), std::string::npos) << a;
            for (const auto& b : codes)
                if (&a != &b) {
                    EXPECT_NE(b.rfind(a, 0), 0u) << a << " is a prefix of " << b;
                }
        }
        // Every bit pattern starts with exactly one code or with eight zeros.
        EXPECT_DOUBLE_EQ(kraft, 1.0);
    }
    // Spot checks against T.4 Tables 2 and 3.
    EXPECT_STREQ(kWhiteTerminating[0], "00110101");
    EXPECT_STREQ(kWhiteTerminating[63], "00110100");
    EXPECT_STREQ(kBlackTerminating[0], "0000110111");
    EXPECT_STREQ(kBlackTerminating[2], "11");
    EXPECT_STREQ(kWhiteMakeUp[26], "010011011");  // 1728
    EXPECT_STREQ(kBlackMakeUp[26], "0000001100101");
    EXPECT_STREQ(kExtendedMakeUp[0], "00000001000");    // 1792
    EXPECT_STREQ(kExtendedMakeUp[12], "000000011111");  // 2560
    const auto code = ParseFaxCode("0000011");
    EXPECT_EQ(code.length, 7);
    EXPECT_EQ(code.value, 3);
}

TEST(FaxEncoder, KnownRows) {
    struct TCase {
        const char* name;
        int width;
        std::vector<int> blackPixels;
        std::string bits;  // the modified Huffman row
    } cases[] = {
        {"all white 1728", 1728, {}, RunBits(1728, false)},
        {"starts black",
         8,
         {0, 1, 2, 3, 4, 5, 6, 7},
         std::string(kWhiteTerminating[0]) + kBlackTerminating[8]},
        {"run above 2560",
         3000,
         {},
         std::string(kExtendedMakeUp[12]) + kWhiteMakeUp[5] + kWhiteTerminating[56]},
        {"two makeups",
         5300,
         {},
         std::string(kExtendedMakeUp[12]) + kExtendedMakeUp[12] + kWhiteMakeUp[1] + kWhiteTerminating[52]},
        {"one black pixel", 10, {9}, std::string(kWhiteTerminating[9]) + kBlackTerminating[1]},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> row(size_t(RowBytes(c.width)), 0);
        for (int x : c.blackPixels) SetBlack(row, x);
        for (int fillOrder : {1, 2}) {
            TMemoryStream mh;
            bool abort = false;
            EncodeFaxHuffmanRow(row.data(), c.width, mh, fillOrder, &abort);
            auto expected = PackBits(c.bits);
            if (fillOrder == 2)
                for (auto& b : expected) b = kBitReverse[b];
            EXPECT_EQ(mh.Bytes(), expected);
            EXPECT_FALSE(abort);
        }
        // Group 3 one-dimensional: the same runs behind an EOL.
        TMemoryStream g3;
        TFaxEncoderState state;
        EncodeFax1DRow(row.data(), c.width, g3, 1, nullptr, state);
        FinishFaxStrip(g3, 1, nullptr, state);
        EXPECT_EQ(g3.Bytes(), PackBits(std::string(kEndOfLine) + c.bits));
        EXPECT_EQ(state.PendingBits, 0);
    }
}

TEST(FaxCodec, RoundTripsEverySchemeAndFillOrder) {
    for (int width : {1, 7, 8, 9, 63, 65, 1728, 2611, 5300}) {
        const auto rows = TestRows(width, unsigned(width));
        for (TScheme scheme : kAllSchemes) {
            for (int fillOrder : {1, 2}) {
                SCOPED_TRACE(testing::Message()
                             << SchemeName(scheme) << " width " << width << " fill order " << fillOrder);
                const auto strip = EncodeStrip(scheme, rows, width, fillOrder);
                EXPECT_EQ(DecodeStrip(scheme, strip, width, int(rows.size()), fillOrder),
                          Complemented(rows, width));
                if (fillOrder == 2) {
                    // The same stream with every byte's bits in the other order.
                    auto msbFirst = EncodeStrip(scheme, rows, width, 1);
                    for (auto& b : msbFirst) b = kBitReverse[b];
                    EXPECT_EQ(msbFirst, strip);
                }
            }
        }
    }
}

TEST(FaxCodec, Group3TwoDimensionalRowsMayMixTagBits) {
    // Dropping the reference makes the encoder code the next row in one
    // dimension (tag bit 1); the decoder must follow the tags row by row.
    const int width = 700;
    const auto rows = TestRows(width, 77);
    TMemoryStream out;
    TFaxEncoderState state;
    for (size_t r = 0; r < rows.size(); ++r) {
        if (r % 2 == 0) state.Reference.clear();
        EncodeFax3Row2D(rows[r].data(), width, out, 1, nullptr, state);
    }
    EncodeFax3Row2D(nullptr, width, out, 1, nullptr, state);
    FinishFaxStrip(out, 1, nullptr, state);
    EXPECT_EQ(DecodeStrip(TScheme::Group3TwoD, out.Bytes(), width, int(rows.size()), 1),
              Complemented(rows, width));
}

// Decodes one-dimensional rows from a bit text.
std::vector<std::vector<uint8_t>> Decode1DText(const std::string& bits, int width, int rows) {
    return DecodeStrip(TScheme::Group3OneD, PackBits(bits), width, rows, 1);
}

std::vector<uint8_t> Row(int width, std::initializer_list<std::pair<int, int>> blackRanges) {
    std::vector<uint8_t> row(size_t(RowBytes(width)), 0xFF);
    for (auto [x0, x1] : blackRanges)
        for (int x = x0; x < x1; ++x) row[size_t(x / 8)] &= uint8_t(~(0x80 >> (x % 8)));
    return row;
}

TEST(FaxDecoder, EndOfLineHandling) {
    const std::string eol = kEndOfLine;
    const std::string fill20 = std::string(20, '0');
    const int w = 16;
    // EOL before a row is skipped; up to 20 fill zeros (and more) before it.
    EXPECT_EQ(
        Decode1DText(eol + RunBits(4, false) + RunBits(12, true) + fill20 + eol + RunBits(16, false), w, 2),
        (std::vector<std::vector<uint8_t>>{Row(w, {{4, 16}}), Row(w, {})}));
    EXPECT_EQ(
        Decode1DText(std::string(45, '0') + "1" + RunBits(2, false) + RunBits(3, true) + RunBits(11, false),
                     w, 1),
        (std::vector<std::vector<uint8_t>>{Row(w, {{2, 5}})}));
    // An EOL inside a row ends it; the next row follows the EOL.
    EXPECT_EQ(Decode1DText(RunBits(3, false) + RunBits(2, true) + eol + RunBits(1, false) + RunBits(15, true),
                           w, 2),
              (std::vector<std::vector<uint8_t>>{Row(w, {{3, 5}}), Row(w, {{1, 16}})}));
    // ... and with black as the current colour the rest of the row is black.
    EXPECT_EQ(Decode1DText(RunBits(3, false) + eol + RunBits(16, false), w, 2),
              (std::vector<std::vector<uint8_t>>{Row(w, {{3, 16}}), Row(w, {})}));
    // Zeros and a one of 9 to 11 bits are no code and are passed over.
    EXPECT_EQ(Decode1DText("000000001" + RunBits(5, false) + "0000000001" + RunBits(11, true), w, 1),
              (std::vector<std::vector<uint8_t>>{Row(w, {{5, 16}})}));
}

TEST(FaxDecoder, Group3TwoDimensionalEndOfLineAndTagBits) {
    const int w = 16;
    const std::string eol = kEndOfLine;
    // Row 1 in one dimension, row 2 against it: V0 twice copies the black
    // run, then V0 ends the row at b1 = width.
    const std::string bits = eol + "1" + RunBits(4, false) + RunBits(4, true) + RunBits(8, false) +  //
                             eol + "0" + std::string(kVerticalMode[3]) + kVerticalMode[4] + kVerticalMode[3];
    const auto rows = DecodeStrip(TScheme::Group3TwoD, PackBits(bits), w, 2, 1);
    EXPECT_EQ(rows, (std::vector<std::vector<uint8_t>>{Row(w, {{4, 8}}), Row(w, {{4, 9}})}));
}

// A reference holding `row` (ieBW1), made the way a strip makes it: by
// decoding the row coded against an all-white one.
TFaxReference ReferenceFor(const std::vector<uint8_t>& row, int width) {
    std::vector<uint8_t> blackIsOne(row);
    for (auto& b : blackIsOne) b = uint8_t(~b);
    TMemoryStream coded;
    TFaxEncoderState state;
    EncodeFax4Row(blackIsOne.data(), width, coded, 1, nullptr, state);
    FinishFaxStrip(coded, 1, nullptr, state);
    TFaxReference ref;
    std::vector<uint8_t> decoded(row.size());
    DecodeFax2DRow(decoded.data(), coded.Data(), coded.Size(), false, 1, 0, ref, width);
    EXPECT_EQ(decoded, row);
    return ref;
}

TEST(FaxDecoder, VerticalModeStaysInsideTheRow) {
    const int w = 16;
    struct TCase {
        const char* name;
        std::vector<uint8_t> reference;  // ieBW1
        std::string bits;
        std::vector<uint8_t> expected;
        int64_t expectedBits;          // position after the row
        std::vector<int32_t> changes;  // the reference for the next row
    } cases[] = {
        // b1 = 0, a1 = b1 - 3: left of the row, which is corrupt: nothing is drawn.
        {"before the row start", Row(w, {{0, 4}}), std::string(kVerticalMode[0]) + "1111", Row(w, {}), 7, {}},
        // a0 = 4 (black from there), b1 = 6: VL3 would move back to 3; the
        // row ends there, white, and decoding does not go on from 3.
        {"before a0",
         Row(w, {{4, 6}}),
         std::string(kVerticalMode[3]) + kVerticalMode[0] + kVerticalMode[3] + kVerticalMode[3],
         Row(w, {}),
         8,
         {4, 4}},
        // b1 = 14, VR3 gives 17: clamped to the row's end.
        {"past the row end",
         Row(w, {{14, 16}}),
         std::string(kVerticalMode[6]) + kVerticalMode[3],
         Row(w, {}),
         7,
         {16}},
        {"black to the end",
         Row(w, {{2, 16}}),
         std::string(kVerticalMode[3]) + kVerticalMode[6],
         Row(w, {{2, 16}}),
         8,
         {2, 16}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto bytes = PackBits(c.bits);
        std::vector<uint8_t> row(2);
        TFaxReference ref = ReferenceFor(c.reference, w);
        const int64_t pos =
            DecodeFax2DRow(row.data(), bytes.data(), int64_t(bytes.size()), false, 1, 0, ref, w);
        EXPECT_EQ(row, c.expected);
        EXPECT_EQ(pos, c.expectedBits);
        EXPECT_EQ(ref.Changes(), c.changes);
    }
}

TEST(FaxDecoder, ZeroLengthRunsOfTheReferenceCount) {
    // A row coded H(0, 0) first has changes at 0 that a pixel row cannot
    // show; the next row's pass code passes over exactly that pair (as
    // coders that emit such rows intend, and as libtiff reads them).
    const int w = 40;
    const std::string eofb = std::string(kEndOfLine) + kEndOfLine;
    const std::string rowA = std::string(kHorizontalMode) + RunBits(0, false) + RunBits(0, true) +  //
                             kHorizontalMode + RunBits(20, false) + RunBits(10, true) + kVerticalMode[3];
    const std::string rowB = std::string(kPassMode) + kHorizontalMode + RunBits(3, false) + RunBits(2, true) +
                             kVerticalMode[3] + kVerticalMode[3] + kVerticalMode[3];
    const auto rows = DecodeStrip(TScheme::Group4, PackBits(rowA + rowB + eofb), w, 2, 1);
    EXPECT_EQ(rows, (TRows{Row(w, {{20, 30}}), Row(w, {{3, 5}, {20, 30}})}));
}

TEST(FaxDecoder, UncompressedModePixels) {
    // Group 4: uncompressed mode; "1" = black, "01" = white, black; exit with
    // no further whites, next colour white; then V0 against an all-white
    // reference ends the row.
    const int w = 12;
    const auto bytes =
        PackBits(std::string(kUncompressedMode) + "1" + "01" + "0000001" + "0" + kVerticalMode[3]);
    std::vector<uint8_t> row(2);
    TFaxReference ref;
    DecodeFax2DRow(row.data(), bytes.data(), int64_t(bytes.size()), false, 1, 0, ref, w);
    EXPECT_EQ(row, Row(w, {{0, 1}, {2, 3}}));
    EXPECT_EQ(ref.Changes(), (std::vector<int32_t>{0, 1, 2, 3, 12}));
}

TEST(FaxDecoder, GarbageAndTruncationNeverOverrun) {
    std::mt19937 rng(5);
    for (int round = 0; round < 300; ++round) {
        const int width = 1 + int(rng() % 3000);
        std::vector<uint8_t> data(rng() % 400);
        for (auto& b : data) b = uint8_t(rng() % 4 ? rng() : 0);  // zeros make EOL-like runs
        for (TScheme scheme : kAllSchemes) DecodeStrip(scheme, data, width, 20, 1 + round % 2);
    }
}

// Valid strips cut anywhere: every row whose codes lie wholly before the cut
// decodes as it was encoded. Where each row's codes end is taken from the
// encoder, one row at a time (a row sharing its last byte with the next row
// counts as complete once that byte is in).
TEST(FaxDecoder, CutStripsKeepTheirCompleteRows) {
    const int width = 333;
    const auto rows = TestRows(width, 3);
    const auto want = Complemented(rows, width);
    for (TScheme scheme : kAllSchemes) {
        SCOPED_TRACE(SchemeName(scheme));
        TMemoryStream out;
        TFaxEncoderState state;
        std::vector<size_t> rowEnd;  // bytes needed for rows 0..r
        for (const auto& r : rows) {
            EncodeRow(scheme, r.data(), width, out, 1, nullptr, state);
            rowEnd.push_back(out.Bytes().size() + (state.PendingBits > 0 ? 1 : 0));
        }
        const auto strip = EncodeStrip(scheme, rows, width, 1);
        for (size_t cut = 0; cut < strip.size(); cut += 1 + cut / 8) {
            SCOPED_TRACE("cut at byte " + std::to_string(cut));
            const std::vector<uint8_t> part(strip.begin(), strip.begin() + long(cut));
            const auto got = DecodeStrip(scheme, part, width, int(rows.size()), 1);
            ASSERT_EQ(got.size(), rows.size());
            size_t complete = 0;
            while (complete < rowEnd.size() && rowEnd[complete] <= cut) ++complete;
            for (size_t r = 0; r < complete; ++r) ASSERT_EQ(got[r], want[r]) << "row " << r;
        }
    }
}

class TShortStream : public TMemoryStream {
public:
    int64_t Write(const void*, int64_t count) override { return count > 0 ? count - 1 : 0; }
};

TEST(FaxEncoder, ShortWritesSetTheAbortFlag) {
    const int width = 100;
    const auto rows = TestRows(width, 1);
    for (TScheme scheme : kAllSchemes) {
        SCOPED_TRACE(SchemeName(scheme));
        TShortStream out;
        bool abort = false;
        TFaxEncoderState state;
        EncodeRow(scheme, rows[4].data(), width, out, 1, &abort, state);
        EXPECT_TRUE(abort);
    }
}

}  // namespace
}  // namespace velmora
