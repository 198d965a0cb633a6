/*
 * Holds one raster image whose pixel rows live in one of several stores: a 64-byte-aligned heap
 * block, a set of heap segments of whole rows, a memory-mapped temporary file, a platform bitmap
 * it owns or wraps, or a caller's buffer. Allocate first checks the size against the pixel limit
 * with IEBufferSizeAllowed, then picks the store from m_location and a memory threshold, trying
 * the fallbacks the process-wide settings allow. Operations that change size, row alignment or
 * store move the current pixels into a scratch bitmap with SwapOut, allocate afresh and copy the
 * rows back. An optional alpha plane is a child TIEBitmap marked m_isAlphaOf, and m_alphaFull
 * records whether the pixels are known to be all at their maximum value.
 */
#include "image/bitmap.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "image/color_rules.h"
#include "image/mask.h"
#include "platform/dib.h"
#include "platform/platform.h"

namespace velmora {

namespace {

// The host may set the limit through the environment (a byte count such as
// "4G"); a value that does not parse keeps the default.
int64_t InitialPixelLimit() {
    int64_t bytes = 0;
    const char* text = std::getenv("VELMORA_PIXEL_LIMIT");
    // Only a parsed, positive count replaces the default; a zero or negative one keeps it.
    if (text && platform::ParseByteCount(text, bytes) && bytes > 0) return bytes;
    // Default 2 << 30 = 2147483648 bytes.
    return int64_t(2) << 30;
}

// Read from the environment once, during static initialisation; after that only SetPixelLimit
// changes it. These four settings are atomics shared by all threads and read at each use, so a
// change affects only later size checks and allocations.
std::atomic<int64_t> g_pixelLimit{InitialPixelLimit()};
// Any negative value means no override; 0 is a real override.
std::atomic<int64_t> g_thresholdOverride{-1};
std::atomic<bool> g_segmentedFallback{true};
std::atomic<bool> g_fileFallback{true};

// Smallest segment worth trying once the first split into 4 blocks has failed: 10 * 1024 * 1024 =
// 10485760 bytes.
constexpr int64_t kMinSegmentBytes = 10 * 1024 * 1024;

// Above this threshold Allocate moves a memory-block image to a temporary file. It is the override
// when set, else total physical memory divided by 1.3 (17179869184 bytes give 13215284756), or a
// fixed 33554432 bytes when the platform reports 0.
int64_t DefaultMemoryThreshold() {
    int64_t over = g_thresholdOverride.load();
    if (over >= 0) return over;
    uint64_t total = platform::TotalPhysicalMemory();
    if (total == 0) return 33554432;
    return int64_t(double(total) / 1.3);
}

// Bits per pixel of the platform raster for a layout; 0 when it cannot hold it.
int PlatformBitsFor(TIEPixelLayout layout) {
    // ieGray16 maps to 8 bits because AllocatePlatform stores it as ieGray8; layouts giving 0 are
    // converted to ieRGB24 by SetLocation and Assign before they go to the platform.
    switch (layout) {
        case ieBW1: return 1;
        case iePal8:
        case ieGray8:
        case ieGray16: return 8;
        case ieRGB24: return 24;
        case ieRGB32: return 32;
        default: return 0;
    }
}

// Entry i must be (i, i, i) for every i; an empty table is no ramp.
bool IsGrayRamp(const std::vector<TRGB>& table) {
    if (table.empty()) return false;
    for (size_t i = 0; i < table.size(); ++i) {
        if (table[i].r != i || table[i].g != i || table[i].b != i) return false;
    }
    return true;
}

// Bytes of one pixel for the byte-wise copies of CopyRectTo; 0 = bit-wise.
int PixelBytes(TIEPixelLayout layout) { return layout == ieBW1 ? 0 : LayoutBits(layout) / 8; }

}  // namespace

// These getters and setters touch only the process-wide atomics above; no existing bitmap is
// re-checked when they change.
int64_t TIEBitmapSettings::PixelLimit() { return g_pixelLimit.load(); }
void TIEBitmapSettings::SetPixelLimit(int64_t bytes) { g_pixelLimit = bytes; }
int64_t TIEBitmapSettings::MemoryThresholdOverride() { return g_thresholdOverride.load(); }
void TIEBitmapSettings::SetMemoryThresholdOverride(int64_t bytes) { g_thresholdOverride = bytes; }
bool TIEBitmapSettings::SegmentedFallback() { return g_segmentedFallback.load(); }
void TIEBitmapSettings::SetSegmentedFallback(bool on) { g_segmentedFallback = on; }
bool TIEBitmapSettings::FileFallback() { return g_fileFallback.load(); }
void TIEBitmapSettings::SetFileFallback(bool on) { g_fileFallback = on; }

// Last size refusal on this thread. It is written only when the byte limit or the 32-bit row
// length refuses a request, not for non-positive or oversized sides, so reset it with
// IEResetSizeRefusal before a call to tell which refusal it reports.
thread_local TIESizeRefusal t_refusal;

// Tests rowLength <= limit / height instead of multiplying, so the check cannot overflow; with
// integer division the two agree. Example: limit 2147483648 and height 1000 allow rows of up to
// 2147483 bytes, so 100000 pixels of 24 bits (300000 bytes of pixel data) pass.
bool IEBufferSizeAllowed(int64_t width, int64_t height, int64_t bitsPerPixel) {
    if (width <= 0 || height <= 0 || bitsPerPixel <= 0) return false;
    if (width > INT32_MAX || height > INT32_MAX || bitsPerPixel > 1024) return false;
    const int64_t rowLength = RowLength(width, int(bitsPerPixel));
    if (rowLength <= INT32_MAX && rowLength <= g_pixelLimit.load() / height) return true;
    // A row may take up to 2^38 bytes: the product saturates.
    t_refusal = {width, height, rowLength > INT64_MAX / height ? INT64_MAX : rowLength * height};
    return false;
}

// Returns a copy; the record stays until the next refusal or reset on this thread.
TIESizeRefusal IELastSizeRefusal() { return t_refusal; }
void IEResetSizeRefusal() { t_refusal = {}; }

// ieNone is refused before LayoutBits is asked for its bit count.
bool IEImageSizeAllowed(int64_t width, int64_t height, TIEPixelLayout layout) {
    return layout != ieNone && IEBufferSizeAllowed(width, height, LayoutBits(layout));
}

// ---------------------------------------------------------------------------

TIEBitmap::TIEBitmap() : m_memoryThreshold(DefaultMemoryThreshold()) {}

// A failed Allocate leaves the object empty with no error reported; the memory threshold was taken
// once from DefaultMemoryThreshold by the delegated constructor.
TIEBitmap::TIEBitmap(int32_t width, int32_t height, TIEPixelLayout layout) : TIEBitmap() {
    Allocate(width, height, layout);
}

// Palette and alpha plane go with their members; only the pixel store needs explicit release.
TIEBitmap::~TIEBitmap() { ReleaseStorage(); }

// m_layout is kept, so a later Allocate or size change still knows the layout.
void TIEBitmap::ResetGeometry() {
    m_width = m_height = 0;
    m_rowLen = m_bitCount = m_channelCount = 0;
    m_topRow = nullptr;
}

// A mapped file is unmapped and closed; otherwise the heap block is freed unless it belongs to a
// caller's buffer. Segments are freed in every case. A wrapped platform bitmap keeps m_platform
// and m_wrapsPlatform, so Allocate can reshape the same object; an owned one is destroyed.
void TIEBitmap::ReleaseStorage() {
    if (m_mappedFd >= 0) {
        if (m_base) platform::FdUnmap(m_base, m_blockSize);
        platform::FdClose(m_mappedFd);
        m_mappedFd = -1;
    } else if (!m_wrapsBuffer) {
        std::free(m_rawBlock);
    }
    for (uint8_t* seg : m_segments) std::free(seg);
    m_segments.clear();
    m_segmentRows = 0;
    m_rawBlock = nullptr;
    m_base = nullptr;
    m_blockSize = 0;
    m_wrapsBuffer = false;
    m_rowFlip = false;
    if (!m_wrapsPlatform) {
        m_ownedPlatform.reset();
        m_platform = nullptr;
    }
}

// Unlike ReleaseStorage, also drops palette, alpha plane and size, and marks the image for
// reallocation.
void TIEBitmap::Free() {
    ReleaseStorage();
    m_palette.clear();
    m_alpha.reset();
    ResetGeometry();
    m_needsAllocation = true;
}

// Only contiguous stores get a top-row pointer: the last row in memory, at rowLen * (height - 1),
// e.g. base + 48 for rows of 12 bytes and height 5. Segmented or empty images get nullptr.
void TIEBitmap::UpdateRowBase() {
    if (m_segmentRows == 0 && m_base && m_height > 0)
        m_topRow = m_base + int64_t(m_rowLen) * (m_height - 1);
    else
        m_topRow = nullptr;
}

// calloc zeroes the pixels and adds 128 spare bytes; rounding up to a 64-byte boundary moves the
// start by at most 63 of them, e.g. a block at 0x1008 gives a base at 0x1040. m_rawBlock keeps the
// pointer that free needs.
bool TIEBitmap::AllocateMemory(int64_t size) {
    void* raw = std::calloc(size_t(size) + 128, 1);
    if (raw) {
        platform::AdviseLargePages(raw, size_t(size) + 128);
        m_rawBlock = raw;
        m_base = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(raw) + 63) & ~uintptr_t(63));
        m_blockSize = size;
        return true;
    }
    // Reached only when the single block cannot be had.
    if (!TIEBitmapSettings::SegmentedFallback()) return false;
    // Spread the image over 4, 8, 16 ... blocks of whole rows.
    for (int64_t n = 4; n < m_height; n *= 2) {
        // Each try uses ceil(height / n) rows per segment; the loop does not run for heights of 4
        // or less, which then fail. Example: height 1000 and rows of 40000 bytes try n = 4 (250
        // rows, 10000000-byte segments); if that fails, n = 8 gives 5000000 bytes, under
        // kMinSegmentBytes, and the search stops.
        const int64_t rowsPer = (m_height + n - 1) / n;
        const int64_t segSize = rowsPer * m_rowLen;
        if (segSize < kMinSegmentBytes && n > 4) break;
        std::vector<uint8_t*> segs;
        // count can be below n: height 9 with n = 4 gives 3 rows per segment and only 3 segments.
        const int64_t count = (m_height + rowsPer - 1) / rowsPer;
        for (int64_t i = 0; i < count; ++i) {
            auto* seg = static_cast<uint8_t*>(std::calloc(size_t(segSize), 1));
            if (!seg) break;
            segs.push_back(seg);
        }
        // All or nothing: a partial set is freed before the next, finer split. m_base stays null
        // for segmented storage.
        if (int64_t(segs.size()) == count) {
            m_segments = std::move(segs);
            m_segmentRows = int32_t(rowsPer);
            return true;
        }
        for (uint8_t* seg : segs) std::free(seg);
    }
    return false;
}

// Each failure closes the descriptor and leaves the object unchanged; on success the mapping is
// released through m_mappedFd, not free.
bool TIEBitmap::AllocateTempFile(int64_t size) {
    int fd = platform::CreateTempFile("IMG");
    if (fd < 0) return false;
    if (!platform::FdReserve(fd, size)) {
        platform::FdClose(fd);
        return false;
    }
    void* p = platform::FdMap(fd, size);
    if (!p) {
        platform::FdClose(fd);
        return false;
    }
    m_mappedFd = fd;
    m_base = static_cast<uint8_t*>(p);
    m_blockSize = size;
    return true;
}

// Works on the fields Allocate has set. ieGray16 becomes ieGray8, and bit count, channels and row
// length are recomputed for it; this row length ignores m_rowAlignment. The platform's own row
// length sizes m_blockSize.
bool TIEBitmap::AllocatePlatform() {
    const int bits = PlatformBitsFor(m_layout);
    if (bits == 0) return false;
    if (m_layout == ieGray16) m_layout = ieGray8;
    m_bitCount = LayoutBits(m_layout);
    m_channelCount = LayoutChannels(m_layout);
    m_rowLen = int32_t(RowLength(m_width, m_bitCount));
    const uint64_t avail = platform::AvailablePhysicalMemory();
    // An available-memory figure of 0 is taken as unknown and refuses nothing.
    if (avail != 0 && uint64_t(m_rowLen) * uint64_t(m_height) > avail) return false;
    if (!m_platform) {
        m_ownedPlatform = std::make_unique<platform::TIEPlatformBitmap>();
        m_platform = m_ownedPlatform.get();
    }
    if (!m_platform->Reshape(m_width, m_height, bits)) return false;
    auto& table = m_platform->ColorTable();
    table.clear();
    // A grey-ramp table makes SyncPlatformLayout read the raster as ieGray8; other layouts start
    // with an empty table.
    if (m_layout == ieGray8) {
        table.resize(256);
        for (int i = 0; i < 256; ++i) table[i] = TRGB{uint8_t(i), uint8_t(i), uint8_t(i)};
    }
    m_base = m_platform->Bits();
    m_blockSize = m_platform->RowLength() * m_height;
    // For iePal8 the 256 zero entries Allocate made replace the table; ieGray8 has no palette, so
    // its ramp stays.
    PushPaletteToPlatform();
    return true;
}

bool TIEBitmap::Allocate(int32_t width, int32_t height, TIEPixelLayout layout) {
    // Returns early, keeping the pixels, only when nothing changes and the image holds pixels.
    if (!m_needsAllocation && width == m_width && height == m_height && layout == m_layout && !IsEmpty())
        return true;
    // A wrapped platform bitmap is reshaped in place, so only its alpha and palette are dropped;
    // any other store is freed.
    const bool keepPlatform = m_wrapsPlatform;
    if (keepPlatform) {
        m_alpha.reset();
        m_palette.clear();
    } else {
        Free();
    }
    m_needsAllocation = false;
    m_layout = layout;
    m_width = width;
    m_height = height;
    // On failure the image ends empty: geometry and palette are cleared, m_layout keeps the
    // requested value, and the store is released unless it is a wrapped platform bitmap.
    auto fail = [&] {
        if (!keepPlatform) ReleaseStorage();
        m_palette.clear();
        ResetGeometry();
        return false;
    };
    // layout >= kLayoutCount rejects values outside the enum.
    if (width <= 0 || height <= 0 || layout == ieNone || layout >= kLayoutCount) return fail();
    m_bitCount = LayoutBits(layout);
    m_channelCount = LayoutChannels(layout);
    const int64_t rowLen = RowLength(width, m_bitCount, m_rowAlignment);
    if (rowLen > INT32_MAX || !IEBufferSizeAllowed(width, height, m_bitCount)) return fail();
    m_rowLen = int32_t(rowLen);
    // Both factors are at most INT32_MAX here, so the product fits in 64 bits.
    const int64_t size = rowLen * height;
    if (layout == iePal8) m_palette.assign(256, TRGB{});

    // Example: with a threshold of 100 MB, a 150 MB image asked for in memory goes to a temporary
    // file and a 50 MB one asked for in a file goes to memory; the switched location stays in
    // m_location. ieTBitmap is not switched.
    if (m_location == ieTempFile && size < m_memoryThreshold)
        m_location = ieMemoryBlock;
    else if (m_location == ieMemoryBlock && size > m_memoryThreshold)
        m_location = ieTempFile;

    bool ok = false;
    // The fallbacks run in order: file to memory, then memory (segments included) to file when
    // FileFallback allows; the platform store has none.
    if (m_location == ieTempFile) {
        ok = AllocateTempFile(size);
        if (!ok) m_location = ieMemoryBlock;
    }
    if (m_location == ieMemoryBlock) {
        ok = AllocateMemory(size);
        if (!ok && TIEBitmapSettings::FileFallback()) {
            m_location = ieTempFile;
            ok = AllocateTempFile(size);
        }
    }
    if (m_location == ieTBitmap) ok = AllocatePlatform();
    if (!ok) return fail();
    UpdateRowBase();
    // A new store holds no known opaque pixels, so m_alphaFull starts false.
    m_alphaFull = false;
    return true;
}

// ---------------------------------------------------------------------------

void TIEBitmap::SwapOut(TIEBitmap& t) {
    // Afterwards t owns this image's store, pixels, palette and alpha, and this one is empty but
    // keeps its location, layout, alignment and conversion settings. t is freed first and this one
    // after the swap, so anything t held is released rather than kept. Callers pass a new scratch
    // bitmap. m_memoryThreshold and m_accessMode are not exchanged.
    t.Free();
    std::swap(m_base, t.m_base);
    std::swap(m_rawBlock, t.m_rawBlock);
    std::swap(m_blockSize, t.m_blockSize);
    std::swap(m_mappedFd, t.m_mappedFd);
    std::swap(m_segments, t.m_segments);
    std::swap(m_segmentRows, t.m_segmentRows);
    std::swap(m_topRow, t.m_topRow);
    std::swap(m_platform, t.m_platform);
    std::swap(m_ownedPlatform, t.m_ownedPlatform);
    std::swap(m_wrapsPlatform, t.m_wrapsPlatform);
    std::swap(m_wrapsBuffer, t.m_wrapsBuffer);
    std::swap(m_rowFlip, t.m_rowFlip);
    std::swap(m_palette, t.m_palette);
    std::swap(m_alpha, t.m_alpha);
    std::swap(m_width, t.m_width);
    std::swap(m_height, t.m_height);
    std::swap(m_bitCount, t.m_bitCount);
    std::swap(m_channelCount, t.m_channelCount);
    std::swap(m_rowLen, t.m_rowLen);
    std::swap(m_layout, t.m_layout);
    std::swap(m_isAlphaOf, t.m_isAlphaOf);
    std::swap(m_location, t.m_location);
    std::swap(m_alphaFull, t.m_alphaFull);
    std::swap(m_bwConversion, t.m_bwConversion);
    std::swap(m_paletteColors, t.m_paletteColors);
    std::swap(m_gray16Low, t.m_gray16Low);
    std::swap(m_gray16High, t.m_gray16High);
    std::swap(m_rowAlignment, t.m_rowAlignment);
    std::swap(m_needsAllocation, t.m_needsAllocation);
    // Releases what came over from t; the settings lost with it are copied back below.
    Free();
    // This image keeps being what it was asked to be: the settings stay.
    m_location = t.m_location;
    m_isAlphaOf = t.m_isAlphaOf;
    m_bwConversion = t.m_bwConversion;
    m_paletteColors = t.m_paletteColors;
    m_gray16Low = t.m_gray16Low;
    m_gray16High = t.m_gray16High;
    m_rowAlignment = t.m_rowAlignment;
    m_layout = t.m_layout;
}

// Row copy of min(row lengths) bytes. A ieGray16 source landing in a platform
// raster (which holds it as ieGray8) gives its high bytes.
void TIEBitmap::CopyRowsFrom(const TIEBitmap& source) {
    const int32_t rows = std::min(m_height, source.m_height);
    // A 16-bit value 0x1234 stored as bytes 34 12 becomes 0x12: byte 2x + 1 is the high byte of
    // the little-endian word PixelWord reads.
    if (source.m_layout == ieGray16 && m_layout == ieGray8) {
        const int32_t w = std::min(m_width, source.m_width);
        for (int32_t y = 0; y < rows; ++y) {
            const uint8_t* s = source.Scanline(y);
            uint8_t* d = Scanline(y);
            for (int32_t x = 0; x < w; ++x) d[x] = s[2 * x + 1];
        }
        return;
    }
    // Copying min(row lengths) bytes keeps the leading pixels of each row when widths or
    // alignments differ, and writes nothing past the shorter row.
    const int32_t bytes = std::min(m_rowLen, source.m_rowLen);
    for (int32_t y = 0; y < rows; ++y) std::memcpy(Scanline(y), source.Scanline(y), size_t(bytes));
}

// Points at the caller's memory without copying. m_wrapsBuffer stops ReleaseStorage from freeing
// it, so the caller keeps ownership, and the buffer must hold height rows of the row length
// computed here with the current alignment.
void TIEBitmap::WrapExternalBuffer(void* data, int32_t width, int32_t height, TIEPixelLayout layout,
                                   bool bottomUp) {
    Free();
    m_location = ieMemoryBlock;
    m_wrapsBuffer = true;
    m_layout = layout;
    m_width = width;
    m_height = height;
    m_bitCount = LayoutBits(layout);
    m_channelCount = LayoutChannels(layout);
    m_rowLen = int32_t(RowLength(width, m_bitCount, m_rowAlignment));
    m_base = static_cast<uint8_t*>(data);
    // m_rowFlip is set for top-down buffers.
    m_rowFlip = !bottomUp;
    if (layout == iePal8) m_palette.assign(256, TRGB{});
    m_needsAllocation = false;
    UpdateRowBase();
}

// Bit counts 1, 8 and 32 map to ieBW1, iePal8 and ieRGB32; any other count is read as ieRGB24. The
// bitmap is not owned: m_wrapsPlatform keeps it through Free and Allocate.
void TIEBitmap::WrapPlatformBitmap(platform::TIEPlatformBitmap* bitmap) {
    Free();
    m_location = ieTBitmap;
    m_wrapsPlatform = true;
    m_platform = bitmap;
    m_width = bitmap->Width();
    m_height = bitmap->Height();
    switch (bitmap->BitCount()) {
        case 1: m_layout = ieBW1; break;
        case 8: m_layout = iePal8; break;
        case 32: m_layout = ieRGB32; break;
        default: m_layout = ieRGB24; break;
    }
    m_bitCount = LayoutBits(m_layout);
    m_channelCount = LayoutChannels(m_layout);
    m_rowLen = int32_t(bitmap->RowLength());
    m_base = bitmap->Bits();
    if (m_layout == iePal8) {
        m_palette = bitmap->ColorTable();
        m_palette.resize(256);
    }
    // May turn iePal8 into ieGray8 when the table is the grey ramp.
    SyncPlatformLayout();
    m_needsAllocation = false;
    UpdateRowBase();
}

// An 8-bit platform raster reads as ieGray8 when its colour table is the grey
// ramp (or when it is an alpha plane), and as iePal8 otherwise.
void TIEBitmap::SyncPlatformLayout() {
    // Example: 256 entries (0,0,0), (1,1,1) up to (255,255,255) give ieGray8; any other table
    // gives iePal8, with the table copied and padded to 256. Switching to ieGray8 leaves m_palette
    // as it was.
    if (m_location != ieTBitmap || !m_platform || m_platform->BitCount() != 8) return;
    const bool gray = m_isAlphaOf || IsGrayRamp(m_platform->ColorTable());
    const TIEPixelLayout layout = gray ? ieGray8 : iePal8;
    if (layout == m_layout) return;
    m_layout = layout;
    if (layout == iePal8) {
        m_palette = m_platform->ColorTable();
        m_palette.resize(256);
    }
}

void TIEBitmap::PushPaletteToPlatform() {
    // Only platform rasters of at most 8 bits carry a table, and an empty palette leaves the table
    // alone. Pushing a grey ramp makes the image read as ieGray8.
    if (m_location != ieTBitmap || !m_platform || m_platform->BitCount() > 8) return;
    if (m_palette.empty()) return;
    m_platform->ColorTable() = m_palette;
    SyncPlatformLayout();
}

// Moves the pixels to another store: SwapOut parks them in tmp, Allocate makes the new store, and
// rows, palette and alpha come back. An empty image only records the new location. Allocate may
// still switch between memory and file by threshold, so the final location can differ from the one
// asked for. If it fails, the image is left empty and the old pixels go with tmp.
void TIEBitmap::SetLocation(TIELocation location) {
    if (location == m_location) return;
    TIEBitmap tmp;
    SwapOut(tmp);
    m_location = location;
    if (tmp.IsEmpty()) {
        m_alpha = std::move(tmp.m_alpha);
        return;
    }
    if (location == ieTBitmap && PlatformBitsFor(tmp.m_layout) == 0) {
        // The platform raster cannot hold this layout: bring it to one it can.
        tmp.ChangeLayout(ieRGB24);
    }
    // Forces Allocate past its no-change shortcut.
    m_needsAllocation = true;
    if (!Allocate(tmp.m_width, tmp.m_height, tmp.m_layout)) return;
    CopyRowsFrom(tmp);
    if (!tmp.m_palette.empty()) {
        m_palette = tmp.m_palette;
        PushPaletteToPlatform();
    }
    m_alpha = std::move(tmp.m_alpha);
    m_alphaFull = tmp.m_alphaFull;
}

// Only positive multiples of 8 bits are accepted, and only memory-block images store the
// alignment; for other stores m_rowAlignment stays unchanged.
void TIEBitmap::SetRowAlignment(int32_t bits) {
    if (bits == m_rowAlignment) return;
    if (bits <= 0 || bits % 8 != 0) return;
    m_needsAllocation = true;
    if (m_location != ieMemoryBlock || IsEmpty()) {
        if (m_location == ieMemoryBlock) m_rowAlignment = bits;
        return;
    }
    TIEBitmap tmp;
    SwapOut(tmp);
    m_rowAlignment = bits;
    // CopyRowsFrom copies the shorter of the two row lengths, so padding that grows or shrinks is
    // handled; palette and alpha return even if allocation failed.
    if (Allocate(tmp.m_width, tmp.m_height, tmp.m_layout)) CopyRowsFrom(tmp);
    m_palette = tmp.m_palette;
    m_alpha = std::move(tmp.m_alpha);
    m_alphaFull = tmp.m_alphaFull;
}

void TIEBitmap::SetWidth(int32_t width) {
    if (width != m_width) ChangeSizeKeepingPixels(width, m_height);
}

void TIEBitmap::SetHeight(int32_t height) {
    if (height != m_height) ChangeSizeKeepingPixels(m_width, height);
}

// Reallocates with a new size, copying the overlapping rows (and doing the
// same to the alpha channel). Without a layout or with a side of 0 only the
// number is stored.
void TIEBitmap::ChangeSizeKeepingPixels(int32_t width, int32_t height) {
    // The alpha plane is resized first, through this same function.
    if (m_alpha) m_alpha->ChangeSizeKeepingPixels(width, height);
    // Example: an empty image given width -3 stores 0.
    if (m_layout == ieNone || width <= 0 || height <= 0 || IsEmpty()) {
        m_width = std::max(width, 0);
        m_height = std::max(height, 0);
        m_needsAllocation = true;
        return;
    }
    TIEBitmap tmp;
    SwapOut(tmp);
    // The overlap is kept: the smaller height in rows and the shorter row length in bytes; added
    // area is whatever the new store starts with.
    if (Allocate(width, height, tmp.m_layout)) CopyRowsFrom(tmp);
    if (!tmp.m_palette.empty()) SetPalette(tmp.m_palette.data(), int32_t(tmp.m_palette.size()));
    m_alpha = std::move(tmp.m_alpha);
    m_alphaFull = false;
}

void TIEBitmap::ResizeCanvas(int32_t newWidth, int32_t newHeight, double fillColor, int alphaFill, int hAlign,
                             int vAlign) {
    // A non-positive size or an empty image leaves everything as it is.
    if (newWidth <= 0 || newHeight <= 0 || IsEmpty()) return;
    // Alignment 0 keeps the start, 1 centres and 2 keeps the end; the shift goes to the source
    // offset when shrinking and to the target offset when growing. Example: width 100 to 60
    // centred gives delta 40, sx = 20, dx = 0; 100 to 160 with alignment 2 gives sx = 0, dx = 60.
    auto offsets = [](int32_t oldSize, int32_t newSize, int align, int32_t& src, int32_t& dst) {
        src = dst = 0;
        const int32_t delta = newSize > oldSize ? newSize - oldSize : oldSize - newSize;
        const int32_t shift = align == 1 ? delta / 2 : align == 2 ? delta : 0;
        (newSize < oldSize ? src : dst) = shift;
    };
    int32_t sx, dx, sy, dy;
    offsets(m_width, newWidth, hAlign, sx, dx);
    offsets(m_height, newHeight, vAlign, sy, dy);
    // Builds the new canvas in memory, fills it, copies the kept rectangle and hands it back
    // through AssignImage, which keeps img's own alpha and settings; if the canvas cannot be
    // allocated, img stays unchanged.
    auto recanvas = [&](TIEBitmap& img, double fill) {
        TIEBitmap out;
        out.m_location = ieMemoryBlock;
        if (!out.Allocate(newWidth, newHeight, img.m_layout)) return false;
        if (!img.m_palette.empty()) out.SetPalette(img.m_palette.data(), int32_t(img.m_palette.size()));
        out.Fill(fill);
        img.CopyRectTo(out, sx, sy, std::min(img.m_width, newWidth), std::min(img.m_height, newHeight), dx,
                       dy);
        img.AssignImage(out);
        return true;
    };
    // The alpha plane is taken out so it gets its own canvas, filled with alphaFill and placed the
    // same way, and is put back afterwards.
    std::unique_ptr<TIEBitmap> alpha = std::move(m_alpha);
    recanvas(*this, fillColor);
    if (alpha) {
        recanvas(*alpha, alphaFill);
        m_alpha = std::move(alpha);
    }
}

// ---------------------------------------------------------------------------

void TIEBitmap::Assign(const TIEBitmap& source) {
    if (&source == this) return;
    m_needsAllocation = true;
    if (source.IsEmpty()) {
        Free();
        if (!m_isAlphaOf) m_alpha.reset();
        return;
    }
    // src is the bitmap actually copied: source itself, or an ieRGB24 conversion when the platform
    // store cannot hold its layout.
    const TIEBitmap* src = &source;
    TIEBitmap converted;
    if (m_location == ieTBitmap && PlatformBitsFor(source.m_layout) == 0) {
        // The platform raster cannot hold this layout; copy it as ieRGB24.
        converted.m_location = ieMemoryBlock;
        if (!converted.Allocate(source.m_width, source.m_height, ieRGB24)) return;
        converted.CopyAndConvert(const_cast<TIEBitmap&>(source));
        src = &converted;
    }
    if (!m_wrapsPlatform) Free();
    // The row alignment comes from src before allocating, so rows are laid out as in the copy; a
    // failed Allocate returns with the image empty.
    m_rowAlignment = src->m_rowAlignment;
    if (!Allocate(src->m_width, src->m_height, src->m_layout)) return;
    CopyRowsFrom(*src);
    m_alphaFull = source.m_alphaFull;
    // Alpha planes carry no alpha of their own; otherwise the source plane is copied into a plane
    // made by AlphaChannel, recursively through Assign.
    if (!m_isAlphaOf) {
        if (source.m_alpha) {
            AlphaChannel()->Assign(*source.m_alpha);
        } else {
            m_alpha.reset();
        }
    }
    m_palette.clear();
    // The palette count resets to 256 unless src has a palette; an iePal8 copy without one gets
    // 256 zero entries.
    m_paletteColors = 256;
    if (!src->m_palette.empty()) {
        m_palette = src->m_palette;
        m_paletteColors = src->m_paletteColors;
        PushPaletteToPlatform();
    } else if (m_layout == iePal8) {
        m_palette.assign(256, TRGB{});
    }
    m_bwConversion = source.m_bwConversion;
}

void TIEBitmap::AssignImage(const TIEBitmap& source) {
    // Copies only pixels and palette: this image's alpha plane, row alignment, BW conversion and
    // palette-colour count are saved and put back, and any alpha Assign copied from source is
    // dropped. The restored alignment applies at the next allocation; the rows just copied keep
    // the source's row length.
    if (&source == this || source.IsEmpty()) return;
    std::unique_ptr<TIEBitmap> alpha = std::move(m_alpha);
    const int32_t align = m_rowAlignment;
    const uint8_t bw = m_bwConversion;
    const int32_t palColors = m_paletteColors;
    Assign(source);
    m_rowAlignment = align;
    m_bwConversion = bw;
    m_paletteColors = palColors;
    m_alpha = std::move(alpha);
    m_alphaFull = false;
}

void TIEBitmap::Assign(platform::TIEPlatformBitmap& source) {
    const int bits = source.BitCount();
    const auto& table = source.ColorTable();
    TIEPixelLayout layout = ieRGB24;
    // A 1-bit bitmap is ieBW1 only with an empty table or exactly black then white; any other
    // 1-bit table gives iePal8. 8 bits give iePal8, 32 give ieRGB32, all else ieRGB24.
    if (bits == 1) {
        const bool mono = table.empty() ||
                          (table.size() == 2 && table[0] == TRGB{0, 0, 0} && table[1] == TRGB{255, 255, 255});
        layout = mono ? ieBW1 : iePal8;
    } else if (bits == 8) {
        layout = iePal8;
    } else if (bits == 32) {
        layout = ieRGB32;
    }
    Free();
    if (!Allocate(source.Width(), source.Height(), layout)) return;
    for (int32_t y = 0; y < m_height; ++y) {
        const uint8_t* s = source.Row(y);
        uint8_t* d = Scanline(y);
        if (bits == 1 && layout == iePal8) {
            // Each bit, most significant first, becomes an index byte of 0 or 1: byte 0xA0 gives
            // 1, 0, 1, 0, 0, 0, 0, 0.
            for (int32_t x = 0; x < m_width; ++x) d[x] = (s[x >> 3] >> (7 - (x & 7))) & 1;
        } else {
            // Other rows copy bytewise, up to the shorter row length.
            std::memcpy(d, s, size_t(std::min<int64_t>(m_rowLen, source.RowLength())));
        }
    }
    if (layout == iePal8) {
        std::vector<TRGB> pal = table;
        // The table is padded to 256 entries.
        pal.resize(256);
        SetPalette(pal.data(), 256);
    }
}

void TIEBitmap::CopyPaletteTo(TIEBitmap& target) const {
    if (&target == this) return;
    target.SetPalette(Palette(), PaletteCount());
}

void TIEBitmap::CopyRectTo(TIEBitmap& target, int32_t sx, int32_t sy, int32_t width, int32_t height,
                           int32_t tx, int32_t ty) const {
    // Clip against the target, then against the source, moving both starts.
    int64_t w = width, h = height;
    // Copies a width-by-height rectangle from (sx, sy) to (tx, ty), clipped to both images; 64-bit
    // arithmetic keeps the clipping free of int32 overflow. Example: tx = -5, sx = 0, width 20
    // gives w = 15, x0 = 5, x1 = 0.
    int64_t x0 = sx, y0 = sy, x1 = tx, y1 = ty;
    if (x1 < 0) {
        w += x1;
        x0 -= x1;
        x1 = 0;
    }
    if (y1 < 0) {
        h += y1;
        y0 -= y1;
        y1 = 0;
    }
    if (x0 < 0) {
        w += x0;
        x1 -= x0;
        x0 = 0;
    }
    if (y0 < 0) {
        h += y0;
        y1 -= y0;
        y0 = 0;
    }
    // Then the size is cut to what remains in each image past its start.
    w = std::min({w, int64_t(m_width) - x0, int64_t(target.m_width) - x1});
    h = std::min({h, int64_t(m_height) - y0, int64_t(target.m_height) - y1});
    if (w <= 0 || h <= 0) return;
    TIEBitmap& self = const_cast<TIEBitmap&>(*this);
    // Same layouts copy directly and ieBW1 into ieRGB24 gives grey pixels of 0 or 255; any other
    // pair copies nothing.
    if (m_layout == target.m_layout) {
        const int bpp = PixelBytes(m_layout);
        for (int64_t r = 0; r < h; ++r) {
            const uint8_t* s = self.Scanline(int32_t(y0 + r));
            uint8_t* d = target.Scanline(int32_t(y1 + r));
            if (bpp > 0) {
                // Byte layouts move whole pixel runs; memmove allows overlapping source and target
                // bytes.
                std::memmove(d + x1 * bpp, s + x0 * bpp, size_t(w * bpp));
            } else {
                // ieBW1 goes bit by bit, most significant bit first, so runs need not start on a
                // byte.
                for (int64_t i = 0; i < w; ++i) {
                    const int64_t xs = x0 + i, xd = x1 + i;
                    const bool bit = (s[xs >> 3] >> (7 - (xs & 7))) & 1;
                    if (bit)
                        d[xd >> 3] |= uint8_t(0x80 >> (xd & 7));
                    else
                        d[xd >> 3] &= uint8_t(~(0x80 >> (xd & 7)));
                }
            }
        }
    } else if (m_layout == ieBW1 && target.m_layout == ieRGB24) {
        for (int64_t r = 0; r < h; ++r) {
            const uint8_t* s = self.Scanline(int32_t(y0 + r));
            uint8_t* d = target.Scanline(int32_t(y1 + r)) + x1 * 3;
            for (int64_t i = 0; i < w; ++i) {
                const int64_t xs = x0 + i;
                const uint8_t v = ((s[xs >> 3] >> (7 - (xs & 7))) & 1) ? 255 : 0;
                d[3 * i] = d[3 * i + 1] = d[3 * i + 2] = v;
            }
        }
    }
}

namespace {

// The fill value truncated to an integer; NaN and values beyond 64 bits give 0
// instead of an undefined conversion.
int64_t FillInteger(double value) {
    if (!(std::fabs(value) < 9.2e18)) return 0;
    return static_cast<int64_t>(value);
}

// Writes one pixel of `layout` for the fill value; returns its bytes in `px`.
int FillPattern(TIEPixelLayout layout, double value, uint8_t px[8]) {
    // Example: ieGray8 with 300 writes 44, the low byte; ieRGB48 scales each 8-bit channel by 257,
    // so 255 becomes 65535 and 128 becomes 32896. Colour layouts are written blue, green, red.
    // ieBW1 and unknown layouts return 0; FillRect handles ieBW1 itself.
    const auto color = static_cast<uint32_t>(FillInteger(value));
    const TRGB c = ColorToRGB(color);
    switch (layout) {
        case iePal8:
        case ieGray8: px[0] = uint8_t(FillInteger(value)); return 1;
        case ieGray16: {
            const auto w = uint16_t(FillInteger(value));
            px[0] = uint8_t(w);
            px[1] = uint8_t(w >> 8);
            return 2;
        }
        case ie32f: {
            const float f = float(value);
            std::memcpy(px, &f, 4);
            return 4;
        }
        case ieRGB24:
            px[0] = c.b;
            px[1] = c.g;
            px[2] = c.r;
            return 3;
        case ieCMYK: RGBToCMYK(c, px); return 4;
        case ieRGB48: {
            const uint16_t ch[3] = {uint16_t(c.r * 257), uint16_t(c.g * 257), uint16_t(c.b * 257)};
            for (int i = 0; i < 3; ++i) {
                px[2 * i] = uint8_t(ch[i]);
                px[2 * i + 1] = uint8_t(ch[i] >> 8);
            }
            return 6;
        }
        case ieCIELab: RGBToLab(c, px); return 3;
        // FillRect steps 4 bytes per pixel here but copies only these 3.
        case ieRGB32:
            px[0] = c.b;
            px[1] = c.g;
            px[2] = c.r;
            return 3;  // fourth byte kept
        default: return 0;
    }
}

}  // namespace

void TIEBitmap::FillRect(int32_t x1, int32_t y1, int32_t x2, int32_t y2, double value) {
    // Corners are inclusive and clamped to the image; a range left empty after clamping does
    // nothing.
    if (IsEmpty()) return;
    x1 = std::max(x1, 0);
    y1 = std::max(y1, 0);
    x2 = std::min(x2, m_width - 1);
    y2 = std::min(y2, m_height - 1);
    if (x1 > x2 || y1 > y2) return;
    if (m_layout == ieBW1) {
        const bool on = std::trunc(value) != 0;
        for (int32_t y = y1; y <= y2; ++y) {
            uint8_t* row = Scanline(y);
            for (int32_t x = x1; x <= x2; ++x) {
                if (on)
                    row[x >> 3] |= uint8_t(0x80 >> (x & 7));
                else
                    row[x >> 3] &= uint8_t(~(0x80 >> (x & 7)));
            }
        }
        return;
    }
    uint8_t px[8];
    const int n = FillPattern(m_layout, value, px);
    // Layouts FillPattern cannot write are left unchanged.
    if (n == 0) return;
    // The step is the pixel size, which can exceed the pattern length: ieRGB32 steps 4 and writes
    // 3.
    const int stride = m_bitCount / 8;
    for (int32_t y = y1; y <= y2; ++y) {
        uint8_t* row = Scanline(y);
        if (n == 1) {
            std::memset(row + x1, px[0], size_t(x2 - x1 + 1));
            continue;
        }
        for (int32_t x = x1; x <= x2; ++x) std::memcpy(row + int64_t(x) * stride, px, size_t(n));
    }
}

void TIEBitmap::Fill(double value) {
    if (IsEmpty()) return;
    // m_accessMode is held at 2 for the fill and restored afterwards. ieBW1 fills whole rows,
    // padding bits included.
    const uint8_t mode = m_accessMode;
    m_accessMode = 2;
    if (m_layout == ieBW1) {
        const uint8_t byte = std::trunc(value) != 0 ? 0xFF : 0x00;
        for (int32_t y = 0; y < m_height; ++y) std::memset(Scanline(y), byte, size_t(m_rowLen));
    } else {
        FillRect(0, 0, m_width - 1, m_height - 1, value);
    }
    // m_alphaFull follows from the fill value: 255 for byte layouts, 65535 for ieGray16, exactly
    // 1.0 for ie32f, any non-zero value for ieBW1, and a colour with all low 24 bits set for the
    // rest.
    switch (m_layout) {
        case ieBW1: m_alphaFull = value != 0; break;
        case iePal8:
        case ieGray8: m_alphaFull = value == 255; break;
        case ieGray16: m_alphaFull = value == 65535; break;
        case ie32f: m_alphaFull = value == 1; break;
        default: m_alphaFull = (static_cast<uint32_t>(FillInteger(value)) & 0xFFFFFF) == 0xFFFFFF;
    }
    m_accessMode = mode;
}

void TIEBitmap::RemoveAlphaChannel(bool blend, uint32_t background) {
    // Alpha planes and images without alpha are left alone. With blend set and ieRGB24 pixels,
    // each channel moves toward the background by alpha/256 of the difference, since a * 1024 >>
    // 18 divides by 256: value 200, background 0 and alpha 128 give 100. Other layouts just lose
    // the plane.
    if (m_isAlphaOf || !m_alpha) return;
    if (blend && m_layout == ieRGB24 && !IsEmpty()) {
        const TRGB bg = ColorToRGB(background);
        const int bgc[3] = {bg.b, bg.g, bg.r};
        for (int32_t y = 0; y < m_height; ++y) {
            uint8_t* row = Scanline(y);
            const uint8_t* a = m_alpha->Scanline(y);
            for (int32_t x = 0; x < m_width; ++x) {
                for (int c = 0; c < 3; ++c) {
                    const int v = row[3 * x + c];
                    row[3 * x + c] = uint8_t(bgc[c] + (((v - bgc[c]) * (a[x] * 1024)) >> 18));
                }
            }
        }
    }
    m_alpha.reset();
}

// ---------------------------------------------------------------------------

bool TIEBitmap::ReadPaletteEntry(int32_t index, TRGB& out) const {
    // Out-of-range indices leave out untouched and return false.
    if (index < 0 || index >= PaletteCount()) return false;
    out = m_palette[size_t(index)];
    return true;
}

void TIEBitmap::WritePaletteEntry(int32_t index, TRGB color) {
    if (index < 0 || index >= PaletteCount()) return;
    m_palette[size_t(index)] = color;
    // Platform tables are kept in step: one entry when the table is long enough, otherwise the
    // whole palette replaces it; then the layout is read again.
    if (m_location == ieTBitmap && m_platform && m_platform->BitCount() <= 8) {
        auto& table = m_platform->ColorTable();
        if (size_t(index) < table.size())
            table[size_t(index)] = color;
        else
            table = m_palette;
        SyncPlatformLayout();
    }
}

void TIEBitmap::SetPalette(const TRGB* entries, int32_t count) {
    // Counts are clamped to 0..256, a null pointer gives an empty palette, and iePal8 is padded to
    // 256 entries.
    count = std::clamp(count, 0, 256);
    if (!entries) count = 0;
    m_palette.assign(entries, entries + count);
    if (m_layout == iePal8 && m_palette.size() < 256) m_palette.resize(256);
    PushPaletteToPlatform();
}

// ---------------------------------------------------------------------------

void TIEBitmap::SetPixelByte(int32_t x, int32_t y, uint8_t v) {
    // Pixel accessors do no bounds check: x and y must lie inside the image and fit its layout.
    // Setters only clear m_alphaFull, for values below the maximum; they do not set it.
    Scanline(y)[x] = v;
    if (v != 255) m_alphaFull = false;
}

void TIEBitmap::SetPixelBit(int32_t x, int32_t y, bool v) {
    // Bit x lives in byte x >> 3, most significant bit first; only clearing a bit clears
    // m_alphaFull.
    uint8_t* row = Scanline(y);
    if (v)
        row[x >> 3] |= uint8_t(0x80 >> (x & 7));
    else {
        row[x >> 3] &= uint8_t(~(0x80 >> (x & 7)));
        m_alphaFull = false;
    }
}

uint16_t TIEBitmap::PixelWord(int32_t x, int32_t y) const {
    const uint8_t* p = Scanline(y) + 2 * int64_t(x);
    // Words are little-endian: bytes 34 12 read as 0x1234.
    return uint16_t(p[0] | p[1] << 8);
}

void TIEBitmap::SetPixelWord(int32_t x, int32_t y, uint16_t v) {
    uint8_t* p = Scanline(y) + 2 * int64_t(x);
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    if (v != 65535) m_alphaFull = false;
}

float TIEBitmap::PixelFloat(int32_t x, int32_t y) const {
    float f;
    std::memcpy(&f, Scanline(y) + 4 * int64_t(x), 4);
    return f;
}

void TIEBitmap::SetPixelFloat(int32_t x, int32_t y, float v) {
    std::memcpy(Scanline(y) + 4 * int64_t(x), &v, 4);
    // The negated test also clears the flag for NaN.
    if (!(v >= 1.0f)) m_alphaFull = false;
}

uint32_t TIEBitmap::PixelDWord(int32_t x, int32_t y) const {
    uint32_t v;
    std::memcpy(&v, Scanline(y) + 4 * int64_t(x), 4);
    return v;
}

void TIEBitmap::SetPixelDWord(int32_t x, int32_t y, uint32_t v) {
    std::memcpy(Scanline(y) + 4 * int64_t(x), &v, 4);
    // Only 0xFFFFFFFF keeps the flag.
    if (v != 0xFFFFFFFFu) m_alphaFull = false;
}

TRGB TIEBitmap::PixelRGB(int32_t x, int32_t y) const {
    const uint8_t* p = Scanline(y) + 3 * int64_t(x);
    return TRGB{p[0], p[1], p[2]};
}

void TIEBitmap::SetPixelRGB(int32_t x, int32_t y, TRGB v) {
    uint8_t* p = Scanline(y) + 3 * int64_t(x);
    // Stored blue, green, red.
    p[0] = v.b;
    p[1] = v.g;
    p[2] = v.r;
    if (v.b != 255 || v.g != 255 || v.r != 255) m_alphaFull = false;
}

void TIEBitmap::PixelRGB48(int32_t x, int32_t y, uint16_t& r, uint16_t& g, uint16_t& b) const {
    // Three little-endian 16-bit words in the order r, g, b.
    const uint8_t* p = Scanline(y) + 6 * int64_t(x);
    r = uint16_t(p[0] | p[1] << 8);
    g = uint16_t(p[2] | p[3] << 8);
    b = uint16_t(p[4] | p[5] << 8);
}

void TIEBitmap::SetPixelRGB48(int32_t x, int32_t y, uint16_t r, uint16_t g, uint16_t b) {
    uint8_t* p = Scanline(y) + 6 * int64_t(x);
    const uint16_t w[3] = {r, g, b};
    for (int i = 0; i < 3; ++i) {
        p[2 * i] = uint8_t(w[i]);
        p[2 * i + 1] = uint8_t(w[i] >> 8);
    }
    if (r != 65535 || g != 65535 || b != 65535) m_alphaFull = false;
}

// ---------------------------------------------------------------------------

TIEBitmap* TIEBitmap::AlphaChannel() {
    // Alpha planes have none of their own and return nullptr. The plane is made on first use as
    // ieGray8 of the image's size, in the same store except that platform images get a memory
    // block, and filled with 255; an empty image gets an empty plane.
    if (m_isAlphaOf) return nullptr;
    if (!m_alpha) {
        auto alpha = std::make_unique<TIEBitmap>();
        alpha->m_isAlphaOf = true;
        alpha->m_location = m_location == ieTBitmap ? ieMemoryBlock : m_location;
        if (!IsEmpty() && alpha->Allocate(m_width, m_height, ieGray8)) alpha->Fill(255);
        m_alpha = std::move(alpha);
    }
    return m_alpha.get();
}

void TIEBitmap::ReplaceAlphaChannel(std::unique_ptr<TIEBitmap> alpha) {
    if (m_isAlphaOf) return;
    // The plane is marked so it gets no alpha of its own; on an alpha plane the argument is
    // destroyed unused.
    if (alpha) alpha->m_isAlphaOf = true;
    m_alpha = std::move(alpha);
}

uint8_t TIEBitmap::Alpha(int32_t x, int32_t y) {
    // Creates the plane as a side effect; returns 255 when there is none.
    TIEBitmap* a = AlphaChannel();
    return (a && !a->IsEmpty()) ? a->Scanline(y)[x] : 255;
}

void TIEBitmap::SetAlpha(int32_t x, int32_t y, uint8_t v) {
    TIEBitmap* a = AlphaChannel();
    if (!a || a->IsEmpty()) return;
    a->Scanline(y)[x] = v;
    // Any value below 255 clears the flag on both plane and image.
    if (v != 255) {
        a->m_alphaFull = false;
        m_alphaFull = false;
    }
}

void TIEBitmap::RecomputeAlphaFull() {
    // An empty image is not full; 1- and 8-bit rows are judged by RowFullyOpaque.
    m_alphaFull = !IsEmpty();
    if (m_bitCount == 1 || m_bitCount == 8) {
        for (int32_t y = 0; y < m_height && m_alphaFull; ++y)
            m_alphaFull = RowFullyOpaque(Scanline(y), m_width, m_bitCount);
        return;
    }
    // Wider layouts: every byte of the pixels themselves, never the padding.
    const int64_t bytes = (int64_t(m_width) * m_bitCount + 7) / 8;
    for (int32_t y = 0; y < m_height && m_alphaFull; ++y) {
        const uint8_t* row = Scanline(y);
        m_alphaFull = std::all_of(row, row + bytes, [](uint8_t v) { return v == 255; });
    }
}

bool TIEBitmap::IsAllZero() const {
    // Scans every byte of each row, padding included; an empty image counts as all zero.
    for (int32_t y = 0; y < m_height; ++y) {
        const uint8_t* row = Scanline(y);
        for (int32_t i = 0; i < m_rowLen; ++i)
            if (row[i] != 0) return false;
    }
    return true;
}

bool TIEBitmap::IsGrayScale() const {
    // iePal8 checks all palette entries, used or not; ieRGB24 and ieRGB32 compare the first three
    // bytes of each pixel, ieRGB48 its three words. Every other layout reports true.
    switch (m_layout) {
        case iePal8:
            return std::all_of(m_palette.begin(), m_palette.end(),
                               [](TRGB c) { return c.r == c.g && c.g == c.b; });
        case ieRGB24:
        case ieRGB32: {
            const int step = m_layout == ieRGB24 ? 3 : 4;
            for (int32_t y = 0; y < m_height; ++y) {
                const uint8_t* p = Scanline(y);
                for (int32_t x = 0; x < m_width; ++x, p += step)
                    if (p[0] != p[1] || p[1] != p[2]) return false;
            }
            return true;
        }
        case ieRGB48:
            for (int32_t y = 0; y < m_height; ++y) {
                for (int32_t x = 0; x < m_width; ++x) {
                    uint16_t r, g, b;
                    PixelRGB48(x, y, r, g, b);
                    if (r != g || g != b) return false;
                }
            }
            return true;
        default: return true;
    }
}

void TIEBitmap::AlphaFromMask(const TIEMask* mask) {
    // A null or empty mask makes the current image fully opaque with Fill(255) and keeps its size.
    // Otherwise the image is reallocated to the mask's size, as ieBW1 for 1-bit masks and ieGray8
    // for others, and min(row lengths) bytes per row are copied.
    if (!mask || mask->IsEmpty()) {
        Fill(255);
        return;
    }
    if (!Allocate(mask->Width(), mask->Height(), mask->BitsPerPixel() == 1 ? ieBW1 : ieGray8)) return;
    const int32_t bytes = std::min(m_rowLen, mask->RowLen());
    for (int32_t y = 0; y < m_height; ++y) std::memcpy(Scanline(y), mask->Row(y), size_t(bytes));
    RecomputeAlphaFull();
}

void TIEBitmap::MaskFromImage(TIEMask& mask) const {
    // ieBW1 and ieGray8 rows copy as they are; ieRGB24 pixels, stored blue first, become
    // GrayOf(red, green, blue) shifted right by 2. Other layouts and empty images leave the mask
    // untouched, and a failed mask allocation returns before the bounding box is recomputed.
    if (IsEmpty()) return;
    if (m_layout == ieBW1 || m_layout == ieGray8) {
        if (!mask.Allocate(m_width, m_height, m_layout == ieBW1 ? 1 : 8)) return;
        const int32_t bytes = std::min(m_rowLen, mask.RowLen());
        for (int32_t y = 0; y < m_height; ++y) std::memcpy(mask.Row(y), Scanline(y), size_t(bytes));
    } else if (m_layout == ieRGB24) {
        if (!mask.Allocate(m_width, m_height, 8)) return;
        for (int32_t y = 0; y < m_height; ++y) {
            const uint8_t* s = Scanline(y);
            uint8_t* d = mask.Row(y);
            for (int32_t x = 0; x < m_width; ++x, s += 3) d[x] = uint8_t(GrayOf(s[2], s[1], s[0]) >> 2);
        }
    } else {
        return;
    }
    mask.RecomputeBoundingBox();
}

const char* LayoutName(TIEPixelLayout l) {
    static const char* const names[kLayoutCount] = {"ieNone",   "ieBW1",    "iePal8", "ieGray8",
                                                    "ieGray16", "ieRGB24",  "ie32f",  "ieCMYK",
                                                    "ieRGB48",  "ieCIELab", "ieRGB32"};
    // Indexed by the enum value; values from kLayoutCount up give a question mark.
    return l < kLayoutCount ? names[l] : "?";
}

}  // namespace velmora
