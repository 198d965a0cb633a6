// A colour as the platform's rasters store it in colour tables and 24-bit
// pixels: blue, green, red, one byte each.
#pragma once

#include <cstdint>

namespace velmora {

struct TRGB {
    uint8_t b = 0, g = 0, r = 0;
    friend bool operator==(const TRGB&, const TRGB&) = default;
};
static_assert(sizeof(TRGB) == 3);

}  // namespace velmora
