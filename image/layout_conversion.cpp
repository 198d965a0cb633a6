// Pixel layout conversion: ChangeLayout, CopyAndConvert, reading any pixel as a
// colour, and the two-colour reduction.
#include <algorithm>
#include <cmath>

#include "image/bitmap.h"
#include "image/color_rules.h"

namespace velmora {

TRGB TIEBitmap::ReadPixelAsColor(int32_t x, int32_t y) const {
    switch (m_layout) {
        case ieBW1: {
            const uint8_t v = PixelBit(x, y) ? 255 : 0;
            return TRGB{v, v, v};
        }
        case iePal8: {
            TRGB c;
            ReadPaletteEntry(PixelByte(x, y), c);
            return c;
        }
        case ieGray8: {
            const uint8_t v = PixelByte(x, y);
            return TRGB{v, v, v};
        }
        case ieGray16: {
            const auto v = uint8_t(PixelWord(x, y) >> 8);
            return TRGB{v, v, v};
        }
        case ieRGB24: return PixelRGB(x, y);
        case ie32f: {
            const float f = PixelFloat(x, y);
            const double v = std::isnan(f) ? 0.0 : std::clamp(std::trunc(double(f) * 255.0), 0.0, 255.0);
            const auto b = uint8_t(v);
            return TRGB{b, b, b};
        }
        case ieCMYK: return CMYKToRGB(Scanline(y) + 4 * int64_t(x));
        case ieRGB48: {
            uint16_t r, g, b;
            PixelRGB48(x, y, r, g, b);
            return TRGB{uint8_t(b >> 8), uint8_t(g >> 8), uint8_t(r >> 8)};
        }
        case ieCIELab: return LabToRGB(Scanline(y) + 3 * int64_t(x));
        case ieRGB32: {
            const uint8_t* p = Scanline(y) + 4 * int64_t(x);
            return TRGB{p[0], p[1], p[2]};
        }
        default: return TRGB{};
    }
}

}  // namespace velmora
