// TIEBitmap: the one in-memory image of the library.
//
// Row 0 is the top row for every caller. Storage rows lie bottom-up, padded to
// the row alignment (32 bits unless changed). Pixels live in one aligned heap
// block (ieMemoryBlock, or a few segments when one block cannot be had), in a
// memory-mapped temporary file (ieTempFile, for images above MemoryThreshold),
// or in a platform raster (ieTBitmap), which cannot hold ie32f, ieCMYK,
// ieRGB48 and ieCIELab and holds ieGray16 as ieGray8.
//
// New pixels and palettes are zero-filled. Every allocation is checked against
// the process-wide pixel limit, so a hostile header cannot ask for more.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "image/pixel_layout.h"

namespace velmora {

namespace platform {
class TIEPlatformBitmap;
}

class TIEMask;

enum TIELocation : uint8_t { ieMemoryBlock = 0, ieTempFile = 1, ieTBitmap = 2 };

// Process-wide settings of the image buffer. Meant to be set before images are
// created; read without locks.
struct TIEBitmapSettings {
    // Largest pixel buffer (row length x height, in bytes) any bitmap may
    // allocate. Larger requests fail cleanly. Default 2 GiB.
    static int64_t PixelLimit();
    static void SetPixelLimit(int64_t bytes);
    // Override of MemoryThreshold for new bitmaps; -1 = unset.
    static int64_t MemoryThresholdOverride();
    static void SetMemoryThresholdOverride(int64_t bytes);
    // Fall-backs when one memory block cannot be had (both default on).
    static bool SegmentedFallback();
    static void SetSegmentedFallback(bool on);
    static bool FileFallback();
    static void SetFileFallback(bool on);
};

// True when an image of that size and layout may be allocated: both sides
// positive and the buffer (computed in 64 bits) within the pixel limit.
// Decoders call this before they trust a header's dimensions.
bool IEImageSizeAllowed(int64_t width, int64_t height, TIEPixelLayout layout);
// The same check for a raw buffer of `bitsPerPixel` (e.g. a decoder's scratch).
bool IEBufferSizeAllowed(int64_t width, int64_t height, int64_t bitsPerPixel);

// The last buffer this thread was refused for the pixel limit, so that a load
// that fails without a reason of its own can say why.
struct TIESizeRefusal {
    int64_t Width = 0, Height = 0, Bytes = 0;  // Bytes 0: none since the reset
};
TIESizeRefusal IELastSizeRefusal();
void IEResetSizeRefusal();

class TIEBitmap {
public:
    TIEBitmap();
    TIEBitmap(int32_t width, int32_t height, TIEPixelLayout layout);
    ~TIEBitmap();
    TIEBitmap(const TIEBitmap&) = delete;
    TIEBitmap& operator=(const TIEBitmap&) = delete;

    // --- geometry and storage -------------------------------------------
    int32_t Width() const { return m_width; }
    int32_t Height() const { return m_height; }
    int32_t BitCount() const { return m_bitCount; }
    int32_t ChannelCount() const { return m_channelCount; }
    int32_t RowLen() const { return m_rowLen; }
    TIEPixelLayout Layout() const { return m_layout; }
    bool IsEmpty() const { return m_width == 0 || m_height == 0 || m_rowLen == 0 || m_bitCount == 0; }

    TIELocation Location() const { return m_location; }
    // Moves the pixels to another location, keeping size, layout, palette and
    // alpha channel (Allocate may still choose by MemoryThreshold).
    void SetLocation(TIELocation location);
    int64_t MemoryThreshold() const { return m_memoryThreshold; }

    // Allocates width x height pixels of `layout` (zero-filled). With nothing
    // changed since the last successful Allocate of the same geometry, keeps
    // the pixels. Returns false (and leaves a 0 x 0 image) on failure.
    bool Allocate(int32_t width, int32_t height, TIEPixelLayout layout);
    // Releases pixels, palette, alpha channel; the layout value is kept.
    void Free();

    void SetWidth(int32_t width);
    void SetHeight(int32_t height);
    // Keeps the picture and changes the canvas. Alignment 0 left/top,
    // 1 centre, 2 right/bottom. New area: fillColor (0x00RRGGBB or grey
    // value, as Fill takes it) and alphaFill in the alpha channel.
    void ResizeCanvas(int32_t newWidth, int32_t newHeight, double fillColor, int alphaFill, int hAlign,
                      int vAlign);

    int32_t RowAlignment() const { return m_rowAlignment; }
    void SetRowAlignment(int32_t bits);

    // Hands all storage, geometry, palette, alpha channel and settings to an
    // empty target and becomes empty.
    void SwapOut(TIEBitmap& target);

    // Becomes an ieMemoryBlock image over a caller's buffer, never freed here.
    // Rows of the buffer run top-down unless bottomUp is set.
    void WrapExternalBuffer(void* data, int32_t width, int32_t height, TIEPixelLayout layout, bool bottomUp);
    // Becomes an ieTBitmap image over somebody else's platform raster.
    void WrapPlatformBitmap(platform::TIEPlatformBitmap* bitmap);
    platform::TIEPlatformBitmap* PlatformBitmap() const { return m_platform; }

    // --- rows -------------------------------------------------------------
    // Address of picture row `row` (0 = top). All rows stay valid together.
    uint8_t* Scanline(int32_t row) {
        if (m_rowFlip) row = m_height - 1 - row;
        if (m_segmentRows == 0) return m_topRow - int64_t(row) * m_rowLen;
        return m_segments[row / m_segmentRows] + int64_t(row % m_segmentRows) * m_rowLen;
    }
    const uint8_t* Scanline(int32_t row) const { return const_cast<TIEBitmap*>(this)->Scanline(row); }

    // Rows fetched this way stay valid until released. Storage is mapped, so
    // these are Scanline with bookkeeping kept for callers written that way.
    uint8_t* FetchRowKeep(int32_t row) { return Scanline(row); }
    void ReleaseKeptRow(int32_t) {}
    void ReleaseAllRows() {}
    // 1 = rows will only be read, 2 = only written, 3 = both (default).
    uint8_t AccessMode() const { return m_accessMode; }
    void SetAccessMode(uint8_t mode) { m_accessMode = mode; }

    // --- copy and convert -------------------------------------------------
    // Exact copy: geometry, layout, pixels, palette, alpha channel, AlphaFull,
    // row alignment, BWConversion. An empty source empties this image.
    void Assign(const TIEBitmap& source);
    // Copies a platform raster (1, 4, 8, 15/16, 24, 32 bits) into this image.
    void Assign(platform::TIEPlatformBitmap& source);
    // Geometry, layout, pixels and palette; keeps this image's alpha channel
    // and settings. Does nothing for an empty source.
    void AssignImage(const TIEBitmap& source);
    void CopyPaletteTo(TIEBitmap& target) const;
    // Pixel layout conversion (image/layout_conversion.cpp).
    void ChangeLayout(TIEPixelLayout layout);
    void CopyAndConvert(TIEBitmap& source);
    // Copies a rectangle into target at (tx, ty), clipped against both images.
    void CopyRectTo(TIEBitmap& target, int32_t sx, int32_t sy, int32_t width, int32_t height, int32_t tx,
                    int32_t ty) const;
    // Fill: grey layouts take the value itself; colour layouts take a colour
    // 0x00RRGGBB. Fill updates AlphaFull; FillRect (inclusive corners,
    // clipped) does not.
    void Fill(double value);
    void FillRect(int32_t x1, int32_t y1, int32_t x2, int32_t y2, double value);
    // Blend applies to ieRGB24 only: c = bg + floor((c - bg) * a / 256).
    void RemoveAlphaChannel(bool blend = false, uint32_t background = 0xFFFFFF);

    // --- palette ------------------------------------------------------------
    int32_t PaletteCount() const { return int32_t(m_palette.size()); }
    TRGB* Palette() { return m_palette.empty() ? nullptr : m_palette.data(); }
    const TRGB* Palette() const { return m_palette.empty() ? nullptr : m_palette.data(); }
    // Reads outside 0..count-1 leave `out` untouched and return false.
    bool ReadPaletteEntry(int32_t index, TRGB& out) const;
    // Writes outside 0..count-1 are ignored.
    void WritePaletteEntry(int32_t index, TRGB color);
    // Replaces the palette by `count` entries (0..256).
    void SetPalette(const TRGB* entries, int32_t count);

    uint8_t BWConversion() const { return m_bwConversion; }
    void SetBWConversion(uint8_t v) { m_bwConversion = v; }
    int32_t PaletteColors() const { return m_paletteColors; }
    void SetPaletteColors(int32_t v) { m_paletteColors = v; }
    double Gray16Low() const { return m_gray16Low; }
    double Gray16High() const { return m_gray16High; }
    void SetGray16Range(double low, double high) {
        m_gray16Low = low;
        m_gray16High = high;
    }

    // --- pixels -------------------------------------------------------------
    uint8_t PixelByte(int32_t x, int32_t y) const { return Scanline(y)[x]; }
    void SetPixelByte(int32_t x, int32_t y, uint8_t v);
    bool PixelBit(int32_t x, int32_t y) const { return (Scanline(y)[x >> 3] >> (7 - (x & 7))) & 1; }
    void SetPixelBit(int32_t x, int32_t y, bool v);
    uint16_t PixelWord(int32_t x, int32_t y) const;
    void SetPixelWord(int32_t x, int32_t y, uint16_t v);
    float PixelFloat(int32_t x, int32_t y) const;
    void SetPixelFloat(int32_t x, int32_t y, float v);
    uint32_t PixelDWord(int32_t x, int32_t y) const;
    void SetPixelDWord(int32_t x, int32_t y, uint32_t v);
    TRGB PixelRGB(int32_t x, int32_t y) const;
    void SetPixelRGB(int32_t x, int32_t y, TRGB v);
    void PixelRGB48(int32_t x, int32_t y, uint16_t& r, uint16_t& g, uint16_t& b) const;
    void SetPixelRGB48(int32_t x, int32_t y, uint16_t r, uint16_t g, uint16_t b);
    // Any layout read as a colour (image/layout_conversion.cpp).
    TRGB ReadPixelAsColor(int32_t x, int32_t y) const;

    // --- alpha ----------------------------------------------------------------
    bool HasAlphaChannel() const { return m_alpha != nullptr; }
    // The opacity plane (ieGray8, 0 transparent, 255 opaque), created filled
    // with 255 on first request. Null for a bitmap that is itself an alpha plane.
    TIEBitmap* AlphaChannel();
    const TIEBitmap* ExistingAlphaChannel() const { return m_alpha.get(); }
    void ReplaceAlphaChannel(std::unique_ptr<TIEBitmap> alpha);
    uint8_t Alpha(int32_t x, int32_t y);
    void SetAlpha(int32_t x, int32_t y, uint8_t v);
    bool IsAlphaOf() const { return m_isAlphaOf; }
    bool AlphaFull() const { return m_alphaFull; }
    void SetAlphaFull(bool v) { m_alphaFull = v; }
    void RecomputeAlphaFull();
    bool IsAllZero() const;
    bool IsGrayScale() const;
    // This (alpha) image takes the mask's plane: ieBW1 for a 1-bit mask,
    // ieGray8 for an 8-bit one; no mask fills with 255.
    void AlphaFromMask(const TIEMask* mask);
    // A mask from this image: ieBW1 -> 1 bit, ieGray8 -> 8 bits, ieRGB24 ->
    // 8 bits of grey shifted right by 2.
    void MaskFromImage(TIEMask& mask) const;

private:
    void ResetGeometry();
    void ReleaseStorage();
    bool AllocateMemory(int64_t size);
    bool AllocateTempFile(int64_t size);
    bool AllocatePlatform();
    void UpdateRowBase();
    void SyncPlatformLayout();
    void PushPaletteToPlatform();
    void CopyRowsFrom(const TIEBitmap& source);
    void ChangeSizeKeepingPixels(int32_t width, int32_t height);

    // storage
    uint8_t* m_base = nullptr;   // aligned first byte of the block (bottom row)
    void* m_rawBlock = nullptr;  // what the allocator returned
    int64_t m_blockSize = 0;
    int m_mappedFd = -1;               // ieTempFile: descriptor of the mapped file
    std::vector<uint8_t*> m_segments;  // segmented ieMemoryBlock: top-down inside
    int32_t m_segmentRows = 0;         // rows per segment; 0 = one block
    uint8_t* m_topRow = nullptr;       // address of row 0 in a one-block image
    platform::TIEPlatformBitmap* m_platform = nullptr;
    std::unique_ptr<platform::TIEPlatformBitmap> m_ownedPlatform;
    bool m_wrapsPlatform = false;
    bool m_wrapsBuffer = false;
    bool m_rowFlip = false;

    std::vector<TRGB> m_palette;
    std::unique_ptr<TIEBitmap> m_alpha;

    int32_t m_width = 0, m_height = 0;
    int32_t m_bitCount = 0, m_channelCount = 0, m_rowLen = 0;
    TIEPixelLayout m_layout = ieNone;
    bool m_isAlphaOf = false;
    TIELocation m_location = ieTempFile;
    bool m_alphaFull = false;
    int64_t m_memoryThreshold = 0;
    uint8_t m_bwConversion = 1;
    int32_t m_paletteColors = 256;
    double m_gray16Low = 0, m_gray16High = 0;
    int32_t m_rowAlignment = 32;
    uint8_t m_accessMode = 3;
    bool m_needsAllocation = true;
};

}  // namespace velmora
