/*
 * Keeps a transparency plane of 1- or 8-bit pixels in a byte vector with bottom-up rows, plus a
 * scratch raster of any bit depth. Allocate sizes a plane and zeroes it. SetPixel and Fill grow a
 * bounding box of non-zero pixels, but clearing a pixel never shrinks it; RecomputeBoundingBox
 * rescans every pixel to get an exact box. An empty box is x1 = y1 = INT_MAX with x2 = y2 = 0.
 */
#include "image/mask.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "image/bitmap.h"

namespace velmora {

bool TIEMask::Allocate(int32_t width, int32_t height, int bitsPerPixel) {
    // Freeing first means any failed call leaves an empty plane rather than the previous one.
    Free();
    if (width <= 0 || height <= 0 || (bitsPerPixel != 1 && bitsPerPixel != 8)) return false;
    if (!IEBufferSizeAllowed(width, height, bitsPerPixel)) return false;
    const int64_t rowLen = RowLength(width, bitsPerPixel);
    try {
        // Rows are padded to 32 bits: width 10 at 1 bit gives RowLength 4 bytes, so 4 * height
        // bytes in all.
        m_bits.assign(size_t(rowLen * height), 0);
    } catch (const std::bad_alloc&) {
        return false;
    }
    m_width = width;
    m_height = height;
    m_rowLen = int32_t(rowLen);
    m_bits8 = bitsPerPixel == 8;
    ResetBox();
    return true;
}

void TIEMask::Free() {
    m_bits.clear();
    m_bits.shrink_to_fit();
    m_width = m_height = m_rowLen = 0;
    ResetBox();
}

void TIEMask::Fill(uint8_t value) {
    std::fill(m_bits.begin(), m_bits.end(), value);
    // A non-zero fill makes every pixel count, so the box becomes the whole plane; a zero fill, or
    // an empty plane, gets the empty box.
    if (value != 0 && !IsEmpty()) {
        m_x1 = m_y1 = 0;
        m_x2 = m_width - 1;
        m_y2 = m_height - 1;
    } else {
        ResetBox();
    }
}

uint8_t TIEMask::GetPixel(int32_t x, int32_t y) const {
    if (x < 0 || y < 0 || x >= m_width || y >= m_height) return 0;
    const uint8_t* row = Row(y);
    if (m_bits8) return row[x];
    // Bit 7 of each byte is the leftmost pixel: x = 9 reads byte 1, bit 6.
    return (row[x >> 3] >> (7 - (x & 7))) & 1;
}

void TIEMask::Widen(int32_t x, int32_t y) {
    m_x1 = std::min(m_x1, x);
    m_y1 = std::min(m_y1, y);
    m_x2 = std::max(m_x2, x);
    m_y2 = std::max(m_y2, y);
}

void TIEMask::SetPixel(int32_t x, int32_t y, uint8_t value) {
    if (x < 0 || y < 0 || x >= m_width || y >= m_height) return;
    uint8_t* row = Row(y);
    if (m_bits8) {
        row[x] = value;
    } else if (value) {
        row[x >> 3] |= uint8_t(0x80 >> (x & 7));
    } else {
        row[x >> 3] &= uint8_t(~(0x80 >> (x & 7)));
    }
    // Setting a pixel to 0 leaves the box as it was.
    if (value != 0) Widen(x, y);
}

void TIEMask::Resize(int32_t width, int32_t height) {
    if (width <= 0 || height <= 0) {
        Free();
        return;
    }
    // Allocate clears m_bits and resets the box, so the old bytes, height, row length and box are
    // taken out first.
    TIEMask old;
    std::swap(old.m_bits, m_bits);
    const int32_t oldH = m_height, oldRow = m_rowLen;
    const int bits = BitsPerPixel();
    const int32_t x1 = m_x1, y1 = m_y1, x2 = m_x2, y2 = m_y2;
    if (!Allocate(width, height, bits)) return;
    // Rows are copied bottom-up in storage order, as the plane lies.
    const int32_t rows = std::min(oldH, height);
    // Each row keeps the shorter of the two lengths. Rows start from storage row 0, which is the
    // bottom row, so when 4 rows grow to 6 the old y = 3 lands at y = 5.
    const int32_t bytes = std::min(oldRow, m_rowLen);
    for (int32_t i = 0; i < rows; ++i)
        std::memcpy(m_bits.data() + int64_t(i) * m_rowLen, old.m_bits.data() + int64_t(i) * oldRow,
                    size_t(bytes));
    m_x1 = x1;
    m_y1 = y1;
    m_x2 = std::min(x2, width - 1);
    m_y2 = std::min(y2, height - 1);
    // Clipping can leave x1 > x2 or y1 > y2, which would be a box with no pixels, so the empty box
    // is set instead.
    if (m_x1 > m_x2 || m_y1 > m_y2) ResetBox();
}

bool RowFullyOpaque(const uint8_t* row, int32_t width, int bitsPerPixel) {
    if (bitsPerPixel == 8) return std::all_of(row, row + width, [](uint8_t v) { return v == 255; });
    const int32_t whole = width >> 3;
    if (!std::all_of(row, row + whole, [](uint8_t v) { return v == 0xFF; })) return false;
    const int rest = width & 7;
    if (rest == 0) return true;
    // For rest = 3, 0xFF00 >> 3 is 0x1FE0, which truncates to 0xE0, the three leftmost bits of the
    // last byte.
    const uint8_t used = uint8_t(0xFF00 >> rest);
    return (row[whole] & used) == used;
}

bool TIEMask::Full() const {
    if (IsEmpty()) return false;
    for (int32_t y = 0; y < m_height; ++y)
        if (!RowFullyOpaque(Row(y), m_width, BitsPerPixel())) return false;
    return true;
}

void TIEMask::RecomputeBoundingBox() {
    ResetBox();
    for (int32_t y = 0; y < m_height; ++y)
        for (int32_t x = 0; x < m_width; ++x)
            if (GetPixel(x, y)) Widen(x, y);
}

bool TIEWorkBitmap::Allocate(int32_t width, int32_t height, int bitsPerPixel) {
    // A repeat call with the same width, height and depth keeps the block without zeroing it, so
    // earlier contents stay.
    if (width == m_width && height == m_height && bitsPerPixel == m_bpp && !m_bits.empty()) return true;
    if (!IEBufferSizeAllowed(width, height, bitsPerPixel)) return false;
    const int64_t rowLen = RowLength(width, bitsPerPixel);
    try {
        m_bits.assign(size_t(rowLen * height), 0);
    } catch (const std::bad_alloc&) {
        // After a failed allocation all dimensions are zero and Row must not be used.
        m_bits.clear();
        m_width = m_height = m_rowLen = m_bpp = 0;
        return false;
    }
    m_width = width;
    m_height = height;
    m_bpp = bitsPerPixel;
    m_rowLen = int32_t(rowLen);
    return true;
}

}  // namespace velmora
