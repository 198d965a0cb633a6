// The JPEG group of the parameter set.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace velmora {

// APPn and COM markers of the last decoded JPEG, written back by the next
// encode.
class TIEMarkerList {
public:
    struct TMarker {
        uint8_t Type = 0;  // marker code, e.g. 0xE1
        std::vector<uint8_t> Data;
    };
    int32_t Count() const { return int32_t(m_items.size()); }
    const TMarker& Item(int32_t i) const { return m_items[size_t(i)]; }
    void Add(uint8_t type, std::vector<uint8_t> data) { m_items.push_back({type, std::move(data)}); }
    void Delete(int32_t i) { m_items.erase(m_items.begin() + i); }
    void Clear() { m_items.clear(); }
    std::vector<TMarker>& Items() { return m_items; }
    const std::vector<TMarker>& Items() const { return m_items; }

private:
    std::vector<TMarker> m_items;
};

struct TIEJpegParams {
    uint8_t JpegColorSpace = 2;
    int32_t JpegQuality = 80;
    uint8_t JpegDctMethod = 0;
    uint8_t JpegChromaSubsampling = 1;
    bool JpegOptimizeCoding = false;
    int32_t JpegSmoothing = 0;
    bool JpegProgressive = false;
    uint8_t JpegScale = 1;
    TIEMarkerList JpegMarkers;
    int32_t JpegScaleUsed = 1;
    int32_t JpegWarningCount = 0;
    int32_t JpegWarningCode = 0;
    bool JpegAutoRotate = false;
    bool JpegLoadExifThumbnail = false;

    void SetGroupDefaults() { *this = TIEJpegParams{}; }
    void ResetGroupInfo() { JpegMarkers.Clear(); }
    void AssignGroupCompression(const TIEJpegParams& s) {
        JpegColorSpace = s.JpegColorSpace;
        JpegQuality = s.JpegQuality;
        JpegDctMethod = s.JpegDctMethod;
        JpegChromaSubsampling = s.JpegChromaSubsampling;
        JpegOptimizeCoding = s.JpegOptimizeCoding;
        JpegSmoothing = s.JpegSmoothing;
        JpegProgressive = s.JpegProgressive;
    }
};

}  // namespace velmora
