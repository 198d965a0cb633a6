// Small helpers for reading and writing fixed-size integers through streams
// and byte buffers. Readers return false on a short read and leave the value
// unchanged, so a truncated header is caught where it is read.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "io/stream.h"

namespace velmora {

inline uint16_t LoadLE16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
inline uint32_t LoadLE32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline uint16_t LoadBE16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
inline uint32_t LoadBE32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}
inline void StoreLE16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
inline void StoreLE32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
inline void StoreBE16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}
inline void StoreBE32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (24 - 8 * i));
}

inline bool ReadExact(TStream& s, void* buf, int64_t n) { return n <= 0 || s.Read(buf, n) == n; }

template <typename T>
bool ReadLE(TStream& s, T& out) {
    static_assert(std::is_integral_v<T>);
    uint8_t b[sizeof(T)];
    if (!ReadExact(s, b, sizeof(T))) return false;
    std::make_unsigned_t<T> v = 0;
    for (size_t i = 0; i < sizeof(T); ++i) v |= std::make_unsigned_t<T>(b[i]) << (8 * i);
    out = T(v);
    return true;
}

template <typename T>
bool ReadBE(TStream& s, T& out) {
    static_assert(std::is_integral_v<T>);
    uint8_t b[sizeof(T)];
    if (!ReadExact(s, b, sizeof(T))) return false;
    std::make_unsigned_t<T> v = 0;
    for (size_t i = 0; i < sizeof(T); ++i) v = std::make_unsigned_t<T>(v << 8) | b[i];
    out = T(v);
    return true;
}

// Writers return false when the stream stored fewer bytes than asked.
template <typename T>
bool WriteLE(TStream& s, T value) {
    uint8_t b[sizeof(T)];
    auto v = std::make_unsigned_t<T>(value);
    for (size_t i = 0; i < sizeof(T); ++i) b[i] = uint8_t(v >> (8 * i));
    return s.Write(b, sizeof(T)) == int64_t(sizeof(T));
}

template <typename T>
bool WriteBE(TStream& s, T value) {
    uint8_t b[sizeof(T)];
    auto v = std::make_unsigned_t<T>(value);
    for (size_t i = 0; i < sizeof(T); ++i) b[i] = uint8_t(v >> (8 * (sizeof(T) - 1 - i)));
    return s.Write(b, sizeof(T)) == int64_t(sizeof(T));
}

// Restores a stream's position when it goes out of scope (probes).
class TStreamPositionGuard {
public:
    explicit TStreamPositionGuard(TStream& s) : m_stream(s), m_pos(s.Position()) {}
    ~TStreamPositionGuard() { m_stream.SetPosition(m_pos); }
    int64_t Start() const { return m_pos; }
    TStreamPositionGuard(const TStreamPositionGuard&) = delete;
    TStreamPositionGuard& operator=(const TStreamPositionGuard&) = delete;

private:
    TStream& m_stream;
    int64_t m_pos;
};

}  // namespace velmora
