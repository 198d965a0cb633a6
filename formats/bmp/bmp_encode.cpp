// EncodeBMP: the picture is first brought to the form its output depth stores
// (a row source per depth), then the headers, palette and rows are written and
// the sizes patched in at the end.
#include <algorithm>
#include <cstring>
#include <memory>

#include "formats/bmp/bmp.h"
#include "formats/bmp/dib.h"
#include "formats/params.h"
#include "image/bitmap.h"
#include "image/layout_conversion.h"
#include "image/quantizer.h"
#include "io/progress.h"
#include "io/stream.h"
#include "io/stream_util.h"

namespace velmora {

namespace {

using namespace dib;

constexpr int64_t kFileHeaderSize = 14;
constexpr uint32_t kOS2HeaderSize = 64;
constexpr TRGB kBlack{0, 0, 0}, kWhite{255, 255, 255};

// Output depth: 1 or 4 as the parameters say, 8 for one sample per pixel,
// else 32 with alpha and 24 without.
int OutputDepth(const TIOParamsVals& params, bool withAlpha) {
    if (params.BitsPerSample == 1 || params.BitsPerSample == 4) return params.BitsPerSample;
    if (params.SamplesPerPixel == 1) return 8;
    return withAlpha ? 32 : 24;
}

uint8_t AlphaAt(const TIEBitmap* alpha, int32_t x, int32_t y) {
    if (!alpha) return 255;
    return alpha->Layout() == ieBW1 ? (alpha->PixelBit(x, y) ? 255 : 0) : alpha->PixelByte(x, y);
}

const TIEBitmap* MatchingAlpha(const TIEBitmap& bitmap) {
    const TIEBitmap* a = bitmap.ExistingAlphaChannel();
    if (!a || a->Width() != bitmap.Width() || a->Height() != bitmap.Height()) return nullptr;
    return a;
}

// The picture as one output depth stores it.
class TRowSource {
public:
    virtual ~TRowSource() = default;
    // The stored (uncompressed) form of picture row y; `out` is zeroed.
    virtual void Packed(int32_t y, uint8_t* out) = 0;
    // Palette indexes of row y, one per pixel (4 and 8 bits only).
    virtual void Indexes(int32_t, uint8_t*) {}
    std::vector<TRGB> Palette;  // written before the rows (1, 4, 8 bits)
};

// 1 bit: an ieBW1 picture as it is (black, white); any other reduced to its
// two colours (darker first), or, with more or fewer colours, converted to
// black and white.
class TBilevelSource : public TRowSource {
public:
    explicit TBilevelSource(TIEBitmap& bitmap) : m_image(&bitmap) {
        Palette = {kBlack, kWhite};
        if (bitmap.Layout() == ieBW1) return;
        TRGB c0, c1;
        if (TwoColorReduction(bitmap, m_own, c0, c1)) {
            Palette = {c0, c1};
        } else {
            m_own.Assign(bitmap);
            m_own.ChangeLayout(ieBW1);
        }
        m_image = &m_own;
    }
    bool Ready() const { return m_image->Layout() == ieBW1; }
    void Packed(int32_t y, uint8_t* out) override {
        std::memcpy(out, m_image->Scanline(y), size_t(m_image->Width() + 7) / 8);
        if (const int spare = (8 - m_image->Width() % 8) % 8)
            out[(m_image->Width() - 1) / 8] &= uint8_t(0xFF << spare);
    }

private:
    TIEBitmap* m_image;
    TIEBitmap m_own;
};

// True when an iePal8 picture's own indexes can be stored at `colors` colours
// (its palette's first entries become the file's).
bool IndexesFit(const TIEBitmap& bitmap, int32_t colors) {
    if (bitmap.Layout() != iePal8) return false;
    for (int32_t y = 0; y < bitmap.Height(); ++y) {
        const uint8_t* row = bitmap.Scanline(y);
        if (*std::max_element(row, row + bitmap.Width()) >= colors) return false;
    }
    return true;
}

// 4 and 8 bits: an iePal8 picture whose indexes fit keeps them and its
// palette, a picture of few enough colours gets exactly those, anything else
// is quantized.
class TIndexedSource : public TRowSource {
public:
    TIndexedSource(const TIEBitmap& bitmap, int bits) : m_bits(bits), m_image(&bitmap) {
        const int32_t colors = 1 << bits;
        if (!IndexesFit(bitmap, colors) && bitmap.Layout() != ieRGB24) {
            m_own.Assign(bitmap);
            m_own.ChangeLayout(ieRGB24);
            m_image = &m_own;
        }
        if (m_image->Layout() == ieRGB24 && ToExactPalette(*m_image, colors, m_exact) > 0) m_image = &m_exact;
        Palette.assign(size_t(colors), kBlack);
        m_quantizer = std::make_unique<TIEQuantizer>(*m_image, colors, Palette.data());
        m_copyIndexes = m_image->Layout() == iePal8;
    }
    bool Ready() const { return m_image->Layout() == iePal8 || m_image->Layout() == ieRGB24; }
    void Indexes(int32_t y, uint8_t* out) override {
        const uint8_t* row = m_image->Scanline(y);
        const int32_t w = m_image->Width();
        if (m_copyIndexes) {
            std::memcpy(out, row, size_t(w));
            return;
        }
        const int32_t last = (1 << m_bits) - 1;
        for (int32_t x = 0; x < w; ++x, row += 3)
            out[x] = uint8_t(std::clamp(m_quantizer->Index(TRGB{row[0], row[1], row[2]}), 0, last));
    }
    void Packed(int32_t y, uint8_t* out) override {
        const int32_t w = m_image->Width();
        m_indexes.resize(size_t(w));
        Indexes(y, m_indexes.data());
        if (m_bits == 8) {
            std::memcpy(out, m_indexes.data(), size_t(w));
            return;
        }
        for (int32_t x = 0; x < w; ++x)
            out[x >> 1] |= (x & 1) ? m_indexes[size_t(x)] : m_indexes[size_t(x)] << 4;
    }

private:
    int m_bits;
    const TIEBitmap* m_image;
    TIEBitmap m_own;
    TIEBitmap m_exact;
    std::unique_ptr<TIEQuantizer> m_quantizer;
    bool m_copyIndexes = false;
    std::vector<uint8_t> m_indexes;
};

// 24 bits: the rows of an ieRGB24 picture (any other converted first).
class TTrueColorSource : public TRowSource {
public:
    explicit TTrueColorSource(const TIEBitmap& bitmap) : m_image(&bitmap) {
        if (bitmap.Layout() == ieRGB24) return;
        m_own.Assign(bitmap);
        m_own.ChangeLayout(ieRGB24);
        m_image = &m_own;
    }
    bool Ready() const { return m_image->Layout() == ieRGB24; }
    void Packed(int32_t y, uint8_t* out) override {
        std::memcpy(out, m_image->Scanline(y), size_t(m_image->Width()) * 3);
    }

private:
    const TIEBitmap* m_image;
    TIEBitmap m_own;
};

// 32 bits: blue, green, red and the pixel's alpha (255 without an alpha channel).
class TAlphaSource : public TRowSource {
public:
    explicit TAlphaSource(const TIEBitmap& bitmap)
        : m_image(bitmap), m_alpha(MatchingAlpha(bitmap)), m_bgr(size_t(bitmap.Width()) * 3) {}
    void Packed(int32_t y, uint8_t* out) override {
        ReadRowAsBGR(m_image, y, m_bgr.data());
        for (int32_t x = 0; x < m_image.Width(); ++x, out += 4) {
            std::memcpy(out, &m_bgr[size_t(x) * 3], 3);
            out[3] = AlphaAt(m_alpha, x, y);
        }
    }

private:
    const TIEBitmap& m_image;
    const TIEBitmap* m_alpha;
    std::vector<uint8_t> m_bgr;
};

std::unique_ptr<TRowSource> MakeRowSource(TIEBitmap& bitmap, int bits) {
    switch (bits) {
        case 1: {
            auto s = std::make_unique<TBilevelSource>(bitmap);
            return s->Ready() ? std::move(s) : nullptr;
        }
        case 4:
        case 8: {
            auto s = std::make_unique<TIndexedSource>(bitmap, bits);
            return s->Ready() ? std::move(s) : nullptr;
        }
        case 24: {
            auto s = std::make_unique<TTrueColorSource>(bitmap);
            return s->Ready() ? std::move(s) : nullptr;
        }
        default: return std::make_unique<TAlphaSource>(bitmap);
    }
}

// Writes through the stream; a write that stores fewer bytes than asked sets
// the abort flag.
class TWriter {
public:
    TWriter(TStream& stream, TIEProgressInfo& progress) : m_stream(stream), m_progress(progress) {}
    bool Write(const void* data, size_t size) {
        if (m_stream.Write(data, int64_t(size)) == int64_t(size)) return true;
        m_progress.Abort();
        return false;
    }
    bool Write(const std::vector<uint8_t>& bytes) { return Write(bytes.data(), bytes.size()); }
    TStream& Stream() { return m_stream; }

private:
    TStream& m_stream;
    TIEProgressInfo& m_progress;
};

class TBmpEncoder {
public:
    TBmpEncoder(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TIEProgressInfo& progress,
                int bits)
        : m_out(stream, progress),
          m_bitmap(bitmap),
          m_params(params),
          m_progress(progress),
          m_bits(bits),
          m_core(params.BmpVersion == 2),
          m_runLength(params.BmpCompression == 1 && !m_core && (bits == 4 || bits == 8)) {}

    void Encode() {
        // The core header stores 16-bit sizes; larger pictures cannot be written in it.
        if (m_core && (m_bitmap.Width() > 0xFFFF || m_bitmap.Height() > 0xFFFF)) return Fail();
        m_source = MakeRowSource(m_bitmap, m_bits);
        if (!m_source) return Fail();
        if (m_bits <= 8) m_params.ColorMap = m_source->Palette;
        m_start = m_out.Stream().Position();
        if (!WriteHeaders() || !WritePalette()) return;
        m_firstRow = m_out.Stream().Position();
        if (!WriteRows() || m_progress.Aborted()) return;
        PatchHeaders();
    }

private:
    void Fail() { m_progress.Abort(); }

    uint32_t HeaderSize() const {
        if (m_core) return kCoreHeaderSize;
        return m_params.BmpVersion == 3 ? kOS2HeaderSize : kInfoHeaderSize;
    }

    uint32_t Compression() const {
        if (!m_runLength) return dcNone;
        return m_bits == 4 ? dcRLE4 : dcRLE8;
    }

    std::vector<uint8_t> InfoHeader() const {
        std::vector<uint8_t> h(HeaderSize(), 0);
        StoreLE32(&h[0], HeaderSize());
        if (m_core) {
            StoreLE16(&h[4], uint16_t(m_bitmap.Width()));
            StoreLE16(&h[6], uint16_t(m_bitmap.Height()));
            StoreLE16(&h[8], 1);
            StoreLE16(&h[10], uint16_t(m_bits));
            return h;
        }
        StoreLE32(&h[4], uint32_t(m_bitmap.Width()));
        StoreLE32(&h[8], uint32_t(m_bitmap.Height()));
        StoreLE16(&h[12], 1);
        StoreLE16(&h[14], uint16_t(m_bits));
        StoreLE32(&h[16], Compression());
        StoreLE32(&h[24], uint32_t(PelsPerMeterFromDpi(m_params.DpiX)));
        StoreLE32(&h[28], uint32_t(PelsPerMeterFromDpi(m_params.DpiY)));
        StoreLE32(&h[32], m_bits <= 8 ? 1u << m_bits : 0u);
        StoreLE32(&h[36], 1u << (m_bits % 32));
        return h;
    }

    // The file header goes out zeroed but for its signature; sizes and the
    // data offset are patched in once the rows are written.
    bool WriteHeaders() {
        uint8_t fileHeader[kFileHeaderSize] = {'B', 'M'};
        return m_out.Write(fileHeader, sizeof fileHeader) && m_out.Write(InfoHeader());
    }

    bool WritePalette() {
        if (m_bits > 8) return true;
        const int entrySize = m_core ? 3 : 4;
        std::vector<uint8_t> table(m_source->Palette.size() * size_t(entrySize), 0);
        for (size_t i = 0; i < m_source->Palette.size(); ++i) {
            const TRGB& c = m_source->Palette[i];
            uint8_t* e = &table[i * size_t(entrySize)];
            e[0] = c.b, e[1] = c.g, e[2] = c.r;
        }
        return m_out.Write(table);
    }

    // Rows from the bottom of the picture up.
    bool WriteRows() {
        const int32_t w = m_bitmap.Width(), h = m_bitmap.Height();
        std::vector<uint8_t> row(size_t(RowLength(w, m_bits)));
        std::vector<uint8_t> indexes(m_runLength ? size_t(w) : 0);
        for (int32_t y = h - 1; y >= 0; --y) {
            if (m_progress.ProgressProc) m_progress.Report(int(int64_t(h - 1 - y) * 100 / h));
            if (m_progress.Aborted()) return false;
            bool ok;
            if (m_runLength) {
                m_source->Indexes(y, indexes.data());
                ok = m_out.Write(m_bits == 4 ? EncodeRLE4Row(indexes.data(), w)
                                             : EncodeRLE8Row(indexes.data(), w));
            } else {
                std::fill(row.begin(), row.end(), 0);
                m_source->Packed(y, row.data());
                ok = m_out.Write(row);
            }
            if (!ok) return false;
        }
        const uint8_t endOfBitmap[2] = {0, 1};
        return !m_runLength || m_out.Write(endOfBitmap, 2);
    }

    void PatchHeaders() {
        TStream& s = m_out.Stream();
        const int64_t end = s.Position();
        // The size fields are 32 bits wide.
        if (end - m_start > int64_t(UINT32_MAX)) return Fail();
        uint8_t fileHeader[kFileHeaderSize] = {'B', 'M'};
        StoreLE32(fileHeader + 2, uint32_t(end - m_start));
        StoreLE32(fileHeader + 10, uint32_t(m_firstRow - m_start));
        s.SetPosition(m_start);
        if (!m_out.Write(fileHeader, sizeof fileHeader)) return;
        if (!m_core) {
            uint8_t imageSize[4];
            StoreLE32(imageSize, uint32_t(end - m_firstRow));
            s.SetPosition(m_start + kFileHeaderSize + 20);
            if (!m_out.Write(imageSize, 4)) return;
        }
        s.SetPosition(end);
    }

    TWriter m_out;
    TIEBitmap& m_bitmap;
    TIOParamsVals& m_params;
    TIEProgressInfo& m_progress;
    const int m_bits;
    const bool m_core;
    const bool m_runLength;
    std::unique_ptr<TRowSource> m_source;
    int64_t m_start = 0;
    int64_t m_firstRow = 0;
};

// Pending literal indexes from `from` to `to`, in chunks of at most 255. The
// absolute form needs at least three; `shortChunk` writes one or two as
// encoded runs. Absolute data is padded to a whole number of 16-bit words.
template <typename PackFn, typename ShortFn>
void FlushLiterals(std::vector<uint8_t>& out, const uint8_t* idx, int32_t from, int32_t to, PackFn pack,
                   ShortFn shortChunk) {
    while (from < to) {
        const int32_t n = std::min(to - from, 255);
        if (n < 3) {
            shortChunk(out, idx + from, n);
        } else {
            out.push_back(0);
            out.push_back(uint8_t(n));
            const size_t before = out.size();
            pack(out, idx + from, n);
            if ((out.size() - before) & 1) out.push_back(0);
        }
        from += n;
    }
}

template <typename PackFn, typename ShortFn, typename RunFn>
std::vector<uint8_t> EncodeRLERow(const uint8_t* idx, int32_t n, PackFn pack, ShortFn shortChunk, RunFn run) {
    std::vector<uint8_t> out;
    int32_t s = 0, p = 0;
    while (p < n) {
        if (p - s > 255) {
            FlushLiterals(out, idx, s, p, pack, shortChunk);
            s = p;
        }
        if (p + 1 < n && idx[p] == idx[p + 1]) {
            int32_t e = p + 1;
            while (e < n && idx[e] == idx[p] && e - p < 255) ++e;
            FlushLiterals(out, idx, s, p, pack, shortChunk);
            run(out, e - p, idx[p]);
            s = p = e;
        } else {
            ++p;
        }
    }
    FlushLiterals(out, idx, s, p, pack, shortChunk);
    out.push_back(0);
    out.push_back(0);
    return out;
}

}  // namespace

std::vector<uint8_t> EncodeRLE8Row(const uint8_t* indexes, int32_t count) {
    return EncodeRLERow(
        indexes, count,
        [](std::vector<uint8_t>& out, const uint8_t* idx, int32_t n) { out.insert(out.end(), idx, idx + n); },
        [](std::vector<uint8_t>& out, const uint8_t* idx, int32_t n) {
            for (int32_t i = 0; i < n; ++i) out.insert(out.end(), {1, idx[i]});
        },
        [](std::vector<uint8_t>& out, int32_t len, uint8_t index) {
            out.insert(out.end(), {uint8_t(len), index});
        });
}

std::vector<uint8_t> EncodeRLE4Row(const uint8_t* indexes, int32_t count) {
    return EncodeRLERow(
        indexes, count,
        [](std::vector<uint8_t>& out, const uint8_t* idx, int32_t n) {
            for (int32_t i = 0; i < n; i += 2)
                out.push_back(uint8_t((idx[i] & 0x0F) << 4 | (i + 1 < n ? idx[i + 1] & 0x0F : 0)));
        },
        [](std::vector<uint8_t>& out, const uint8_t* idx, int32_t n) {
            const uint8_t second = n == 2 ? idx[1] & 0x0F : 0;
            out.insert(out.end(), {uint8_t(n), uint8_t((idx[0] & 0x0F) << 4 | second)});
        },
        [](std::vector<uint8_t>& out, int32_t len, uint8_t index) {
            out.insert(out.end(), {uint8_t(len), uint8_t((index & 0x0F) * 0x11)});
        });
}

void EncodeBMP(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, bool withAlpha,
               TIEProgressInfo& progress) {
    if (bitmap.IsEmpty()) {
        progress.Abort();
        return;
    }
    TBmpEncoder(stream, bitmap, params, progress, OutputDepth(params, withAlpha)).Encode();
}

}  // namespace velmora
