// The TIFF LZW row decoder on arbitrary bytes, and encoder -> decoder round
// trips.
//
// Input: byte 0 chooses the use (bit 0: round trip) and the fill order
// (bit 1); bytes 1-2 the row length (1..8192); the rest is the strip, or the
// data to round-trip.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "formats/tiff/lzw.h"

using namespace velmora;

namespace {

void Check(bool ok) {
    if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    const bool roundTrip = data[0] & 1;
    const int fillOrder = (data[0] & 2) ? 2 : 1;
    const int64_t rowLength = 1 + ((data[1] | data[2] << 8) % 8192);
    const std::vector<uint8_t> rest(data + 3, data + size);

    std::vector<uint8_t> strip = rest;
    strip.reserve(strip.size() + 1);  // a null strip would mean "release the state"
    if (roundTrip) {
        TMemoryStream out;
        void* state = nullptr;
        for (size_t at = 0; at < rest.size(); at += size_t(rowLength))
            Check(TiffLZWEncode(rest.data() + at, std::min<int64_t>(rowLength, int64_t(rest.size() - at)),
                                out, state));
        Check(TiffLZWEncode(nullptr, 0, out, state));
        Check(state == nullptr);
        strip = out.Bytes();
        strip.reserve(strip.size() + 1);
    }

    const int64_t rows =
        roundTrip ? (int64_t(rest.size()) + rowLength - 1) / rowLength : 1 + int64_t(rest.size()) % 64;
    void* state = nullptr;
    for (int64_t r = 0; r < rows; ++r) {
        const uint8_t* row = TiffLZWDecodeRow(strip.data(), int64_t(strip.size()), rowLength, state,
                                              roundTrip ? 1 : fillOrder);
        Check(row != nullptr);
        if (roundTrip) {
            for (int64_t i = 0; i < rowLength && r * rowLength + i < int64_t(rest.size()); ++i)
                Check(row[i] == rest[size_t(r * rowLength + i)]);
        }
    }
    TiffLZWDecodeRow(nullptr, 0, rowLength, state, fillOrder);
    Check(state == nullptr);
    return 0;
}
