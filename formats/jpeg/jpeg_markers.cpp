#include "formats/jpeg/jpeg_markers.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "formats/jpeg/jpeg_exif.h"
#include "formats/params.h"

namespace velmora {

namespace {

// The XMP namespace identifier of JPEG APP1 (ISO 16684-1), NUL included.
constexpr char kXmpIdentifier[] = "http://ns.adobe.com/xap/1.0/";
constexpr size_t kXmpIdentifierBytes = sizeof kXmpIdentifier;  // 29
constexpr size_t kXmpMatchBytes = 24;                          // "http://ns.adobe.com/xap/"
constexpr size_t kXmpMinPayload = 30;
constexpr char kICCTag[] = "ICC_PROFILE";  // NUL included: 12 bytes
constexpr int kMaxICCChunks = 255;

bool StartsWith(const std::vector<uint8_t>& payload, const char* text, size_t n) {
    return payload.size() >= n && std::memcmp(payload.data(), text, n) == 0;
}

int32_t FirstIndex(const TIEMarkerList& list, uint8_t type, bool (*match)(const std::vector<uint8_t>&)) {
    for (int32_t i = 0; i < list.Count(); ++i)
        if (list.MarkerType(i) == type && (!match || match(list.MarkerData(i)))) return i;
    return -1;
}

// Trunc(v) as a resolution, or `fallback` when v is not a usable number
// (below one dot per inch, or too large).
int32_t TruncDpi(double v, int32_t fallback) {
    if (!std::isfinite(v) || v < 1 || v >= double(INT32_MAX)) return fallback;
    return int32_t(std::trunc(v));
}

void ReadIPTC(TIOParamsVals& params) {
    const TIEMarkerList& list = params.JpegMarkers;
    for (int32_t i = 0; i < list.Count(); ++i) {
        if (list.MarkerType(i) != kMarkerAPP13) continue;
        const auto& data = list.MarkerData(i);
        if (params.IptcInfo.LoadFromStandardBuffer(data.data(), int64_t(data.size()))) break;
    }
}

bool ReadExif(TIOParamsVals& params) {
    const int32_t i = FirstIndex(params.JpegMarkers, kMarkerAPP1, IsExifPayload);
    if (i < 0) return false;
    // The JFIF resolution, which the EXIF one replaces only when JFIF gave
    // none (an aspect ratio, or no JFIF header) or 1 x 1.
    const int32_t jfifX = params.DpiX, jfifY = params.DpiY;
    const uint8_t unit = params.JpegDensityUnit;
    const bool replace = unit == 0 || (jfifX == 1 && jfifY == 1);
    const auto& data = params.JpegMarkers.MarkerData(i);
    if (!JpegReadExifBlock(data.data(), data.size(), params)) return false;
    params.JpegDensityUnit = unit;
    if (replace) {
        // The EXIF resolution is in dots per inch already: the TIFF reader
        // converted a centimetre unit. (Setting the resolution sets the EXIF
        // fields too: what EXIF gave is taken first.)
        const int32_t exifX = TruncDpi(params.ExifXResolution, 0),
                      exifY = TruncDpi(params.ExifYResolution, 0);
        params.SetDpiX(exifX > 0 ? exifX : jfifX);
        params.SetDpiY(exifY > 0 ? exifY : jfifY);
        if (exifX > 0 && exifY > 0) params.JpegDensityUnit = 1;
    } else {
        params.SetDpiX(jfifX);
        params.SetDpiY(jfifY);
    }
    return true;
}

void ReadXmp(TIOParamsVals& params) {
    const int32_t i = FirstIndex(params.JpegMarkers, kMarkerAPP1, IsXmpPayload);
    if (i < 0) return;
    const auto& data = params.JpegMarkers.MarkerData(i);
    const auto nul = std::find(data.begin() + kXmpMatchBytes, data.end(), uint8_t(0));
    if (nul == data.end()) return;
    params.XmpText.assign(nul + 1, data.end());
}

void PrepareIPTC(TIOParamsVals& params) {
    TIEMarkerList& list = params.JpegMarkers;
    if (!params.IptcInfo.UserChanged() && !(params.IptcInfo.Count() > 0 && list.Count() == 0)) return;
    const std::vector<uint8_t> block = params.IptcInfo.SaveToStandardBuffer(true);
    const int32_t at = list.IndexOfMarker(kMarkerAPP13);
    if (!block.empty()) {
        if (at >= 0)
            list.SetMarker(at, kMarkerAPP13, block.data(), int64_t(block.size()));
        else
            list.AddMarker(kMarkerAPP13, block.data(), int64_t(block.size()));
    } else if (at >= 0) {
        list.DeleteMarker(at);
    }
}

void PrepareExif(TIOParamsVals& params) {
    if (!params.ExifPresent) return;
    TIEMarkerList& list = params.JpegMarkers;
    const int32_t at = FirstIndex(list, kMarkerAPP1, IsExifPayload);
    const std::vector<uint8_t> block = JpegBuildExifBlock(params, at >= 0 ? &list.MarkerData(at) : nullptr);
    if (block.empty()) return;
    list.DeleteMarker(at);
    list.AddMarker(kMarkerAPP1, block.data(), int64_t(block.size()));
}

void PrepareXmp(TIOParamsVals& params) {
    TIEMarkerList& list = params.JpegMarkers;
    list.DeleteMarker(FirstIndex(list, kMarkerAPP1, IsXmpPayload));
    if (params.XmpText.empty()) return;
    std::vector<uint8_t> payload(kXmpIdentifier, kXmpIdentifier + kXmpIdentifierBytes);
    payload.insert(payload.end(), params.XmpText.begin(), params.XmpText.end());
    // A packet too long for one segment would be cut; the encoder drops it whole.
    if (payload.size() > size_t(kMaxMarkerPayload)) return;
    list.AddMarker(kMarkerAPP1, payload.data(), int64_t(payload.size()));
}

// The input profile, when there is one, replaces the ICC chunks the list
// carries, split into as many APP2 chunks as it needs.
void PrepareICC(TIOParamsVals& params) {
    const TIEICC* icc = params.InputICC.Peek();
    if (!icc || !icc->HasProfile()) return;
    const std::vector<uint8_t>& profile = icc->Raw();
    const size_t chunks = (profile.size() + kMaxICCChunkData - 1) / kMaxICCChunkData;
    if (chunks > size_t(kMaxICCChunks)) return;  // cannot be numbered; keep what the list has
    TIEMarkerList& list = params.JpegMarkers;
    for (int32_t i = list.Count() - 1; i >= 0; --i)
        if (list.MarkerType(i) == kMarkerAPP2 && IsICCPayload(list.MarkerData(i))) list.DeleteMarker(i);
    for (size_t c = 0; c < chunks; ++c) {
        const size_t from = c * kMaxICCChunkData;
        const size_t n = std::min(profile.size() - from, size_t(kMaxICCChunkData));
        std::vector<uint8_t> payload(kICCTag, kICCTag + sizeof kICCTag);
        payload.push_back(uint8_t(c + 1));
        payload.push_back(uint8_t(chunks));
        payload.insert(payload.end(), profile.begin() + from, profile.begin() + from + n);
        list.AddMarker(kMarkerAPP2, payload.data(), int64_t(payload.size()));
    }
}

}  // namespace

bool IsExifPayload(const std::vector<uint8_t>& payload) { return StartsWith(payload, "Exif", 4); }

bool IsXmpPayload(const std::vector<uint8_t>& payload) {
    return payload.size() >= kXmpMinPayload && StartsWith(payload, kXmpIdentifier, kXmpMatchBytes);
}

bool IsICCPayload(const std::vector<uint8_t>& payload) {
    return payload.size() > 13 && StartsWith(payload, kICCTag, sizeof kICCTag - 1);
}

void TIEMarkerList::SortMarkers() {
    // By code; the relative order of entries with the same code is kept.
    std::stable_sort(m_items.begin(), m_items.end(),
                     [](const TMarker& a, const TMarker& b) { return a.Type < b.Type; });
    // ICC chunks take the APP2 places that ICC chunks held, in sequence order;
    // other APP2 entries stay where they are.
    std::vector<size_t> slots;
    std::vector<TMarker> chunks;
    for (size_t i = 0; i < m_items.size(); ++i) {
        if (m_items[i].Type == kMarkerAPP2 && IsICCPayload(m_items[i].Data)) {
            slots.push_back(i);
            chunks.push_back(std::move(m_items[i]));
        }
    }
    std::stable_sort(chunks.begin(), chunks.end(),
                     [](const TMarker& a, const TMarker& b) { return a.Data[12] < b.Data[12]; });
    for (size_t k = 0; k < slots.size(); ++k) m_items[slots[k]] = std::move(chunks[k]);
    // The EXIF block goes first among the APP1 entries.
    const int32_t first = IndexOfMarker(kMarkerAPP1);
    if (first < 0) return;
    for (size_t j = size_t(first) + 1; j < m_items.size(); ++j)
        if (m_items[j].Type == kMarkerAPP1 && IsExifPayload(m_items[j].Data))
            std::swap(m_items[size_t(first)], m_items[j]);
}

bool ReadMarkerMetadata(TIOParamsVals& params) {
    ReadIPTC(params);
    const bool exif = ReadExif(params);
    ReadXmp(params);
    return exif;
}

void PrepareMarkersForSave(TIOParamsVals& params) {
    PrepareIPTC(params);
    PrepareExif(params);
    PrepareXmp(params);
    PrepareICC(params);
}

}  // namespace velmora
