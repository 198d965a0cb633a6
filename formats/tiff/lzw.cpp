#include "formats/tiff/lzw.h"

#include <array>
#include <cstring>
#include <new>
#include <vector>

#include "formats/tiff/bit_order.h"

namespace velmora {

namespace {

constexpr int kClearCode = 256;
constexpr int kEOICode = 257;
constexpr int kFirstFreeCode = 258;
constexpr int kTableSize = 4096;
constexpr int kMinWidth = 9;
constexpr int kMaxWidth = 12;
// No string is longer than the number of codes that can be defined.
constexpr int64_t kMaxStringLength = kTableSize;

// ---------------------------------------------------------------------------
// Decoder

class TLZWRowDecoder {
public:
    TLZWRowDecoder(const uint8_t* strip, int64_t stripLength, int64_t rowLength, int32_t fillOrder)
        : m_strip(strip),
          m_length(stripLength > 0 ? stripLength : 0),
          m_bitCount(uint64_t(m_length) * 8),
          m_rowLength(rowLength),
          m_reversed(fillOrder == 2),
          m_out(size_t(rowLength + kMaxStringLength)) {
        for (int i = 0; i < 256; ++i) {
            m_prefix[i] = 0;
            m_suffix[i] = uint8_t(i);
            m_first[i] = uint8_t(i);
            m_stringLength[i] = 1;
        }
        // Files of libraries before TIFF 5.0 pack the codes least significant
        // bit first and widen them one code later. Their strips open with
        // Clear, which then reads as a zero byte followed by an odd one; a
        // proper strip opens with 0x80 (Clear) or a code below 256.
        m_oldStyle = m_length >= 2 && Byte(0) == 0 && (Byte(1) & 1) != 0;
    }

    const uint8_t* NextRow() {
        if (m_consumed > 0) {
            // Bytes of the last string that ran past the previous row start this one.
            const int64_t excess = m_held - m_consumed;
            if (excess > 0) std::memmove(m_out.data(), m_out.data() + m_consumed, size_t(excess));
            m_held = excess;
            m_consumed = 0;
        }
        while (m_held < m_rowLength && !m_stopped) DecodeOne();
        if (m_held < m_rowLength) {
            std::memset(m_out.data() + m_held, 0, size_t(m_rowLength - m_held));
            m_held = m_rowLength;
        }
        m_consumed = m_rowLength;
        return m_out.data();
    }

private:
    uint32_t Byte(int64_t i) const {
        if (i >= m_length) return 0;
        return m_reversed ? kBitReverse[m_strip[i]] : m_strip[i];
    }

    // The next code, or -1 when the strip has fewer bits left than a code.
    int ReadCode() {
        if (m_bitPos + uint64_t(m_width) > m_bitCount) return -1;
        const int64_t i = int64_t(m_bitPos >> 3);
        const unsigned shift = unsigned(m_bitPos & 7);
        const uint32_t mask = (1u << m_width) - 1;
        uint32_t code;
        if (m_oldStyle) {
            const uint32_t w = Byte(i) | Byte(i + 1) << 8 | Byte(i + 2) << 16;
            code = (w >> shift) & mask;
        } else {
            const uint32_t w = Byte(i) << 16 | Byte(i + 1) << 8 | Byte(i + 2);
            code = (w >> (24 - shift - unsigned(m_width))) & mask;
        }
        m_bitPos += uint64_t(m_width);
        return int(code);
    }

    void ResetTable() {
        m_nextFree = kFirstFreeCode;
        m_width = kMinWidth;
    }

    void AddEntry(int prefix, uint8_t last) {
        if (m_nextFree >= kTableSize) return;  // full: a late Clear is tolerated, as other readers do
        const int n = m_nextFree++;
        m_prefix[n] = uint16_t(prefix);
        m_suffix[n] = last;
        m_first[n] = m_first[prefix];
        m_stringLength[n] = uint16_t(m_stringLength[prefix] + 1);
        // TIFF widens one code early; the old style when the width is exhausted.
        const int limit = m_oldStyle ? (1 << m_width) : (1 << m_width) - 1;
        if (m_nextFree >= limit && m_width < kMaxWidth) ++m_width;
    }

    // Appends the string of a defined code (m_out always has room for one).
    void Output(int code) {
        const int len = m_stringLength[code];
        uint8_t* p = m_out.data() + m_held + len;
        for (int i = 0; i < len; ++i) {
            *--p = m_suffix[code];
            code = m_prefix[code];
        }
        m_held += len;
    }

    void DecodeOne() {
        int c = ReadCode();
        if (c == kClearCode) {
            ResetTable();
            do {
                c = ReadCode();
            } while (c == kClearCode);
            if (c < 0 || c >= kFirstFreeCode) {  // end of data, EOI, or a code not yet defined
                m_stopped = true;
                return;
            }
            Output(c);
            m_previous = c;
            return;
        }
        if (c < 0 || c == kEOICode) {
            m_stopped = true;
            return;
        }
        if (m_previous < 0) {
            // A strip without an initial Clear: its first code has nothing to extend.
            if (c >= kFirstFreeCode) {
                m_stopped = true;
                return;
            }
            Output(c);
            m_previous = c;
            return;
        }
        if (c < m_nextFree) {
            Output(c);
            AddEntry(m_previous, m_first[c]);
        } else if (c == m_nextFree) {
            // The string that repeats its own first byte: defined by this very use.
            AddEntry(m_previous, m_first[m_previous]);
            Output(c);
        } else {
            m_stopped = true;
            return;
        }
        m_previous = c;
    }

    const uint8_t* m_strip;
    int64_t m_length;
    uint64_t m_bitCount;
    uint64_t m_bitPos = 0;
    int64_t m_rowLength;
    bool m_reversed;
    bool m_oldStyle = false;
    bool m_stopped = false;
    int m_width = kMinWidth;
    int m_nextFree = kFirstFreeCode;
    int m_previous = -1;
    std::vector<uint8_t> m_out;  // row + room for one string
    int64_t m_held = 0;          // decoded bytes at the start of m_out
    int64_t m_consumed = 0;      // bytes handed out by the last call
    std::array<uint16_t, kTableSize> m_prefix{};
    std::array<uint8_t, kTableSize> m_suffix{};
    std::array<uint8_t, kTableSize> m_first{};
    std::array<uint16_t, kTableSize> m_stringLength{};
};

// ---------------------------------------------------------------------------
// Encoder: the compress algorithm (open addressing on prefix code + byte)
// with the TIFF code width rule.

constexpr int kHashSize = 5003;  // prime, about 80% occupancy at 4096 codes
constexpr int kHashShift = 4;
constexpr int64_t kOutputBlock = 4096;

class TLZWStripEncoder {
public:
    explicit TLZWStripEncoder(TStream& stream) {
        ClearHash();
        PutCode(kClearCode, stream);
    }

    void Encode(const uint8_t* data, int64_t count, TStream& stream) {
        int64_t i = 0;
        if (m_prefix < 0 && count > 0) m_prefix = data[i++];
        for (; i < count; ++i) {
            const int c = data[i];
            const int32_t key = (int32_t(c) << kMaxWidth) + m_prefix;
            int h = (c << kHashShift) ^ m_prefix;
            if (m_keys[h] == key) {
                m_prefix = m_codes[h];
                continue;
            }
            if (m_keys[h] >= 0) {
                const int step = h == 0 ? 1 : kHashSize - h;
                bool found = false;
                do {
                    h -= step;
                    if (h < 0) h += kHashSize;
                    if (m_keys[h] == key) {
                        found = true;
                        break;
                    }
                } while (m_keys[h] >= 0);
                if (found) {
                    m_prefix = m_codes[h];
                    continue;
                }
            }
            PutCode(m_prefix, stream);
            m_prefix = c;
            if (m_nextFree > kTableSize - 3) {
                // Clear before the decoder's table could overflow.
                ClearHash();
                m_nextFree = kFirstFreeCode;
                m_clearPending = true;
                PutCode(kClearCode, stream);
            } else {
                m_keys[h] = key;
                m_codes[h] = uint16_t(m_nextFree++);
            }
        }
    }

    void Finish(TStream& stream) {
        if (m_prefix >= 0) PutCode(m_prefix, stream);
        PutCode(kEOICode, stream);
        if (m_bits > 0) m_buffer.push_back(uint8_t(m_accumulator << (8 - m_bits)));
        m_bits = 0;
        Flush(stream);
    }

    bool Ok() const { return m_ok; }

private:
    void ClearHash() { m_keys.fill(-1); }

    void PutCode(int code, TStream& stream) {
        m_accumulator = (m_accumulator << m_width) | uint32_t(code);
        m_bits += m_width;
        while (m_bits >= 8) {
            m_bits -= 8;
            m_buffer.push_back(uint8_t(m_accumulator >> m_bits));
        }
        m_accumulator &= (1u << m_bits) - 1;
        if (int64_t(m_buffer.size()) >= kOutputBlock) Flush(stream);

        if (m_clearPending) {
            m_width = kMinWidth;
            m_maxCode = (1 << kMinWidth) - 1;
            m_clearPending = false;
        } else if (m_nextFree >= m_maxCode && m_width < kMaxWidth) {
            ++m_width;
            m_maxCode = (1 << m_width) - 1;
        }
    }

    void Flush(TStream& stream) {
        if (m_buffer.empty()) return;
        if (stream.Write(m_buffer.data(), int64_t(m_buffer.size())) != int64_t(m_buffer.size())) m_ok = false;
        m_buffer.clear();
    }

    std::array<int32_t, kHashSize> m_keys{};
    std::array<uint16_t, kHashSize> m_codes{};
    int m_width = kMinWidth;
    int m_maxCode = (1 << kMinWidth) - 1;
    int m_nextFree = kFirstFreeCode;
    int m_prefix = -1;
    bool m_clearPending = false;
    bool m_ok = true;
    uint32_t m_accumulator = 0;
    int m_bits = 0;
    std::vector<uint8_t> m_buffer;
};

TTiffLZWDecoder g_defaultDecoder = &TiffLZWDecodeRow;
TTiffLZWEncoder g_defaultEncoder = &TiffLZWEncode;

}  // namespace

const uint8_t* TiffLZWDecodeRow(const uint8_t* strip, int64_t stripLength, int64_t rowLength, void*& state,
                                int32_t fillOrder) {
    auto* decoder = static_cast<TLZWRowDecoder*>(state);
    if (!strip) {
        delete decoder;
        state = nullptr;
        return nullptr;
    }
    if (!decoder) {
        if (rowLength <= 0 || stripLength < 0) return nullptr;
        try {
            decoder = new TLZWRowDecoder(strip, stripLength, rowLength, fillOrder);
        } catch (const std::bad_alloc&) {
            return nullptr;
        } catch (const std::length_error&) {
            return nullptr;
        }
        state = decoder;
    }
    return decoder->NextRow();
}

bool TiffLZWEncode(const uint8_t* data, int64_t count, TStream& stream, void*& state) {
    auto* encoder = static_cast<TLZWStripEncoder*>(state);
    if (!data) {
        if (!encoder) return true;
        encoder->Finish(stream);
        const bool ok = encoder->Ok();
        delete encoder;
        state = nullptr;
        return ok;
    }
    if (!encoder) {
        encoder = new TLZWStripEncoder(stream);
        state = encoder;
    }
    encoder->Encode(data, count, stream);
    return encoder->Ok();
}

TTiffLZWDecoder DefaultTiffLZWDecoder() { return g_defaultDecoder; }
TTiffLZWEncoder DefaultTiffLZWEncoder() { return g_defaultEncoder; }

void SetDefaultTiffLZWHooks(TTiffLZWDecoder decoder, TTiffLZWEncoder encoder) {
    g_defaultDecoder = decoder;
    g_defaultEncoder = encoder;
}

}  // namespace velmora
