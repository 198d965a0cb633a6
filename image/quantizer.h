// TIEQuantizer: builds a palette of at most N colours for an image and then
// maps any colour to its palette index. Strategies, in the order tried: the
// image's own palette (iePal8), a grey ramp (grey images), the exact list of
// the image's colours (at most N of them), and a reduction: a variance-based
// box split of a 5-5-5 histogram (small palettes) or a self-organising neural
// network trained on a sample of the pixels (large palettes).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "image/pixel_layout.h"

namespace velmora {

class TIEBitmap;

class TIEQuantizer {
public:
    enum TStrategy : uint8_t { qsNone, qsOwnPalette, qsGrayRamp, qsExactList, qsBoxSplit, qsNeuralNet };

    // Builds the palette for `source` into paletteOut[0 .. colors-1]; entries the
    // strategy does not produce are left as they are. `colors` is kept to 1..256.
    TIEQuantizer(const TIEBitmap& source, int32_t colors, TRGB* paletteOut);
    ~TIEQuantizer();
    TIEQuantizer(const TIEQuantizer&) = delete;
    TIEQuantizer& operator=(const TIEQuantizer&) = delete;

    // Palette index of a colour 0x00RRGGBB. -1 when the palette is the exact
    // colour list and the colour is not in it (callers store the low byte).
    int32_t Index(uint32_t color) const;
    int32_t Index(TRGB c) const { return Index(RGBToColor(c)); }

    int32_t Colors() const { return m_colors; }
    bool IsGray() const { return m_gray; }
    TStrategy Strategy() const { return m_strategy; }

    // Process-wide choice of the reduction: -1 automatic (box split below 128
    // colours, the network from 128), 0 always the network, 1 always the box split.
    static int Algorithm();
    static void SetAlgorithm(int algorithm);
    // Process-wide network sampling: -1 automatic (by image size), otherwise a
    // quality 1..100 (100 = every pixel).
    static int SamplingQuality();
    static void SetSamplingQuality(int quality);
    // The network trains on every n-th pixel; n for an image of `pixels` pixels
    // under the current sampling setting (1..30).
    static int NetworkSamplingFactor(int64_t pixels);

    class TBoxSplit;
    class TNeuralNet;

private:
    void Build(const TIEBitmap& rgb24, TRGB* paletteOut);
    bool TryExactList(const TIEBitmap& rgb24);
    int32_t ExactIndex(uint32_t color) const;

    int32_t m_colors = 0;
    bool m_gray = false;
    TStrategy m_strategy = qsNone;
    std::unique_ptr<TBoxSplit> m_boxSplit;
    std::unique_ptr<TNeuralNet> m_network;
    // Exact list: colours in the order first met, plus an open-addressing table
    // (colour + 1, 0 = free slot) -> position, so lookups stay O(1).
    std::vector<uint32_t> m_exact;
    std::vector<uint32_t> m_exactKeys;
    std::vector<int16_t> m_exactPos;
    // The source palette of an iePal8 image, for index lookups.
    std::vector<TRGB> m_sourcePalette;
};

// Converts one row of `width` pixels between the depths 1, 4, 8, 24 and 32:
// 24 -> 4 or 8 through the quantizer (indexes), 8/4/1 -> 24 through `palette`
// (256 entries B,G,R), packed depths with the leftmost pixel in the most
// significant bits. Returns the byte length of the destination row (0 for a
// depth it does not know); pairs it does not know write nothing.
int32_t ConvertRowDepth(const uint8_t* source, uint8_t* dest, int sourceBits, const TIEQuantizer* quantizer,
                        const TRGB* palette, uint16_t width, int destBits);

}  // namespace velmora
