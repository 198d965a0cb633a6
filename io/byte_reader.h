// A fast forward-only reader over a stream for decoders that consume their
// data a byte or a few bytes at a time: one virtual Read per 8 KiB instead of
// one per byte. It reads ahead, so the stream's position runs past what was
// consumed.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "io/stream.h"

namespace velmora {

class TIEByteReader {
public:
    explicit TIEByteReader(TStream& stream) : m_stream(stream) {}
    TIEByteReader(const TIEByteReader&) = delete;
    TIEByteReader& operator=(const TIEByteReader&) = delete;

    // The next byte, or -1 at the end of the stream.
    int Get() {
        if (m_pos == m_length && !Fill()) return -1;
        return m_buffer[m_pos++];
    }
    // Exactly n bytes, or false when the stream ends first.
    bool Read(uint8_t* out, size_t n) {
        while (n > 0) {
            if (m_pos == m_length && !Fill()) return false;
            const size_t k = std::min(n, m_length - m_pos);
            std::memcpy(out, m_buffer + m_pos, k);
            m_pos += k;
            out += k;
            n -= k;
        }
        return true;
    }
    bool Skip(size_t n) {
        while (n > 0) {
            if (m_pos == m_length && !Fill()) return false;
            const size_t k = std::min(n, m_length - m_pos);
            m_pos += k;
            n -= k;
        }
        return true;
    }

private:
    bool Fill() {
        const int64_t got = m_stream.Read(m_buffer, sizeof m_buffer);
        m_pos = 0;
        m_length = got > 0 ? size_t(got) : 0;
        return m_length > 0;
    }

    TStream& m_stream;
    uint8_t m_buffer[8192];
    size_t m_pos = 0, m_length = 0;
};

}  // namespace velmora
