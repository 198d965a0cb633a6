// The DICOM group of the parameter set.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace velmora {

// Elements of the last DICOM file read.
class TIEDICOMTags {
public:
    struct TElement {
        uint16_t Group = 0, Element = 0;
        std::string VR;
        std::vector<uint8_t> Data;
    };
    int32_t Count() const { return int32_t(m_items.size()); }
    void Clear() { m_items.clear(); }
    std::vector<TElement>& Items() { return m_items; }
    const std::vector<TElement>& Items() const { return m_items; }

private:
    std::vector<TElement> m_items;
};

struct TIEDicomParams {
    TIEDICOMTags DicomTags;

    void SetGroupDefaults() { DicomTags.Clear(); }
    void ResetGroupInfo() { DicomTags.Clear(); }
    void AssignGroupCompression(const TIEDicomParams&) {}
};

}  // namespace velmora
