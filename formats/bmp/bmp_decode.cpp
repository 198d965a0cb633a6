// DecodeBMP: the file and information headers are read and checked in one
// place (ReadBmpImage), which both the parameters-only path and the pixel
// decoding use; the pixel decoders then trust what it established.
#include <algorithm>
#include <climits>
#include <cstring>
#include <optional>

#include "formats/bmp/bmp.h"
#include "formats/bmp/dib.h"
#include "formats/params.h"
#include "image/bitmap.h"
#include "image/mask.h"
#include "io/progress.h"
#include "io/stream.h"
#include "io/stream_util.h"

namespace velmora {

namespace {

using namespace dib;

constexpr uint16_t kSignature = 0x4D42;  // "BM"
constexpr int64_t kFileHeaderSize = 14;

// Everything the headers say about one image, checked against each other and
// against the bytes the image may occupy.
struct TBmpImage {
    int64_t Start = 0;        // stream position of the first header
    int64_t End = 0;          // end of the bytes the image may occupy
    int64_t DeclaredEnd = 0;  // end given by the caller's data size or the file size field; 0: none
    uint32_t DataOffset = 0;  // pixel data offset field; 0: the data follows the colour table
    TDibHeader Header;
    int32_t Width = 0;
    int32_t Height = 0;
    bool TopDown = false;
    int Bits = 0;
    uint32_t Compression = dcNone;
    TBitField Red, Green, Blue, Alpha;
    std::vector<TRGB> Colors;  // the colour table
    int64_t DataPos = 0;       // first byte of the pixel data
    int64_t RowBytes = 0;      // length of one stored row
    int64_t RowsPresent = 0;   // stored rows the data holds in full (uncompressed images)

    bool Empty() const { return Width == 0 || Height == 0; }
    bool Indexed() const { return Bits >= 1 && Bits <= 8; }
    bool RunLength() const { return Compression == dcRLE8 || Compression == dcRLE4; }
    int32_t PictureRow(int64_t stored) const { return int32_t(TopDown ? stored : Height - 1 - stored); }
};

// --- headers -------------------------------------------------------------------

bool ReadFileHeader(TStream& stream, int64_t dataSize, TBmpImage& img) {
    uint8_t b[kFileHeaderSize];
    if (img.Start + kFileHeaderSize > img.End || !ReadExact(stream, b, sizeof b)) return false;
    if (LoadLE16(b) != kSignature) return false;
    const uint32_t fileSize = LoadLE32(b + 2);
    img.DataOffset = LoadLE32(b + 10);
    if (dataSize >= 1)
        img.DeclaredEnd = img.Start + dataSize;
    else if (fileSize > 0)
        img.DeclaredEnd = img.Start + fileSize;
    return true;
}

bool CheckGeometry(TBmpImage& img) {
    const TDibHeader& h = img.Header;
    img.Width = h.Width;
    img.Height = h.Height;
    if (!h.IsCore()) {
        // Negative widths mean nothing; INT_MIN has no positive counterpart.
        if (h.Width < 0 || h.Height == INT32_MIN) return false;
        img.TopDown = h.Height < 0;
        img.Height = img.TopDown ? -h.Height : h.Height;
    }
    return img.Empty() || IEBufferSizeAllowed(img.Width, img.Height, std::max(img.Bits, 1));
}

// The depths and compressions this decoder reads.
bool DecodableEncoding(const TBmpImage& img) {
    const int b = img.Bits;
    if (b != 1 && b != 2 && b != 4 && b != 8 && b != 16 && b != 24 && b != 32) return false;
    switch (img.Compression) {
        case dcNone: return true;
        case dcRLE8: return img.Bits == 8;
        case dcRLE4: return img.Bits == 4;
        case dcBitFields: return (img.Bits == 16 || img.Bits == 32) && img.Header.HasMasks;
        default: return false;  // embedded JPEG or PNG, OS/2 Huffman and RLE24, alpha bit fields
    }
}

// The colour and alpha fields of 16- and 32-bit pixels. Uncompressed pixels
// use the fixed 5-5-5 and 8-8-8(-8) layouts; bit-field images their masks,
// each an unbroken run of bits (wider than 8 for 10-10-10 and 11-11-10
// pictures, whose samples keep their top 8 bits). An alpha mask that is not usable is
// ignored (alpha is optional); unusable colour masks make the image undecodable.
bool CheckBitFields(TBmpImage& img) {
    if (img.Bits != 16 && img.Bits != 32) return true;
    const TDibHeader& h = img.Header;
    uint32_t r, g, b, a;
    if (img.Compression == dcBitFields) {
        r = h.RedMask, g = h.GreenMask, b = h.BlueMask, a = h.AlphaMask;
    } else if (img.Bits == 16) {
        r = 0x7C00, g = 0x03E0, b = 0x001F, a = 0;
    } else {
        r = 0x00FF0000, g = 0x0000FF00, b = 0x000000FF, a = 0xFF000000;
    }
    img.Red = TBitField::FromMask(r);
    img.Green = TBitField::FromMask(g);
    img.Blue = TBitField::FromMask(b);
    img.Alpha = TBitField::FromMask(a);
    if (!img.Alpha.Usable(img.Bits)) img.Alpha = TBitField{};
    return img.Red.Usable(img.Bits) && img.Green.Usable(img.Bits) && img.Blue.Usable(img.Bits);
}

int32_t ColorTableCount(const TBmpImage& img) {
    const TDibHeader& h = img.Header;
    if (h.IsCore()) return img.Indexed() ? 1 << img.Bits : 0;
    int32_t count = h.ColorsUsed > 256 ? 0 : int32_t(h.ColorsUsed);
    if (count == 0 && img.Indexed()) count = 1 << img.Bits;
    return count;
}

// Reads the colour table and finds the pixel data. A table that would run
// into the pixel data is cut short there (its missing entries read black).
bool ReadColorTableAndFindData(TStream& stream, TBmpImage& img) {
    const int64_t tableStart = stream.Position();
    const int entrySize = img.Header.PaletteEntrySize();
    int64_t count = ColorTableCount(img);
    if (img.DataOffset != 0) {
        img.DataPos = img.Start + img.DataOffset;
        if (img.DataPos < tableStart || img.DataPos > img.End) return false;
        count = std::min<int64_t>(count, (img.DataPos - tableStart) / entrySize);
    }
    if (tableStart + count * entrySize > img.End) return false;
    if (!ReadColorTable(stream, int32_t(count), entrySize, img.Colors)) return false;
    if (img.DataOffset == 0) img.DataPos = stream.Position();
    return true;
}

// Counts the uncompressed rows the data holds (the last one may lack its
// padding). A file cut short keeps the rows it has; one without a single
// row is refused before anything is allocated.
bool CountStoredRows(TBmpImage& img) {
    if (img.RunLength() || img.Empty()) return true;
    const int64_t rowBytes = (int64_t(img.Width) * std::max(img.Bits, 1) + 7) / 8;
    const int64_t available = img.End - img.DataPos;
    if (available < rowBytes) return false;
    img.RowsPresent = std::min<int64_t>(img.Height, 1 + (available - rowBytes) / img.RowBytes);
    return true;
}

// What the header check found: a malformed file, a well-formed image of a
// kind this decoder does not read (its parameters are still reported), or a
// decodable one.
enum class TBmpCheck { Invalid, Unsupported, Decodable };

// Reads and checks every header value. The stream is left anywhere.
TBmpCheck ReadBmpImage(TStream& stream, int64_t dataSize, bool headerless, TBmpImage& img) {
    img.Start = stream.Position();
    const int64_t streamEnd = stream.Size();
    img.End = dataSize >= 1 ? std::min(streamEnd, img.Start + dataSize) : streamEnd;
    if (headerless)
        img.DeclaredEnd = img.End;
    else if (!ReadFileHeader(stream, dataSize, img))
        return TBmpCheck::Invalid;
    if (!ReadDibHeader(stream, img.End, img.Header)) return TBmpCheck::Invalid;
    img.Bits = img.Header.Bits;
    img.Compression = img.Header.IsCore() ? dcNone : img.Header.Compression;
    if (!CheckGeometry(img)) return TBmpCheck::Invalid;
    const bool decodable = DecodableEncoding(img) && CheckBitFields(img);
    img.RowBytes = RowLength(img.Width, std::max(img.Bits, 1));
    if (!ReadColorTableAndFindData(stream, img) || !CountStoredRows(img)) return TBmpCheck::Invalid;
    return decodable ? TBmpCheck::Decodable : TBmpCheck::Unsupported;
}

void StoreBmpParams(const TBmpImage& img, TIOParamsVals& params) {
    const TDibHeader& h = img.Header;
    params.FreeColorMap();
    params.BmpVersion = h.IsCore() ? 2 : h.Size == 64 ? 3 : h.Size == kInfoHeaderSize ? 1 : 0;
    params.Width = params.OriginalWidth = img.Width;
    params.Height = params.OriginalHeight = img.Height;
    const int32_t dpiX = h.IsCore() ? 0 : DpiFromPelsPerMeter(h.XPelsPerMeter);
    const int32_t dpiY = h.IsCore() ? 0 : DpiFromPelsPerMeter(h.YPelsPerMeter);
    params.SetDpiX(dpiX > 0 ? dpiX : kDefaultDpi);
    params.SetDpiY(dpiY > 0 ? dpiY : kDefaultDpi);
    params.ColorMap = img.Colors;
    params.ImageCount = 1;
    params.BmpCompression = img.RunLength() ? 1 : 0;
    switch (img.Bits) {
        case 32: params.BitsPerSample = 8, params.SamplesPerPixel = 4; break;
        case 24: params.BitsPerSample = 8, params.SamplesPerPixel = 3; break;
        case 16: params.BitsPerSample = 5, params.SamplesPerPixel = 3; break;
        default: params.BitsPerSample = img.Bits, params.SamplesPerPixel = 1; break;
    }
}

// --- pixels ----------------------------------------------------------------------

// Writes palette indexes into the bitmap: as they are (iePal8) or as their
// colours (ieRGB24).
class TIndexWriter {
public:
    TIndexWriter(const TIEBitmap& bitmap, const TColorLookup& colors)
        : m_colors(colors), m_rgb(bitmap.Layout() == ieRGB24) {}
    void Put(uint8_t* row, int32_t x, uint8_t index) const {
        if (!m_rgb) {
            row[x] = index;
            return;
        }
        const TRGB& c = m_colors[index];
        uint8_t* p = row + 3 * int64_t(x);
        p[0] = c.b, p[1] = c.g, p[2] = c.r;
    }

private:
    const TColorLookup& m_colors;
    bool m_rgb;
};

// Collects alpha values into the caller's mask; drops the mask when every
// value was 0 or every one 255 (no usable alpha).
class TAlphaCollector {
public:
    TAlphaCollector(std::unique_ptr<TIEMask>& slot, int32_t width, int32_t height) : m_slot(slot) {
        if (!m_slot) m_slot = std::make_unique<TIEMask>();
        if (!m_slot->Allocate(width, height, 8)) {
            m_slot.reset();
            return;
        }
        m_slot->Fill(255);
    }
    uint8_t* Row(int32_t y) { return m_slot ? m_slot->Row(y) : nullptr; }
    void Note(uint8_t a) {
        m_anyVisible |= a != 0;
        m_anyTranslucent |= a != 255;
    }
    void Finish() {
        if (!m_slot) return;
        if (!m_anyVisible || !m_anyTranslucent)
            m_slot.reset();
        else
            m_slot->RecomputeBoundingBox();
    }

private:
    std::unique_ptr<TIEMask>& m_slot;
    bool m_anyVisible = false;
    bool m_anyTranslucent = false;
};

// Calls `decodeRow(pictureRow, storedRow)` for every stored row the data
// holds, in order (counted with the headers). Rows of a truncated file that
// are not there keep the zeroes the bitmap was allocated with, and the load
// says it was truncated.
template <typename RowFn>
bool ForEachStoredRow(TStream& stream, const TBmpImage& img, TIEProgressInfo& progress, RowFn decodeRow) {
    stream.SetPosition(img.DataPos);
    std::vector<uint8_t> row(size_t(img.RowBytes), 0);
    progress.Begin(img.Height);
    for (int64_t k = 0; k < img.RowsPresent; ++k) {
        const int64_t n = std::min(img.RowBytes, img.End - stream.Position());
        if (!ReadExact(stream, row.data(), n)) return false;
        decodeRow(img.PictureRow(k), row.data());
        if (!progress.Advance()) return true;  // cancelled: the flag already says so
    }
    if (img.RowsPresent < img.Height)
        progress.Warn(TIEResultCode::Truncated, "BMP pixel data ends after row " +
                                                    std::to_string(img.RowsPresent) + " of " +
                                                    std::to_string(img.Height));
    return true;
}

bool DecodeBilevelRows(TStream& stream, const TBmpImage& img, TIEBitmap& bitmap, bool invert,
                       TIEProgressInfo& progress) {
    const int32_t bytes = (img.Width + 7) / 8;
    const auto lastMask = uint8_t(0xFF << ((8 - img.Width % 8) % 8));
    return ForEachStoredRow(stream, img, progress, [&](int32_t y, const uint8_t* src) {
        uint8_t* dst = bitmap.Scanline(y);
        for (int32_t i = 0; i < bytes; ++i) dst[i] = invert ? uint8_t(~src[i]) : src[i];
        dst[bytes - 1] &= lastMask;
    });
}

bool DecodeIndexedRows(TStream& stream, const TBmpImage& img, TIEBitmap& bitmap, const TIndexWriter& writer,
                       TIEProgressInfo& progress) {
    return ForEachStoredRow(stream, img, progress, [&](int32_t y, const uint8_t* src) {
        uint8_t* dst = bitmap.Scanline(y);
        for (int32_t x = 0; x < img.Width; ++x) writer.Put(dst, x, PackedIndex(src, img.Bits, x));
    });
}

bool DecodeRGB24Rows(TStream& stream, const TBmpImage& img, TIEBitmap& bitmap, TIEProgressInfo& progress) {
    return ForEachStoredRow(stream, img, progress, [&](int32_t y, const uint8_t* src) {
        std::memcpy(bitmap.Scanline(y), src, size_t(img.Width) * 3);
    });
}

bool DecodeBitFieldRows(TStream& stream, const TBmpImage& img, TIEBitmap& bitmap, bool skipAlpha,
                        std::unique_ptr<TIEMask>& alphaMask, TIEProgressInfo& progress) {
    std::optional<TAlphaCollector> alpha;
    if (!skipAlpha && img.Alpha.Width > 0) alpha.emplace(alphaMask, img.Width, img.Height);
    const int bytesPerPixel = img.Bits / 8;
    const bool ok = ForEachStoredRow(stream, img, progress, [&](int32_t y, const uint8_t* src) {
        uint8_t* dst = bitmap.Scanline(y);
        uint8_t* a = alpha ? alpha->Row(y) : nullptr;
        for (int32_t x = 0; x < img.Width; ++x, src += bytesPerPixel, dst += 3) {
            const uint32_t v = bytesPerPixel == 2 ? LoadLE16(src) : LoadLE32(src);
            dst[0] = img.Blue.Sample(v);
            dst[1] = img.Green.Sample(v);
            dst[2] = img.Red.Sample(v);
            if (a) {
                a[x] = img.Alpha.Scaled(v);
                alpha->Note(a[x]);
            }
        }
    });
    if (alpha) alpha->Finish();
    return ok;
}

// Runs RLE8 or RLE4 codes over the stored rows. Every run and every delta
// move is clipped to the bitmap. Pixels no code reaches (skipped by a delta,
// or after a row ended early) are index 0, as writers that end rows early
// intend.
class TRleDecoder {
public:
    TRleDecoder(const TBmpImage& img, TIEBitmap& bitmap, const TIndexWriter& writer,
                TIEProgressInfo& progress)
        : m_img(img), m_bitmap(bitmap), m_writer(writer), m_progress(progress), m_nibbles(img.Bits == 4) {}

    void Run(const uint8_t* data, size_t size) {
        m_progress.Begin(m_img.Height);
        size_t i = 0;
        while (i + 2 <= size) {
            const uint8_t count = data[i], value = data[i + 1];
            i += 2;
            if (count > 0) {
                EncodedRun(count, value);
            } else if (value == 0) {
                if (!EndOfLine()) return;
            } else if (value == 1) {
                return;  // end of bitmap
            } else if (value == 2) {
                if (i + 2 > size) return;
                Move(data[i], data[i + 1]);
                i += 2;
                if (m_row >= m_img.Height) return;
            } else {
                // Absolute run, padded to a whole number of 16-bit words.
                const size_t bytes = m_nibbles ? (value + 1u) / 2 : value;
                AbsoluteRun(data + i, std::min(bytes, size - i), value);
                i += bytes + (bytes & 1);
            }
        }
    }

private:
    void Put(uint8_t index) {
        if (m_x >= m_img.Width) return;
        if (m_line == nullptr) m_line = m_bitmap.Scanline(m_img.PictureRow(m_row));
        m_writer.Put(m_line, m_x++, index);
    }

    void EncodedRun(uint8_t count, uint8_t value) {
        for (int i = 0; i < count && m_x < m_img.Width; ++i)
            Put(m_nibbles ? ((i & 1) ? value & 0x0F : value >> 4) : value);
    }

    void AbsoluteRun(const uint8_t* bytes, size_t available, uint8_t count) {
        for (size_t i = 0; i < count && m_x < m_img.Width; ++i) {
            const size_t at = m_nibbles ? i / 2 : i;
            if (at >= available) return;
            Put(m_nibbles ? ((i & 1) ? bytes[at] & 0x0F : bytes[at] >> 4) : bytes[at]);
        }
    }

    bool EndOfLine() {
        ++m_row;
        m_x = 0;
        m_line = nullptr;
        ++m_progress.Counter;
        m_progress.Report(int(m_progress.Counter * m_progress.Factor));
        return !m_progress.Aborted() && m_row < m_img.Height;
    }

    void Move(uint8_t dx, uint8_t dy) {
        m_x = std::min(m_x + int32_t(dx), m_img.Width);
        if (dy > 0) {
            m_row += dy;
            m_line = nullptr;
        }
    }

    const TBmpImage& m_img;
    TIEBitmap& m_bitmap;
    const TIndexWriter& m_writer;
    TIEProgressInfo& m_progress;
    const bool m_nibbles;
    int32_t m_x = 0;
    int64_t m_row = 0;  // stored row
    uint8_t* m_line = nullptr;
};

// The run-length codes: up to the caller's data size or the file size field
// (when it points past the data), else the header's image size, never past
// the bytes the image may occupy.
int64_t RunLengthDataEnd(const TBmpImage& img) {
    int64_t end = img.DeclaredEnd;
    if (end <= img.DataPos && img.Header.ImageSize > 0) end = img.DataPos + img.Header.ImageSize;
    if (end <= img.DataPos) end = img.End;
    return std::min(end, img.End);
}

bool DecodeRunLength(TStream& stream, const TBmpImage& img, TIEBitmap& bitmap, const TIndexWriter& writer,
                     TIEProgressInfo& progress) {
    if (bitmap.Layout() == ieRGB24) {
        for (int32_t y = 0; y < img.Height; ++y) {
            uint8_t* row = bitmap.Scanline(y);
            for (int32_t x = 0; x < img.Width; ++x) writer.Put(row, x, 0);
        }
    }
    std::vector<uint8_t> data(size_t(RunLengthDataEnd(img) - img.DataPos));
    stream.SetPosition(img.DataPos);
    if (!ReadExact(stream, data.data(), int64_t(data.size()))) return false;
    TRleDecoder(img, bitmap, writer, progress).Run(data.data(), data.size());
    return true;
}

// ieBW1 for a 1-bit picture in black and white; palette indexes (iePal8) when
// the caller keeps the file's layout; colours (ieRGB24) otherwise, which
// keeps the real colours of a 1-bit picture with any other two colours.
TIEPixelLayout ChooseLayout(const TBmpImage& img, const TColorLookup& colors, bool native, bool& invert) {
    invert = false;
    if (img.Bits == 1 && IsBlackWhite(colors, invert)) return ieBW1;
    if (img.Indexed() && native) return iePal8;
    return ieRGB24;
}

bool DecodeBmpPixels(TStream& stream, const TBmpImage& img, TIEBitmap& bitmap, bool native, bool skipAlpha,
                     std::unique_ptr<TIEMask>& alphaMask, TIEProgressInfo& progress) {
    const TColorLookup colors = MakeColorLookup(img.Colors);
    bool invert = false;
    const TIEPixelLayout layout = ChooseLayout(img, colors, native, invert);
    if (!IEImageSizeAllowed(img.Width, img.Height, layout)) return false;
    if (!bitmap.Allocate(img.Width, img.Height, layout) || bitmap.Layout() != layout) return false;
    if (layout == iePal8) {
        bitmap.SetPalette(colors.data(), 1 << img.Bits);
        bitmap.SetPaletteColors(1 << img.Bits);
    }
    const TIndexWriter writer(bitmap, colors);
    if (layout == ieBW1) return DecodeBilevelRows(stream, img, bitmap, invert, progress);
    if (img.RunLength()) return DecodeRunLength(stream, img, bitmap, writer, progress);
    if (img.Indexed()) return DecodeIndexedRows(stream, img, bitmap, writer, progress);
    if (img.Bits == 24) return DecodeRGB24Rows(stream, img, bitmap, progress);
    return DecodeBitFieldRows(stream, img, bitmap, skipAlpha, alphaMask, progress);
}

}  // namespace

void DecodeBMP(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TIEProgressInfo& progress,
               int64_t dataSize, bool skipAlpha, std::unique_ptr<TIEMask>& alphaMask, bool headerless,
               bool parametersOnly) {
    TBmpImage img;
    const TBmpCheck check = ReadBmpImage(stream, dataSize, headerless, img);
    if (check == TBmpCheck::Invalid) {
        progress.Abort();
        return;
    }
    StoreBmpParams(img, params);
    if (parametersOnly) return;
    // An image without pixels, or of an undecodable kind, is not a load.
    if (img.Empty() || check == TBmpCheck::Unsupported ||
        !DecodeBmpPixels(stream, img, bitmap, params.NativePixelFormat, skipAlpha, alphaMask, progress))
        progress.Abort();
}

}  // namespace velmora
