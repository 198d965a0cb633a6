// The section structure of a PSD document, read once by the decoder and by
// the `info` listing: the header, the palette, where each resource lies, and
// where the layer section and the merged image start.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "formats/psd/psd.h"
#include "image/pixel_layout.h"
#include "io/result.h"

namespace velmora {

class TStream;

struct TPsdHeader {
    int32_t Channels = 0, Height = 0, Width = 0, Depth = 0, Mode = 0;
};

struct TPsdResource {
    uint16_t Id = 0;
    int64_t Offset = 0;  // of its data in the stream
    uint32_t Size = 0;
};

struct TPsdFile {
    TPsdHeader Header;
    std::vector<uint8_t> ColorData;  // 768 bytes: the palette, planar
    std::vector<TPsdResource> Resources;
    bool ResourcesCut = false;       // a block ran past its section and ended it
    int64_t ResourcesNotListed = 0;  // blocks past the listing's limit, not applied
    int64_t LayerOffset = 0, LayerLength = 0;
    int64_t ImageOffset = 0;  // of the compression field
    uint16_t Compression = 0;
};

// How the merged image maps onto a bitmap.
struct TPsdPlacement {
    TIEPixelLayout Layout = ieNone;
    int32_t ColorChannels = 0;  // file channels that make up the colour
    int32_t AlphaChannel = -1;  // file channel read as alpha, or -1
};

// Reads the header and walks the sections up to the merged image's
// compression field. False with `error` set when the file is damaged or a
// variant this reader cannot decode (depth, mode, channels, compression).
bool ReadPsdStructure(TStream& stream, TPsdFile& file, TIEResult& error);

// The bitmap layout for a header, or ieNone.
TPsdPlacement PsdPlacement(const TPsdHeader& h);

const char* PsdModeName(int32_t mode);

}  // namespace velmora
