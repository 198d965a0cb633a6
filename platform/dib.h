// A device-independent raster: bottom-up rows padded to 4 bytes, 1-, 8-, 24-
// or 32-bit pixels and a colour table. New pixels are zero.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/rgb.h"

namespace velmora::platform {

class TIEPlatformBitmap {
public:
    TIEPlatformBitmap() = default;
    TIEPlatformBitmap(const TIEPlatformBitmap&) = delete;
    TIEPlatformBitmap& operator=(const TIEPlatformBitmap&) = delete;
    ~TIEPlatformBitmap();

    // Gives the raster a new size and pixel format (1, 8, 24 or 32 bits);
    // contents are cleared. Returns false for another bit count or when the
    // memory cannot be had.
    bool Reshape(int32_t width, int32_t height, int bitCount);

    int32_t Width() const { return m_width; }
    int32_t Height() const { return m_height; }
    int BitCount() const { return m_bitCount; }
    int64_t RowLength() const { return m_rowLength; }
    uint8_t* Bits() { return m_bits; }

    // Address of picture row y (0 = top): rows lie bottom-up.
    uint8_t* Row(int32_t y) { return m_bits + (int64_t(m_height) - 1 - y) * m_rowLength; }

    std::vector<TRGB>& ColorTable() { return m_colors; }
    const std::vector<TRGB>& ColorTable() const { return m_colors; }

private:
    void Release();

    int32_t m_width = 0, m_height = 0;
    int m_bitCount = 0;
    int64_t m_rowLength = 0;
    uint8_t* m_bits = nullptr;
    std::vector<TRGB> m_colors;
};

}  // namespace velmora::platform
