#include "formats/tiff/metadata.h"

#include <algorithm>
#include <climits>
#include <cstring>

namespace velmora {

int32_t TIEIPTCInfoList::Add(uint8_t record, uint8_t dataset, const void* data, int32_t length) {
    TRecord r;
    r.Record = record;
    r.Dataset = dataset;
    if (data && length > 0) {
        const auto* p = static_cast<const uint8_t*>(data);
        r.Data.assign(p, p + length);
    }
    m_items.push_back(std::move(r));
    m_userChanged = true;
    return int32_t(m_items.size()) - 1;
}

void TIEIPTCInfoList::Clear() {
    m_items.clear();
    m_userChanged = true;
}

bool TIEIPTCInfoList::LoadFromStandardBuffer(const void* buffer, int64_t length) {
    Clear();
    const auto* p = static_cast<const uint8_t*>(buffer);
    m_userChanged = false;
    if (!p || length <= 0) return false;
    int64_t pos = 0;
    if (length >= 13 && std::memcmp(p, "Photoshop 3.0", 13) == 0) {
        // The IPTC resource of the Photoshop block: "8BIM", 0x04, 0x04.
        pos = length;
        for (int64_t i = 13; i + 6 <= length; ++i) {
            if (std::memcmp(p + i, "8BIM\x04\x04", 6) == 0) {
                pos = i + 6;
                break;
            }
        }
    }
    while (pos < length && p[pos] != 0x1C) ++pos;
    while (pos + 1 < length && p[pos + 1] == 0x1C) ++pos;
    while (pos + 5 <= length && p[pos] == 0x1C) {
        const uint8_t record = p[pos + 1], dataset = p[pos + 2];
        int64_t size = int64_t(p[pos + 3]) << 8 | p[pos + 4];
        int64_t data = pos + 5;
        if (p[pos + 3] & 0x80) {
            // Extended form: the four bytes after 0x80 0x04 hold the length.
            if (pos + 9 > length) break;
            size = int64_t(p[pos + 5]) << 24 | int64_t(p[pos + 6]) << 16 | int64_t(p[pos + 7]) << 8 | p[pos + 8];
            data = pos + 9;
        }
        if (size > length - data || size > INT32_MAX) break;
        Add(record, dataset, p + data, int32_t(size));
        pos = data + size;
    }
    m_userChanged = false;
    return !m_items.empty();
}

void TIEICC::LoadFromBuffer(const void* data, int64_t length) {
    m_raw.clear();
    if (data && length > 0) {
        const auto* p = static_cast<const uint8_t*>(data);
        m_raw.assign(p, p + length);
    }
}

}  // namespace velmora
