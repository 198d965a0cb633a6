// Test-only helpers shared by the fax codec tests: bilevel test rows and
// whole strips coded and decoded with each scheme.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "formats/tiff/ccitt.h"

namespace velmora::faxtest {

using TRows = std::vector<std::vector<uint8_t>>;

enum class TScheme { Huffman, Group3OneD, Group3TwoD, Group4 };
inline constexpr TScheme kAllSchemes[] = {TScheme::Huffman, TScheme::Group3OneD, TScheme::Group3TwoD,
                                          TScheme::Group4};
const char* SchemeName(TScheme scheme);

inline int64_t RowBytes(int64_t width) { return (width + 7) / 8; }
// Rows in encoder sense: bit 1 = black.
inline void SetBlack(std::vector<uint8_t>& row, int64_t x) { row[size_t(x / 8)] |= uint8_t(0x80 >> (x % 8)); }

// Rows in encoder sense that exercise the coders: all white, all black,
// alternating pixels both ways, short random runs (row 4), long runs (above
// 2560 on wide rows), repeated and shifted rows, lone pixels at both ends,
// noise. Pad bits are zero.
TRows TestRows(int width, unsigned seed);
// The rows as the decoders return them (ieBW1: complemented, pad bits set).
TRows Complemented(const TRows& rows, int width);

// One row through the scheme's encoder.
void EncodeRow(TScheme scheme, const uint8_t* row, int width, TStream& out, int fillOrder, bool* abortFlag,
               TFaxEncoderState& state);
// A whole strip as the TIFF writer codes it (strip end included).
std::vector<uint8_t> EncodeStrip(TScheme scheme, const TRows& rows, int width, int fillOrder);
// Decodes `rows` rows as the TIFF reader does, from a copy of the strip in a
// block of exactly its size; checks that positions only move forward and stay
// inside the strip.
TRows DecodeStrip(TScheme scheme, const std::vector<uint8_t>& strip, int width, int rows, int fillOrder);

}  // namespace velmora::faxtest
