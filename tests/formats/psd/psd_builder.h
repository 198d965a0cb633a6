// A small PSD file builder for the reader's tests, and loading through the
// I/O layer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "io/image_io.h"
#include "io/stream_util.h"

namespace velmora::psdtest {

using Bytes = std::vector<uint8_t>;

inline void Append(Bytes& a, const Bytes& b) { a.insert(a.end(), b.begin(), b.end()); }
inline Bytes BE16(uint32_t v) { return {uint8_t(v >> 8), uint8_t(v)}; }
inline Bytes BE32(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }

// One resource block with an empty name, its data padded to an even length.
inline Bytes Resource(uint16_t id, const Bytes& data, uint32_t claimedSize = 0xFFFFFFFF) {
    Bytes b = {'8', 'B', 'I', 'M'};
    Append(b, BE16(id));
    Append(b, {0, 0});
    Append(b, BE32(claimedSize == 0xFFFFFFFF ? uint32_t(data.size()) : claimedSize));
    Append(b, data);
    if (data.size() & 1) b.push_back(0);
    return b;
}

inline Bytes Resolution(uint32_t dpi) {
    Bytes d = BE32(dpi << 16);
    Append(d, {0, 1, 0, 1});
    Append(d, BE32(dpi << 16));
    Append(d, {0, 1, 0, 1});
    return d;
}

struct PsdFixture {
    uint32_t channels = 3, height = 2, width = 3, depth = 8, mode = 3;
    Bytes colorData;  // colour mode data (a 768-byte palette)
    Bytes resources;  // the resource blocks
    Bytes layers;     // the layer and mask section's contents
    uint16_t compression = 0;
    Bytes image;  // what follows the compression field; empty: raw rows of sample value 7
};

inline Bytes BuildPsd(const PsdFixture& s) {
    Bytes b = {'8', 'B', 'P', 'S', 0, 1, 0, 0, 0, 0, 0, 0};
    Append(b, BE16(s.channels));
    Append(b, BE32(s.height));
    Append(b, BE32(s.width));
    Append(b, BE16(s.depth));
    Append(b, BE16(s.mode));
    for (const Bytes* section : {&s.colorData, &s.resources, &s.layers}) {
        Append(b, BE32(uint32_t(section->size())));
        Append(b, *section);
    }
    Append(b, BE16(s.compression));
    if (s.image.empty() && s.compression == 0)
        b.resize(b.size() + size_t(s.channels) * s.height * ((s.width * s.depth + 7) / 8), 7);
    Append(b, s.image);
    return b;
}

inline void LoadPsd(TIEImageIO& io, const Bytes& file, bool native = false) {
    io.AutoAdjustDPI = false;
    io.SetNativePixelFormat(native);
    io.LoadImageBuffer(file.data(), int64_t(file.size()), fkPSD);
}

}  // namespace velmora::psdtest
