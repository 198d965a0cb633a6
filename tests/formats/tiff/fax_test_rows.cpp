/*
 * Builds bilevel test rows for the fax codec tests and runs whole strips through the encoders and
 * decoders declared in ccitt.h. TestRows produces rows in encoder sense (bit 1 is black) from a
 * seeded generator, and Complemented turns them into the form the decoders hand back. EncodeStrip
 * sends every row through EncodeRow with one TFaxEncoderState shared across the strip, adds the
 * closing calls the scheme needs, and checks that the state is drained. DecodeStrip walks a copy
 * of the strip row by row, carrying the read position forward and, for the 2-D schemes, a
 * reference row from call to call.
 */
#include "tests/formats/tiff/fax_test_rows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>

namespace velmora::faxtest {

// Gives the scheme a readable name for test messages; "?" is reached only for a value outside the
// four enumerators.
const char* SchemeName(TScheme scheme) {
    switch (scheme) {
        case TScheme::Huffman: return "modified Huffman";
        case TScheme::Group3OneD: return "Group 3 1-D";
        case TScheme::Group3TwoD: return "Group 3 2-D";
        case TScheme::Group4: return "Group 4";
    }
    return "?";
}

// The rows come in a fixed order because later rows are built from earlier ones. The seed drives
// only the random-run and noise rows, so the same width and seed always give the same rows.
TRows TestRows(int width, unsigned seed) {
    std::mt19937 rng(seed);
    const size_t bytes = size_t(RowBytes(width));
    auto row = [&] { return std::vector<uint8_t>(bytes, 0); };
    // Lays alternating runs of 1 to maxRun pixels, starting with a random colour, and clips the
    // last run at the width. For example, with width 20 and runs of 5, 9 and 7, pixels 0-4, 5-13
    // and 14-19 are filled, and the last run is cut to 6.
    auto runs = [&](int maxRun) {
        auto r = row();
        bool black = rng() % 2;
        for (int x = 0; x < width;) {
            const int n = 1 + int(rng() % unsigned(maxRun));
            for (int i = x; i < std::min(width, x + n); ++i)
                if (black) SetBlack(r, i);
            x += n;
            black = !black;
        }
        return r;
    };
    TRows rows;
    rows.push_back(row());  // all white
    auto black = row();
    for (int x = 0; x < width; ++x) SetBlack(black, x);
    rows.push_back(black);
    for (int phase = 0; phase < 2; ++phase) {  // alternating pixels
        auto r = row();
        for (int x = phase; x < width; x += 2) SetBlack(r, x);
        rows.push_back(r);
    }
    rows.push_back(runs(12));
    rows.push_back(runs(40));
    // Repeats the runs(40) row, so a 2-D coder sees a coding line identical to its reference.
    rows.push_back(rows.back());         // identical rows: all vertical 0
    // Each pass reads rows.back() afresh, so the shifts add up: relative to the runs(40) row the
    // five rows move 1, 3, 6, 10 and 19 pixels right. Pixels pushed past the width are dropped,
    // and the first `shift` pixels stay white.
    for (int shift : {1, 2, 3, 4, 9}) {  // shifted edges: vertical and horizontal modes
        auto r = row();
        const auto& prev = rows.back();
        for (int x = 0; x + shift < width; ++x)
            if (prev[size_t(x / 8)] & (0x80 >> (x % 8))) SetBlack(r, x + shift);
        rows.push_back(r);
    }
    // With maxRun 3000, runs can exceed 2560 pixels on wide rows.
    rows.push_back(runs(3000));
    auto longBlack = row();  // one black run of two thirds of the row
    // The run starts at width / 3, so with width 1728 pixels 576 to 1727 (1152 pixels) are black.
    for (int x = width / 3; x < width; ++x) SetBlack(longBlack, x);
    rows.push_back(longBlack);
    auto ends = row();
    // These are lone black pixels in the first and last column; with width 1 both calls set the
    // same pixel.
    SetBlack(ends, 0);
    SetBlack(ends, width - 1);
    rows.push_back(ends);
    auto noise = row();
    for (int x = 0; x < width; ++x)
        if (rng() % 2) SetBlack(noise, x);
    rows.push_back(noise);
    // After the noise row, an all-white row and the all-black row follow again.
    rows.push_back(row());
    rows.push_back(black);
    return rows;
}

// Inverts every byte, then sets the pad bits past the last pixel. For width 13, 13 % 8 = 5 and
// 0xFF >> 5 = 0x07, which sets the three bits after pixel 12. When the width is a multiple of 8
// there are no pad bits, and the last byte keeps only the inversion.
TRows Complemented(const TRows& rows, int width) {
    TRows out = rows;
    for (auto& r : out) {
        for (auto& b : r) b = uint8_t(~b);
        if (width % 8) r.back() |= uint8_t(0xFF >> (width % 8));
    }
    return out;
}

// Modified Huffman takes no state, so each of its rows is coded on its own; the other three
// schemes carry `state` from one call to the next.
void EncodeRow(TScheme scheme, const uint8_t* row, int width, TStream& out, int fillOrder, bool* abortFlag,
               TFaxEncoderState& state) {
    switch (scheme) {
        case TScheme::Huffman: EncodeFaxHuffmanRow(row, width, out, fillOrder, abortFlag); break;
        case TScheme::Group3OneD: EncodeFax1DRow(row, width, out, fillOrder, abortFlag, state); break;
        case TScheme::Group3TwoD: EncodeFax3Row2D(row, width, out, fillOrder, abortFlag, state); break;
        case TScheme::Group4: EncodeFax4Row(row, width, out, fillOrder, abortFlag, state); break;
    }
}

// A single state and abort flag span the whole strip. The order is fixed: data rows first, then
// the closing calls.
std::vector<uint8_t> EncodeStrip(TScheme scheme, const TRows& rows, int width, int fillOrder) {
    TMemoryStream out;
    TFaxEncoderState state;
    bool abort = false;
    for (const auto& r : rows) EncodeRow(scheme, r.data(), width, out, fillOrder, &abort, state);
    // The 2-D schemes get one more call with a null row after the data rows. Together with
    // FinishFaxStrip, the expectations below require that no bits are left pending and that the
    // reference row ends empty.
    if (scheme == TScheme::Group3TwoD || scheme == TScheme::Group4)
        EncodeRow(scheme, nullptr, width, out, fillOrder, &abort, state);
    // A modified Huffman strip gets no finishing call.
    if (scheme != TScheme::Huffman) FinishFaxStrip(out, fillOrder, &abort, state);
    EXPECT_FALSE(abort);
    EXPECT_EQ(state.PendingBits, 0);
    EXPECT_TRUE(state.Reference.empty());
    return out.Bytes();
}

// The decoders read from a heap copy of the strip rather than from the vector's own storage, and
// they are given the strip's exact byte count as the length.
TRows DecodeStrip(TScheme scheme, const std::vector<uint8_t>& strip, int width, int rows, int fillOrder) {
    std::unique_ptr<uint8_t[]> exact(new uint8_t[strip.size() + 1]);
    std::copy(strip.begin(), strip.end(), exact.get());
    const uint8_t* data = exact.get();
    const int64_t length = int64_t(strip.size());
    const size_t bytes = size_t(RowBytes(width));
    // The row in a block of exactly its size as well.
    std::unique_ptr<uint8_t[]> row(new uint8_t[bytes]);
    // `ref` carries the previous decoded row between DecodeFax2DRow calls. The bool passed with it
    // separates Group 3 2-D (true) from Group 4 (false).
    TFaxReference ref;
    TRows out;
    // The modified Huffman decoder returns how many bytes it used from `data + pos`, hence `pos +
    // ...`. The other decoders take the absolute bit position and return the new one.
    int64_t pos = 0;  // bits, bytes for modified Huffman
    for (int r = 0; r < rows; ++r) {
        int64_t next = pos;
        switch (scheme) {
            case TScheme::Huffman:
                next = pos + DecodeFaxHuffmanRow(row.get(), data + pos, length - pos, fillOrder, width);
                break;
            case TScheme::Group3OneD:
                next = DecodeFax1DRow(row.get(), data, length, fillOrder, pos, width);
                break;
            case TScheme::Group3TwoD:
            case TScheme::Group4:
                next = DecodeFax2DRow(row.get(), data, length, scheme == TScheme::Group3TwoD, fillOrder, pos,
                                      ref, width);
                break;
        }
        // Positions are bits for the coded schemes, so the upper bound is length * 8. For a
        // 100-byte strip, next may reach 100 for modified Huffman and 800 otherwise.
        EXPECT_GE(next, pos);
        EXPECT_LE(next, scheme == TScheme::Huffman ? length : length * 8);
        pos = next;
        // Every row is appended whatever the decoder returned, so the result always holds `rows`
        // rows of RowBytes(width) bytes.
        out.emplace_back(row.get(), row.get() + bytes);
    }
    return out;
}

}  // namespace velmora::faxtest
