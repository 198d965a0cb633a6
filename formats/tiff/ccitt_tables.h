// The run-length code tables of ITU-T T.4 (modified Huffman), shared by the
// Group 3 and Group 4 coders: terminating codes for runs 0..63 and make-up
// codes for multiples of 64 up to 1728 for each colour, the extended make-up
// codes 1792..2560 common to both colours, and the two-dimensional mode codes.
// Codes are written as they appear on the line, first bit first; the coders
// turn them into (length, value) pairs when they are compiled.
#pragma once

#include <array>
#include <cstdint>

namespace velmora::fax_tables {

// White terminating codes, indexed by run length 0..63.
inline constexpr const char* kWhiteTerminating[] = {
    "00110101", "000111",   "0111",     "1000",      // 0
    "1011",     "1100",     "1110",     "1111",      // 4
    "10011",    "10100",    "00111",    "01000",     // 8
    "001000",   "000011",   "110100",   "110101",    // 12
    "101010",   "101011",   "0100111",  "0001100",   // 16
    "0001000",  "0010111",  "0000011",  "0000100",   // 20
    "0101000",  "0101011",  "0010011",  "0100100",   // 24
    "0011000",  "00000010", "00000011", "00011010",  // 28
    "00011011", "00010010", "00010011", "00010100",  // 32
    "00010101", "00010110", "00010111", "00101000",  // 36
    "00101001", "00101010", "00101011", "00101100",  // 40
    "00101101", "00000100", "00000101", "00001010",  // 44
    "00001011", "01010010", "01010011", "01010100",  // 48
    "01010101", "00100100", "00100101", "01011000",  // 52
    "01011001", "01011010", "01011011", "01001010",  // 56
    "01001011", "00110010", "00110011", "00110100",  // 60
};

// White make-up codes for runs 64, 128, ... 1728, indexed by run / 64 - 1.
inline constexpr const char* kWhiteMakeUp[] = {
    "11011",     "10010",     "010111",    "0110111",    // 64
    "00110110",  "00110111",  "01100100",  "01100101",   // 320
    "01101000",  "01100111",  "011001100", "011001101",  // 576
    "011010010", "011010011", "011010100", "011010101",  // 832
    "011010110", "011010111", "011011000", "011011001",  // 1088
    "011011010", "011011011", "010011000", "010011001",  // 1344
    "010011010", "011000",    "010011011",               // 1600
};

// Black terminating codes, indexed by run length 0..63.
inline constexpr const char* kBlackTerminating[] = {
    "0000110111",   "010",          "11",           "10",            // 0
    "011",          "0011",         "0010",         "00011",         // 4
    "000101",       "000100",       "0000100",      "0000101",       // 8
    "0000111",      "00000100",     "00000111",     "000011000",     // 12
    "0000010111",   "0000011000",   "0000001000",   "00001100111",   // 16
    "00001101000",  "00001101100",  "00000110111",  "00000101000",   // 20
    "00000010111",  "00000011000",  "000011001010", "000011001011",  // 24
    "000011001100", "000011001101", "000001101000", "000001101001",  // 28
    "000001101010", "000001101011", "000011010010", "000011010011",  // 32
    "000011010100", "000011010101", "000011010110", "000011010111",  // 36
    "000001101100", "000001101101", "000011011010", "000011011011",  // 40
    "000001010100", "000001010101", "000001010110", "000001010111",  // 44
    "000001100100", "000001100101", "000001010010", "000001010011",  // 48
    "000000100100", "000000110111", "000000111000", "000000100111",  // 52
    "000000101000", "000001011000", "000001011001", "000000101011",  // 56
    "000000101100", "000001011010", "000001100110", "000001100111",  // 60
};

// Black make-up codes for runs 64, 128, ... 1728, indexed by run / 64 - 1.
inline constexpr const char* kBlackMakeUp[] = {
    "0000001111",    "000011001000",  "000011001001",  "000001011011",   // 64
    "000000110011",  "000000110100",  "000000110101",  "0000001101100",  // 320
    "0000001101101", "0000001001010", "0000001001011", "0000001001100",  // 576
    "0000001001101", "0000001110010", "0000001110011", "0000001110100",  // 832
    "0000001110101", "0000001110110", "0000001110111", "0000001010010",  // 1088
    "0000001010011", "0000001010100", "0000001010101", "0000001011010",  // 1344
    "0000001011011", "0000001100100", "0000001100101",                   // 1600
};

// Make-up codes for runs 1792, 1856, ... 2560 of either colour, indexed by run / 64 - 28.
inline constexpr const char* kExtendedMakeUp[] = {
    "00000001000",  "00000001100",  "00000001101",  "000000010010",  // 1792
    "000000010011", "000000010100", "000000010101", "000000010110",  // 2048
    "000000010111", "000000011100", "000000011101", "000000011110",  // 2304
    "000000011111",                                                  // 2560
};

// End of line: eleven zeros and a one (any number of fill zeros may precede it).
inline constexpr const char* kEndOfLine = "000000000001";

// Two-dimensional mode codes (T.4 Table 4, T.6 Table 1).
inline constexpr const char* kPassMode = "0001";
inline constexpr const char* kHorizontalMode = "001";
// Vertical modes indexed by a1 - b1 + 3, i.e. VL3, VL2, VL1, V0, VR1, VR2, VR3.
inline constexpr const char* kVerticalMode[] = {"0000010", "000010", "010", "1", "011", "000011", "0000011"};
// Entry into uncompressed mode (the 2-D extension with the value 111).
inline constexpr const char* kUncompressedMode = "0000001111";

// A code as (bit length, value with the first bit most significant).
struct TFaxCode {
    uint8_t length = 0;
    uint16_t value = 0;
};

constexpr TFaxCode ParseFaxCode(const char* bits) {
    TFaxCode c;
    for (; *bits; ++bits) {
        c.value = uint16_t(c.value << 1 | (*bits == '1' ? 1 : 0));
        ++c.length;
    }
    return c;
}

template <size_t N>
constexpr std::array<TFaxCode, N> ParseFaxCodes(const char* const (&bits)[N]) {
    std::array<TFaxCode, N> out{};
    for (size_t i = 0; i < N; ++i) out[i] = ParseFaxCode(bits[i]);
    return out;
}

static_assert(std::size(kWhiteTerminating) == 64 && std::size(kBlackTerminating) == 64);
static_assert(std::size(kWhiteMakeUp) == 27 && std::size(kBlackMakeUp) == 27);
static_assert(std::size(kExtendedMakeUp) == 13);

}  // namespace velmora::fax_tables
