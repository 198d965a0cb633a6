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

void TIEICC::LoadFromBuffer(const void* data, int64_t length) {
    m_raw.clear();
    if (data && length > 0) {
        const auto* p = static_cast<const uint8_t*>(data);
        m_raw.assign(p, p + length);
    }
}

namespace {

constexpr uint8_t kIptcTag = 0x1C;
constexpr char kPhotoshopSignature[] = "Photoshop 3.0";  // followed by a zero byte

void PutBE32(std::vector<uint8_t>& out, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) out[at + size_t(i)] = uint8_t(v >> (24 - 8 * i));
}

}  // namespace

std::vector<uint8_t> TIEIPTCInfoList::SaveToStandardBuffer(bool photoshopHeader) const {
    if (m_items.empty()) return {};
    std::vector<uint8_t> out;
    size_t sizeField = 0;
    if (photoshopHeader) {
        out.assign(kPhotoshopSignature, kPhotoshopSignature + sizeof kPhotoshopSignature);  // with its zero
        const uint8_t resource[] = {'8', 'B', 'I', 'M', 0x04, 0x04, 0, 0, 0, 0, 0, 0};
        out.insert(out.end(), resource, resource + sizeof resource);
        sizeField = out.size() - 4;
    } else {
        const uint8_t version[] = {kIptcTag, 0x02, 0x00, 0x00, 0x02, 0x00, 0x02};
        out.assign(version, version + sizeof version);
    }
    const size_t dataStart = out.size();
    for (const TRecord& r : m_items) {
        if ((r.Record == 2 && r.Dataset == 0) || r.Data.empty()) continue;
        out.push_back(kIptcTag);
        out.push_back(r.Record);
        out.push_back(r.Dataset);
        const size_t n = r.Data.size();
        if (n < 0x8000) {
            out.push_back(uint8_t(n >> 8));
            out.push_back(uint8_t(n));
        } else {
            out.push_back(0x80);
            out.push_back(0x04);
            out.resize(out.size() + 4);
            PutBE32(out, out.size() - 4, uint32_t(n));
        }
        out.insert(out.end(), r.Data.begin(), r.Data.end());
    }
    if (photoshopHeader) PutBE32(out, sizeField, uint32_t(out.size() - dataStart));
    if (out.size() % 2) out.push_back(0);
    return out;
}

bool TIEIPTCInfoList::LoadFromStandardBuffer(const void* buffer, int64_t length) {
    m_items.clear();
    if (!buffer || length <= 0) return false;
    const auto* p = static_cast<const uint8_t*>(buffer);
    const size_t size = size_t(length);
    size_t pos = 0;
    const size_t sigLen = sizeof kPhotoshopSignature - 1;
    if (size >= sigLen && std::memcmp(p, kPhotoshopSignature, sigLen) == 0) {
        // The IPTC resource (0x0404) of the Photoshop resource block.
        pos = size;
        for (size_t i = 0; i + 6 <= size; ++i) {
            if (std::memcmp(p + i, "8BIM", 4) == 0 && p[i + 4] == 0x04 && p[i + 5] == 0x04) {
                pos = i + 6;
                break;
            }
        }
    }
    while (pos < size && p[pos] != kIptcTag) ++pos;
    while (pos + 1 < size && p[pos + 1] == kIptcTag) ++pos;
    while (pos + 5 <= size && p[pos] == kIptcTag) {
        const uint8_t record = p[pos + 1], dataset = p[pos + 2];
        uint64_t n = uint64_t(p[pos + 3]) << 8 | p[pos + 4];
        size_t head = 5;
        if (p[pos + 3] & 0x80) {
            if (pos + 9 > size) break;
            n = uint64_t(p[pos + 5]) << 24 | uint64_t(p[pos + 6]) << 16 | uint64_t(p[pos + 7]) << 8 | p[pos + 8];
            head = 9;
        }
        if (n > size - pos - head) break;  // runs past the buffer
        TRecord r;
        r.Record = record;
        r.Dataset = dataset;
        r.Data.assign(p + pos + head, p + pos + head + n);
        m_items.push_back(std::move(r));
        pos += head + size_t(n);
    }
    m_userChanged = false;
    return !m_items.empty();
}

}  // namespace velmora
