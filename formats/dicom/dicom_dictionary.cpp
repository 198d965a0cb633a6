// The data dictionary, generated from dcmtk's dicom.dic by make_dictionary.py.
#include <algorithm>
#include <cstdint>

#include "formats/dicom/dicom.h"

namespace velmora {

namespace {

// One tag's value representation and keyword. FindExact binary-searches these by group and element
// together, so the generated table must be sorted in ascending order of that combined key.
struct TDicomDictEntry {
    uint16_t Group, Element;
    const char* VR;
    const char* Name;
};

// Tags of a range: groups from GroupLo to GroupHi by GroupStep, elements
// likewise.
struct TDicomDictRange {
    // Ranges are tried in table order, and the first that covers both the group and the element
    // wins. Steps must be nonzero because InRange takes the remainder by them.
    uint16_t GroupLo, GroupHi;
    int GroupStep;
    uint16_t ElementLo, ElementHi;
    int ElementStep;
    const char* VR;
    const char* Name;
};

#include "formats/dicom/dicom_dictionary.inc"

// True when v lies in [lo, hi] at a whole number of steps from lo. With lo 0x10, hi 0x20 and step
// 2, 0x12 is accepted and 0x13 is rejected.
bool InRange(uint16_t v, uint16_t lo, uint16_t hi, int step) {
    return v >= lo && v <= hi && (v - lo) % step == 0;
}

const TDicomDictEntry* FindExact(uint16_t group, uint16_t element) {
    // The group goes in the high half and the element in the low half, so keys order tags by group
    // first, then by element.
    const uint32_t key = uint32_t(group) << 16 | element;
    const auto* end = std::end(kDictionary);
    const auto* it = std::lower_bound(
        std::begin(kDictionary), end, key,
        [](const TDicomDictEntry& e, uint32_t k) { return (uint32_t(e.Group) << 16 | e.Element) < k; });
    // lower_bound gives the first entry not below the key, and only an exact match counts.
    return it != end && it->Group == group && it->Element == element ? it : nullptr;
}

const TDicomDictRange* FindRange(uint16_t group, uint16_t element) {
    for (const TDicomDictRange& r : kDictionaryRanges)
        if (InRange(group, r.GroupLo, r.GroupHi, r.GroupStep) &&
            InRange(element, r.ElementLo, r.ElementHi, r.ElementStep))
            return &r;
    return nullptr;
}

}  // namespace

// An exact entry takes precedence over any range that also covers the tag.
const char* DicomDictionaryVR(uint16_t group, uint16_t element) {
    if (const TDicomDictEntry* e = FindExact(group, element)) return e->VR;
    if (const TDicomDictRange* r = FindRange(group, element)) return r->VR;
    return "xs";
}

const char* DicomTagName(uint16_t group, uint16_t element) {
    if (const TDicomDictEntry* e = FindExact(group, element)) return e->Name;
    if (const TDicomDictRange* r = FindRange(group, element)) return r->Name;
    return "";
}

}  // namespace velmora
