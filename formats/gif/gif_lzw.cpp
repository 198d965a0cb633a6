// The variable-length LZW of GIF image data: codes of (minimum code size + 1)
// to 12 bits, least significant bit first, carried in data sub-blocks of at
// most 255 bytes.
#include "formats/gif/gif_lzw.h"

#include <array>
#include <atomic>
#include <cstring>
#include <vector>

#include "formats/gif/gif_params.h"
#include "io/stream.h"

namespace velmora {

namespace {

constexpr int kMaxCodes = 4096;

std::atomic<TGifLZWDecoder> g_decoder{&GifLZWDecode};
std::atomic<TGifLZWEncoder> g_encoder{&GifLZWEncode};

// Hands out pixel positions in GIF row order; rows past the height (and
// pixels past the last row) are dropped.
class TRowCursor {
public:
    TRowCursor(uint8_t* out, int32_t width, int32_t height, bool interlaced)
        : m_out(out), m_width(width), m_height(height), m_interlaced(interlaced) {}

    bool Done() const { return m_y >= m_height; }
    void Put(uint8_t v) {
        if (m_y >= m_height) return;
        m_out[int64_t(m_y) * m_width + m_x] = v;
        if (++m_x == m_width) {
            m_x = 0;
            m_y = GifNextRow(m_y, m_height, m_interlaced, m_pass);
        }
    }

private:
    uint8_t* m_out;
    int32_t m_width, m_height;
    bool m_interlaced;
    int32_t m_x = 0, m_y = 0;
    int m_pass = 0;
};

// All data sub-blocks from the stream position up to a zero-length block (or
// the end of the stream) in one array.
std::vector<uint8_t> ReadSubBlocks(TStream& s) {
    std::vector<uint8_t> data;
    for (;;) {
        uint8_t n = 0;
        if (s.Read(&n, 1) != 1 || n == 0) break;
        const size_t old = data.size();
        data.resize(old + n);
        const int64_t got = s.Read(data.data() + old, n);
        if (got < n) {
            data.resize(old + size_t(std::max<int64_t>(got, 0)));
            break;
        }
    }
    return data;
}

// Decodes the code stream into the cursor. False on a code the table cannot
// hold at that point (the data is corrupt).
bool DecodeCodes(const std::vector<uint8_t>& data, int minSize, TRowCursor& out) {
    const int clear = 1 << minSize, end = clear + 1;
    std::array<uint16_t, kMaxCodes> prefix{};
    std::array<uint8_t, kMaxCodes> suffix{};
    std::array<uint8_t, kMaxCodes + 1> stack{};
    for (int i = 0; i < clear; ++i) suffix[size_t(i)] = uint8_t(i);

    int width = minSize + 1, next = clear + 2;
    int old = -1;       // previous code; -1 right after a clear
    uint8_t first = 0;  // first byte of the previous code's string
    uint32_t acc = 0;
    int bits = 0;
    size_t pos = 0;
    while (!out.Done()) {
        while (bits < width && pos < data.size()) {
            acc |= uint32_t(data[pos++]) << bits;
            bits += 8;
        }
        if (bits < width) break;  // data used up: a tolerable end
        int code = int(acc & ((1u << width) - 1));
        acc >>= width;
        bits -= width;

        if (code == clear) {
            width = minSize + 1;
            next = clear + 2;
            old = -1;
            continue;
        }
        if (code == end) {
            // Clear then end with data still to come is no GIF stream.
            if (old < 0 && pos < data.size()) return false;
            break;
        }
        if (old < 0) {
            if (code >= next) code = 0;
            out.Put(suffix[size_t(code)]);
            old = code;
            first = suffix[size_t(code)];
            continue;
        }
        if (code > next || (code == next && next >= kMaxCodes)) return false;
        int cur = code, depth = 0;
        if (code == next) {
            stack[size_t(depth++)] = first;
            cur = old;
        }
        while (cur >= clear) {
            stack[size_t(depth++)] = suffix[size_t(cur)];
            cur = prefix[size_t(cur)];
        }
        stack[size_t(depth++)] = uint8_t(cur);
        first = uint8_t(cur);
        while (depth > 0) out.Put(stack[size_t(--depth)]);
        // A full table stays as it is until the encoder sends a clear code
        // (a deferred clear): the codes keep their 12 bits.
        if (next < kMaxCodes) {
            prefix[size_t(next)] = uint16_t(old);
            suffix[size_t(next)] = first;
            ++next;
            if (next == (1 << width) && width < 12) ++width;
        }
        old = code;
    }
    return true;
}

// Collects output bytes into sub-blocks of 254 bytes.
class TBlockWriter {
public:
    explicit TBlockWriter(TStream& s) : m_stream(s) {}
    void Byte(uint8_t b) {
        m_block[m_count++] = b;
        if (m_count == 254) Flush();
    }
    void Flush() {
        if (m_count == 0) return;
        Write(&m_count, 1);
        Write(m_block, m_count);
        m_count = 0;
    }
    void Write(const void* p, int64_t n) {
        if (m_ok && m_stream.Write(p, n) != n) m_ok = false;
    }
    bool Ok() const { return m_ok; }

private:
    TStream& m_stream;
    uint8_t m_block[255] = {};
    uint8_t m_count = 0;
    bool m_ok = true;
};

// The hashing compressor: a 5003-slot open-addressing table of
// (prefix, pixel) -> code, a clear code once the 4095th code is taken.
class TLZWEncoder {
public:
    TLZWEncoder(TBlockWriter& out, int minSize) : m_out(out), m_minSize(minSize) {
        m_clear = 1 << minSize;
        m_end = m_clear + 1;
        ResetTable();
        m_width = minSize + 1;
        m_maxCode = (1 << m_width) - 1;
    }

    void Run(const uint8_t* indexes, int32_t width, int32_t height, bool interlaced) {
        Emit(m_clear);
        int32_t y = 0;
        int pass = 0;
        bool started = false;
        int prefix = 0;
        while (y < height) {
            const uint8_t* row = indexes + int64_t(y) * width;
            for (int32_t x = 0; x < width; ++x) {
                const int k = row[x];
                if (!started) {
                    prefix = k;
                    started = true;
                    continue;
                }
                prefix = Step(prefix, k);
            }
            y = GifNextRow(y, height, interlaced, pass);
        }
        Emit(prefix);
        Emit(m_end);
    }

private:
    static constexpr int kSlots = 5003;
    static constexpr int kShift = 4;

    void ResetTable() {
        m_keys.fill(-1);
        m_next = m_clear + 2;
    }

    int Step(int prefix, int k) {
        const int32_t key = (int32_t(k) << 12) + prefix;
        int slot = (k << kShift) ^ prefix;
        if (m_keys[size_t(slot)] == key) return m_codes[size_t(slot)];
        if (m_keys[size_t(slot)] >= 0) {
            const int d = slot == 0 ? 1 : kSlots - slot;
            for (;;) {
                slot -= d;
                if (slot < 0) slot += kSlots;
                if (m_keys[size_t(slot)] == key) return m_codes[size_t(slot)];
                if (m_keys[size_t(slot)] <= 0) break;
            }
        }
        Emit(prefix);
        if (m_next < kMaxCodes) {
            m_codes[size_t(slot)] = uint16_t(m_next++);
            m_keys[size_t(slot)] = key;
        } else {
            ResetTable();
            m_clearing = true;
            Emit(m_clear);
        }
        return k;
    }

    void Emit(int code) {
        m_acc |= uint32_t(code) << m_bits;
        m_bits += m_width;
        while (m_bits >= 8) {
            m_out.Byte(uint8_t(m_acc));
            m_acc >>= 8;
            m_bits -= 8;
        }
        if (m_next > m_maxCode || m_clearing) {
            if (m_clearing) {
                m_width = m_minSize + 1;
                m_maxCode = (1 << m_width) - 1;
                m_clearing = false;
            } else {
                ++m_width;
                m_maxCode = m_width == 12 ? kMaxCodes : (1 << m_width) - 1;
            }
        }
        if (code == m_end) {
            while (m_bits > 0) {
                m_out.Byte(uint8_t(m_acc));
                m_acc >>= 8;
                m_bits -= 8;
            }
            m_bits = 0;
            m_out.Flush();
        }
    }

    TBlockWriter& m_out;
    int m_minSize;
    int m_clear = 0, m_end = 0, m_next = 0;
    int m_width = 0, m_maxCode = 0;
    bool m_clearing = false;
    uint32_t m_acc = 0;
    int m_bits = 0;
    std::array<int32_t, kSlots> m_keys{};
    std::array<uint16_t, kSlots> m_codes{};
};

}  // namespace

int32_t GifNextRow(int32_t y, int32_t height, bool interlaced, int& pass) {
    if (!interlaced) return y + 1;
    static constexpr int32_t kStart[4] = {0, 4, 2, 1};
    static constexpr int32_t kStep[4] = {8, 8, 4, 2};
    y += kStep[pass];
    while (y >= height) {
        if (++pass >= 4) return height;
        y = kStart[pass];
    }
    return y;
}

bool GifLZWDecode(TStream& stream, int32_t height, int32_t width, uint8_t* indexes, bool interlaced) {
    const int64_t start = stream.Position();
    auto fail = [&] {
        stream.SetPosition(start);
        return false;
    };
    if (height <= 0 || width <= 0 || !indexes) return fail();
    // Sizes up to 11 occur in valid files: their first codes are 12 bits and
    // the table still ends at 4096.
    uint8_t minSize = 0;
    if (stream.Read(&minSize, 1) != 1 || minSize < 2 || minSize > 11) return fail();
    const std::vector<uint8_t> data = ReadSubBlocks(stream);
    if (data.empty()) return fail();
    TRowCursor cursor(indexes, width, height, interlaced);
    if (!DecodeCodes(data, minSize, cursor)) return fail();
    return true;
}

bool GifLZWEncode(TStream& stream, int32_t height, int32_t width, int32_t bitsPerPixel,
                  const uint8_t* indexes, bool interlaced) {
    // Codes of 2 to 8 bits: a deeper source (16-bit samples) must not write
    // a code size no decoder accepts.
    const int minSize = bitsPerPixel < 2 ? 2 : bitsPerPixel > 8 ? 8 : bitsPerPixel;
    TBlockWriter out(stream);
    const uint8_t size = uint8_t(minSize);
    out.Write(&size, 1);
    if (width > 0 && height > 0 && indexes) {
        TLZWEncoder encoder(out, minSize);
        encoder.Run(indexes, width, height, interlaced);
    }
    out.Flush();
    const uint8_t terminator = 0;
    out.Write(&terminator, 1);
    return out.Ok();
}

TGifLZWDecoder DefaultGifLZWDecoder() { return g_decoder.load(); }
TGifLZWEncoder DefaultGifLZWEncoder() { return g_encoder.load(); }

void SetDefaultGifLZWHooks(TGifLZWDecoder decoder, TGifLZWEncoder encoder) {
    g_decoder = decoder;
    g_encoder = encoder;
}

}  // namespace velmora
