// DecodeICO and DecodeCUR: the directory and the chosen entry's header are
// read and checked in one place (ReadIconImage) for the parameters-only path
// and the pixel decoding alike.
#include <algorithm>
#include <bit>
#include <cstring>

#include "formats/bmp/bmp.h"
#include "formats/bmp/dib.h"
#include "formats/ico/ico.h"
#include "formats/params.h"
#include "image/bitmap.h"
#include "image/mask.h"
#include "io/progress.h"
#include "io/stream.h"
#include "io/stream_util.h"

namespace velmora {

namespace {

using namespace dib;

constexpr int64_t kDirectoryHeaderSize = 6;
constexpr int64_t kEntrySize = 16;
constexpr uint16_t kTypeIcon = 1;
constexpr uint16_t kTypeCursor = 2;
constexpr uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
// A header size below this wins over a directory size that disagrees with it.
constexpr int32_t kHeaderSizeTrustLimit = 2048;

struct TIconEntry {
    uint8_t Width = 0;
    uint8_t Height = 0;
    uint8_t ColorCount = 0;
    uint8_t Reserved = 0;
    uint16_t PlanesOrHotX = 0;  // icon: planes; cursor: hot spot x
    uint16_t BitsOrHotY = 0;    // icon: bits per pixel; cursor: hot spot y
    uint32_t Bytes = 0;
    uint32_t Offset = 0;
};

struct TIconDirectory {
    int64_t Start = 0;  // stream position of the directory header
    int64_t End = 0;    // end of the stream
    uint16_t Reserved = 0;
    uint16_t Type = 0;
    std::vector<TIconEntry> Entries;

    int64_t EntriesEnd() const { return Start + kDirectoryHeaderSize + kEntrySize * int64_t(Entries.size()); }
};

bool ReadIconDirectory(TStream& stream, TIconDirectory& dir) {
    dir.Start = stream.Position();
    dir.End = stream.Size();
    uint8_t h[kDirectoryHeaderSize];
    if (!ReadExact(stream, h, sizeof h)) return false;
    dir.Reserved = LoadLE16(h);
    dir.Type = LoadLE16(h + 2);
    const uint16_t count = LoadLE16(h + 4);
    if (dir.Start + kDirectoryHeaderSize + kEntrySize * count > dir.End) return false;
    std::vector<uint8_t> raw(size_t(kEntrySize) * count);
    if (!ReadExact(stream, raw.data(), int64_t(raw.size()))) return false;
    dir.Entries.resize(count);
    for (uint16_t i = 0; i < count; ++i) {
        const uint8_t* e = &raw[size_t(kEntrySize) * i];
        dir.Entries[i] = TIconEntry{
            e[0], e[1], e[2], e[3], LoadLE16(e + 4), LoadLE16(e + 6), LoadLE32(e + 8), LoadLE32(e + 12)};
    }
    return true;
}

// Bits per pixel from a colour count: the position of its highest set bit,
// plus one when more bits are set (2 -> 1, 16 -> 4, 255 -> 8).
int BitsOfColorCount(uint32_t count) {
    if (count == 0) return 0;
    const int highest = 31 - std::countl_zero(count);
    return highest + (std::popcount(count) > 1 ? 1 : 0);
}

// The directory's sizes and depths of entries that give a size (entries of
// 256 pixels, whose size bytes are 0, are left out).
void StoreIconSizes(const TIconDirectory& dir, TIOParamsVals& params) {
    params.IcoSizes.fill(TIEIcoSize{});
    params.IcoBitCounts.fill(0);
    for (size_t i = 0; i < std::min<size_t>(dir.Entries.size(), params.IcoSizes.size()); ++i) {
        const TIconEntry& e = dir.Entries[i];
        if (e.Width == 0 || e.Height == 0) continue;
        params.IcoSizes[i] = TIEIcoSize{e.Width, e.Height};
        int bits = e.BitsOrHotY;
        if (bits == 0) bits = BitsOfColorCount(e.ColorCount);
        params.IcoBitCounts[i] = bits == 0 ? 24 : bits;
    }
}

// The entry at position `index` when it gives a size; else the last entry.
const TIconEntry& ChooseIconEntry(const TIconDirectory& dir, int32_t index) {
    const TIconEntry& e = dir.Entries[size_t(index)];
    return e.Width != 0 && e.Height != 0 ? e : dir.Entries.back();
}

// What the chosen entry holds, checked against the file.
struct TIconImage {
    bool Cursor = false;
    TIconEntry Entry;
    int64_t Pos = 0;  // first byte of the entry's data
    int64_t End = 0;  // end of the bytes it may occupy
    TDibHeader Header;
    int Bits = 0;
    int32_t Width = 0;
    int32_t Height = 0;
    std::vector<TRGB> Colors;
    int64_t XorPos = 0;
    int64_t XorRowBytes = 0;
    int64_t AndRowBytes = 0;
    bool HasAndMask = false;  // the whole AND mask lies within the entry

    int64_t AndPos() const { return XorPos + XorRowBytes * Height; }
};

enum class TIconCheck { Invalid, Png, Unsupported, Decodable };

bool StartsWithPng(TStream& stream, const TIconImage& img) {
    uint8_t sig[sizeof kPngSignature];
    if (img.Pos + int64_t(sizeof sig) > img.End) return false;
    stream.SetPosition(img.Pos);
    return ReadExact(stream, sig, sizeof sig) && std::memcmp(sig, kPngSignature, sizeof sig) == 0;
}

// The entry's data: from its offset to its byte count, or to the end of the
// file when the byte count could not even hold a header (writers that leave
// it unset). Data inside the directory is refused.
bool LocateEntryData(const TIconDirectory& dir, TIconImage& img) {
    const TIconEntry& e = img.Entry;
    img.Pos = dir.Start + e.Offset;
    if (img.Pos < dir.EntriesEnd() || img.Pos >= dir.End) return false;
    img.End = e.Bytes >= kInfoHeaderSize ? std::min(dir.End, img.Pos + int64_t(e.Bytes)) : dir.End;
    return true;
}

// Bits per pixel: icons take the header's, else the directory's, else the
// colour count's; cursors the header's, else the colour count's.
int EntryBits(const TIconImage& img) {
    const int header = img.Header.Bits;
    if (header != 0) return header;
    if (!img.Cursor && img.Entry.BitsOrHotY != 0) return img.Entry.BitsOrHotY;
    return BitsOfColorCount(img.Entry.ColorCount);
}

bool ChooseSize(TIconImage& img) {
    const TDibHeader& h = img.Header;
    if (h.Width < 0 || h.Height < 0) return false;
    const int32_t headerWidth = h.Width, headerHeight = h.Height / 2;
    img.Width = img.Entry.Width != 0 ? img.Entry.Width : headerWidth;
    img.Height = img.Entry.Height != 0 ? img.Entry.Height : headerHeight;
    if (!img.Cursor && headerWidth != 0 && img.Entry.Width != headerWidth &&
        headerWidth < kHeaderSizeTrustLimit && h.Height < kHeaderSizeTrustLimit) {
        img.Width = headerWidth;
        img.Height = headerHeight;
    }
    return img.Width > 0 && img.Height > 0 && IEImageSizeAllowed(img.Width, img.Height, ieRGB24);
}

// Entries with a V5 header may carry a colour profile after the XOR rows
// and no AND mask: where the profile lies there is no mask to read.
bool ProfileOverlaps(const TIconImage& img, int64_t start, int64_t end) {
    const TDibHeader& h = img.Header;
    if (h.ProfileSize == 0) return false;
    const int64_t profileStart = img.Pos + int64_t(h.ProfileOffset);
    return profileStart < end && profileStart + int64_t(h.ProfileSize) > start;
}

// Colour table, XOR rows and AND mask, all within the entry's data.
bool LocateRows(TStream& stream, TIconImage& img) {
    const int64_t tableStart = img.Pos + img.Header.Size;
    const int32_t colors = img.Bits <= 8 ? 1 << img.Bits : 0;
    if (tableStart + int64_t(colors) * 4 > img.End) return false;
    stream.SetPosition(tableStart);
    if (!ReadColorTable(stream, colors, 4, img.Colors)) return false;
    img.XorPos = tableStart + int64_t(colors) * 4;
    img.XorRowBytes = RowLength(img.Width, img.Bits);
    img.AndRowBytes = RowLength(img.Width, 1);
    if (img.AndPos() > img.End) return false;
    const int64_t andEnd = img.AndPos() + img.AndRowBytes * img.Height;
    img.HasAndMask = andEnd <= img.End && !ProfileOverlaps(img, img.AndPos(), andEnd);
    return true;
}

bool DecodableDepth(int bits) { return bits == 1 || bits == 4 || bits == 8 || bits == 24 || bits == 32; }

TIconCheck ReadIconImage(TStream& stream, const TIconDirectory& dir, const TIconEntry& entry, bool cursor,
                         TIconImage& img) {
    img.Cursor = cursor;
    img.Entry = entry;
    if (!LocateEntryData(dir, img)) return TIconCheck::Invalid;
    if (StartsWithPng(stream, img)) return TIconCheck::Png;
    stream.SetPosition(img.Pos);
    if (!ReadDibHeader(stream, img.End, img.Header) || img.Header.Size < kInfoHeaderSize)
        return TIconCheck::Invalid;
    img.Bits = EntryBits(img);
    if (img.Bits == 0 || !ChooseSize(img)) return TIconCheck::Invalid;
    const bool decodable = DecodableDepth(img.Bits) && img.Header.Compression == dcNone;
    if (!decodable) return TIconCheck::Unsupported;
    return LocateRows(stream, img) ? TIconCheck::Decodable : TIconCheck::Invalid;
}

void StoreIconParams(const TIconImage& img, TIOParamsVals& params) {
    const int32_t dpiX = DpiFromPelsPerMeter(img.Header.XPelsPerMeter);
    const int32_t dpiY = DpiFromPelsPerMeter(img.Header.YPelsPerMeter);
    params.SetDpiX(dpiX > 0 ? dpiX : kDefaultDpi);
    params.SetDpiY(dpiY > 0 ? dpiY : kDefaultDpi);
    if (img.Bits > 8) {
        params.BitsPerSample = 8;
        params.SamplesPerPixel = img.Bits == 32 ? 4 : 3;
    } else {
        params.BitsPerSample = img.Bits;
        params.SamplesPerPixel = 1;
    }
    params.ColorMap = img.Colors;
    params.Width = params.OriginalWidth = img.Width;
    params.Height = params.OriginalHeight = img.Height;
    if (img.Cursor) {
        params.CurHotSpotX = img.Entry.PlanesOrHotX;
        params.CurHotSpotY = img.Entry.BitsOrHotY;
    }
}

// --- pixels ---------------------------------------------------------------------

// The stored rows of one entry, read at once (an entry is at most 256 x 256
// pixels, or as large as its data, which the file holds).
struct TIconRows {
    std::vector<uint8_t> Xor;
    std::vector<uint8_t> And;  // empty without an AND mask
    const TIconImage& Img;

    explicit TIconRows(const TIconImage& img) : Img(img) {}
    bool Read(TStream& stream) {
        Xor.resize(size_t(Img.XorRowBytes * Img.Height));
        stream.SetPosition(Img.XorPos);
        if (!ReadExact(stream, Xor.data(), int64_t(Xor.size()))) return false;
        if (!Img.HasAndMask) return true;
        And.resize(size_t(Img.AndRowBytes * Img.Height));
        return ReadExact(stream, And.data(), int64_t(And.size()));
    }
    // Rows of picture row y (stored bottom-up).
    const uint8_t* XorRow(int32_t y) const { return &Xor[size_t(Img.XorRowBytes * (Img.Height - 1 - y))]; }
    bool Transparent(int32_t x, int32_t y) const {
        if (And.empty()) return false;
        return PackedIndex(&And[size_t(Img.AndRowBytes * (Img.Height - 1 - y))], 1, x) != 0;
    }
};

class TIconPixelDecoder {
public:
    TIconPixelDecoder(const TIconRows& rows, TIEBitmap& bitmap, TIEMask* mask, TRGB background)
        : m_rows(rows),
          m_img(rows.Img),
          m_bitmap(bitmap),
          m_mask(mask),
          m_background(background),
          m_colors(MakeColorLookup(m_img.Colors)) {}

    void Run(TIEProgressInfo& progress) {
        progress.Begin(m_img.Height);
        bool inverted = false;
        IsBlackWhite(m_colors, inverted);
        for (int32_t y = 0; y < m_img.Height; ++y) {
            if (m_bitmap.Layout() == ieBW1)
                BilevelRow(y, inverted);
            else if (m_img.Bits <= 8)
                IndexedRow(y);
            else if (m_img.Bits == 24)
                TrueColorRow(y);
            else
                AlphaRow(y);
            if (!progress.Advance()) return;
        }
        if (m_img.Bits == 32) FinishAlpha();
    }

private:
    void SetMask(int32_t x, int32_t y, uint8_t v) {
        if (m_mask) m_mask->Row(y)[x] = v;
    }
    void MaskFromAnd(int32_t x, int32_t y) { SetMask(x, y, m_rows.Transparent(x, y) ? 0 : 255); }

    // A transparent pixel shows the background: against white, the inverse of
    // its XOR colour (transparent white, "inverted" black); otherwise its
    // XOR colour.
    void BilevelRow(int32_t y, bool inverted) {
        const uint8_t* src = m_rows.XorRow(y);
        uint8_t* dst = m_bitmap.Scanline(y);
        const bool whiteBackground = m_background == TRGB{255, 255, 255};
        for (int32_t x = 0; x < m_img.Width; ++x) {
            bool white = PackedIndex(src, 1, x) != (inverted ? 1 : 0);
            if (m_rows.Transparent(x, y)) {
                SetMask(x, y, 0);
                if (whiteBackground) white = !white;
            }
            if (white)
                dst[x >> 3] |= uint8_t(0x80 >> (x & 7));
            else
                dst[x >> 3] &= uint8_t(~(0x80 >> (x & 7)));
        }
    }

    void IndexedRow(int32_t y) {
        const uint8_t* src = m_rows.XorRow(y);
        uint8_t* dst = m_bitmap.Scanline(y);
        const bool rgb = m_bitmap.Layout() == ieRGB24;
        for (int32_t x = 0; x < m_img.Width; ++x) {
            const uint8_t index = PackedIndex(src, m_img.Bits, x);
            const bool transparent = m_rows.Transparent(x, y);
            if (transparent) SetMask(x, y, 0);
            if (!rgb) {
                dst[x] = index;
                continue;
            }
            const TRGB c = transparent ? m_background : m_colors[index];
            uint8_t* p = dst + 3 * int64_t(x);
            p[0] = c.b, p[1] = c.g, p[2] = c.r;
        }
    }

    void TrueColorRow(int32_t y) {
        std::memcpy(m_bitmap.Scanline(y), m_rows.XorRow(y), size_t(m_img.Width) * 3);
        for (int32_t x = 0; x < m_img.Width && m_mask; ++x) MaskFromAnd(x, y);
    }

    void AlphaRow(int32_t y) {
        const uint8_t* src = m_rows.XorRow(y);
        uint8_t* dst = m_bitmap.Scanline(y);
        for (int32_t x = 0; x < m_img.Width; ++x, src += 4, dst += 3) {
            std::memcpy(dst, src, 3);
            m_anyAlpha |= src[3] != 0;
            SetMask(x, y, src[3]);
        }
    }

    // Icons whose alpha bytes are all 0 predate alpha: their AND mask says
    // what is transparent, and without one nothing is.
    void FinishAlpha() {
        if (m_anyAlpha || !m_mask) return;
        for (int32_t y = 0; y < m_img.Height; ++y)
            for (int32_t x = 0; x < m_img.Width; ++x) MaskFromAnd(x, y);
    }

    const TIconRows& m_rows;
    const TIconImage& m_img;
    TIEBitmap& m_bitmap;
    TIEMask* m_mask;
    const TRGB m_background;
    const TColorLookup m_colors;
    bool m_anyAlpha = false;
};

bool HasTransparency(const TIEMask& mask) {
    for (int32_t y = 0; y < mask.Height(); ++y) {
        const uint8_t* row = mask.Row(y);
        if (std::any_of(row, row + mask.Width(), [](uint8_t v) { return v != 255; })) return true;
    }
    return false;
}

// ieBW1 for a 1-bit picture in black and white; with NativePixelFormat (icons
// only) palette indexes for other depths up to 8 bits; colours otherwise.
TIEPixelLayout ChooseLayout(const TIconImage& img, bool native) {
    bool inverted = false;
    if (img.Bits == 1 && IsBlackWhite(MakeColorLookup(img.Colors), inverted)) return ieBW1;
    if (img.Bits <= 8 && native && !img.Cursor) return iePal8;
    return ieRGB24;
}

bool DecodeIconPixels(TStream& stream, const TIconImage& img, TIEBitmap& bitmap, const TIOParamsVals& params,
                      bool skipMask, std::unique_ptr<TIEMask>& mask, TIEProgressInfo& progress) {
    TIconRows rows(img);
    if (!rows.Read(stream)) return false;
    const TIEPixelLayout layout = ChooseLayout(img, params.NativePixelFormat);
    if (!bitmap.Allocate(img.Width, img.Height, layout) || bitmap.Layout() != layout) return false;
    if (layout == iePal8) {
        const TColorLookup colors = MakeColorLookup(img.Colors);
        bitmap.SetPalette(colors.data(), 1 << img.Bits);
        bitmap.SetPaletteColors(1 << img.Bits);
    }
    if (!skipMask) {
        if (!mask) mask = std::make_unique<TIEMask>();
        if (!mask->Allocate(img.Width, img.Height, 8)) return false;
        mask->Fill(255);
    }
    const TRGB background = img.Cursor ? params.CurBackground : params.IcoBackground;
    TIconPixelDecoder(rows, bitmap, skipMask ? nullptr : mask.get(), background).Run(progress);
    if (!skipMask) {
        if (HasTransparency(*mask))
            mask->RecomputeBoundingBox();
        else
            mask.reset();
    }
    return true;
}

void DecodeIconFile(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, bool skipMask,
                    std::unique_ptr<TIEMask>& mask, TIEProgressInfo& progress, bool parametersOnly,
                    bool cursor) {
    TIconDirectory dir;
    const int32_t index = cursor ? params.CurImageIndex : params.IcoImageIndex;
    if (!ReadIconDirectory(stream, dir) || index < 0 || size_t(index) >= dir.Entries.size()) {
        progress.Abort();
        return;
    }
    params.ImageCount = int32_t(dir.Entries.size());
    if (!cursor) StoreIconSizes(dir, params);
    const TIconEntry& entry = cursor ? dir.Entries[size_t(index)] : ChooseIconEntry(dir, index);
    TIconImage img;
    const TIconCheck check = ReadIconImage(stream, dir, entry, cursor, img);
    if (check == TIconCheck::Png) {
        stream.SetPosition(img.Pos);
        DecodeIconPNGEntry(stream, img.End - img.Pos, bitmap, params, skipMask, mask, progress,
                           parametersOnly);
        return;
    }
    if (check == TIconCheck::Invalid) {
        progress.Abort();
        return;
    }
    params.FreeColorMap();
    StoreIconParams(img, params);
    if (parametersOnly) return;
    if (check == TIconCheck::Unsupported) {
        if (params.NativePixelFormat && !cursor) throw EIEException("Unsupported pixel format");
        progress.Abort();
        return;
    }
    if (!DecodeIconPixels(stream, img, bitmap, params, skipMask, mask, progress)) progress.Abort();
}

bool ProbeIconType(TStream& stream, uint16_t type) {
    TStreamPositionGuard guard(stream);
    constexpr int64_t kMinimumSize = 22;
    if (stream.Size() - guard.Start() <= kMinimumSize) return false;
    TIconDirectory dir;
    if (!ReadIconDirectory(stream, dir)) return false;
    if (dir.Reserved != 0 || dir.Type != type || dir.Entries.empty()) return false;
    return std::all_of(dir.Entries.begin(), dir.Entries.end(), [&](const TIconEntry& e) {
        return e.Reserved == 0 && e.Bytes != 0 && dir.Start + int64_t(e.Offset) < dir.End;
    });
}

}  // namespace

bool ProbeICO(TStream& stream) { return ProbeIconType(stream, kTypeIcon); }
bool ProbeCUR(TStream& stream) { return ProbeIconType(stream, kTypeCursor); }

void DecodeICO(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, bool skipMask,
               std::unique_ptr<TIEMask>& mask, TIEProgressInfo& progress, bool parametersOnly) {
    const int64_t start = stream.Position();
    uint8_t signature[2] = {};
    if (ReadExact(stream, signature, 2) && signature[0] == 'B' && signature[1] == 'M') {
        // An "icon" that is a BMP file.
        stream.SetPosition(start);
        DecodeBMP(stream, bitmap, params, progress, stream.Size() - start, skipMask, mask, false,
                  parametersOnly);
        return;
    }
    stream.SetPosition(start);
    DecodeIconFile(stream, bitmap, params, skipMask, mask, progress, parametersOnly, false);
}

void DecodeCUR(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, bool skipMask,
               std::unique_ptr<TIEMask>& mask, TIEProgressInfo& progress, bool parametersOnly) {
    DecodeIconFile(stream, bitmap, params, skipMask, mask, progress, parametersOnly, true);
}

int32_t ICOImageCount(TStream& stream) {
    TStreamPositionGuard guard(stream);
    uint8_t signature[2] = {};
    if (ReadExact(stream, signature, 2) && signature[0] == 'B' && signature[1] == 'M') return 1;
    stream.SetPosition(guard.Start());
    TIconDirectory dir;
    return ReadIconDirectory(stream, dir) ? int32_t(dir.Entries.size()) : 0;
}

}  // namespace velmora
