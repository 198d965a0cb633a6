/*
 * Owns the zeroed pixel block of a bottom-up, row-padded raster: Reshape frees the old block
 * through Release, allocates the new one and records the sizes Row reads, and the destructor
 * releases it.
 */
#include "platform/dib.h"

#include <cstdlib>

#include "platform/platform.h"

namespace velmora::platform {

TIEPlatformBitmap::~TIEPlatformBitmap() { Release(); }

void TIEPlatformBitmap::Release() {
    std::free(m_bits);
    m_bits = nullptr;
    m_width = m_height = 0;
    m_rowLength = 0;
}

bool TIEPlatformBitmap::Reshape(int32_t width, int32_t height, int bitCount) {
    if (bitCount != 1 && bitCount != 8 && bitCount != 24 && bitCount != 32) return false;
    if (width < 0 || height < 0) return false;
    Release();
    m_bitCount = bitCount;
    // Rows are padded to 4 bytes.
    const int64_t rowLength = (int64_t(width) * bitCount + 31) / 32 * 4;
    // Width 3 at 24 bits gives (72 + 31) / 32 * 4 = 12 bytes per row, 3 of them padding.
    const int64_t size = rowLength * height;
    if (size > 0) {
        m_bits = static_cast<uint8_t*>(std::calloc(size_t(size), 1));
        if (!m_bits) return false;
        AdviseLargePages(m_bits, size_t(size));
    }
    m_width = width;
    m_height = height;
    m_rowLength = rowLength;
    // Only 1- and 8-bit rasters keep their colour table.
    if (bitCount > 8) m_colors.clear();
    return true;
}

}  // namespace velmora::platform
