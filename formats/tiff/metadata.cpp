#include "formats/tiff/metadata.h"

#include <algorithm>
#include <climits>
#include <cstring>

#ifdef VELMORA_HAVE_LCMS2
#include <lcms2.h>
#endif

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

namespace {

// Whether the bytes are a profile: opened by LittleCMS where the build has it,
// else at least a header whose size and signature agree with the bytes.
bool ProfileOpens(const std::vector<uint8_t>& raw) {
    if (raw.size() < 128 || raw.size() > UINT32_MAX) return false;
#ifdef VELMORA_HAVE_LCMS2
    cmsHPROFILE profile = cmsOpenProfileFromMem(raw.data(), cmsUInt32Number(raw.size()));
    if (!profile) return false;
    cmsCloseProfile(profile);
    return true;
#else
    const uint32_t size = uint32_t(raw[0]) << 24 | uint32_t(raw[1]) << 16 | uint32_t(raw[2]) << 8 | raw[3];
    return size >= 128 && size <= raw.size() && std::memcmp(raw.data() + 36, "acsp", 4) == 0;
#endif
}

}  // namespace

void TIEICC::LoadFromBuffer(const void* data, int64_t length) {
    m_raw.clear();
    if (data && length > 0) {
        const auto* p = static_cast<const uint8_t*>(data);
        m_raw.assign(p, p + length);
    }
    m_valid = ProfileOpens(m_raw);
}

std::string TIEICC::Description() const {
#ifdef VELMORA_HAVE_LCMS2
    if (m_raw.empty() || m_raw.size() > UINT32_MAX) return {};
    cmsHPROFILE profile = cmsOpenProfileFromMem(m_raw.data(), cmsUInt32Number(m_raw.size()));
    if (!profile) return {};
    std::string text;
    const cmsUInt32Number n = cmsGetProfileInfoASCII(profile, cmsInfoDescription, "en", "US", nullptr, 0);
    if (n > 0 && n < 0x10000) {
        text.resize(n);
        cmsGetProfileInfoASCII(profile, cmsInfoDescription, "en", "US", text.data(), n);
        text.resize(std::strlen(text.c_str()));
    }
    cmsCloseProfile(profile);
    return text;
#else
    return {};
#endif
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

namespace {

// The data of the IPTC resource (0x0404) in a Photoshop resource block that
// starts at `p`: every resource is a 4-byte signature, a 16-bit ID, a Pascal
// name padded to an even length, a 32-bit size and the data padded to an
// even length. False when there is none or it does not fit.
bool FindIptcResource(const uint8_t* p, size_t size, size_t& begin, size_t& end) {
    size_t pos = 0;
    while (size - pos >= 12) {
        const uint16_t id = uint16_t(p[pos + 4] << 8 | p[pos + 5]);
        const size_t nameLength = p[pos + 6];
        size_t at = pos + 6 + ((1 + nameLength + 1) & ~size_t(1));  // length byte + name, padded
        if (at > size || size - at < 4) return false;
        const uint64_t n =
            uint64_t(p[at]) << 24 | uint64_t(p[at + 1]) << 16 | uint64_t(p[at + 2]) << 8 | p[at + 3];
        at += 4;
        if (n > size - at) return false;
        if (id == 0x0404) {
            begin = at;
            end = at + size_t(n);
            return true;
        }
        pos = at + size_t(n) + (n & 1);
        if (pos > size) return false;
    }
    return false;
}

}  // namespace

bool TIEIPTCInfoList::LoadFromStandardBuffer(const void* buffer, int64_t length) {
    m_items.clear();
    m_userChanged = false;
    if (!buffer || length <= 0) return false;
    const auto* p = static_cast<const uint8_t*>(buffer);
    size_t size = size_t(length);
    size_t pos = 0;
    if (size >= sizeof kPhotoshopSignature &&
        std::memcmp(p, kPhotoshopSignature, sizeof kPhotoshopSignature) == 0) {
        // The datasets are the data of the IPTC resource, and nothing else:
        // a 0x1C byte in a resource's size or name is not a dataset.
        size_t begin = 0, end = 0;
        const size_t head = sizeof kPhotoshopSignature;
        if (!FindIptcResource(p + head, size - head, begin, end)) return false;
        pos = head + begin;
        size = head + end;
    } else {
        while (pos < size && p[pos] != kIptcTag) ++pos;
        while (pos + 1 < size && p[pos + 1] == kIptcTag) ++pos;
    }
    while (pos + 5 <= size && p[pos] == kIptcTag) {
        const uint8_t record = p[pos + 1], dataset = p[pos + 2];
        uint64_t n = uint64_t(p[pos + 3]) << 8 | p[pos + 4];
        size_t head = 5;
        if (p[pos + 3] & 0x80) {
            if (pos + 9 > size) break;
            n = uint64_t(p[pos + 5]) << 24 | uint64_t(p[pos + 6]) << 16 | uint64_t(p[pos + 7]) << 8 |
                p[pos + 8];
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
    return !m_items.empty();
}

}  // namespace velmora
