// Bit order helpers shared by the TIFF codecs: FillOrder 2 data stores the
// first bit of the stream in bit 0 of each byte.
#pragma once

#include <array>
#include <cstdint>

namespace velmora {

namespace bit_order_detail {
constexpr std::array<uint8_t, 256> MakeReverseTable() {
    std::array<uint8_t, 256> t{};
    for (int i = 0; i < 256; ++i) {
        int r = 0;
        for (int b = 0; b < 8; ++b)
            if (i & (1 << b)) r |= 0x80 >> b;
        t[i] = uint8_t(r);
    }
    return t;
}
}  // namespace bit_order_detail

// kBitReverse[b] is b with its bit order reversed (bit 0 <-> bit 7).
inline constexpr std::array<uint8_t, 256> kBitReverse = bit_order_detail::MakeReverseTable();

// Reverses the bit order of every byte of a 64-bit word.
constexpr uint64_t ReverseBitsInBytes(uint64_t v) {
    v = ((v >> 1) & 0x5555555555555555ull) | ((v & 0x5555555555555555ull) << 1);
    v = ((v >> 2) & 0x3333333333333333ull) | ((v & 0x3333333333333333ull) << 2);
    v = ((v >> 4) & 0x0F0F0F0F0F0F0F0Full) | ((v & 0x0F0F0F0F0F0F0F0Full) << 4);
    return v;
}

}  // namespace velmora
