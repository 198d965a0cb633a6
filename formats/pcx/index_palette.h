// Palette and index lookup for writers of palette images (PCX, Targa).
//
// An image with no more distinct colours than the palette holds keeps them
// exactly; only a richer image goes through the colour quantizer. (The
// quantizer maps grey images onto a fixed ramp, which would lose the levels of
// a 16-grey image written at 4 bits.)
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "image/pixel_layout.h"

namespace velmora {

class TIEBitmap;
class TIEQuantizer;

class TIEIndexPalette {
public:
    // `colors` is 2..256; the palette always has that many entries (unused ones black).
    TIEIndexPalette(const TIEBitmap& image, int32_t colors);
    ~TIEIndexPalette();
    TIEIndexPalette(const TIEIndexPalette&) = delete;
    TIEIndexPalette& operator=(const TIEIndexPalette&) = delete;

    const std::vector<TRGB>& Entries() const { return m_entries; }
    bool Exact() const { return !m_quantizer; }
    uint8_t Index(TRGB c) const;

private:
    std::vector<TRGB> m_entries;
    std::unordered_map<uint32_t, uint8_t> m_exact;
    std::unique_ptr<TIEQuantizer> m_quantizer;
};

// The number of distinct colours of `image`, or limit + 1 once it has more.
int32_t CountColorsUpTo(const TIEBitmap& image, int32_t limit);

// True when the parameter set describes a source of one sample of 1 to 8
// bits (palette indexes or grey levels), as most formats' readers record it.
bool SingleSampleSource(int32_t bitsPerSample, int32_t samplesPerPixel);

}  // namespace velmora
