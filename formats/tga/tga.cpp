/*
 * Reads and writes Truevision Targa images. Decoding first looks at the stream's end for the
 * footer and extension area, then returns to the 18-byte header, the image id, the colour map and
 * the rows. TRowDecoder unpacks the rows, plain or run-length, and ConvertRow turns them into
 * ieRGB24 or ieBW1 pixels plus an optional 8-bit alpha mask. Encoding picks a depth from the
 * bitmap, the mask and the parameter set, then writes header, id, colour map, rows, extension area
 * and footer in that order. The Tga fields of the parameter set carry id, origin, date, key
 * colour, ratios and compression between reading and writing.
 */
#include "formats/tga/tga.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "formats/params.h"
#include "formats/pcx/index_palette.h"
#include "image/bitmap.h"
#include "image/layout_conversion.h"
#include "image/mask.h"
#include "io/byte_reader.h"
#include "io/progress.h"
#include "io/stream.h"
#include "io/stream_util.h"
#include "platform/platform.h"

namespace velmora {

namespace {

constexpr int kHeaderSize = 18;
constexpr int kFooterSize = 26;
constexpr int kExtensionSize = 495;
// The footer is a 4-byte extension offset and 4 more bytes, then these 18 bytes: 8 + 18 = 26, the
// footer size.
constexpr char kSignature[] = "TRUEVISION-XFILE.";  // with its NUL: 18 bytes
constexpr int kTextField = 41;                      // 40 characters and a NUL

// The 18 header bytes widened, with every multi-byte field a little-endian 16-bit value. Types 9,
// 10 and 11 are read like 1, 2 and 3, but with run-length rows.
struct TTgaHeader {
    uint8_t idLength = 0, mapType = 0, imageType = 0;
    int32_t mapFirst = 0, mapLength = 0;
    uint8_t mapEntryBits = 0;
    int32_t xOrigin = 0, yOrigin = 0, width = 0, height = 0;
    uint8_t depth = 0, descriptor = 0;

    bool Compressed() const { return imageType >= 9; }
    bool Mapped() const { return imageType == 1 || imageType == 9; }
    bool Gray() const { return imageType == 3 || imageType == 11; }
};

TTgaHeader ParseHeader(const uint8_t* b) {
    TTgaHeader h;
    h.idLength = b[0];
    h.mapType = b[1];
    h.imageType = b[2];
    h.mapFirst = LoadLE16(b + 3);
    h.mapLength = LoadLE16(b + 5);
    h.mapEntryBits = b[7];
    h.xOrigin = LoadLE16(b + 8);
    h.yOrigin = LoadLE16(b + 10);
    h.width = LoadLE16(b + 12);
    h.height = LoadLE16(b + 14);
    h.depth = b[16];
    h.descriptor = b[17];
    return h;
}

bool HeaderValid(const TTgaHeader& h) {
    static constexpr uint8_t kTypes[] = {1, 2, 3, 9, 10, 11};
    static constexpr uint8_t kDepths[] = {1, 4, 8, 15, 16, 24, 32};
    static constexpr uint8_t kEntryBits[] = {15, 16, 24, 32};
    auto in = [](const auto& set, uint8_t v) {
        return std::find(std::begin(set), std::end(set), v) != std::end(set);
    };
    // mapType may be only 0 or 1. The entry size is checked only when a map with entries exists,
    // so an empty map may name any entry size.
    if (!in(kTypes, h.imageType) || !in(kDepths, h.depth) || h.mapType > 1) return false;
    if (h.mapType == 1 && h.mapLength > 0 && !in(kEntryBits, h.mapEntryBits)) return false;
    // A zero width or height fails the probe as well as the decoder.
    return h.width > 0 && h.height > 0;
}

// 5-bit channel to 8 bits, rounded to nearest.
inline uint8_t Expand5(uint32_t v) { return uint8_t(((v & 31) * 255 + 15) / 31); }

// The low five bits, which the file stores as blue, go to the first field, and bit 15 is left for
// ConvertRow's alpha. Expand5 maps 31 to 255 and 16 to (16 * 255 + 15) / 31 = 132.
TRGB Color555(uint16_t w) { return TRGB{Expand5(w), Expand5(w >> 5), Expand5(w >> 10)}; }

// --- dates -------------------------------------------------------------------------

int64_t DaysFromCivil(int64_t y, int m, int d) {
    // Counts days from 1970-01-01, with March as the year's first month so that a leap day falls
    // at a year's end. Example 1970-01-01: y becomes 1969, era 4, yoe 369, doy 306, doe 135080,
    // and 4 * 146097 + 135080 - 719468 = 0.
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

bool ValidDate(int year, int month, int day) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The year range matches the one the writer accepts, so any date it writes can be read back.
    if (year < 1 || year >= 2500 || month < 1 || month > 12 || day < 1) return false;
    // Example: 1900 is no leap year (divisible by 100 but not by 400), so 1900-02-29 is rejected
    // while 2000-02-29 is accepted.
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return day <= kDays[month - 1] + (month == 2 && leap ? 1 : 0);
}

// --- extension area ------------------------------------------------------------------

std::string TextField(const uint8_t* p, size_t n) {
    // Stops at the first NUL or after `n` bytes, so a field filled to its end without a NUL is
    // kept whole.
    size_t len = 0;
    while (len < n && p[len]) ++len;
    return std::string(reinterpret_cast<const char*>(p), len);
}

// Offsets within the 495-byte area: the author at 2, and the date as six 16-bit words (month, day,
// year, hour, minute, second) at 367. Then the job name at 379, the key colour at 471, and aspect
// and gamma as 16-bit numerator and denominator at 474 and 478.
void ApplyExtension(const uint8_t* e, TIOParamsVals& params) {
    params.TgaAuthor = TextField(e + 2, kTextField);
    params.TgaJobName = TextField(e + 379, kTextField);
    // The key colour bytes enter TRGB in reverse order, matching the writer, which stores r at 471
    // and b at 473.
    params.TgaKeyColor = TRGB{e[473], e[472], e[471]};
    const int month = LoadLE16(e + 367), day = LoadLE16(e + 369), year = LoadLE16(e + 371);
    const int hour = LoadLE16(e + 373), minute = LoadLE16(e + 375), second = LoadLE16(e + 377);
    // The date is taken as UTC: whole days times 86400 plus the time of day, with no time zone
    // applied. An invalid date keeps the default set by ReadExtension.
    if (ValidDate(year, month, day) && hour < 24 && minute < 60 && second < 60)
        params.TgaDate =
            std::time_t(DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second);
    const int aspectN = LoadLE16(e + 474), aspectD = LoadLE16(e + 476);
    // A zero in either word, which the writer stores for a ratio of zero, leaves the default.
    if (aspectN && aspectD) params.TgaAspectRatio = double(aspectN) / aspectD;
    const int gammaN = LoadLE16(e + 478), gammaD = LoadLE16(e + 480);
    if (gammaN && gammaD) params.TgaGamma = double(gammaN) / gammaD;
}

// The footer and extension area of the image starting at `start`; absent,
// short or pointing outside the stream, they leave the defaults.
void ReadExtension(TStream& stream, int64_t start, TIOParamsVals& params) {
    // Every call resets the extension fields first, so values from an image read earlier never
    // carry over to one without an extension area.
    params.TgaAuthor.clear();
    params.TgaJobName.clear();
    params.TgaDate = platform::CurrentTime();
    params.TgaKeyColor = TRGB{};
    params.TgaAspectRatio = 1.0;
    params.TgaGamma = 2.2;
    const int64_t size = stream.Size();
    // Too short to hold a header and a footer after `start`, so no footer is looked for.
    if (size - start < kHeaderSize + kFooterSize) return;
    uint8_t footer[kFooterSize];
    stream.SetPosition(size - kFooterSize);
    // The signature is compared with its NUL, all 18 bytes.
    if (!ReadExact(stream, footer, kFooterSize) ||
        std::memcmp(footer + 8, kSignature, sizeof kSignature) != 0)
        return;
    const int64_t offset = LoadLE32(footer);
    // The offset counts from the image's start, and the area must begin past the header and end
    // before the footer. With start 0 and size 10000, any offset above 10000 - 26 - 495 = 9479 is
    // ignored.
    if (offset < kHeaderSize || start + offset + kExtensionSize > size - kFooterSize) return;
    uint8_t area[kExtensionSize];
    stream.SetPosition(start + offset);
    if (ReadExact(stream, area, kExtensionSize)) ApplyExtension(area, params);
}

// --- pixels ------------------------------------------------------------------------------

enum class TPixelKind { Bilevel, Index, Word555, GrayAlpha, BGR, BGRA };

// A run-length unit is one pixel at 8 bits and more, but one byte of several pixels at 1 and 4
// bits.
struct TPixelFormat {
    TPixelKind kind;
    int unitBytes;  // bytes of one run-length unit
    int32_t units;  // units in a row
};

TPixelFormat FormatOf(const TTgaHeader& h) {
    const int32_t w = h.width;
    switch (h.depth) {
        // Example, width 10: depth 1 gives 2 units, depth 4 gives 5, depth 8 gives 10.
        case 1: return {h.Mapped() ? TPixelKind::Index : TPixelKind::Bilevel, 1, (w + 7) / 8};
        case 4: return {TPixelKind::Index, 1, (w + 1) / 2};
        case 8: return {TPixelKind::Index, 1, w};
        case 15:
        // A 16-bit grey image is a grey byte followed by an alpha byte; every other 15- or 16-bit
        // image is packed 5-5-5.
        case 16: return {h.Gray() && h.depth == 16 ? TPixelKind::GrayAlpha : TPixelKind::Word555, 2, w};
        case 24: return {TPixelKind::BGR, 3, w};
        // Only depth 32 reaches here, because HeaderValid admits no other depth.
        default: return {TPixelKind::BGRA, 4, w};
    }
}

// The colour table of index pixels, and its alpha.
struct TColorTable {
    // 256 entries cover every index a 1-, 4- or 8-bit pixel can hold, so ConvertRow needs no
    // bounds check.
    TRGB colors[256];
    uint8_t alpha[256];
    bool hasAlpha = false;
};

// A 3-3-2 colour cube until a colour map or a grey ramp replaces it.
void DefaultTable(TColorTable& t) {
    for (int i = 0; i < 256; ++i) {
        // The 2-bit field gives 60, 124, 188 and 252, and each 3-bit field gives 28, 60, ..., 252;
        // every entry is opaque.
        t.colors[i] =
            TRGB{uint8_t(60 + 64 * (i & 3)), uint8_t(28 + 32 * ((i >> 2) & 7)), uint8_t(28 + 32 * (i >> 5))};
        t.alpha[i] = 255;
    }
}

// Reads the colour map. Entries past index 255 cannot be used and are skipped.
bool ReadColorMap(TIEByteReader& in, const TTgaHeader& h, TColorTable& t) {
    // 15 and 16 bits take 2 bytes, 24 bits take 3 and 32 bits take 4.
    const int entryBytes = (h.mapEntryBits + 7) / 8;
    uint8_t e[4];
    for (int32_t i = 0; i < h.mapLength; ++i) {
        // Every entry is read, even a skipped one, so the reader ends at the pixel data.
        if (!in.Read(e, size_t(entryBytes))) return false;
        const int32_t index = h.mapFirst + i;
        // Entries are placed from mapFirst on; indices below it keep their earlier colours.
        if (index > 255) continue;
        if (entryBytes == 2) {
            t.colors[index] = Color555(LoadLE16(e));
        } else {
            t.colors[index] = TRGB{e[0], e[1], e[2]};
            if (entryBytes == 4) {
                // Only 32-bit entries give the table alpha.
                t.alpha[index] = e[3];
                t.hasAlpha = true;
            }
        }
    }
    return true;
}

// Run-length state; a packet may run on into the next row.
class TRowDecoder {
public:
    TRowDecoder(TIEByteReader& in, const TPixelFormat& f, bool rle) : m_in(in), m_format(f), m_rle(rle) {}

    // Fills one row of raw units; false when the data ends first.
    bool Row(uint8_t* out) {
        const size_t unit = size_t(m_format.unitBytes);
        if (!m_rle) return m_in.Read(out, unit * size_t(m_format.units));
        for (int32_t i = 0; i < m_format.units;) {
            if (m_left == 0) {
                uint8_t h;
                if (!m_in.Read(&h, 1)) return false;
                // The low seven bits hold the count less one: header 0x83 is a run of 4 copies of
                // the following unit, and 0x02 is three literal units.
                m_left = (h & 127) + 1;
                m_run = h >= 128;
                if (m_run && !m_in.Read(m_value, unit)) return false;
            }
            // A packet longer than the rest of the row is split: with 2 units left in the row, a
            // run of 4 puts 2 here and leaves m_left at 2 for the next row.
            const int32_t k = std::min(m_left, m_format.units - i);
            uint8_t* p = out + size_t(i) * unit;
            if (m_run) {
                for (int32_t j = 0; j < k; ++j) std::memcpy(p + size_t(j) * unit, m_value, unit);
            } else if (!m_in.Read(p, size_t(k) * unit)) {
                return false;
            }
            i += k;
            m_left -= k;
        }
        return true;
    }

private:
    TIEByteReader& m_in;
    TPixelFormat m_format;
    bool m_rle;
    // Units still owed by the current packet; this count stays above zero across a row boundary.
    int32_t m_left = 0;
    bool m_run = false;
    // The repeated unit of a run, at most 4 bytes.
    uint8_t m_value[4] = {};
};

struct TRowTarget {
    uint8_t* pixels;
    uint8_t* alpha;  // null without a mask
};

// One row in file order into the bitmap row and, with a mask, the alpha row.
void ConvertRow(const uint8_t* raw, const TTgaHeader& h, const TPixelFormat& f, const TColorTable& table,
                bool attributeAlpha, TRowTarget t) {
    const int32_t w = h.width;
    uint8_t* d = t.pixels;
    switch (f.kind) {
        // Bilevel rows are already packed most significant bit first, the way ieBW1 stores them.
        case TPixelKind::Bilevel: std::memcpy(d, raw, size_t(f.units)); return;
        case TPixelKind::Index:
            for (int32_t x = 0; x < w; ++x, d += 3) {
                // 4-bit pixels take the high nibble first and 1-bit pixels the high bit first; x =
                // 3 of a 4-bit row is the low nibble of byte 1.
                const int index = h.depth == 8   ? raw[x]
                                  : h.depth == 4 ? (raw[x / 2] >> (x & 1 ? 0 : 4)) & 15
                                                 : (raw[x / 8] >> (7 - x % 8)) & 1;
                std::memcpy(d, &table.colors[index], 3);
                // Without table alpha, the mask row keeps the 255 it was filled with.
                if (t.alpha && table.hasAlpha) t.alpha[x] = table.alpha[index];
            }
            return;
        case TPixelKind::Word555:
            for (int32_t x = 0; x < w; ++x, d += 3) {
                const uint16_t word = LoadLE16(raw + 2 * x);
                const TRGB c = Color555(word);
                std::memcpy(d, &c, 3);
                // The attribute bit gives alpha only when the descriptor counts attribute bits: a
                // set bit is opaque and a clear bit transparent.
                if (t.alpha && attributeAlpha) t.alpha[x] = word & 0x8000 ? 255 : 0;
            }
            return;
        case TPixelKind::GrayAlpha:
            for (int32_t x = 0; x < w; ++x, d += 3) {
                // The grey byte fills all three channels, and the second byte is alpha.
                d[0] = d[1] = d[2] = raw[2 * x];
                if (t.alpha) t.alpha[x] = raw[2 * x + 1];
            }
            return;
        // The file order B, G, R is the byte order of ieRGB24, so the row is copied as it is.
        case TPixelKind::BGR: std::memcpy(d, raw, size_t(3 * w)); return;
        case TPixelKind::BGRA:
            for (int32_t x = 0; x < w; ++x, d += 3) {
                std::memcpy(d, raw + 4 * x, 3);
                if (t.alpha) t.alpha[x] = raw[4 * x + 3];
            }
            return;
    }
}

// A right-to-left row, turned round: whole pixels, alpha with them.
void MirrorRow(TIEBitmap& bitmap, int32_t y, uint8_t* alpha) {
    const int32_t w = bitmap.Width();
    uint8_t* row = bitmap.Scanline(y);
    if (bitmap.Layout() == ieBW1) {
        // The bits are read from a copy because the row is rebuilt in place. Example, w = 10: bit
        // 0 moves to position 9, which is byte 1 with mask 0x40.
        std::vector<uint8_t> copy(row, row + (w + 7) / 8);
        std::memset(row, 0, copy.size());
        for (int32_t x = 0; x < w; ++x)
            if ((copy[size_t(x / 8)] >> (7 - x % 8)) & 1)
                row[(w - 1 - x) / 8] |= uint8_t(0x80 >> ((w - 1 - x) % 8));
    } else {
        // Whole 3-byte pixels are swapped from both ends toward the middle.
        for (int32_t a = 0, b = w - 1; a < b; ++a, --b)
            std::swap_ranges(row + 3 * a, row + 3 * a + 3, row + 3 * b);
    }
    // The mask row is reversed with the pixels, so each alpha stays with its pixel.
    if (alpha) std::reverse(alpha, alpha + w);
}

// False when every value is zero; the decoder then releases a mask that is fully transparent.
bool MaskHasValue(const TIEMask& mask) {
    for (int32_t y = 0; y < mask.Height(); ++y) {
        const uint8_t* r = mask.Row(y);
        if (std::any_of(r, r + mask.Width(), [](uint8_t v) { return v != 0; })) return true;
    }
    return false;
}

// BitsPerSample and SamplesPerPixel describe the file's pixels, not the decoded ieRGB24 or ieBW1
// bitmap; depth 15 reports 5 bits times 3 samples. The header holds no resolution, so the default
// is set.
void FillParams(const TTgaHeader& h, TIOParamsVals& params) {
    params.TgaXOrigin = h.xOrigin;
    params.TgaYOrigin = h.yOrigin;
    params.TgaCompressed = h.Compressed();
    params.Width = params.OriginalWidth = h.width;
    params.Height = params.OriginalHeight = h.height;
    params.SetDpiX(kDefaultDpi);
    params.SetDpiY(kDefaultDpi);
    params.ImageCount = 1;
    switch (h.depth) {
        case 1: params.BitsPerSample = 1, params.SamplesPerPixel = 1; break;
        case 4: params.BitsPerSample = 4, params.SamplesPerPixel = 1; break;
        case 8: params.BitsPerSample = 8, params.SamplesPerPixel = 1; break;
        case 15:
        case 16:
            if (h.Gray() && h.depth == 16)
                params.BitsPerSample = 8, params.SamplesPerPixel = 2;
            else
                params.BitsPerSample = 5, params.SamplesPerPixel = 3;
            break;
        case 24: params.BitsPerSample = 8, params.SamplesPerPixel = 3; break;
        default: params.BitsPerSample = 8, params.SamplesPerPixel = 4; break;
    }
}

}  // namespace

bool ProbeTGA(TStream& stream) {
    // Checks the 18-byte header only, and the guard restores the position on return.
    TStreamPositionGuard guard(stream);
    uint8_t b[kHeaderSize];
    return ReadExact(stream, b, kHeaderSize) && HeaderValid(ParseHeader(b));
}

void DecodeTGA(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, bool ignoreAlpha,
               std::unique_ptr<TIEMask>& mask, bool headerOnly, TIEProgressInfo& progress) {
    const int64_t start = stream.Position();
    // The extension area is read first because reading it moves to the stream's end; the position
    // is then set back to the header.
    ReadExtension(stream, start, params);
    stream.SetPosition(start);
    TIEByteReader in(stream);
    uint8_t raw[kHeaderSize];
    if (!in.Read(raw, kHeaderSize)) {
        progress.Abort();
        return;
    }
    const TTgaHeader h = ParseHeader(raw);
    if (!HeaderValid(h)) {
        progress.Abort();
        return;
    }
    std::string id(h.idLength, '\0');
    // A zero-length id reads nothing, and TextField then cuts the id at its first NUL.
    if (!in.Read(reinterpret_cast<uint8_t*>(id.data()), id.size())) {
        progress.Abort();
        return;
    }
    params.TgaImageId = TextField(reinterpret_cast<const uint8_t*>(id.data()), id.size());

    TColorTable table;
    DefaultTable(table);
    // The previous colour map is dropped, and a new one is kept only for colour-mapped images.
    params.FreeColorMap();
    if (h.mapType == 1) {
        // The map is read even when the image type does not use it, so that the pixel data
        // following it are reached.
        if (!ReadColorMap(in, h, table)) {
            progress.Abort();
            return;
        }
    }
    if (h.mapType == 1 && h.Mapped()) {
        // Holds min(mapLength, 256) entries, taken from index 0 of the table.
        params.ColorMap.assign(table.colors, table.colors + std::min(h.mapLength, 256));
        params.TgaGrayscale = false;
    } else if (h.depth == 8 || h.depth == 4) {
        // No colour map for the indices (or one that grey and true-colour
        // images carry unused): grey levels.
        const int levels = 1 << h.depth;
        for (int i = 0; i < levels; ++i) {
            // Example: 8 bits give v = i, and 4 bits give steps of 17 (0, 17, ..., 255).
            const auto v = uint8_t(i * 255 / (levels - 1));
            table.colors[i] = TRGB{v, v, v};
        }
        table.hasAlpha = false;
        params.TgaGrayscale = true;
    } else if (h.depth == 1) {
        // A 1-bit image without a map of its own shows black and white.
        table.colors[0] = TRGB{};
        table.colors[1] = TRGB{255, 255, 255};
        table.hasAlpha = false;
    }
    FillParams(h, params);
    // A header pass stops here, with params filled and the bitmap and mask untouched.
    if (headerOnly) return;

    const TPixelFormat format = FormatOf(h);
    // Only unmapped 1-bit data stay packed; every other kind becomes ieRGB24.
    const TIEPixelLayout layout = format.kind == TPixelKind::Bilevel ? ieBW1 : ieRGB24;
    if (!IEImageSizeAllowed(h.width, h.height, layout) || !bitmap.Allocate(h.width, h.height, layout)) {
        progress.Abort();
        return;
    }
    // The descriptor's low four bits count attribute bits; for 5-5-5 pixels, any count above zero
    // makes bit 15 alpha.
    const bool attributeAlpha = format.kind == TPixelKind::Word555 && (h.descriptor & 0x0F) != 0;
    const bool wantAlpha =
        !ignoreAlpha && (format.kind == TPixelKind::BGRA || format.kind == TPixelKind::GrayAlpha ||
                         attributeAlpha || (format.kind == TPixelKind::Index && table.hasAlpha));
    if (wantAlpha) {
        // A mask passed in is reused, and filling it with 255 keeps opaque every pixel that
        // carries no alpha.
        if (!mask) mask = std::make_unique<TIEMask>();
        if (!mask->Allocate(h.width, h.height, 8)) {
            mask.reset();
            progress.Abort();
            return;
        }
        mask->Fill(255);
    }
    std::vector<uint8_t> alphaRow(size_t(h.width), 255);
    // Descriptor bit 5 puts the first row at the top, and bit 4 marks rows stored right to left.
    const bool topDown = h.descriptor & 0x20;
    const bool rightToLeft = h.descriptor & 0x10;
    std::vector<uint8_t> rowData(size_t(format.units) * size_t(format.unitBytes));
    TRowDecoder decoder(in, format, h.Compressed());
    progress.Begin(h.height);
    for (int32_t i = 0; i < h.height && !progress.Aborted(); ++i) {
        // Rows run bottom-up by default: with height 100, the first row read goes to y = 99.
        const int32_t y = topDown ? i : h.height - 1 - i;
        const bool complete = decoder.Row(rowData.data());
        // A row cut short is converted as zeros, so it holds defined pixels before the decode
        // aborts.
        if (!complete) std::fill(rowData.begin(), rowData.end(), 0);
        uint8_t* alpha = wantAlpha ? mask->Row(y) : nullptr;
        ConvertRow(rowData.data(), h, format, table, attributeAlpha, {bitmap.Scanline(y), alpha});
        if (rightToLeft) MirrorRow(bitmap, y, alpha);
        if (!complete) {
            progress.Abort();  // the data ends early: the rows read so far stay
            break;
        }
        progress.Advance();
    }
    // Any mask still held, including one passed in and not refilled, is released when all its
    // values are zero.
    if (mask) {
        mask->RecomputeBoundingBox();
        if (!MaskHasValue(*mask)) mask.reset();
    }
}

// --- writer --------------------------------------------------------------------------------

namespace {

// FileType unknown or TGA means the parameter set describes Targa data, so its depth is honoured.
bool RequestIsOwn(const TIOParamsVals& p) { return p.FileType == fkUnknown || p.FileType == fkTGA; }

// The pixel depth written: 1, 4 or 8 (indices or grey), 24 or 32.
int ChooseDepth(const TIEBitmap& bitmap, const TIOParamsVals& p, const TIEMask* mask, bool& gray) {
    gray = false;
    // Own requests keep one sample of 1, 4 or 8 bits: grey only for 8 bits with TgaGrayscale,
    // otherwise a colour map.
    if (RequestIsOwn(p)) {
        if (p.SamplesPerPixel == 1 &&
            (p.BitsPerSample == 1 || p.BitsPerSample == 4 || p.BitsPerSample == 8)) {
            gray = p.BitsPerSample == 8 && p.TgaGrayscale;
            return p.BitsPerSample;
        }
    } else if (bitmap.Layout() == ieBW1) {
        gray = true;  // grey levels: every Targa reader takes them, unlike 1-bit pixels
        return 8;
    } else if (!mask && SingleSampleSource(p.BitsPerSample, p.SamplesPerPixel) &&
               CountColorsUpTo(bitmap, 256) <= 256) {
        // A palette (or grey) source whose colours all fit keeps them in an
        // 8-bit colour map, which every Targa reader takes.
        return 8;
    }
    // A mask needs the 32-bit depth for its alpha byte; without one, 24 bits.
    return mask ? 32 : 24;
}

// Run-length encoding of one row of `n` pixels of `unit` bytes.
void EncodeRLE(const uint8_t* s, int32_t n, int unit, std::vector<uint8_t>& out) {
    auto same = [&](int32_t a, int32_t b) {
        return std::memcmp(s + size_t(a) * unit, s + size_t(b) * unit, size_t(unit)) == 0;
    };
    for (int32_t i = 0; i < n;) {
        int32_t run = 1;
        while (i + run < n && run < 128 && same(i, i + run)) ++run;
        // Runs hold 2 to 128 units: a header of 0x80 | (count - 1), then the unit once. Example: A
        // A A B C D D gives 0x82 A, then 0x01 B C, then 0x81 D.
        if (run >= 2) {
            out.push_back(uint8_t(0x80 | (run - 1)));
            out.insert(out.end(), s + size_t(i) * unit, s + size_t(i + 1) * unit);
            i += run;
            continue;
        }
        // Raw until two equal neighbours begin the next run.
        int32_t j = i;
        while (j < n && j - i < 127 && !(j + 1 < n && same(j, j + 1))) ++j;
        // A raw packet holds from 1 to 127 units, and at least one because the unit at i starts no
        // run. Packets never span rows, since each row is encoded alone.
        out.push_back(uint8_t(j - i - 1));
        out.insert(out.end(), s + size_t(i) * unit, s + size_t(j) * unit);
        i = j;
    }
}

// A ratio as numerator / denominator of 16 bits, 10000 as the denominator
// where the numerator fits.
void StoreRatio(uint8_t* p, double value) {
    // Example: 2.2 stores 22000/10000. For 10, 100000 is too big, so the denominator drops to 1000
    // and 10 stores 10000/1000. Zero and negative values store 0/10000.
    int64_t den = 10000;
    int64_t num = value > 0 ? int64_t(std::min(value * 10000.0, 1e15)) : 0;
    // The 1e15 cap keeps the conversion to int64 in range. A value still too large when the
    // denominator reaches 1 is stored as 65535.
    while (num > 0xFFFF && den > 1) {
        den /= 10;
        num = int64_t(value * double(den));
    }
    StoreLE16(p, uint16_t(std::min<int64_t>(num, 0xFFFF)));
    StoreLE16(p + 2, uint16_t(den));
}

void StoreText(uint8_t* p, const std::string& s) {
    // At most 40 bytes are copied, and the rest of the zeroed area ends the text with a NUL.
    std::memcpy(p, s.data(), std::min<size_t>(s.size(), kTextField - 1));
}

std::vector<uint8_t> ExtensionArea(const TIOParamsVals& params) {
    std::vector<uint8_t> e(kExtensionSize, 0);
    // The area begins with its own size, 495.
    StoreLE16(e.data(), kExtensionSize);
    StoreText(e.data() + 2, params.TgaAuthor);
    std::tm t{};
    const std::time_t date = params.TgaDate;
    // gmtime_r gives UTC, matching the reader. Outside years 1 to 2499 the six date words stay
    // zero, which the reader rejects in favour of the current time.
    if (gmtime_r(&date, &t) && t.tm_year + 1900 >= 1 && t.tm_year + 1900 < 2500) {
        const int fields[6] = {t.tm_mon + 1, t.tm_mday, t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec};
        for (int i = 0; i < 6; ++i) StoreLE16(e.data() + 367 + 2 * i, uint16_t(fields[i]));
    }
    StoreText(e.data() + 379, params.TgaJobName);
    // r goes to 471 and b to 473, the reverse of the field order the reader builds.
    e[471] = params.TgaKeyColor.r;
    e[472] = params.TgaKeyColor.g;
    e[473] = params.TgaKeyColor.b;
    StoreRatio(e.data() + 474, params.TgaAspectRatio);
    StoreRatio(e.data() + 478, params.TgaGamma);
    return e;
}

class TTgaWriter {
public:
    TTgaWriter(TStream& s, TIEProgressInfo& p) : m_stream(s), m_progress(p) {}
    // A short write aborts the progress record. That ends the row loop and skips the extension
    // area and footer.
    void Put(const uint8_t* bytes, size_t n) {
        if (n > 0 && m_stream.Write(bytes, int64_t(n)) != int64_t(n)) m_progress.Abort();
    }
    void Put(const std::vector<uint8_t>& v) { Put(v.data(), v.size()); }

private:
    TStream& m_stream;
    TIEProgressInfo& m_progress;
};

}  // namespace

void EncodeTGA(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, const TIEMask* mask,
               TIEProgressInfo& progress) {
    // Other layouts return without writing or reporting anything.
    if (bitmap.Layout() != ieRGB24 && bitmap.Layout() != ieBW1) return;
    const int32_t w = bitmap.Width(), height = bitmap.Height();
    if (bitmap.IsEmpty() || w > 0xFFFF || height > 0xFFFF) {
        progress.Abort();  // sizes are 16-bit
        return;
    }
    const int64_t start = stream.Position();
    bool gray = false;
    const int depth = ChooseDepth(bitmap, params, mask, gray);
    // 1-, 4- and 32-bit images are written uncompressed, and params records that.
    if (depth == 1 || depth == 4 || depth == 32) params.TgaCompressed = false;
    const bool rle = params.TgaCompressed;
    // Example: depth 32 reports 8 bits times 4 samples, and depth 4 reports 4 bits times 1.
    params.BitsPerSample = depth >= 24 ? 8 : depth;
    params.SamplesPerPixel = depth == 32 ? 4 : depth == 24 ? 3 : 1;

    TIEBitmap bilevel;
    const TIEBitmap* bw = &bitmap;
    if (depth == 1 && bitmap.Layout() != ieBW1) {
        TRGB c0, c1;
        // TwoColorReduction is tried first; when it returns false, a plain layout conversion makes
        // the bilevel copy.
        if (!TwoColorReduction(bitmap, bilevel, c0, c1)) {
            if (!bilevel.Allocate(w, height, ieBW1)) {
                progress.Abort();
                return;
            }
            bilevel.CopyAndConvert(bitmap);
        }
        bw = &bilevel;
    }
    std::unique_ptr<TIEIndexPalette> palette;
    // Grey 8-bit data need no map, and 1-bit data are written as grey type 3.
    const bool mapped = (depth == 4 || depth == 8) && !gray;
    if (mapped) {
        palette = std::make_unique<TIEIndexPalette>(bitmap, 1 << depth);
        params.ColorMap = palette->Entries();
    }

    // The id is cut to 254 characters, so that with its NUL the length fits the header byte.
    const std::string id = params.TgaImageId.substr(0, 254);
    uint8_t header[kHeaderSize] = {};
    header[0] = uint8_t(id.size() + 1);
    header[1] = mapped ? 1 : 0;
    // The type is 1 for mapped, 3 for grey and 1-bit, 2 for true colour, plus 8 for run-length;
    // 8-bit mapped RLE is 9.
    header[2] = uint8_t((mapped ? 1 : depth <= 8 ? 3 : 2) + (rle ? 8 : 0));
    if (mapped) {
        // The map starts at index 0 with 1 << depth entries of 24 bits.
        StoreLE16(header + 5, uint16_t(1 << depth));
        header[7] = 24;
    }
    StoreLE16(header + 8, uint16_t(std::clamp(params.TgaXOrigin, 0, 0xFFFF)));
    StoreLE16(header + 10, uint16_t(std::clamp(params.TgaYOrigin, 0, 0xFFFF)));
    StoreLE16(header + 12, uint16_t(w));
    StoreLE16(header + 14, uint16_t(height));
    header[16] = uint8_t(depth);
    // Bit 5 marks top-down rows, so rows are written from y = 0; 32-bit pixels declare 8 attribute
    // bits.
    header[17] = uint8_t(0x20 | (depth == 32 ? 8 : 0));

    TTgaWriter out(stream, progress);
    out.Put(header, kHeaderSize);
    std::vector<uint8_t> idBytes(id.begin(), id.end());
    idBytes.push_back(0);
    out.Put(idBytes);
    if (mapped) {
        std::vector<uint8_t> map;
        // Entries are written blue, green, red.
        for (const TRGB c : palette->Entries()) map.insert(map.end(), {c.b, c.g, c.r});
        out.Put(map);
    }

    const int unit = depth == 32 ? 4 : depth == 24 ? 3 : 1;
    // The units match the reader's FormatOf: packed bytes for 1 and 4 bits, pixels otherwise.
    const int32_t units = depth == 1 ? (w + 7) / 8 : depth == 4 ? (w + 1) / 2 : w;
    std::vector<uint8_t> bgr(size_t(w) * 3), row(size_t(units) * size_t(unit)), encoded;
    const bool mask1 = mask && mask->BitsPerPixel() == 1;
    progress.Begin(height);
    for (int32_t y = 0; y < height && !progress.Aborted(); ++y) {
        if (depth == 1) {
            std::memcpy(row.data(), bw->Scanline(y), row.size());
        } else {
            ReadRowAsBGR(bitmap, y, bgr.data());
            // 4-bit rows are assembled by OR, so each row is cleared first.
            if (depth == 4) std::fill(row.begin(), row.end(), 0);
            for (int32_t x = 0; x < w; ++x) {
                const uint8_t* p = &bgr[size_t(3 * x)];
                if (depth >= 24) {
                    std::memcpy(&row[size_t(x) * unit], p, 3);
                    if (depth == 32) {
                        uint8_t a = 255;
                        // Pixels outside the mask are opaque, and a 1-bit mask's non-zero values
                        // become 255.
                        if (x < mask->Width() && y < mask->Height()) a = mask->GetPixel(x, y);
                        row[size_t(x) * 4 + 3] = mask1 && a ? 255 : a;
                    }
                } else if (gray) {
                    // bgr holds B, G, R, so GrayOf receives red, green, blue.
                    row[size_t(x)] = uint8_t(GrayOf(p[2], p[1], p[0]));
                } else {
                    const uint8_t index = palette->Index(TRGB{p[0], p[1], p[2]});
                    // Even x takes the high nibble, as the reader expects.
                    if (depth == 8)
                        row[size_t(x)] = index;
                    else
                        row[size_t(x / 2)] |= uint8_t(x & 1 ? index : index << 4);
                }
            }
        }
        if (rle) {
            encoded.clear();
            EncodeRLE(row.data(), units, unit, encoded);
            out.Put(encoded);
        } else {
            out.Put(row);
        }
        progress.Advance();
    }
    // After an abort, neither the extension area nor the footer is written.
    if (progress.Aborted()) return;

    const int64_t areaPos = stream.Position();
    out.Put(ExtensionArea(params));
    uint8_t footer[kFooterSize] = {};
    // The offset is relative to the image's start, as the reader computes it; bytes 4 to 7 stay
    // zero.
    StoreLE32(footer, uint32_t(areaPos - start));
    std::memcpy(footer + 8, kSignature, sizeof kSignature);
    out.Put(footer, kFooterSize);
}

}  // namespace velmora
