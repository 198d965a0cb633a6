#include "formats/tiff/tags_handler.h"

#include <algorithm>
#include <cstring>

#include "formats/tiff/tiff_directory.h"
#include "io/stream.h"
#include "io/stream_util.h"

namespace velmora {

namespace {

struct TKnownDevice {
    const char* Signature;
    size_t Length;
    uint8_t OffsetMode;
    bool OwnHeader;
    uint8_t ByteOrderMode;
};

const TKnownDevice kDevices[] = {
    {"SONY CAM \0\0\0", 12, 0, false, 0},
    {"SONY DSC \0\0\0", 12, 0, false, 0},
    {"Nikon\0\x02\x10\0\0", 10, 1, true, 1},
    {"QVC\0\0\0", 6, 0, false, 3},
    {"EPSON\0\x01\0", 8, 0, false, 0},
    {"Nikon\0\x01\0", 8, 0, false, 0},
    {"Panasonic\0\0\0", 12, 0, false, 0},
};

}  // namespace

void TIETagsHandler::Load(TStream& stream, int64_t count, bool fileLittleEndian, int64_t noteOffset) {
    Clear();
    if (count <= 0) return;
    const int64_t available = stream.Size() - stream.Position();
    if (count > available) return;
    m_raw.resize(size_t(count));
    if (stream.Read(m_raw.data(), count) != count) {
        Clear();
        return;
    }
    size_t start = 0;
    for (const TKnownDevice& d : kDevices) {
        const size_t n = std::min(d.Length, m_raw.size());
        if (std::memcmp(m_raw.data(), d.Signature, n) != 0) continue;
        m_device.Signature.assign(d.Signature, d.Length);
        m_device.OffsetMode = d.OffsetMode;
        m_device.HasHeader = d.OwnHeader;
        m_device.ByteOrderMode = d.ByteOrderMode;
        start = d.Length;
        break;
    }
    const size_t headerAt = start;
    if (m_device.HasHeader) {
        if (m_raw.size() < start + 8) {
            Clear();
            return;
        }
        std::memcpy(m_device.Header, m_raw.data() + start, 8);
        start += 8;
    }
    switch (m_device.ByteOrderMode) {
        case 1: m_littleEndian = m_device.Header[0] == 'I'; break;
        case 2: m_littleEndian = true; break;
        case 3: m_littleEndian = false; break;
        default: m_littleEndian = fileLittleEndian;
    }
    auto get16 = [&](size_t at) { return m_littleEndian ? LoadLE16(&m_raw[at]) : LoadBE16(&m_raw[at]); };
    auto get32 = [&](size_t at) { return m_littleEndian ? LoadLE32(&m_raw[at]) : LoadBE32(&m_raw[at]); };
    if (m_raw.size() < start + 2) {
        Clear();
        return;
    }
    const uint16_t entries = get16(start);
    if (entries > 256 || m_raw.size() < start + 2 + size_t(entries) * 12) {
        Clear();
        return;
    }
    m_rebuilt.resize(2 + size_t(entries) * 12);
    StoreLE16(m_rebuilt.data(), entries);
    for (size_t i = 0; i < entries; ++i) {
        const size_t at = start + 2 + i * 12;
        uint8_t* out = m_rebuilt.data() + 2 + i * 12;
        const uint16_t type = get16(at + 2);
        const uint32_t n = get32(at + 4);
        StoreLE16(out, get16(at));
        StoreLE16(out + 2, type);
        const int64_t bytes = int64_t(n) * TIFFTypeSize(type);
        if (bytes <= 4) {
            StoreLE32(out + 4, n);
            std::memcpy(out + 8, &m_raw[at + 8], 4);
            continue;
        }
        const int64_t value = get32(at + 8);
        const int64_t where = m_device.OffsetMode == 1 ? value + int64_t(headerAt) : value - noteOffset;
        if (where < 0 || where > int64_t(m_raw.size()) || bytes > int64_t(m_raw.size()) - where) {
            // A value outside the note.
            StoreLE32(out + 4, 0);
            StoreLE32(out + 8, 0);
            continue;
        }
        StoreLE32(out + 4, n);
        StoreLE32(out + 8, uint32_t(m_rebuilt.size()));
        // `out` may move: the entry is complete before the values are appended.
        m_rebuilt.insert(m_rebuilt.end(), m_raw.begin() + where, m_raw.begin() + where + bytes);
    }
}

}  // namespace velmora
