// The metadata the APPn markers of a JPEG file carry: recognising EXIF, XMP
// and ICC payloads, reading them into the parameter set after a decode, and
// bringing the marker list up to date before an encode.
#pragma once

#include <cstdint>
#include <vector>

namespace velmora {

class TIOParamsVals;

constexpr uint8_t kMarkerAPP0 = 0xE0;
constexpr uint8_t kMarkerAPP1 = 0xE1;
constexpr uint8_t kMarkerAPP2 = 0xE2;
constexpr uint8_t kMarkerAPP13 = 0xED;
constexpr uint8_t kMarkerAPP14 = 0xEE;
constexpr uint8_t kMarkerCOM = 0xFE;

// The largest payload one marker segment can carry (65535 minus the length bytes).
constexpr int32_t kMaxMarkerPayload = 65533;
// Profile bytes per ICC chunk: the payload less "ICC_PROFILE", 0, sequence, count.
constexpr int32_t kMaxICCChunkData = kMaxMarkerPayload - 14;

bool IsExifPayload(const std::vector<uint8_t>& payload);
bool IsXmpPayload(const std::vector<uint8_t>& payload);
bool IsICCPayload(const std::vector<uint8_t>& payload);

// After a decode: IPTC from APP13, EXIF (with the resolution and orientation
// rules) and XMP from APP1. Returns true when an EXIF block was read.
bool ReadMarkerMetadata(TIOParamsVals& params);

// Before an encode: the IPTC, EXIF, XMP and ICC entries of JpegMarkers
// rebuilt from the parameter set.
void PrepareMarkersForSave(TIOParamsVals& params);

}  // namespace velmora
