// The JPEG group of the parameter set.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace velmora {

// APPn and COM markers of the last decoded JPEG, written back by the next
// encode. Each entry holds the marker code (0xE0..0xEF, 0xFE) and a private
// copy of the payload: the bytes after the two length bytes, at most 65535.
class TIEMarkerList {
public:
    static constexpr int32_t kMaxPayload = 65535;

    struct TMarker {
        uint8_t Type = 0;  // marker code, e.g. 0xE1
        std::vector<uint8_t> Data;
    };
    int32_t Count() const { return int32_t(m_items.size()); }
    const TMarker& Item(int32_t i) const { return m_items[size_t(i)]; }
    uint8_t MarkerType(int32_t i) const { return m_items[size_t(i)].Type; }
    const std::vector<uint8_t>& MarkerData(int32_t i) const { return m_items[size_t(i)].Data; }
    int32_t MarkerLength(int32_t i) const { return int32_t(m_items[size_t(i)].Data.size()); }

    // Index of the first entry with that code, or -1.
    int32_t IndexOfMarker(uint8_t type) const {
        for (size_t i = 0; i < m_items.size(); ++i)
            if (m_items[i].Type == type) return int32_t(i);
        return -1;
    }
    // Appends a copy (longer payloads keep their first 65535 bytes); returns its index.
    int32_t AddMarker(uint8_t type, const void* data, int64_t length) {
        m_items.push_back({type, Copy(data, length)});
        return Count() - 1;
    }
    void SetMarker(int32_t i, uint8_t type, const void* data, int64_t length) {
        if (i < 0 || i >= Count()) return;
        m_items[size_t(i)] = {type, Copy(data, length)};
    }
    void DeleteMarker(int32_t i) {
        if (i >= 0 && i < Count()) m_items.erase(m_items.begin() + i);
    }
    void Add(uint8_t type, std::vector<uint8_t> data) {
        if (data.size() > size_t(kMaxPayload)) data.resize(kMaxPayload);
        m_items.push_back({type, std::move(data)});
    }
    void Delete(int32_t i) { DeleteMarker(i); }
    void Clear() { m_items.clear(); }
    void Assign(const TIEMarkerList& other) { m_items = other.m_items; }
    // Orders the entries by code; ICC chunks by their sequence number, and the
    // EXIF marker first among the APP1 entries (formats/jpeg/jpeg_markers.cpp).
    void SortMarkers();
    std::vector<TMarker>& Items() { return m_items; }
    const std::vector<TMarker>& Items() const { return m_items; }

private:
    static std::vector<uint8_t> Copy(const void* data, int64_t length) {
        if (!data || length <= 0) return {};
        const auto* p = static_cast<const uint8_t*>(data);
        return std::vector<uint8_t>(p, p + (length > kMaxPayload ? kMaxPayload : length));
    }
    std::vector<TMarker> m_items;
};

struct TIEJpegParams {
    uint8_t JpegColorSpace = 2;  // 0 RGB, 1 gray, 2 YCbCr, 3 CMYK, 4 YCCK
    int32_t JpegQuality = 80;
    uint8_t JpegDctMethod = 0;          // 0 accurate integer, 1 fast integer, 2 floating point
    uint8_t JpegChromaSubsampling = 1;  // luminance sampling: 0 2x1, 1 2x2, 2 1x1
    bool JpegOptimizeCoding = false;
    int32_t JpegSmoothing = 0;  // 0..100
    bool JpegProgressive = false;
    bool JpegArithmetic = false;  // read: the stream is arithmetic-coded
    uint8_t JpegScale = 1;        // 0 automatic, 1 full, 2 half, 3 quarter, 4 eighth
    TIEMarkerList JpegMarkers;
    int32_t JpegScaleUsed = 1;  // denominator of the last decode
    int32_t JpegWarningCount = 0;
    int32_t JpegWarningCode = 0;
    bool JpegAutoRotate = false;
    bool JpegLoadExifThumbnail = false;
    // The JFIF density unit as read (0: the two values are only a pixel
    // aspect ratio, or there was no JFIF header) and, for unit 0, the values;
    // a JPEG written from such a file keeps them instead of inventing a
    // resolution.
    uint8_t JpegDensityUnit = 1;
    uint16_t JpegAspectX = 1, JpegAspectY = 1;

    void OnLoadExifThumbnail(bool v) { JpegLoadExifThumbnail = v; }
    void OnAutoRotate(bool v) { JpegAutoRotate = v; }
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
