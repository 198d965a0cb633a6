// The fax decoders on arbitrary bytes, and encoder -> decoder round trips.
//
// Input: byte 0 chooses the scheme (bits 0-1), the fill order (bit 2) and
// the use (bit 3: round trip); bytes 1-2 the width (1..4096), byte 3 the row
// count (1..64); the rest is the coded strip, or the rows to round-trip.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "formats/tiff/ccitt.h"

using namespace velmora;

namespace {

// Any failed check traps, so the fuzzer records the input as a crash.
void Check(bool ok) {
    if (!ok) __builtin_trap();
}

// Decodes rows one after another into the same buffer. The Huffman decoder gets a pointer into the
// strip and returns how many bytes it used. The 1D and 2D decoders get the whole strip and the
// current position and return the new position. ref carries state between the 2D calls.
void Decode(int scheme, int fillOrder, int width, int rows, const uint8_t* data, int64_t size) {
    // Whole bytes per row, rounded up: a width of 9 needs 2 bytes.
    const size_t bytes = size_t((width + 7) / 8);
    std::vector<uint8_t> row(bytes);
    TFaxReference ref;
    int64_t pos = 0;
    for (int r = 0; r < rows; ++r) {
        int64_t next = pos;
        switch (scheme) {
            case 0:
                next = pos + DecodeFaxHuffmanRow(row.data(), data + pos, size - pos, fillOrder, width);
                break;
            case 1: next = DecodeFax1DRow(row.data(), data, size, fillOrder, pos, width); break;
            default:
                // Scheme 2 passes true here and scheme 3 passes false, matching the two 2D
                // encoders used in RoundTrip.
                next = DecodeFax2DRow(row.data(), data, size, scheme == 2, fillOrder, pos, ref, width);
                break;
        }
        // A position may never move backward or leave the strip. It counts bytes for scheme 0 and
        // bits otherwise, so a 10-byte strip allows up to 10 or up to 80.
        Check(next >= pos && next <= (scheme == 0 ? size : size * 8));
        pos = next;
    }
}

void RoundTrip(int scheme, int fillOrder, int width, int rows, const uint8_t* data, int64_t size) {
    const size_t bytes = size_t((width + 7) / 8);
    // Rows start zeroed, and the input fills them row by row. A short input leaves the later rows
    // zero, and a long one is cut off.
    std::vector<std::vector<uint8_t>> image(size_t(rows), std::vector<uint8_t>(bytes, 0));
    for (size_t i = 0; i < size_t(size) && i < bytes * size_t(rows); ++i)
        image[i / bytes][i % bytes] = data[i];
    // Clears the bits past the width in each row's last byte. With a width of 10, width % 8 is 2
    // and the mask is 0xC0.
    for (auto& r : image)
        if (width % 8) r.back() &= uint8_t(0xFF << (8 - width % 8));

    TMemoryStream out;
    TFaxEncoderState state;
    bool abort = false;
    for (const auto& r : image) {
        switch (scheme) {
            case 0: EncodeFaxHuffmanRow(r.data(), width, out, fillOrder, &abort); break;
            case 1: EncodeFax1DRow(r.data(), width, out, fillOrder, &abort, state); break;
            case 2: EncodeFax3Row2D(r.data(), width, out, fillOrder, &abort, state); break;
            default: EncodeFax4Row(r.data(), width, out, fillOrder, &abort, state); break;
        }
    }
    // The 2D encoders get one more call with a null row after the last real row, before
    // FinishFaxStrip closes the strip.
    if (scheme == 2) EncodeFax3Row2D(nullptr, width, out, fillOrder, &abort, state);
    if (scheme == 3) EncodeFax4Row(nullptr, width, out, fillOrder, &abort, state);
    FinishFaxStrip(out, fillOrder, &abort, state);
    // Encoding well-formed rows must never abort.
    Check(!abort);

    const std::vector<uint8_t> strip = out.Bytes();
    std::vector<uint8_t> row(bytes);
    TFaxReference ref;
    int64_t pos = 0;
    for (const auto& expected : image) {
        switch (scheme) {
            case 0:
                pos += DecodeFaxHuffmanRow(row.data(), strip.data() + pos, int64_t(strip.size()) - pos,
                                           fillOrder, width);
                break;
            case 1:
                pos = DecodeFax1DRow(row.data(), strip.data(), int64_t(strip.size()), fillOrder, pos, width);
                break;
            default:
                pos = DecodeFax2DRow(row.data(), strip.data(), int64_t(strip.size()), scheme == 2, fillOrder,
                                     pos, ref, width);
                break;
        }
        for (size_t i = 0; i < bytes; ++i) {
            // The decoded row is complemented before the comparison. The decoder's bits have the
            // opposite sense to the encoder's input.
            uint8_t got = uint8_t(~row[i]);
            // The padding bits are masked as at encoding, because only the pixels within the width
            // must match.
            if (i + 1 == bytes && width % 8) got &= uint8_t(0xFF << (8 - width % 8));
            Check(got == expected[i]);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Four header bytes are needed before the strip.
    if (size < 4) return 0;
    const int scheme = data[0] & 3;
    const int fillOrder = (data[0] & 4) ? 2 : 1;
    const bool roundTrip = (data[0] & 8) != 0;
    // The width comes from bytes 1-2, low byte first. 0x10 0x00 gives 17, and 0xFF 0xFF gives
    // 4096.
    const int width = 1 + ((data[1] | data[2] << 8) % 4096);
    const int rows = 1 + data[3] % 64;
    // The strip in a block of its own size, so that reads past it are caught.
    std::vector<uint8_t> rest(data + 4, data + size);
    if (roundTrip)
        RoundTrip(scheme, fillOrder, width, rows, rest.data(), int64_t(rest.size()));
    else
        Decode(scheme, fillOrder, width, rows, rest.data(), int64_t(rest.size()));
    return 0;
}
