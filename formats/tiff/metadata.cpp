#include "formats/tiff/metadata.h"

#include <algorithm>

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

}  // namespace velmora
