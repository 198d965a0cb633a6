// Test-only TIFF files made to measure: any tags of any type, several
// directories chained in order (or not), either byte order. Pixel data is
// given as ready chunks; StripOffsets/StripByteCounts (or the tile arrays)
// are filled in from them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace velmora::tifftest {

struct TTag {
    uint16_t tag = 0;
    uint16_t type = 0;
    uint32_t count = 0;            // 0: from the values
    std::vector<uint32_t> values;  // BYTE, SHORT, LONG, IFD; RATIONAL as numerator, denominator pairs
    std::vector<uint8_t> bytes;    // ASCII and UNDEFINED (or any raw payload)
};

TTag Short(uint16_t tag, std::vector<uint32_t> values);
TTag Long(uint16_t tag, std::vector<uint32_t> values);
TTag Byte(uint16_t tag, std::vector<uint32_t> values);
TTag Rational(uint16_t tag, uint32_t numerator, uint32_t denominator);
TTag Ascii(uint16_t tag, const std::string& text);  // with its terminating zero
TTag Undefined(uint16_t tag, std::vector<uint8_t> bytes);

struct TPage {
    std::vector<TTag> tags;
    std::vector<std::vector<uint8_t>> chunks;
    bool tiled = false;  // chunks go to TileOffsets/TileByteCounts
    // -1: the next page (0 after the last); -2: this directory itself;
    // otherwise the index of the page to point to.
    int next = -1;
};

// The basic tags of an uncompressed image, to which a test adds its own.
std::vector<TTag> BasicTags(uint32_t width, uint32_t height, uint32_t bits, uint32_t samples,
                            uint32_t photometric, uint32_t compression = 1);

std::vector<uint8_t> BuildTiff(const std::vector<TPage>& pages, bool bigEndian = false);

}  // namespace velmora::tifftest
