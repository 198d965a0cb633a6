// Bilevel run-length coding of ITU-T T.4 (Group 3: one-dimensional modified
// Huffman and two-dimensional modified READ) and T.6 (Group 4), as TIFF
// compressions 2, 3 and 4 and the CCITTFax filters of PostScript and PDF use
// them.
//
// Rows are `width` pixels, most significant bit first, ceil(width / 8) bytes.
// Decoded rows come out in ieBW1 form (1 = white, 0 = black); rows handed to
// the encoders use the opposite sense (0 = white, 1 = black), as TIFF
// WhiteIsZero data does. Fill order 1 packs the first bit of the code stream
// into the most significant bit of each byte, fill order 2 into bit 0.
#pragma once

#include <cstdint>
#include <vector>

#include "io/stream.h"

namespace velmora {

// --- decoding ---------------------------------------------------------------
//
// Decoders keep no state: the caller carries the bit position and, for the
// two-dimensional modes, the reference row. They never fail: invalid codes
// are skipped bit by bit (one-dimensional) or end the row (two-dimensional),
// data that ends early ends the row, and whatever was not decoded stays white.
// They read no byte at or past `sourceLength` and write no byte past the row.

// One row of TIFF compression 2 (rows start on byte boundaries), decoded from
// the first bit of `source`. Returns the bytes consumed, rounded up to whole
// bytes (at most sourceLength).
int64_t DecodeFaxHuffmanRow(uint8_t* row, const uint8_t* source, int64_t sourceLength, int32_t fillOrder,
                            int32_t width);

// One one-dimensionally coded row (Group 3 1-D) starting at bit `bitPosition`;
// an EOL before the row is skipped, one inside the row ends it. Returns the
// new bit position.
int64_t DecodeFax1DRow(uint8_t* row, const uint8_t* source, int64_t sourceLength, int32_t fillOrder,
                       int64_t bitPosition, int32_t width);

// The reference row of two-dimensional decoding, carried by the caller from
// row to row of a strip: where the previous row changes colour, zero-length
// runs included. Coders count such runs when they choose the changing
// pixels of the next row, and a row of pixels cannot show them.
class TFaxReference {
public:
    // All white: the state at the start of each strip.
    void Reset() { m_changes.clear(); }
    // Positions where the row turns black (even indexes) and white again
    // (odd indexes), in order (equal where a run is empty); none for an
    // all-white row.
    const std::vector<int32_t>& Changes() const { return m_changes; }

private:
    friend int64_t DecodeFax2DRow(uint8_t*, const uint8_t*, int64_t, bool, int32_t, int64_t, TFaxReference&,
                                  int32_t);
    std::vector<int32_t> m_changes;
    std::vector<int32_t> m_next;
};

// One two-dimensionally coded row against `reference` (Reset at the start of
// a strip), which then describes the decoded row. `eolMode`: rows are
// introduced by EOL and a tag bit that says whether the row is coded in one
// dimension (Group 3 2-D); otherwise Group 4. An EOL inside a row ends it and
// is left to start the next row. Returns the new bit position.
int64_t DecodeFax2DRow(uint8_t* row, const uint8_t* source, int64_t sourceLength, bool eolMode,
                       int32_t fillOrder, int64_t bitPosition, TFaxReference& reference, int32_t width);

// --- encoding ---------------------------------------------------------------
//
// Encoders write whole bytes to `stream`; a write that stores fewer bytes than
// asked sets *abortFlag (when given). Bits of a partial last byte wait in the
// state for the next row of the strip.

// What the caller keeps between the rows of one strip.
struct TFaxEncoderState {
    int32_t PendingBits = 0;  // 0..7 bits of PendingByte not yet written
    uint8_t PendingByte = 0;  // the bits, first bit most significant, rest zero
    // The previous row (encoder sense) for the two-dimensional coders; empty
    // before the first row of a strip.
    std::vector<uint8_t> Reference;
};

// One row of TIFF compression 2, padded with zero bits to a byte boundary.
void EncodeFaxHuffmanRow(const uint8_t* row, int32_t width, TStream& stream, int32_t fillOrder,
                         bool* abortFlag);

// One Group 3 one-dimensional row: EOL, then the row's runs (TIFF
// compression 3 without two-dimensional coding). Bits carry over to the next
// row.
void EncodeFax1DRow(const uint8_t* row, int32_t width, TStream& stream, int32_t fillOrder, bool* abortFlag,
                    TFaxEncoderState& state);

// One Group 3 two-dimensional row: EOL and tag bit 1 and the row coded in one
// dimension for the strip's first row, EOL and tag bit 0 and the row coded
// against the previous one for the others. `row` null ends the strip: one EOL,
// and the reference is released.
void EncodeFax3Row2D(const uint8_t* row, int32_t width, TStream& stream, int32_t fillOrder, bool* abortFlag,
                     TFaxEncoderState& state);

// One Group 4 row, coded against the previous row (all white for the strip's
// first). `row` null ends the strip: EOFB, zero bits to the next byte
// boundary, and the reference is released.
void EncodeFax4Row(const uint8_t* row, int32_t width, TStream& stream, int32_t fillOrder, bool* abortFlag,
                   TFaxEncoderState& state);

// Strip end for every Group 3 and Group 4 variant: writes the pending partial
// byte padded with zero bits and clears the state, so that the next strip
// starts on a byte boundary.
void FinishFaxStrip(TStream& stream, int32_t fillOrder, bool* abortFlag, TFaxEncoderState& state);

}  // namespace velmora
