// TIEMask: the 1- or 8-bit plane through which decoders hand transparency to
// the I/O layer (0 transparent). Rows are padded to 4 bytes and stored
// bottom-up; the bounding box covers the non-zero pixels. Whether the plane is
// fully opaque is always computed from its pixels, never carried as a flag
// that a decoder writing rows directly could leave stale.
#pragma once

#include <climits>
#include <cstdint>
#include <vector>

namespace velmora {

class TIEMask {
public:
    bool Allocate(int32_t width, int32_t height, int bitsPerPixel);
    void Free();
    void Fill(uint8_t value);
    uint8_t GetPixel(int32_t x, int32_t y) const;
    void SetPixel(int32_t x, int32_t y, uint8_t value);
    uint8_t* Row(int32_t y) { return m_bits.data() + int64_t(m_height - 1 - y) * m_rowLen; }
    const uint8_t* Row(int32_t y) const { return m_bits.data() + int64_t(m_height - 1 - y) * m_rowLen; }
    // Keeps the overlapping rows and clips the bounding box.
    void Resize(int32_t width, int32_t height);
    void RecomputeBoundingBox();

    int32_t Width() const { return m_width; }
    int32_t Height() const { return m_height; }
    int BitsPerPixel() const { return m_bits8 ? 8 : 1; }
    int32_t RowLen() const { return m_rowLen; }
    bool IsEmpty() const { return m_width <= 0 || m_height <= 0; }
    // No transparent pixel (padding bits and bytes are not looked at).
    bool Full() const;
    int32_t X1() const { return m_x1; }
    int32_t Y1() const { return m_y1; }
    int32_t X2() const { return m_x2; }
    int32_t Y2() const { return m_y2; }

private:
    void ResetBox() {
        m_x1 = m_y1 = INT_MAX;
        m_x2 = m_y2 = 0;
    }
    void Widen(int32_t x, int32_t y);

    int32_t m_width = 0, m_height = 0, m_rowLen = 0;
    bool m_bits8 = true;
    std::vector<uint8_t> m_bits;
    int32_t m_x1 = INT_MAX, m_y1 = INT_MAX, m_x2 = 0, m_y2 = 0;
};

// Whether `width` pixels of a 1- or 8-bit row are all opaque (every bit 1,
// every byte 255); what lies past them in the row is not read.
bool RowFullyOpaque(const uint8_t* row, int32_t width, int bitsPerPixel);

// A plain scratch raster (resampling): bottom-up 4-byte rows.
class TIEWorkBitmap {
public:
    // Same three values again keep the block.
    bool Allocate(int32_t width, int32_t height, int bitsPerPixel);
    uint8_t* Row(int32_t y) { return m_bits.data() + int64_t(m_height - 1 - y) * m_rowLen; }
    int32_t Width() const { return m_width; }
    int32_t Height() const { return m_height; }
    int BitsPerPixel() const { return m_bpp; }
    int32_t RowLen() const { return m_rowLen; }

private:
    int32_t m_width = 0, m_height = 0, m_rowLen = 0;
    int m_bpp = 0;
    std::vector<uint8_t> m_bits;
};

}  // namespace velmora
