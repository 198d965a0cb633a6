// The colour rules shared by layout conversion, colour-space conversion and
// fills: RGB <-> CMYK (stored as complemented inks) and RGB <-> CIE L*a*b*
// (D65, L as 0..255, a and b as signed bytes).
#pragma once

#include <cstdint>
#include <string>

#include "image/pixel_layout.h"

namespace velmora {

void RGBToCMYK(TRGB c, uint8_t out[4]);
TRGB CMYKToRGB(const uint8_t in[4]);
void RGBToLab(TRGB c, uint8_t out[3]);
TRGB LabToRGB(const uint8_t in[3]);

// Row forms: `count` pixels, BGR triples on the RGB side, four stored ink
// bytes on the CMYK side. Whole rows go to the colour engine at once.
void BGRRowToCMYK(const uint8_t* bgr, uint8_t* cmyk, int64_t count);
void CMYKRowToBGR(const uint8_t* cmyk, uint8_t* bgr, int64_t count);

// Process-wide colour management for the CMYK rules. When enabled (the
// default) and the CMYK output profile can be opened, CMYK <-> RGB goes
// through colour transforms with sRGB (16-bit samples); otherwise the plain
// formulas apply. The transforms are built once, on first use, and may be used
// by several threads at once.
struct TIEColorManagement {
    static bool Enabled();
    static void SetEnabled(bool on);
    // The CMYK output profile file; an empty path selects the default,
    // /usr/share/color/icc/ghostscript/default_cmyk.icc.
    static std::string CMYKProfilePath();
    static void SetCMYKProfilePath(const std::string& path);
    // True when CMYK conversions currently go through the colour transforms.
    static bool Active();
};

}  // namespace velmora
