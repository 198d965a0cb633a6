#include "formats/tiff/ccitt.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "formats/tiff/bit_order.h"
#include "formats/tiff/ccitt_tables.h"

namespace velmora {

namespace {

using fax_tables::TFaxCode;

int64_t RowBytes(int64_t width) { return (width + 7) / 8; }

// ---------------------------------------------------------------------------
// Code tables in the forms the coders use.

struct TRunCodes {
    std::array<TFaxCode, 64> terminating;
    std::array<TFaxCode, 27> makeUp;
};

constexpr TRunCodes kWhiteCodes{fax_tables::ParseFaxCodes(fax_tables::kWhiteTerminating),
                                fax_tables::ParseFaxCodes(fax_tables::kWhiteMakeUp)};
constexpr TRunCodes kBlackCodes{fax_tables::ParseFaxCodes(fax_tables::kBlackTerminating),
                                fax_tables::ParseFaxCodes(fax_tables::kBlackMakeUp)};
constexpr auto kExtendedCodes = fax_tables::ParseFaxCodes(fax_tables::kExtendedMakeUp);
constexpr TFaxCode kEOLCode = fax_tables::ParseFaxCode(fax_tables::kEndOfLine);
constexpr TFaxCode kPassCode = fax_tables::ParseFaxCode(fax_tables::kPassMode);
constexpr TFaxCode kHorizontalCode = fax_tables::ParseFaxCode(fax_tables::kHorizontalMode);
constexpr auto kVerticalCodes = fax_tables::ParseFaxCodes(fax_tables::kVerticalMode);

// Run codes are looked up by their first 13 bits (the longest code). Every
// pattern is either one code or starts with eight zeros, which can only be
// an EOL (with fill), or one of the zero-run codes that are skipped.
constexpr int kLookupBits = 13;

enum TRunKind : uint8_t { rkInvalid = 0, rkTerminating, rkMakeUp, rkZeros };

struct TRunEntry {
    uint8_t length = 0;
    TRunKind kind = rkInvalid;
    uint16_t run = 0;
};

using TRunTable = std::array<TRunEntry, 1u << kLookupBits>;

void AddCode(TRunTable& table, TFaxCode code, TRunKind kind, int run) {
    const int free = kLookupBits - code.length;
    const uint32_t first = uint32_t(code.value) << free;
    for (uint32_t i = 0; i < (1u << free); ++i) table[first | i] = {code.length, kind, uint16_t(run)};
}

TRunTable BuildRunTable(const TRunCodes& codes) {
    TRunTable t{};
    for (int r = 0; r < 64; ++r) AddCode(t, codes.terminating[r], rkTerminating, r);
    for (int m = 0; m < 27; ++m) AddCode(t, codes.makeUp[m], rkMakeUp, (m + 1) * 64);
    for (int m = 0; m < 13; ++m) AddCode(t, kExtendedCodes[m], rkMakeUp, (m + 28) * 64);
    for (uint32_t i = 0; i < (1u << (kLookupBits - 8)); ++i) t[i] = {0, rkZeros, 0};
    return t;
}

struct TFaxDecodeTables {
    TRunTable white = BuildRunTable(kWhiteCodes);
    TRunTable black = BuildRunTable(kBlackCodes);
};

// Built once, on first use, and only read afterwards.
const TFaxDecodeTables& DecodeTables() {
    static const TFaxDecodeTables tables;
    return tables;
}

// ---------------------------------------------------------------------------
// Pixel rows

// First position p in [start, width) whose bit equals `bit`, else width.
int64_t FindBit(const uint8_t* row, int64_t start, int64_t width, int bit) {
    if (start >= width) return width;
    if (start < 0) start = 0;
    const uint8_t flip = bit ? 0x00 : 0xFF;
    int64_t byte = start >> 3;
    uint8_t v = uint8_t((row[byte] ^ flip) & (0xFF >> (start & 7)));
    while (v == 0) {
        ++byte;
        if (byte * 8 >= width) return width;
        // Skip uniform words quickly on long runs.
        while ((byte + 8) * 8 <= width) {
            uint64_t w;
            std::memcpy(&w, row + byte, 8);
            if (w != (flip ? ~uint64_t(0) : 0)) break;
            byte += 8;
        }
        if (byte * 8 >= width) return width;
        v = uint8_t(row[byte] ^ flip);
    }
    return std::min<int64_t>(byte * 8 + std::countl_zero(v), width);
}

// Clears bits [x0, x1) of an ieBW1 row (black pixels).
void FillBlack(uint8_t* row, int64_t x0, int64_t x1) {
    if (x0 < 0) x0 = 0;
    if (x1 <= x0) return;
    int64_t b0 = x0 >> 3;
    const int64_t b1 = (x1 - 1) >> 3;
    const uint8_t head = uint8_t(0xFF >> (x0 & 7));
    const uint8_t tail = uint8_t(0xFF << (7 - ((x1 - 1) & 7)));
    if (b0 == b1) {
        row[b0] &= uint8_t(~(head & tail));
        return;
    }
    row[b0] &= uint8_t(~head);
    if (b1 > b0 + 1) std::memset(row + b0 + 1, 0, size_t(b1 - b0 - 1));
    row[b1] &= uint8_t(~tail);
}

// ---------------------------------------------------------------------------
// Bit reader: bits beyond the source read as zero.

class TFaxBitReader {
public:
    TFaxBitReader(const uint8_t* data, int64_t length, bool reversed)
        : m_data(data), m_length(data && length > 0 ? length : 0), m_reversed(reversed) {}

    int64_t Total() const { return m_length * 8; }

    // The 32 bits from `pos` on, the first one most significant.
    uint32_t Peek32(int64_t pos) const {
        const int64_t byte = pos >> 3;
        uint64_t w = 0;
        if (byte + 8 <= m_length) {
            std::memcpy(&w, m_data + byte, 8);
            if constexpr (std::endian::native == std::endian::little) w = __builtin_bswap64(w);
            if (m_reversed) w = ReverseBitsInBytes(w);
        } else {
            for (int i = 0; i < 8; ++i) {
                w <<= 8;
                if (byte + i < m_length) w |= m_reversed ? kBitReverse[m_data[byte + i]] : m_data[byte + i];
            }
        }
        return uint32_t((w << (pos & 7)) >> 32);
    }

    int Bit(int64_t pos) const { return int(Peek32(pos) >> 31); }

    // Zero bits from `pos` up to the next one bit; -1 when the source ends first.
    int64_t CountZeros(int64_t pos) const {
        int64_t n = 0;
        for (int64_t p = pos; p < Total(); p += 32) {
            const uint32_t v = Peek32(p);
            if (v) {
                n += std::countl_zero(v);
                return pos + n < Total() ? n : -1;
            }
            n += 32;
        }
        return -1;
    }

private:
    const uint8_t* m_data;
    int64_t m_length;
    bool m_reversed;
};

// One run code as read from the stream.
enum TCodeKind { ckTerminating, ckMakeUp, ckEOL, ckSkip, ckInvalid, ckEnd };

struct TReadCode {
    TCodeKind kind;
    int64_t length;  // bits the code occupies (ckInvalid: 0, ckEnd: 0)
    int run;
};

TReadCode ReadRunCode(const TFaxBitReader& in, int64_t pos, bool black) {
    if (pos >= in.Total()) return {ckEnd, 0, 0};
    const TRunTable& table = black ? DecodeTables().black : DecodeTables().white;
    const TRunEntry& e = table[in.Peek32(pos) >> (32 - kLookupBits)];
    switch (e.kind) {
        case rkTerminating:
        case rkMakeUp:
            if (pos + e.length > in.Total()) return {ckEnd, 0, 0};
            return {e.kind == rkTerminating ? ckTerminating : ckMakeUp, e.length, e.run};
        case rkZeros: {
            const int64_t zeros = in.CountZeros(pos);
            if (zeros < 0) return {ckEnd, 0, 0};
            // Eleven or more zeros and a one: an EOL after fill bits; eight to
            // ten zeros and a one are no T.4 code and are passed over whole.
            return {zeros >= 11 ? ckEOL : ckSkip, zeros + 1, 0};
        }
        default: return {ckInvalid, 0, 0};
    }
}

// Decodes one-dimensional runs into a row that is already white. With
// `changes`, records where the row changes colour.
int64_t Decode1D(uint8_t* row, const TFaxBitReader& in, int64_t pos, int64_t width,
                 std::vector<int32_t>* changes = nullptr) {
    bool black = false;
    bool makeUpPending = false;
    bool decoded = false;
    int64_t x = 0;
    while (x < width || makeUpPending) {
        const TReadCode c = ReadRunCode(in, pos, black);
        if (c.kind == ckEnd) return in.Total();
        if (c.kind == ckInvalid) {
            ++pos;  // resynchronise one bit further on
            continue;
        }
        pos += c.length;
        if (c.kind == ckSkip) continue;
        if (c.kind == ckEOL) {
            if (!decoded) continue;  // the EOL that introduces the row
            if (black) FillBlack(row, x, width);
            break;
        }
        decoded = true;
        if (black) FillBlack(row, x, std::min<int64_t>(x + c.run, width));
        x += c.run;
        makeUpPending = c.kind == ckMakeUp;
        if (makeUpPending) continue;
        if (changes) {
            changes->push_back(int32_t(std::min(x, width)));
            // A white and a black run both empty change nothing.
            const size_t n = changes->size();
            if (black && n >= 2 && (*changes)[n - 1] == (*changes)[n - 2] &&
                (*changes)[n - 2] == (n >= 3 ? (*changes)[n - 3] : 0))
                changes->resize(n - 2);
        }
        black = !black;
    }
    return pos;
}

// ---------------------------------------------------------------------------
// Two-dimensional decoding

// Reads a horizontal-mode run: make-up codes ending with a terminating code.
// Returns the run, or -1 with `stop` set to the code that ended it.
int64_t ReadHorizontalRun(const TFaxBitReader& in, int64_t& pos, bool black, TReadCode& stop) {
    int64_t run = 0;
    for (;;) {
        const TReadCode c = ReadRunCode(in, pos, black);
        if (c.kind == ckSkip) {
            pos += c.length;
            continue;
        }
        if (c.kind != ckTerminating && c.kind != ckMakeUp) {
            stop = c;
            return -1;
        }
        pos += c.length;
        run += c.run;
        if (c.kind == ckTerminating) return run;
    }
}

// The row being decoded: its pixels, the changes recorded for the next
// row's reference, and the coding position a0 with its colour.
struct TRow2D {
    uint8_t* pixels;
    int64_t width;
    std::vector<int32_t>& changes;
    int64_t a0 = 0;
    bool black = false;
    bool emitted = false;  // a run has been set in this row

    // The run from a0 to x in the current colour; a0 moves to x.
    void SetRun(int64_t x) {
        if (black) FillBlack(pixels, a0, std::min(x, width));
        changes.push_back(int32_t(std::clamp<int64_t>(x, 0, width)));
        a0 = x;
        emitted = true;
    }
};

// Uncompressed mode (T.4 Annex): pixel codewords up to an exit codeword.
// Returns false when the data is damaged or ends.
bool DecodeUncompressed(TRow2D& r, const TFaxBitReader& in, int64_t& pos) {
    auto pixels = [&](int64_t count, bool black) {
        if (count <= 0) return;
        if (black != r.black) {
            r.SetRun(r.a0);  // the colour changes here
            r.black = black;
        }
        if (black) FillBlack(r.pixels, r.a0, std::min(r.a0 + count, r.width));
        r.a0 += count;
    };
    for (;;) {
        const int64_t zeros = in.CountZeros(pos);
        if (zeros < 0) return false;
        if (zeros <= 4) {  // 1, 01, 001, 0001, 00001: that many white pixels, then one black
            pixels(zeros, false);
            pixels(1, true);
            pos += zeros + 1;
        } else if (zeros == 5) {  // 000001: five white pixels
            pixels(5, false);
            pos += 6;
        } else if (zeros <= 10) {  // exit: zeros - 6 white pixels, then the colour bit
            pixels(zeros - 6, false);
            pos += zeros + 1;
            if (pos >= in.Total()) return false;
            const bool black = in.Bit(pos) != 0;
            ++pos;
            if (black != r.black) {
                r.SetRun(r.a0);
                r.black = black;
            }
            return true;
        } else {
            return false;
        }
    }
}

}  // namespace

int64_t DecodeFaxHuffmanRow(uint8_t* row, const uint8_t* source, int64_t sourceLength, int32_t fillOrder,
                            int32_t width) {
    if (width <= 0) return 0;
    std::memset(row, 0xFF, size_t(RowBytes(width)));
    const TFaxBitReader in(source, sourceLength, fillOrder == 2);
    const int64_t pos = Decode1D(row, in, 0, width);
    return std::min((pos + 7) / 8, in.Total() / 8);
}

int64_t DecodeFax1DRow(uint8_t* row, const uint8_t* source, int64_t sourceLength, int32_t fillOrder,
                       int64_t bitPosition, int32_t width) {
    if (width <= 0) return bitPosition;
    std::memset(row, 0xFF, size_t(RowBytes(width)));
    const TFaxBitReader in(source, sourceLength, fillOrder == 2);
    if (bitPosition < 0) bitPosition = 0;
    if (bitPosition >= in.Total()) return in.Total();
    return Decode1D(row, in, bitPosition, width);
}

int64_t DecodeFax2DRow(uint8_t* row, const uint8_t* source, int64_t sourceLength, bool eolMode,
                       int32_t fillOrder, int64_t bitPosition, TFaxReference& reference, int32_t width) {
    if (width <= 0) return bitPosition;
    std::memset(row, 0xFF, size_t(RowBytes(width)));
    const TFaxBitReader in(source, sourceLength, fillOrder == 2);
    int64_t pos = std::clamp<int64_t>(bitPosition, 0, in.Total());

    // The reference's changing pixels: even indexes turn black, odd ones
    // white; before the first the row starts (0), after the last it ends.
    const std::vector<int32_t>& ref = reference.m_changes;
    const int64_t refCount = int64_t(ref.size());
    auto change = [&](int64_t i) -> int64_t { return i < 0 ? 0 : i < refCount ? ref[size_t(i)] : width; };
    // b1 = change(i): the first changing pixel after a0 of the colour
    // opposite to a0's, found by stepping over pairs of changes so that
    // zero-length runs keep their place. Before the row's first run the
    // pixel at a0 itself qualifies.
    int64_t i = 0;

    reference.m_next.clear();
    TRow2D r{row, width, reference.m_next};
    auto findB1 = [&] {
        if (r.emitted)
            while (change(i) <= r.a0 && change(i) < width) i += 2;
    };

    bool atStart = true;  // no code of this row read yet
    while (r.a0 < width && pos < in.Total()) {
        const uint32_t bits = in.Peek32(pos);
        const int lead = std::countl_zero(bits);
        if (lead >= 7) {
            // Seven zeros can only begin an EOL (EOFB in Group 4).
            const int64_t zeros = in.CountZeros(pos);
            if (zeros < 0) {
                pos = in.Total();
                break;
            }
            if (atStart && eolMode) {
                pos += zeros + 1;
                if (pos >= in.Total()) break;
                const bool oneDimensional = in.Bit(pos) != 0;
                ++pos;
                if (oneDimensional) {
                    pos = Decode1D(row, in, pos, width, &reference.m_next);
                    r.a0 = width;
                    break;
                }
                continue;
            }
            // The EOL ends this row and starts the next; leave it in place
            // (without its fill, so that it is not scanned again).
            if (r.black) r.SetRun(width);
            pos += std::max<int64_t>(zeros - 11, 0);
            break;
        }
        atStart = false;

        if (lead == 3) {  // pass: a0 moves under b2, the colour stays
            pos += 4;
            findB1();
            const int64_t b2 = change(i + 1);
            if (r.black) FillBlack(row, r.a0, b2);
            r.a0 = b2;
            i += 2;
        } else if (lead == 2) {  // horizontal: two runs
            pos += 3;
            TReadCode stop{ckEnd, 0, 0};
            const int64_t run1 = ReadHorizontalRun(in, pos, r.black, stop);
            const int64_t run2 = run1 < 0 ? -1 : ReadHorizontalRun(in, pos, !r.black, stop);
            if (run2 < 0) {
                if (stop.kind == ckEnd) pos = in.Total();
                // An EOL here belongs to the next row: leave it unread.
                break;
            }
            r.SetRun(r.a0 + run1);
            r.black = !r.black;
            r.SetRun(r.a0 + run2);
            r.black = !r.black;
        } else if (lead == 6) {  // extension
            if (pos + 10 > in.Total()) {
                pos = in.Total();
                break;
            }
            if (((bits >> 22) & 7) != 7) break;  // no extension but uncompressed mode is defined
            pos += 10;
            if (!DecodeUncompressed(r, in, pos)) {
                pos = std::min(pos, in.Total());
                break;
            }
        } else {  // vertical: a1 = b1 + offset
            int offset;
            int length;
            switch (lead) {
                case 0: offset = 0, length = 1; break;
                case 1: offset = (bits >> 29) & 1 ? 1 : -1, length = 3; break;
                case 4: offset = (bits >> 26) & 1 ? 2 : -2, length = 6; break;
                default: offset = (bits >> 25) & 1 ? 3 : -3, length = 7; break;  // lead 5
            }
            if (pos + length > in.Total()) {
                pos = in.Total();
                break;
            }
            pos += length;
            findB1();
            const int64_t a1 = change(i) + offset;
            // A changing pixel left of a0 cannot be: the row is corrupt.
            if (a1 < r.a0) break;
            r.SetRun(std::min(a1, int64_t(width)));
            r.black = !r.black;
            i += offset < 0 ? -1 : 1;
        }
    }
    // A row cut short is white from a0 on; say so to the next row.
    if (r.a0 < width && reference.m_next.size() % 2)
        reference.m_next.push_back(int32_t(std::max<int64_t>(r.a0, 0)));
    reference.m_changes.swap(reference.m_next);
    return pos;
}

// ---------------------------------------------------------------------------
// Encoding

namespace {

// Collects code bits, first bit most significant, continuing the pending
// partial byte of the strip.
class TFaxBitWriter {
public:
    explicit TFaxBitWriter(const TFaxEncoderState* state, int64_t expectedBytes) {
        m_bytes.reserve(size_t(std::max<int64_t>(expectedBytes, 16)));
        if (state) {
            m_bits = state->PendingBits & 7;
            m_accumulator = uint32_t(state->PendingByte) >> (8 - m_bits);
        }
    }

    void Put(TFaxCode code) { Put(code.value, code.length); }

    void Put(uint32_t value, int length) {
        m_accumulator = (m_accumulator << length) | (value & ((1u << length) - 1));
        m_bits += length;
        while (m_bits >= 8) {
            m_bits -= 8;
            m_bytes.push_back(uint8_t(m_accumulator >> m_bits));
        }
        m_accumulator &= (1u << m_bits) - 1;
    }

    void PadToByte() {
        if (m_bits > 0) Put(0, 8 - m_bits);
    }

    void PutRun(int64_t run, bool black) {
        const TRunCodes& codes = black ? kBlackCodes : kWhiteCodes;
        while (run >= 64) {
            const int64_t part = run > 2560 ? 2560 : run / 64 * 64;
            const int64_t index = part / 64;
            Put(index <= 27 ? codes.makeUp[size_t(index - 1)] : kExtendedCodes[size_t(index - 28)]);
            run -= part;
        }
        Put(codes.terminating[size_t(run)]);
    }

    // Writes the whole bytes; the partial one waits in the state (or is
    // padded and written when there is no state).
    void Emit(TStream& stream, int32_t fillOrder, bool* abortFlag, TFaxEncoderState* state) {
        if (!state) PadToByte();
        if (fillOrder == 2)
            for (uint8_t& b : m_bytes) b = kBitReverse[b];
        if (!m_bytes.empty() &&
            stream.Write(m_bytes.data(), int64_t(m_bytes.size())) != int64_t(m_bytes.size()) && abortFlag)
            *abortFlag = true;
        m_bytes.clear();
        if (state) {
            state->PendingBits = m_bits;
            state->PendingByte = uint8_t(m_bits ? m_accumulator << (8 - m_bits) : 0);
        }
    }

private:
    std::vector<uint8_t> m_bytes;
    uint32_t m_accumulator = 0;
    int m_bits = 0;
};

// Rows in encoder sense: bit 1 = black.
void Encode1D(TFaxBitWriter& out, const uint8_t* row, int64_t width) {
    bool black = false;
    for (int64_t x = 0; x < width;) {
        const int64_t next = FindBit(row, x, width, black ? 0 : 1);
        out.PutRun(next - x, black);
        x = next;
        black = !black;
    }
}

// The coding procedure of T.4 section 4.2.1.3 (and T.6).
void Encode2D(TFaxBitWriter& out, const uint8_t* row, const uint8_t* ref, int64_t width) {
    int64_t a0 = -1;
    bool black = false;
    while (a0 < width) {
        const int colour = black ? 1 : 0;
        const int64_t a1 = FindBit(row, std::max<int64_t>(a0, 0), width, colour ^ 1);
        const int64_t b1 = a0 < 0 ? FindBit(ref, 0, width, 1)
                                  : FindBit(ref, FindBit(ref, a0, width, colour), width, colour ^ 1);
        const int64_t b2 = FindBit(ref, b1, width, colour);
        if (b2 < a1) {
            out.Put(kPassCode);
            a0 = b2;
        } else if (a1 - b1 >= -3 && a1 - b1 <= 3) {
            out.Put(kVerticalCodes[size_t(a1 - b1 + 3)]);
            a0 = a1;
            black = !black;
        } else {
            const int64_t a2 = FindBit(row, a1, width, colour);
            out.Put(kHorizontalCode);
            out.PutRun(a1 - std::max<int64_t>(a0, 0), black);
            out.PutRun(a2 - a1, !black);
            a0 = a2;
        }
    }
}

// Worst case of a coded row: every pixel a run of its own, each up to 13 bits
// (plus mode codes), and some EOLs.
int64_t ExpectedBytes(int64_t width) { return width * 2 + 16; }

}  // namespace

void EncodeFaxHuffmanRow(const uint8_t* row, int32_t width, TStream& stream, int32_t fillOrder,
                         bool* abortFlag) {
    if (width <= 0) return;
    TFaxBitWriter out(nullptr, ExpectedBytes(width));
    Encode1D(out, row, width);
    out.Emit(stream, fillOrder, abortFlag, nullptr);
}

void EncodeFax1DRow(const uint8_t* row, int32_t width, TStream& stream, int32_t fillOrder, bool* abortFlag,
                    TFaxEncoderState& state) {
    if (width <= 0) return;
    TFaxBitWriter out(&state, ExpectedBytes(width));
    // Readers find Group 3 rows by their EOL; a strip without them cannot be read.
    out.Put(kEOLCode);
    Encode1D(out, row, width);
    out.Emit(stream, fillOrder, abortFlag, &state);
}

void EncodeFax3Row2D(const uint8_t* row, int32_t width, TStream& stream, int32_t fillOrder, bool* abortFlag,
                     TFaxEncoderState& state) {
    TFaxBitWriter out(&state, ExpectedBytes(std::max(width, 0)));
    if (!row) {
        out.Put(kEOLCode);
        out.Emit(stream, fillOrder, abortFlag, &state);
        state.Reference.clear();
        return;
    }
    if (width <= 0) return;
    const size_t bytes = size_t(RowBytes(width));
    out.Put(kEOLCode);
    if (state.Reference.size() != bytes) {
        out.Put(1, 1);
        Encode1D(out, row, width);
    } else {
        out.Put(0, 1);
        Encode2D(out, row, state.Reference.data(), width);
    }
    state.Reference.assign(row, row + bytes);
    out.Emit(stream, fillOrder, abortFlag, &state);
}

void EncodeFax4Row(const uint8_t* row, int32_t width, TStream& stream, int32_t fillOrder, bool* abortFlag,
                   TFaxEncoderState& state) {
    TFaxBitWriter out(&state, ExpectedBytes(std::max(width, 0)));
    if (!row) {
        out.Put(kEOLCode);
        out.Put(kEOLCode);
        out.PadToByte();
        out.Emit(stream, fillOrder, abortFlag, &state);
        state.Reference.clear();
        return;
    }
    if (width <= 0) return;
    const size_t bytes = size_t(RowBytes(width));
    if (state.Reference.size() != bytes) state.Reference.assign(bytes, 0);
    Encode2D(out, row, state.Reference.data(), width);
    state.Reference.assign(row, row + bytes);
    out.Emit(stream, fillOrder, abortFlag, &state);
}

void FinishFaxStrip(TStream& stream, int32_t fillOrder, bool* abortFlag, TFaxEncoderState& state) {
    if (state.PendingBits > 0) {
        const uint8_t b = fillOrder == 2 ? kBitReverse[state.PendingByte] : state.PendingByte;
        if (stream.Write(&b, 1) != 1 && abortFlag) *abortFlag = true;
    }
    state = TFaxEncoderState{};
}

}  // namespace velmora
