// The record interpreters of the two metafile kinds, and the little-endian
// reads they share.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>

#include "formats/metafile/metafile.h"
#include "formats/metafile/metafile_dc.h"

namespace velmora::mf {

// Most records a playback interprets; a file that holds more ends there.
constexpr int64_t kMaxRecords = 4'000'000;

inline uint16_t U16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
inline int16_t S16(const uint8_t* p) { return int16_t(U16(p)); }
inline uint32_t U32(const uint8_t* p) {
    return uint32_t(p[0] | p[1] << 8 | p[2] << 16) | uint32_t(p[3]) << 24;
}
inline int32_t S32(const uint8_t* p) { return int32_t(U32(p)); }
inline float F32(const uint8_t* p) {
    float f;
    std::memcpy(&f, p, 4);
    return f;
}

// One record: its bytes, bounded by its declared size inside the file.
struct TRecord {
    const uint8_t* Data = nullptr;
    size_t Size = 0;
    bool Has(size_t offset, size_t count) const { return offset <= Size && count <= Size - offset; }
};

void PlayWMF(std::span<const uint8_t> data, const TMetafileHeader& header, TDC& dc, TMetafilePlayback& out);
void PlayEMF(std::span<const uint8_t> data, const TMetafileHeader& header, TDC& dc, TMetafilePlayback& out);

}  // namespace velmora::mf
