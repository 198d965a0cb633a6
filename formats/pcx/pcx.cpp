#include "formats/pcx/pcx.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "formats/params.h"
#include "formats/pcx/index_palette.h"
#include "image/bitmap.h"
#include "image/layout_conversion.h"
#include "io/progress.h"
#include "io/stream.h"
#include "io/stream_util.h"

namespace velmora {

namespace {

constexpr int kHeaderSize = 128;
constexpr int kPaletteSize = 768;
constexpr uint8_t kManufacturer = 10;
constexpr uint8_t kPaletteMarker = 12;
constexpr int kMaxRun = 63;

struct TPcxHeader {
    uint8_t manufacturer = 0, version = 0, encoding = 0, bitsPerPixel = 0;
    int32_t xMin = 0, yMin = 0, xMax = 0, yMax = 0;
    int32_t dpiX = 0, dpiY = 0;
    TRGB map[16];
    int32_t planes = 0;
    int32_t bytesPerLine = 0;

    int32_t Width() const { return xMax - xMin + 1; }
    int32_t Height() const { return yMax - yMin + 1; }
};

// The pixel arrangements this decoder reads.
enum class TPcxForm {
    Unsupported,
    Bilevel,   // 1 bit, 1 plane, black and white: the row as it is (1 = white)
    Inverted,  // 1 bit, 1 plane, white and black: the row complemented
    Packed,    // 1, 2 or 4 bits in 1 to 4 planes, at most 4 bits a pixel: header map
    Indexed8,  // 8 bits, 1 plane: trailing palette
    RGB,       // 8 bits, 3 planes
    RGBA,      // 8 bits, 4 planes
};

TPcxHeader ParseHeader(const uint8_t* b) {
    TPcxHeader h;
    h.manufacturer = b[0];
    h.version = b[1];
    h.encoding = b[2];
    h.bitsPerPixel = b[3];
    h.xMin = LoadLE16(b + 4);
    h.yMin = LoadLE16(b + 6);
    h.xMax = LoadLE16(b + 8);
    h.yMax = LoadLE16(b + 10);
    h.dpiX = LoadLE16(b + 12);
    h.dpiY = LoadLE16(b + 14);
    for (int i = 0; i < 16; ++i) h.map[i] = TRGB{b[16 + 3 * i + 2], b[16 + 3 * i + 1], b[16 + 3 * i]};
    h.planes = b[65];
    h.bytesPerLine = LoadLE16(b + 66);
    return h;
}

// A 1-bit image whose map gives two other colours than black and white (or
// none at all, an all-black map) shows those colours.
TPcxForm BilevelForm(const TPcxHeader& h) {
    const TRGB black{}, white{255, 255, 255};
    if (h.map[0] == black && (h.map[1] == white || h.map[1] == black)) return TPcxForm::Bilevel;
    if (h.map[0] == white && h.map[1] == black) return TPcxForm::Inverted;
    return TPcxForm::Packed;
}

TPcxForm FormOf(const TPcxHeader& h) {
    const int bits = h.bitsPerPixel, planes = h.planes;
    if (bits == 1 && planes == 1) return BilevelForm(h);
    if (bits == 8 && planes == 1) return TPcxForm::Indexed8;
    if (bits == 8 && planes == 3) return TPcxForm::RGB;
    if (bits == 8 && planes == 4) return TPcxForm::RGBA;
    if ((bits == 1 || bits == 2 || bits == 4) && planes >= 1 && bits * planes <= 4) return TPcxForm::Packed;
    return TPcxForm::Unsupported;
}

// A header is refused before anything changes: a line shorter than the width
// needs would make every row read into the next one, and a palette placed
// before the pixel data would be pixel data.
bool HeaderUsable(const TPcxHeader& h, TPcxForm form, int64_t length) {
    if (h.manufacturer != kManufacturer || h.bitsPerPixel > 8 || h.encoding > 1) return false;
    if (form == TPcxForm::Unsupported || h.xMax < h.xMin || h.yMax < h.yMin) return false;
    if (h.bytesPerLine < (int64_t(h.Width()) * h.bitsPerPixel + 7) / 8) return false;
    if (form == TPcxForm::Indexed8 && length - kPaletteSize < kHeaderSize) return false;
    return true;
}

// Line decoder over the image data, read in pieces. A run may cross the end
// of a line: its remainder starts the next line (the next plane or row). It
// never reads past the end of the image's data.
class TPcxLineReader {
public:
    TPcxLineReader(TStream& stream, int64_t length, bool rle)
        : m_stream(stream), m_left(length), m_rle(rle) {}

    // Fills `n` bytes; false when the data ends first (the rest is zero).
    bool Read(uint8_t* out, size_t n) {
        size_t i = 0;
        while (i < n) {
            if (m_runLeft > 0) {
                const size_t k = std::min(n - i, m_runLeft);
                std::memset(out + i, m_runValue, k);
                i += k;
                m_runLeft -= k;
                continue;
            }
            if (m_pos == m_count && !Fill()) break;
            if (!m_rle) {
                const size_t k = std::min(n - i, m_count - m_pos);
                std::memcpy(out + i, m_buffer + m_pos, k);
                m_pos += k;
                i += k;
                continue;
            }
            const uint8_t c = m_buffer[m_pos++];
            if (c < 192) {
                out[i++] = c;
                continue;
            }
            if (m_pos == m_count && !Fill()) break;
            m_runLeft = c & kMaxRun;
            m_runValue = m_buffer[m_pos++];
        }
        std::memset(out + i, 0, n - i);
        return i == n;
    }

private:
    bool Fill() {
        const int64_t want = std::min<int64_t>(sizeof m_buffer, m_left);
        const int64_t got = want > 0 ? m_stream.Read(m_buffer, want) : 0;
        if (got <= 0) {
            m_left = 0;
            return false;
        }
        m_left -= got;
        m_pos = 0;
        m_count = size_t(got);
        return true;
    }

    TStream& m_stream;
    int64_t m_left;
    bool m_rle;
    uint8_t m_buffer[8192];
    size_t m_pos = 0, m_count = 0;
    size_t m_runLeft = 0;
    uint8_t m_runValue = 0;
};

// The value of pixel x in a line of `bits`-bit samples, most significant first.
inline int SampleAt(const uint8_t* line, int32_t x, int bits) {
    const int64_t bit = int64_t(x) * bits;
    return (line[bit >> 3] >> (8 - bits - (bit & 7))) & ((1 << bits) - 1);
}

// Turns the decoded plane lines of one row into bitmap row y.
void StoreRow(const TPcxHeader& h, TPcxForm form, const uint8_t* lines, const TRGB* palette,
              TIEBitmap& bitmap, int32_t y) {
    const int32_t w = bitmap.Width();
    const int64_t bpl = h.bytesPerLine;
    uint8_t* row = bitmap.Scanline(y);
    switch (form) {
        case TPcxForm::Bilevel: std::memcpy(row, lines, size_t((w + 7) / 8)); break;
        case TPcxForm::Inverted:
            for (int32_t i = 0; i < (w + 7) / 8; ++i) row[i] = uint8_t(~lines[i]);
            break;
        case TPcxForm::Indexed8:
            for (int32_t x = 0; x < w; ++x, row += 3) std::memcpy(row, &palette[lines[x]], 3);
            break;
        case TPcxForm::Packed:
            for (int32_t x = 0; x < w; ++x, row += 3) {
                int index = 0;
                for (int k = 0; k < h.planes; ++k)
                    index |= SampleAt(lines + k * bpl, x, h.bitsPerPixel) << (k * h.bitsPerPixel);
                std::memcpy(row, &h.map[index], 3);
            }
            break;
        case TPcxForm::RGB:
        case TPcxForm::RGBA:
            for (int32_t x = 0; x < w; ++x, row += 3) {
                row[0] = lines[2 * bpl + x];
                row[1] = lines[bpl + x];
                row[2] = lines[x];
            }
            if (form == TPcxForm::RGBA) {
                uint8_t* alpha = bitmap.AlphaChannel()->Scanline(y);
                std::memcpy(alpha, lines + 3 * bpl, size_t(w));
            }
            break;
        case TPcxForm::Unsupported: break;
    }
}

void FillParams(const TPcxHeader& h, TPcxForm form, const TRGB* palette, TIOParamsVals& params) {
    params.ImageCount = 1;
    // Old paint programs store the screen size (320 x 200, 640 x 480) in the
    // resolution fields; taken as dots per inch it would stretch the picture
    // when pixels are made square. Fields equal to the picture's own size
    // are such a screen size and say nothing about the resolution.
    const bool screenSize = h.dpiX == h.Width() && h.dpiY == h.Height();
    if (h.dpiX == 0 || h.dpiY == 0 || screenSize) {
        params.SetDpiX(kDefaultDpi);
        params.SetDpiY(kDefaultDpi);
    } else {
        params.SetDpiX(h.dpiX);
        params.SetDpiY(h.dpiY);
    }
    params.BitsPerSample = h.bitsPerPixel;
    params.SamplesPerPixel = h.planes;
    params.Width = params.OriginalWidth = h.Width();
    params.Height = params.OriginalHeight = h.Height();
    params.PcxVersion = h.version;
    params.FreeColorMap();
    switch (form) {
        case TPcxForm::Indexed8: params.ColorMap.assign(palette, palette + 256); break;
        case TPcxForm::Bilevel:
        case TPcxForm::Inverted: params.ColorMap.assign(h.map, h.map + 2); break;
        case TPcxForm::Packed: {
            // Several planes make one index: reported as one sample of 4 bits
            // (or 2), so that writing the image back keeps its colours.
            const int total = h.bitsPerPixel * h.planes;
            if (h.planes > 1) {
                params.BitsPerSample = total <= 2 ? 2 : 4;
                params.SamplesPerPixel = 1;
            }
            params.ColorMap.assign(h.map, h.map + (1 << total));
            break;
        }
        default: break;
    }
}

}  // namespace

void DecodePCX(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, bool headerOnly,
               TIEProgressInfo& progress, int64_t length) {
    const int64_t start = stream.Position();
    uint8_t raw[kHeaderSize];
    if (length < kHeaderSize || !ReadExact(stream, raw, kHeaderSize)) {
        progress.Abort();
        return;
    }
    const TPcxHeader h = ParseHeader(raw);
    const TPcxForm form = FormOf(h);
    if (!HeaderUsable(h, form, length)) {
        progress.Abort();
        return;
    }
    TRGB palette[256] = {};
    int64_t dataEnd = start + length;
    if (form == TPcxForm::Indexed8) {
        dataEnd -= kPaletteSize;
        uint8_t rgb[kPaletteSize];
        stream.SetPosition(dataEnd);
        if (!ReadExact(stream, rgb, kPaletteSize)) {
            progress.Abort();
            return;
        }
        for (int i = 0; i < 256; ++i) palette[i] = TRGB{rgb[3 * i + 2], rgb[3 * i + 1], rgb[3 * i]};
    }
    FillParams(h, form, palette, params);
    if (headerOnly) return;

    const int32_t w = h.Width(), height = h.Height();
    const bool bilevel = form == TPcxForm::Bilevel || form == TPcxForm::Inverted;
    const TIEPixelLayout layout = bilevel ? ieBW1 : ieRGB24;
    if (!IEImageSizeAllowed(w, height, layout) || !bitmap.Allocate(w, height, layout)) {
        progress.Abort();
        return;
    }
    const int64_t lineBytes = int64_t(h.bytesPerLine) * h.planes;
    stream.SetPosition(start + kHeaderSize);
    TPcxLineReader reader(stream, dataEnd - (start + kHeaderSize), h.encoding == 1);
    std::vector<uint8_t> lines(size_t(lineBytes) + 32);
    progress.Begin(height);
    for (int32_t y = 0; y < height; ++y) {
        progress.Counter = y;
        progress.Step();
        if (progress.Aborted()) return;
        const bool complete = reader.Read(lines.data(), size_t(lineBytes));
        StoreRow(h, form, lines.data(), palette, bitmap, y);
        if (!complete) {
            progress.Abort();  // truncated: the rows decoded so far stay
            return;
        }
    }
}

// --- writer ----------------------------------------------------------------------

namespace {

bool RequestIsOwn(const TIOParamsVals& p) {
    return p.FileType == fkUnknown || p.FileType == fkPCX || p.FileType == fkDCX;
}

// 1, 4, 8 or 24. A depth the parameter set asks for is used when it was read
// from a PCX or set by the caller, mapped up to the next depth PCX stores. A
// depth copied from another format's input only says whether the source was
// a palette (or grey) picture: that keeps a palette of the depth its colours
// need while they all fit, so nothing is lost. Otherwise the bitmap's layout
// decides.
int ChooseTotalBits(const TIEBitmap& bitmap, const TIOParamsVals& p) {
    if (RequestIsOwn(p)) {
        const int total = p.BitsPerSample == 1 ? 1 : p.BitsPerSample * std::clamp(p.SamplesPerPixel, 1, 3);
        if (total <= 1) return 1;
        if (total <= 4) return 4;
        if (total <= 8) return 8;
        return 24;
    }
    if (bitmap.Layout() != ieBW1 && SingleSampleSource(p.BitsPerSample, p.SamplesPerPixel)) {
        const int32_t colors = CountColorsUpTo(bitmap, 256);
        if (colors == 2) return 1;  // the two colours go into the header's map
        if (colors <= 16) return 4;
        if (colors <= 256) return 8;
    }
    switch (bitmap.Layout()) {
        case ieBW1: return 1;
        case iePal8:
        case ieGray8:
        case ieGray16: return 8;
        default: return 24;
    }
}

// Run-length or raw encoding of one line of `n` bytes into `out`; the line
// is padded to the even length `bytesPerLine`.
void EncodeLine(const uint8_t* s, int32_t n, int32_t bytesPerLine, bool rle, std::vector<uint8_t>& out) {
    if (!rle) {
        out.insert(out.end(), s, s + n);
        out.resize(out.size() + size_t(bytesPerLine - n), 0);
        return;
    }
    for (int32_t i = 0; i < n;) {
        int32_t run = 1;
        while (i + run < n && run < kMaxRun && s[i + run] == s[i]) ++run;
        if (run > 1 || s[i] >= 192) out.push_back(uint8_t(192 + run));
        out.push_back(s[i]);
        i += run;
    }
    if (n < bytesPerLine) out.push_back(0);
}

// PCX stores 16-bit sizes and line lengths.
bool FitsHeader(int32_t w, int32_t h, int64_t bytesPerLine) {
    return w >= 1 && h >= 1 && w - 1 <= 0xFFFF && h - 1 <= 0xFFFF && bytesPerLine <= 0xFFFF;
}

// The version byte: as set, except that a palette needs a version that has one.
uint8_t VersionFor(int totalBits, int32_t requested) {
    if (requested < 0 || requested > 5 || requested == 1) return 5;
    if (totalBits >= 8) return 5;
    if (totalBits == 4 && (requested == 0 || requested == 3)) return 5;  // fixed or no palette
    return uint8_t(requested);
}

class TPcxWriter {
public:
    TPcxWriter(TStream& s, TIEProgressInfo& p) : m_stream(s), m_progress(p) {}
    void Put(const std::vector<uint8_t>& bytes) { Put(bytes.data(), int64_t(bytes.size())); }
    void Put(const uint8_t* bytes, int64_t n) {
        if (n > 0 && m_stream.Write(bytes, n) != n) m_progress.Abort();
    }

private:
    TStream& m_stream;
    TIEProgressInfo& m_progress;
};

}  // namespace

void EncodePCX(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TIEProgressInfo& progress) {
    if (bitmap.IsEmpty()) {
        progress.Abort();
        return;
    }
    if (params.SamplesPerPixel > 3) params.SamplesPerPixel = 3;
    const int total = ChooseTotalBits(bitmap, params);
    const int32_t w = bitmap.Width(), height = bitmap.Height();
    const int bits = total == 24 ? 8 : total;
    const int planes = total == 24 ? 3 : 1;
    const int32_t lineLength = int32_t((int64_t(w) * bits + 7) / 8);
    const int32_t bytesPerLine = lineLength + (lineLength & 1);
    if (!FitsHeader(w, height, bytesPerLine)) {
        progress.Abort();
        return;
    }
    params.BitsPerSample = bits;
    params.SamplesPerPixel = planes;
    params.PcxVersion = VersionFor(total, params.PcxVersion);

    uint8_t header[kHeaderSize] = {};
    header[0] = kManufacturer;
    header[1] = params.PcxVersion;
    header[2] = params.PcxCompressed ? 1 : 0;
    header[3] = uint8_t(bits);
    StoreLE16(header + 8, uint16_t(w - 1));
    StoreLE16(header + 10, uint16_t(height - 1));
    StoreLE16(header + 12, uint16_t(std::clamp(params.DpiX, 0, 0xFFFF)));
    StoreLE16(header + 14, uint16_t(std::clamp(params.DpiY, 0, 0xFFFF)));
    header[65] = uint8_t(planes);
    StoreLE16(header + 66, uint16_t(bytesPerLine));
    StoreLE16(header + 68, total == 24 ? 0 : 1);
    auto setMap = [&](int i, TRGB c) {
        header[16 + 3 * i] = c.r;
        header[17 + 3 * i] = c.g;
        header[18 + 3 * i] = c.b;
    };

    // The source of the rows: a bilevel image, palette indices or colours.
    TIEBitmap bilevel;
    const TIEBitmap* bw = &bitmap;
    std::unique_ptr<TIEIndexPalette> palette;
    if (total == 1) {
        TRGB c0{}, c1{255, 255, 255};
        if (bitmap.Layout() != ieBW1 && !TwoColorReduction(bitmap, bilevel, c0, c1)) {
            // Reduced by the layout conversion: the map says black and white,
            // which is what the bits now mean.
            c0 = TRGB{};
            c1 = TRGB{255, 255, 255};
            if (!bilevel.Allocate(w, height, ieBW1)) {
                progress.Abort();
                return;
            }
            bilevel.CopyAndConvert(bitmap);
        }
        if (bitmap.Layout() != ieBW1) bw = &bilevel;
        setMap(0, c0);
        setMap(1, c1);
    } else if (total == 4 || total == 8) {
        palette = std::make_unique<TIEIndexPalette>(bitmap, 1 << total);
        if (total == 4)
            for (int i = 0; i < 16; ++i) setMap(i, palette->Entries()[size_t(i)]);
        params.ColorMap = palette->Entries();
    }

    TPcxWriter out(stream, progress);
    out.Put(header, kHeaderSize);
    std::vector<uint8_t> bgr(size_t(w) * 3), line(size_t(bytesPerLine) + 1), encoded;
    encoded.reserve(size_t(bytesPerLine) * 2 * planes + 2);
    progress.Begin(height);
    for (int32_t y = 0; y < height && !progress.Aborted(); ++y) {
        progress.Counter = y;
        progress.Step();
        encoded.clear();
        if (total == 1) {
            EncodeLine(bw->Scanline(y), lineLength, bytesPerLine, params.PcxCompressed, encoded);
        } else {
            ReadRowAsBGR(bitmap, y, bgr.data());
            const auto colour = [&](int32_t x) { return TRGB{bgr[3 * x], bgr[3 * x + 1], bgr[3 * x + 2]}; };
            if (total == 24) {
                for (int plane = 0; plane < 3; ++plane) {
                    for (int32_t x = 0; x < w; ++x) line[size_t(x)] = bgr[size_t(3 * x + 2 - plane)];
                    EncodeLine(line.data(), lineLength, bytesPerLine, params.PcxCompressed, encoded);
                }
            } else {
                std::fill(line.begin(), line.end(), 0);
                for (int32_t x = 0; x < w; ++x) {
                    const uint8_t index = palette->Index(colour(x));
                    if (total == 8)
                        line[size_t(x)] = index;
                    else
                        line[size_t(x / 2)] |= uint8_t(x & 1 ? index : index << 4);
                }
                EncodeLine(line.data(), lineLength, bytesPerLine, params.PcxCompressed, encoded);
            }
        }
        out.Put(encoded);
    }
    if (total == 8 && !progress.Aborted()) {
        std::vector<uint8_t> tail(1 + kPaletteSize);
        tail[0] = kPaletteMarker;
        for (int i = 0; i < 256; ++i) {
            const TRGB c = palette->Entries()[size_t(i)];
            tail[size_t(1 + 3 * i)] = c.r;
            tail[size_t(2 + 3 * i)] = c.g;
            tail[size_t(3 + 3 * i)] = c.b;
        }
        out.Put(tail);
    }
}

}  // namespace velmora
