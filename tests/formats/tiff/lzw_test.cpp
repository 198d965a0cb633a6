#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <string>

#include "formats/tiff/bit_order.h"
#include "formats/tiff/lzw.h"

namespace velmora {
namespace {

constexpr int kClear = 256;
constexpr int kEOI = 257;

// Packs codes, most significant bit first (least significant first for the
// old style).
class TCodePacker {
public:
    explicit TCodePacker(bool lsbFirst = false) : m_lsbFirst(lsbFirst) {}
    void Put(int code, int width) {
        for (int i = 0; i < width; ++i) {
            const int bit = m_lsbFirst ? (code >> i) & 1 : (code >> (width - 1 - i)) & 1;
            if (m_bits % 8 == 0) m_bytes.push_back(0);
            if (bit) m_bytes.back() |= uint8_t(m_lsbFirst ? 1 << (m_bits % 8) : 0x80 >> (m_bits % 8));
            ++m_bits;
        }
    }
    std::vector<uint8_t> Bytes() const { return m_bytes; }

private:
    bool m_lsbFirst;
    std::vector<uint8_t> m_bytes;
    int64_t m_bits = 0;
};

std::vector<uint8_t> Pack9(const std::vector<int>& codes) {
    TCodePacker p;
    for (int c : codes) p.Put(c, 9);
    return p.Bytes();
}

// The code width a reader uses once `nextFree` is the next code to define.
int WidthFor(int nextFree, bool oldStyle) {
    const int early = oldStyle ? 0 : 1;
    if (nextFree >= 2048 - early) return 12;
    if (nextFree >= 1024 - early) return 11;
    if (nextFree >= 512 - early) return 10;
    return 9;
}

// A dictionary encoder written for clarity, independent of the library's.
std::vector<uint8_t> ReferenceEncode(const std::vector<uint8_t>& in, bool oldStyle, bool clearWhenFull) {
    TCodePacker out(oldStyle);
    std::map<std::string, int> dict;
    int next = 0, written = 0;
    auto put = [&](int code) {
        // The reader defines one code per code read, except for the first.
        out.Put(code, WidthFor(std::min(257 + written, 4096), oldStyle));
        ++written;
    };
    auto reset = [&] {
        dict.clear();
        for (int i = 0; i < 256; ++i) dict[std::string(1, char(i))] = i;
        next = 258;
    };
    reset();
    put(kClear);
    written = 0;
    std::string w;
    for (uint8_t c : in) {
        const std::string wc = w + char(c);
        if (dict.count(wc)) {
            w = wc;
            continue;
        }
        put(dict[w]);
        if (next < 4096) dict[wc] = next++;
        w = std::string(1, char(c));
        if (clearWhenFull && next == 4094) {
            put(kClear);
            reset();
            written = 0;
        }
    }
    if (!w.empty()) put(dict[w]);
    put(kEOI);
    return out.Bytes();
}

// A strict dictionary decoder: fails on a table beyond 4096 codes, on an
// undefined code and on a stream without EOI.
bool ReferenceDecode(const std::vector<uint8_t>& in, std::vector<uint8_t>& out) {
    std::vector<std::string> dict;
    auto reset = [&] {
        dict.clear();
        for (int i = 0; i < 256; ++i) dict.push_back(std::string(1, char(i)));
        dict.push_back("");
        dict.push_back("");
    };
    reset();
    int64_t pos = 0;
    int prev = -1;
    for (;;) {
        const int width = WidthFor(int(dict.size()), false);
        if (pos + width > int64_t(in.size()) * 8) return false;
        int code = 0;
        for (int i = 0; i < width; ++i, ++pos)
            code = code << 1 | ((in[size_t(pos / 8)] >> (7 - pos % 8)) & 1);
        if (code == kClear) {
            reset();
            prev = -1;
            continue;
        }
        if (code == kEOI) return true;
        if (prev < 0) {
            if (code > 255) return false;
            out.push_back(uint8_t(code));
            prev = code;
            continue;
        }
        std::string entry;
        if (code < int(dict.size()))
            entry = dict[size_t(code)];
        else if (code == int(dict.size()))
            entry = dict[size_t(prev)] + dict[size_t(prev)][0];
        else
            return false;
        out.insert(out.end(), entry.begin(), entry.end());
        if (dict.size() >= 4096) return false;
        dict.push_back(dict[size_t(prev)] + entry[0]);
        prev = code;
    }
}

std::vector<uint8_t> EncodeStrip(const std::vector<uint8_t>& data, int64_t rowLength) {
    TMemoryStream out;
    void* state = nullptr;
    for (int64_t at = 0; at < int64_t(data.size()); at += rowLength) {
        const int64_t n = std::min<int64_t>(rowLength, int64_t(data.size()) - at);
        EXPECT_TRUE(TiffLZWEncode(data.data() + at, n, out, state));
    }
    EXPECT_TRUE(TiffLZWEncode(nullptr, 0, out, state));
    EXPECT_EQ(state, nullptr);
    return out.Bytes();
}

// Decodes `rows` rows from a copy of the strip in a block of exactly its size
// (so that the address sanitizer sees any read past it).
std::vector<uint8_t> DecodeStrip(const std::vector<uint8_t>& strip, int64_t rowLength, int64_t rows,
                                 int fillOrder = 1) {
    std::unique_ptr<uint8_t[]> exact(new uint8_t[strip.size() + 1]);
    std::copy(strip.begin(), strip.end(), exact.get());
    std::vector<uint8_t> out;
    void* state = nullptr;
    for (int64_t r = 0; r < rows; ++r) {
        const uint8_t* row =
            TiffLZWDecodeRow(exact.get(), int64_t(strip.size()), rowLength, state, fillOrder);
        if (!row) {
            ADD_FAILURE() << "null row " << r;
            break;
        }
        out.insert(out.end(), row, row + rowLength);
    }
    EXPECT_EQ(TiffLZWDecodeRow(nullptr, 0, rowLength, state, fillOrder), nullptr);
    EXPECT_EQ(state, nullptr);
    return out;
}

std::vector<uint8_t> Reversed(std::vector<uint8_t> v) {
    for (auto& b : v) b = kBitReverse[b];
    return v;
}

std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

std::vector<uint8_t> RandomBytes(size_t n, unsigned seed, int range = 256) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = uint8_t(rng() % unsigned(range));
    return v;
}

struct TRoundTripCase {
    const char* name;
    std::vector<uint8_t> data;
    int64_t rowLength;
};

TEST(TiffLZW, RoundTripsRowByRowInBothFillOrders) {
    std::vector<uint8_t> runs;
    for (int i = 0; i < 200; ++i) runs.insert(runs.end(), size_t(1 + i * 37 % 300), uint8_t(i % 3));
    const TRoundTripCase cases[] = {
        // Incompressible: the table fills and is cleared many times.
        {"random", RandomBytes(60000, 1), 1000},
        // Strings grow to thousands of bytes and run across many rows.
        {"constant", std::vector<uint8_t>(100000, 0x5A), 7777},
        {"runs", runs, 333},
        {"few symbols", RandomBytes(30000, 2, 4), 4099},
        {"one-byte rows", Bytes("the quick brown fox jumps over the lazy dog, the quick brown fox"), 1},
        {"single byte", {42}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto strip = EncodeStrip(c.data, c.rowLength);
        std::vector<uint8_t> reference;
        EXPECT_TRUE(ReferenceDecode(strip, reference));
        EXPECT_EQ(reference, c.data);
        const int64_t rows = (int64_t(c.data.size()) + c.rowLength - 1) / c.rowLength;
        auto decoded = DecodeStrip(strip, c.rowLength, rows);
        decoded.resize(c.data.size());
        EXPECT_EQ(decoded, c.data);
        auto reversed = DecodeStrip(Reversed(strip), c.rowLength, rows, 2);
        reversed.resize(c.data.size());
        EXPECT_EQ(reversed, c.data);
    }
}

TEST(TiffLZW, EncoderStartsWithClearAndEndsWithEOI) {
    const auto strip = EncodeStrip(Bytes("AB"), 2);
    // Clear, 'A', 'B', EOI in 9 bits each, padded with zero bits.
    EXPECT_EQ(strip, Pack9({kClear, 'A', 'B', kEOI}));
}

TEST(TiffLZW, ReferenceStreamsDecode) {
    struct TCase {
        const char* name;
        std::vector<uint8_t> strip;
        int64_t rowLength;
        std::string expected;  // all rows
    } cases[] = {
        // No initial Clear: the first code defines nothing, so 258 is "AB".
        {"no initial clear", Pack9({'A', 'B', 258, kEOI}), 4, "ABAB"},
        // The code being defined: previous string plus its own first byte.
        {"code equal to next free", Pack9({kClear, 'A', 258, kEOI}), 3, "AAA"},
        // Strings that run past a row's end start the next row.
        {"string across rows", Pack9({kClear, 'A', 'B', 'C', 258, 260, kEOI}), 3,
         std::string("ABCABCA\0\0", 9)},
        {"repeated clears", Pack9({kClear, kClear, 'X', kClear, 'Y', kEOI}), 2, "XY"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int64_t rows = int64_t(c.expected.size()) / c.rowLength;
        EXPECT_EQ(DecodeStrip(c.strip, c.rowLength, rows), Bytes(c.expected));
    }
}

TEST(TiffLZW, WidthGrowsOneCodeEarly) {
    // Enough distinct pairs to pass codes 511 and 1023 without a Clear.
    const auto data = RandomBytes(3000, 7);
    const auto strip = ReferenceEncode(data, false, true);
    EXPECT_EQ(DecodeStrip(strip, int64_t(data.size()), 1), data);
    EXPECT_EQ(EncodeStrip(data, 100), strip);
}

TEST(TiffLZW, DamagedStripsDecodeToZerosAfterTheDamage) {
    struct TCase {
        const char* name;
        std::vector<uint8_t> strip;
        std::string expected;  // rows of 4
    } cases[] = {
        // Row 2 must not keep row 1's bytes behind the bad code.
        {"code beyond the table", Pack9({kClear, 'A', 'B', 'C', 'D', 'E', 300, 'F', 'G', kEOI}),
         std::string("ABCDE\0\0\0\0\0\0\0", 12)},
        {"undefined code after clear", Pack9({kClear, 'A', 'B', kClear, 270, 'C', kEOI}),
         std::string("AB\0\0\0\0\0\0", 8)},
        {"eoi inside the strip", Pack9({kClear, 'A', 'B', 'C', 'D', 'E', kEOI, 'F', 'G'}),
         std::string("ABCDE\0\0\0\0\0\0\0", 12)},
        {"undefined first code without clear", Pack9({300, 'A', kEOI}), std::string(4, '\0')},
        {"empty strip", {}, std::string(8, '\0')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(DecodeStrip(c.strip, 4, int64_t(c.expected.size()) / 4), Bytes(c.expected));
    }
}

TEST(TiffLZW, TruncatedStripsGiveAPrefixThenZeros) {
    const auto data = RandomBytes(5000, 3, 16);
    const auto strip = EncodeStrip(data, 250);
    for (size_t cut = 0; cut < strip.size(); cut += 1 + cut / 16) {
        SCOPED_TRACE(cut);
        const std::vector<uint8_t> part(strip.begin(), strip.begin() + long(cut));
        const auto decoded = DecodeStrip(part, 250, 20);
        size_t good = 0;
        while (good < data.size() && decoded[good] == data[good]) ++good;
        EXPECT_TRUE(
            std::all_of(decoded.begin() + long(good), decoded.end(), [](uint8_t b) { return b == 0; }))
            << "first difference at " << good;
    }
}

TEST(TiffLZW, GarbageNeverFailsOrOverruns) {
    for (unsigned seed = 0; seed < 200; ++seed) {
        const auto strip = RandomBytes(1 + seed * 7, seed);
        const auto decoded = DecodeStrip(strip, 1 + seed % 40, 30, 1 + int(seed & 1));
        EXPECT_EQ(decoded.size(), size_t(30 * (1 + seed % 40)));
    }
}

TEST(TiffLZW, FullTableWithoutClearKeepsDecoding) {
    // Some writers let the table fill and go on without Clear; the codes then
    // stay 12 bits wide and define nothing new.
    const auto data = RandomBytes(40000, 5);
    const auto strip = ReferenceEncode(data, false, false);
    EXPECT_EQ(DecodeStrip(strip, 1000, 40), data);
}

TEST(TiffLZW, OldStyleStripsAreRecognised) {
    // Codes least significant bit first, widened one code later.
    const auto data = RandomBytes(20000, 9, 64);
    const auto strip = ReferenceEncode(data, true, true);
    ASSERT_EQ(strip[0], 0);
    EXPECT_EQ(DecodeStrip(strip, 500, 40), data);
    EXPECT_EQ(DecodeStrip(Reversed(strip), 500, 40, 2), data);
}

class TShortStream : public TMemoryStream {
public:
    int64_t Write(const void* buffer, int64_t count) override {
        return TMemoryStream::Write(buffer, std::min<int64_t>(count, 3));
    }
};

TEST(TiffLZW, HooksAndStates) {
    EXPECT_EQ(DefaultTiffLZWDecoder(), &TiffLZWDecodeRow);
    EXPECT_EQ(DefaultTiffLZWEncoder(), &TiffLZWEncode);
    SetDefaultTiffLZWHooks(nullptr, nullptr);
    EXPECT_EQ(DefaultTiffLZWDecoder(), nullptr);
    EXPECT_EQ(DefaultTiffLZWEncoder(), nullptr);
    SetDefaultTiffLZWHooks(&TiffLZWDecodeRow, &TiffLZWEncode);

    // Unusable arguments create no state.
    void* state = nullptr;
    const uint8_t strip[] = {0x80, 0x00};
    EXPECT_EQ(TiffLZWDecodeRow(strip, 2, 0, state, 1), nullptr);
    EXPECT_EQ(state, nullptr);

    // A short write is reported, and finishing still releases the state.
    TShortStream out;
    const auto data = RandomBytes(10000, 11);
    void* enc = nullptr;
    EXPECT_FALSE(TiffLZWEncode(data.data(), int64_t(data.size()), out, enc));
    EXPECT_FALSE(TiffLZWEncode(nullptr, 0, out, enc));
    EXPECT_EQ(enc, nullptr);
    EXPECT_TRUE(TiffLZWEncode(nullptr, 0, out, enc));  // nothing to finish
}

}  // namespace
}  // namespace velmora
