/*
 * Builds the palette a palette-image writer uses and maps colours to its indexes. The constructor
 * first collects distinct colours in the order they are met; if they all fit, the palette keeps
 * them exactly. Otherwise it resets and hands the entry array to a quantizer sized to the same
 * count, and Index then asks that quantizer.
 */
#include "formats/pcx/index_palette.h"

#include <algorithm>
#include <unordered_set>

#include "image/bitmap.h"
#include "image/layout_conversion.h"
#include "image/quantizer.h"

namespace velmora {

TIEIndexPalette::TIEIndexPalette(const TIEBitmap& image, int32_t colors)
    : m_entries(size_t(std::clamp(colors, 2, 256))) {
    const int32_t limit = int32_t(m_entries.size());
    const int32_t w = image.Width();
    std::vector<uint8_t> bgr(size_t(std::max(w, 1)) * 3);
    bool fits = true;
    for (int32_t y = 0; y < image.Height() && fits; ++y) {
        ReadRowAsBGR(image, y, bgr.data());
        for (int32_t x = 0; x < w; ++x) {
            const TRGB c{bgr[size_t(3 * x)], bgr[size_t(3 * x + 1)], bgr[size_t(3 * x + 2)]};
            const uint32_t key = RGBToColor(c);
            if (m_exact.count(key)) continue;
            // A new colour after all entries are taken means the image has too many colours, so
            // the exact pass stops.
            if (int32_t(m_exact.size()) == limit) {
                fits = false;
                break;
            }
            const auto index = uint8_t(m_exact.size());
            m_exact.emplace(key, index);
            m_entries[index] = c;
        }
    }
    if (fits) return;
    // The partial exact map and entries are cleared so nothing from the abandoned pass survives.
    m_exact.clear();
    std::fill(m_entries.begin(), m_entries.end(), TRGB{});
    m_quantizer = std::make_unique<TIEQuantizer>(image, limit, m_entries.data());
}

TIEIndexPalette::~TIEIndexPalette() = default;

uint8_t TIEIndexPalette::Index(TRGB c) const {
    if (m_quantizer) {
        const int32_t i = m_quantizer->Index(c);
        return uint8_t(std::clamp<int32_t>(i, 0, int32_t(m_entries.size()) - 1));
    }
    const auto it = m_exact.find(RGBToColor(c));
    // A colour never seen during construction maps to index 0.
    return it == m_exact.end() ? 0 : it->second;
}

int32_t CountColorsUpTo(const TIEBitmap& image, int32_t limit) {
    std::unordered_set<uint32_t> seen;
    const int32_t w = image.Width();
    std::vector<uint8_t> bgr(size_t(std::max(w, 1)) * 3);
    for (int32_t y = 0; y < image.Height(); ++y) {
        ReadRowAsBGR(image, y, bgr.data());
        for (int32_t x = 0; x < w; ++x) {
            seen.insert(RGBToColor(TRGB{bgr[size_t(3 * x)], bgr[size_t(3 * x + 1)], bgr[size_t(3 * x + 2)]}));
            // Returns as soon as the set exceeds limit, without reading the remaining rows.
            if (int32_t(seen.size()) > limit) return limit + 1;
        }
    }
    return int32_t(seen.size());
}

bool SingleSampleSource(int32_t bitsPerSample, int32_t samplesPerPixel) {
    return samplesPerPixel == 1 && bitsPerSample >= 1 && bitsPerSample <= 8;
}

}  // namespace velmora
