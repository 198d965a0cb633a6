// Windows metafiles: placeable and standard WMF, and EMF. The records are
// interpreted here and drawn through cairo onto a 32-bit raster, with the
// graphics interface's rules (mapping modes, pens, brushes, fonts, raster
// operations, clipping, paths and bitmaps) and without anti-aliasing.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace velmora {

class TStream;

// The longest side of a rendered metafile, in pixels (module-wide, 8000).
int32_t MetafileMaxSize();
void SetMetafileMaxSize(int32_t pixels);

struct TMetafileHeader {
    bool Enhanced = false;
    bool Placeable = false;
    // The picture's own size in pixels at 96 dots per inch.
    int64_t Width = 0;
    int64_t Height = 0;
    // Placeable WMF: the bounding box in logical units and the units per inch.
    int16_t BoxLeft = 0, BoxTop = 0, BoxRight = 0, BoxBottom = 0;
    uint16_t Inch = 0;
    // Standard WMF: the header's object table size and where the records start.
    uint16_t Objects = 0;
    uint32_t RecordsOffset = 0;
    // Plain WMF: the first window origin and extent of the records.
    int32_t WindowOrgX = 0, WindowOrgY = 0, WindowExtX = 0, WindowExtY = 0;
    // EMF: the frame in 0.01 mm, the reference device in pixels and
    // millimetres, the record and handle counts, the description.
    int32_t Frame[4] = {};
    int32_t Bounds[4] = {};
    int32_t DevicePixels[2] = {};
    int32_t DeviceMillimeters[2] = {};
    uint32_t Records = 0;
    uint16_t Handles = 0;
    bool HasEmfPlus = false;
    std::string Description;
};

// Reads the header of a metafile held in memory. False with a reason for data
// that is not a metafile or declares no usable size.
bool ReadMetafileHeader(std::span<const uint8_t> data, TMetafileHeader& header, std::string& reason);

// What a playback survived or where it stopped.
struct TMetafilePlayback {
    int64_t Records = 0;  // records interpreted
    int64_t Skipped = 0;  // records not drawn (unknown or unsupported)
    std::string Warning;  // empty when the whole file was played
};

// Draws the metafile stretched onto a width x height raster of 32-bit pixels
// (0x00RRGGBB, rows `stride` bytes apart) that the caller has already filled
// with the background. Every record is checked against the data.
TMetafilePlayback PlayMetafile(std::span<const uint8_t> data, const TMetafileHeader& header, uint32_t* pixels,
                               int32_t width, int32_t height, int32_t stride);

// The content tests of the detection chain.
bool ProbeWMF(TStream& stream);
bool ProbeEMF(TStream& stream);

}  // namespace velmora
