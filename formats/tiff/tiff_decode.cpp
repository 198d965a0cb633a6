// TIFF pixel decoding: strips and tiles, both planar configurations, every
// compression but JPEG (tiff_jpeg.cpp), every sample layout the reader
// accepts.
//
// A chunk (one strip or tile, or one plane of it) is read only inside its own
// byte range; whatever a chunk lacks decodes as zero bytes. Each plane of a
// chunk has its own decompression state (TRowSource). Rows are unpacked to
// samples at their own precision (TSampleRow) and written into the bitmap's
// layout by TPixelWriter; bilevel rows go straight into ieBW1.
#include "formats/tiff/tiff_decode.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>

#include "formats/params.h"
#include "formats/tiff/bit_order.h"
#include "formats/tiff/ccitt.h"
#include "formats/tiff/tiff_directory.h"
#include "image/bitmap.h"
#include "image/colorspace.h"
#include "image/mask.h"
#include "io/progress.h"
#include "io/stream.h"

namespace velmora {

namespace {

// ---------------------------------------------------------------------------
// Samples

int ColorChannels(uint16_t photometric) {
    switch (photometric) {
        case 0:
        case 1:
        case 3: return 1;
        case 2:
        case 6:
        case 8: return 3;
        case 5: return 4;
        default: return 0;
    }
}

bool ValidSubsampling(int32_t f) { return f == 1 || f == 2 || f == 4; }

// Unpacks `count` samples of `bits` bits (most significant bit first; 16-bit
// samples as words in the file's byte order) from `src`, which holds at
// least ceil(count * bits / 8) bytes.
void UnpackSamples(const uint8_t* src, int64_t count, int bits, bool littleEndian, uint16_t* out) {
    switch (bits) {
        case 8:
            for (int64_t i = 0; i < count; ++i) out[i] = src[i];
            return;
        case 16:
            if (littleEndian)
                for (int64_t i = 0; i < count; ++i) out[i] = uint16_t(src[2 * i] | src[2 * i + 1] << 8);
            else
                for (int64_t i = 0; i < count; ++i) out[i] = uint16_t(src[2 * i] << 8 | src[2 * i + 1]);
            return;
        default: break;
    }
    const uint32_t mask = (1u << bits) - 1;
    uint64_t bit = 0;
    for (int64_t i = 0; i < count; ++i, bit += uint64_t(bits)) {
        const uint64_t byte = bit >> 3;
        // Up to 16 bits starting anywhere in a byte span at most three bytes.
        const int64_t spanEnd = int64_t((bit + uint64_t(bits) + 7) >> 3);
        uint32_t w = 0;
        for (int64_t b = int64_t(byte); b < int64_t(byte) + 3; ++b) w = (w << 8) | (b < spanEnd ? src[b] : 0);
        const unsigned shift = unsigned(24 - (bit & 7) - uint64_t(bits));
        out[i] = uint16_t((w >> shift) & mask);
    }
}

// Copies `count` bits (first bit most significant) to `dst` starting at bit
// `x0`, complemented when asked.
void BlitBits(const uint8_t* src, int32_t count, uint8_t* dst, int32_t x0, bool invert) {
    const uint8_t flip = invert ? 0xFF : 0x00;
    if ((x0 & 7) == 0) {
        uint8_t* d = dst + (x0 >> 3);
        const int32_t whole = count >> 3;
        for (int32_t i = 0; i < whole; ++i) d[i] = src[i] ^ flip;
        if (const int32_t rest = count & 7) {
            const uint8_t keep = uint8_t(0xFF >> rest);
            d[whole] = uint8_t((d[whole] & keep) | ((src[whole] ^ flip) & ~keep));
        }
        return;
    }
    for (int32_t i = 0; i < count; ++i) {
        const bool on = ((src[i >> 3] >> (7 - (i & 7))) & 1) != invert;
        const int32_t x = x0 + i;
        const uint8_t m = uint8_t(0x80 >> (x & 7));
        if (on)
            dst[x >> 3] |= m;
        else
            dst[x >> 3] &= uint8_t(~m);
    }
}

// ---------------------------------------------------------------------------
// Writing pixels

class TPixelWriter {
public:
    TPixelWriter(const TTIFFVars& v, TTIFFPixelKind kind, TIEBitmap& bitmap)
        : m_v(v),
          m_kind(kind),
          m_bitmap(bitmap),
          m_layout(bitmap.Layout()),
          m_bits(v.BitsPerSample),
          m_max((1u << v.BitsPerSample) - 1) {
        m_lut8.resize(size_t(m_max) + 1);
        for (uint32_t s = 0; s <= m_max; ++s) {
            if (m_bits == 8)
                m_lut8[s] = uint8_t(s);
            else if (m_bits < 8)
                m_lut8[s] = uint8_t((s * 255 + m_max / 2) / m_max);
            else
                m_lut8[s] = uint8_t(s >> (m_bits - 8));
        }
        // 16-bit grey of one scanner program holds 12 significant bits.
        if (kind == TTIFFPixelKind::Gray && m_bits == 16 && v.Software.rfind("Look@Molli v1.1", 0) == 0)
            for (uint32_t s = 0; s <= m_max; ++s) m_lut8[s] = uint8_t(std::min<uint32_t>(s >> 4, 255));
        m_alpha = TIFFAlphaSample(v, m_associated);
        if (kind == TTIFFPixelKind::Palette) m_associated = false;
        if (!v.Mask || v.IgnoreAlpha || v.Mask->IsEmpty()) m_alpha = -1;
        m_colors = kind == TTIFFPixelKind::RGB555 ? 1 : ColorChannels(v.Photometric);
    }

    // Writes `count` pixels whose samples lie `stride` apart at column x0 of
    // row y. `s` may be changed (associated alpha is taken out of it).
    void Write(uint16_t* s, int32_t stride, int32_t count, int32_t x0, int32_t y) {
        uint8_t* row = m_bitmap.Scanline(y);
        if (m_alpha >= 0 && m_alpha < stride) {
            uint8_t* m = m_v.Mask->Row(y) + x0;
            for (int32_t i = 0; i < count; ++i) m[i] = m_lut8[s[i * stride + m_alpha]];
            if (m_associated) Unpremultiply(s, stride, count);
        }
        switch (m_kind) {
            case TTIFFPixelKind::Gray: WriteGray(s, stride, count, row, x0); break;
            case TTIFFPixelKind::Palette: WritePalette(s, stride, count, row, x0); break;
            case TTIFFPixelKind::RGB: WriteRGB(s, stride, count, row, x0); break;
            case TTIFFPixelKind::RGB555: WriteRGB555(s, stride, count, row, x0); break;
            case TTIFFPixelKind::CMYK: WriteCMYK(s, stride, count, row, x0); break;
            case TTIFFPixelKind::CIELab: WriteConverted(s, stride, count, row, x0, csCIELab); break;
            case TTIFFPixelKind::YCbCr: WriteConverted(s, stride, count, row, x0, csYCbCr); break;
            default: break;
        }
    }

private:
    uint16_t To16(uint16_t s) const { return m_bits == 16 ? s : uint16_t(uint32_t(s) * 65535 / m_max); }

    void Unpremultiply(uint16_t* s, int32_t stride, int32_t count) const {
        for (int32_t i = 0; i < count; ++i) {
            uint16_t* p = s + i * stride;
            const uint32_t a = p[m_alpha];
            if (a == 0 || a == m_max) continue;
            for (int32_t c = 0; c < m_colors; ++c)
                p[c] = uint16_t(std::min<uint32_t>(m_max, p[c] * m_max / a));
        }
    }

    void WriteGray(const uint16_t* s, int32_t stride, int32_t count, uint8_t* row, int32_t x0) {
        const bool invert = m_v.Photometric == 0;
        if (m_layout == ieGray16) {
            uint8_t* d = row + 2 * int64_t(x0);
            for (int32_t i = 0; i < count; ++i, d += 2) {
                uint16_t w = To16(s[i * stride]);
                if (invert) w = uint16_t(65535 - w);
                d[0] = uint8_t(w);
                d[1] = uint8_t(w >> 8);
            }
            return;
        }
        const int bytes = m_layout == ieGray8 ? 1 : 3;
        uint8_t* d = row + int64_t(bytes) * x0;
        for (int32_t i = 0; i < count; ++i, d += bytes) {
            uint8_t g = m_lut8[s[i * stride]];
            if (invert) g = uint8_t(255 - g);
            d[0] = g;
            if (bytes == 3) d[1] = d[2] = g;
        }
    }

    void WritePalette(const uint16_t* s, int32_t stride, int32_t count, uint8_t* row, int32_t x0) {
        if (m_layout == iePal8 || m_layout == ieGray8) {
            for (int32_t i = 0; i < count; ++i) row[x0 + i] = uint8_t(s[i * stride]);
            return;
        }
        const auto& map = m_v.ColorMap;
        uint8_t* d = row + 3 * int64_t(x0);
        for (int32_t i = 0; i < count; ++i, d += 3) {
            const uint16_t index = s[i * stride];
            const TRGB c = index < map.size() ? map[index] : TRGB{};
            d[0] = c.b;
            d[1] = c.g;
            d[2] = c.r;
        }
    }

    void WriteRGB(const uint16_t* s, int32_t stride, int32_t count, uint8_t* row, int32_t x0) {
        if (m_layout == ieRGB48) {
            uint8_t* d = row + 6 * int64_t(x0);
            for (int32_t i = 0; i < count; ++i, d += 6)
                for (int c = 0; c < 3; ++c) {
                    const uint16_t w = To16(s[i * stride + c]);
                    d[2 * c] = uint8_t(w);
                    d[2 * c + 1] = uint8_t(w >> 8);
                }
            return;
        }
        uint8_t* d = row + 3 * int64_t(x0);
        for (int32_t i = 0; i < count; ++i, d += 3) {
            const uint16_t* p = s + i * stride;
            d[0] = m_lut8[p[2]];
            d[1] = m_lut8[p[1]];
            d[2] = m_lut8[p[0]];
        }
    }

    void WriteRGB555(const uint16_t* s, int32_t stride, int32_t count, uint8_t* row, int32_t x0) {
        uint8_t* d = row + 3 * int64_t(x0);
        for (int32_t i = 0; i < count; ++i, d += 3) {
            const uint16_t w = s[i * stride];
            d[0] = uint8_t((w & 31) * 8);
            d[1] = uint8_t(((w >> 5) & 31) * 8);
            d[2] = uint8_t(((w >> 10) & 31) * 8);
        }
    }

    void WriteCMYK(const uint16_t* s, int32_t stride, int32_t count, uint8_t* row, int32_t x0) {
        // The bitmap and the conversion both take complemented inks.
        uint8_t* d = m_layout == ieCMYK ? row + 4 * int64_t(x0) : Scratch(4 * size_t(count));
        for (int32_t i = 0; i < count; ++i)
            for (int c = 0; c < 4; ++c) d[4 * i + c] = uint8_t(255 - m_lut8[s[i * stride + c]]);
        if (m_layout != ieCMYK) IEConvertColorRow(d, csCMYK, row + 3 * int64_t(x0), csBGR, count, m_v.Params);
    }

    void WriteConverted(const uint16_t* s, int32_t stride, int32_t count, uint8_t* row, int32_t x0,
                        TIEColorSpace space) {
        uint8_t* d = Scratch(3 * size_t(count));
        for (int32_t i = 0; i < count; ++i)
            for (int c = 0; c < 3; ++c) d[3 * i + c] = m_lut8[s[i * stride + c]];
        IEConvertColorRow(d, space, row + 3 * int64_t(x0), csBGR, count, m_v.Params);
    }

    uint8_t* Scratch(size_t n) {
        if (m_scratch.size() < n) m_scratch.resize(n);
        return m_scratch.data();
    }

    const TTIFFVars& m_v;
    TTIFFPixelKind m_kind;
    TIEBitmap& m_bitmap;
    TIEPixelLayout m_layout;
    int m_bits;
    uint32_t m_max;
    std::vector<uint8_t> m_lut8;
    int32_t m_alpha = -1;
    bool m_associated = false;
    int32_t m_colors = 1;
    std::vector<uint8_t> m_scratch;
};

// ---------------------------------------------------------------------------
// Decompression of one plane of one chunk, a unit (a row, or a block row of
// subsampled YCbCr) at a time.

struct TUnitGeometry {
    int64_t Bytes = 0;   // bytes of one unit
    int32_t Units = 0;   // units in the chunk
    int32_t Pixels = 0;  // pixels across (the fax decoders need it)
    int32_t Stride = 1;  // samples per pixel, for the predictor
};

class TRowSource {
public:
    // `start` and `length`: the chunk's bytes in the stream (length 0: no
    // data at all). `streaming`: uncompressed data is read a unit at a time
    // instead of being buffered whole.
    TRowSource(const TTIFFVars& v, TStream& stream, int64_t start, int64_t length, const TUnitGeometry& g,
               bool streaming)
        : m_v(v), m_stream(stream), m_g(g), m_unit(size_t(g.Bytes), 0) {
        m_streaming = streaming && v.Compression == 1;
        if (m_streaming) {
            m_pos = start;
            m_end = start + length;
        } else if (length > 0) {
            m_data.resize(size_t(length));
            stream.SetPosition(start);
            m_data.resize(size_t(std::max<int64_t>(stream.Read(m_data.data(), length), 0)));
        }
        m_end = m_streaming ? m_end : int64_t(m_data.size());
        if (v.Compression == 8 || v.Compression == 32946) {
            if (v.FillOrder == 2)
                for (auto& b : m_data) b = kBitReverse[b];
            m_zstream.next_in = m_data.data();
            m_zstream.avail_in = uInt(std::min<size_t>(m_data.size(), UINT32_MAX));
            m_zOpen = inflateInit(&m_zstream) == Z_OK;
        }
    }

    ~TRowSource() {
        if (m_lzwState) m_v.LZWDecoder(nullptr, 0, 0, m_lzwState, m_v.FillOrder);
        if (m_zOpen) inflateEnd(&m_zstream);
    }

    TRowSource(const TRowSource&) = delete;
    TRowSource& operator=(const TRowSource&) = delete;

    // The next unit (valid until the next call), or null when the data cannot
    // be decoded at all.
    const uint8_t* Next() {
        uint8_t* out = m_unit.data();
        const int64_t n = m_g.Bytes;
        switch (m_v.Compression) {
            case 1: NextRaw(out, n); break;
            case 2: {
                const int64_t used =
                    DecodeFaxHuffmanRow(out, Data() + m_pos, Left(), m_v.FillOrder, m_g.Pixels);
                m_pos += used;
                Complement(out, n);
                break;
            }
            case 3:
                if (m_v.T4Options & 1)
                    m_bit = DecodeFax2DRow(out, Data(), m_end, true, m_v.FillOrder, m_bit, m_reference,
                                           m_g.Pixels);
                else
                    m_bit = DecodeFax1DRow(out, Data(), m_end, m_v.FillOrder, m_bit, m_g.Pixels);
                Complement(out, n);
                break;
            case 4:
                m_bit = DecodeFax2DRow(out, Data(), m_end, (m_v.T4Options & 4) != 0, m_v.FillOrder, m_bit,
                                       m_reference, m_g.Pixels);
                Complement(out, n);
                break;
            case 5: {
                if (!m_v.LZWDecoder) return nullptr;
                static const uint8_t kNoData = 0;
                const uint8_t* strip = m_data.empty() ? &kNoData : m_data.data();
                const uint8_t* row = m_v.LZWDecoder(strip, m_end, n, m_lzwState, m_v.FillOrder);
                if (!row) return nullptr;
                std::memcpy(out, row, size_t(n));
                break;
            }
            case 8:
            case 32946: Inflate(out, n); break;
            case 32773: PackBits(out, n); break;
            default: return nullptr;
        }
        if (m_v.Predictor == 2 && (m_v.Compression == 5 || m_v.Compression == 8 || m_v.Compression == 32946 ||
                                   m_v.Compression == 32773))
            UndoPredictor(out, n);
        return out;
    }

    // Uncompressed data ran out before the last unit began.
    bool DataEnded() const { return m_ended; }

private:
    const uint8_t* Data() const {
        static const uint8_t kNoData = 0;
        return m_data.empty() ? &kNoData : m_data.data();
    }
    int64_t Left() const { return std::max<int64_t>(m_end - m_pos, 0); }

    static void Complement(uint8_t* p, int64_t n) {
        for (int64_t i = 0; i < n; ++i) p[i] = uint8_t(~p[i]);
    }

    void NextRaw(uint8_t* out, int64_t n) {
        const int64_t take = std::min(n, Left());
        if (take <= 0) m_ended = true;
        int64_t got = 0;
        if (take > 0) {
            if (m_streaming) {
                m_stream.SetPosition(m_pos);
                got = std::max<int64_t>(m_stream.Read(out, take), 0);
            } else {
                std::memcpy(out, m_data.data() + m_pos, size_t(take));
                got = take;
            }
        }
        if (got < n) std::memset(out + got, 0, size_t(n - got));
        m_pos += take;
        // Fill order 2 reverses the bits of every byte, whatever the samples'
        // depth: libtiff writes 16-bit samples so too.
        if (m_v.FillOrder == 2)
            for (int64_t i = 0; i < n; ++i) out[i] = kBitReverse[out[i]];
    }

    void Inflate(uint8_t* out, int64_t n) {
        int64_t done = 0;
        while (m_zOpen && !m_zDone && done < n) {
            m_zstream.next_out = out + done;
            m_zstream.avail_out = uInt(n - done);
            const int rc = inflate(&m_zstream, Z_NO_FLUSH);
            done = n - m_zstream.avail_out;
            // The end of the stream, damage, or no more input: the rest of the
            // chunk decodes as zeros.
            if (rc != Z_OK) m_zDone = true;
        }
        if (done < n) std::memset(out + done, 0, size_t(n - done));
    }

    void PackBits(uint8_t* out, int64_t n) {
        const bool reverse = m_v.FillOrder == 2;
        auto byte = [&](int64_t i) { return reverse ? kBitReverse[m_data[size_t(i)]] : m_data[size_t(i)]; };
        int64_t produced = 0;
        while (produced < n && m_pos < m_end) {
            const int h = int8_t(byte(m_pos++));
            if (h >= 0) {
                const int64_t count = h + 1;
                const int64_t avail = std::min(count, m_end - m_pos);
                const int64_t keep = std::min(avail, n - produced);
                for (int64_t i = 0; i < keep; ++i) out[produced + i] = byte(m_pos + i);
                produced += keep;
                m_pos += avail;  // a run past the row's end is dropped
            } else if (h != -128) {
                if (m_pos >= m_end) break;
                const uint8_t b = byte(m_pos++);
                const int64_t keep = std::min<int64_t>(1 - h, n - produced);
                std::memset(out + produced, b, size_t(keep));
                produced += keep;
            }
        }
        if (produced < n) std::memset(out + produced, 0, size_t(n - produced));
    }

    void UndoPredictor(uint8_t* p, int64_t n) const {
        const int64_t stride = m_g.Stride;
        if (m_v.BitsPerSample == 8) {
            for (int64_t i = stride; i < n; ++i) p[i] = uint8_t(p[i] + p[i - stride]);
        } else if (m_v.BitsPerSample == 16) {
            const int64_t words = n / 2;
            auto get = [&](int64_t i) {
                return m_v.LittleEndian ? uint16_t(p[2 * i] | p[2 * i + 1] << 8)
                                        : uint16_t(p[2 * i] << 8 | p[2 * i + 1]);
            };
            for (int64_t i = stride; i < words; ++i) {
                const uint16_t w = uint16_t(get(i) + get(i - stride));
                p[2 * i] = uint8_t(m_v.LittleEndian ? w : w >> 8);
                p[2 * i + 1] = uint8_t(m_v.LittleEndian ? w >> 8 : w);
            }
        }
    }

    const TTIFFVars& m_v;
    TStream& m_stream;
    TUnitGeometry m_g;
    std::vector<uint8_t> m_unit;
    std::vector<uint8_t> m_data;
    bool m_streaming = false;
    bool m_ended = false;
    int64_t m_pos = 0;
    int64_t m_end = 0;
    int64_t m_bit = 0;
    TFaxReference m_reference;  // all white at the strip's start
    void* m_lzwState = nullptr;
    z_stream m_zstream{};
    bool m_zOpen = false;
    bool m_zDone = false;
};

// ---------------------------------------------------------------------------
// One image's decoding

// One strip or tile: where each plane's bytes are (absolute stream
// positions; length 0 for a plane without data), its size and its place.
struct TChunk {
    std::array<int64_t, kMaxPlanes> Start{};
    std::array<int64_t, kMaxPlanes> Length{};
    int32_t Width = 0, Rows = 0;
    int32_t X0 = 0, Y0 = 0;
};

class TImageDecoder {
public:
    TImageDecoder(const TTIFFDirectory& dir, const TTIFFVars& v, TIEBitmap& bitmap, TIEProgressInfo& progress)
        : m_dir(dir),
          m_v(v),
          m_bitmap(bitmap),
          m_progress(progress),
          m_kind(ClassifyTIFFPixels(v)),
          m_writer(v, m_kind, bitmap) {
        m_planes = v.PlanarConfig == 2 && v.SamplesPerPixel > 1 ? v.SamplesPerPixel : 1;
        m_subH = v.YCbCrSubsampling[0];
        m_subV = v.YCbCrSubsampling[1];
        m_subsampled = m_kind == TTIFFPixelKind::YCbCr && (m_subH > 1 || m_subV > 1);
        if (!m_subsampled) m_subH = m_subV = 1;
    }

    int32_t Planes() const { return m_planes; }

    // Bytes the chunk's plane p should hold, from its geometry.
    int64_t ExpectedBytes(const TChunk& c, int32_t p) const {
        const TUnitGeometry g = Geometry(c, p);
        return g.Bytes * g.Units;
    }

    // Where plane p of chunk `index` (a strip or tile) lies, from the file's
    // offset and byte count (count 0: up to the end of the stream), clipped to
    // the stream; the first chunk the file cannot hold whole is noted.
    void Place(TChunk& c, int32_t p, uint32_t offset, uint32_t byteCount, int64_t index, const char* unit) {
        int64_t count = byteCount;
        if (m_v.Compression == 1) count = std::max(count, ExpectedBytes(c, p));
        const int64_t start = m_dir.Base + int64_t(offset);
        // Offset 0 marks a chunk that was never written.
        if (offset == 0 || start >= m_dir.StreamSize) {
            c.Start[size_t(p)] = c.Length[size_t(p)] = 0;
            if (offset != 0)
                NoteDamage(std::string(unit) + " " + std::to_string(index) +
                           " lies past the end of the file (offset " + std::to_string(offset) +
                           ", file size " + std::to_string(m_dir.StreamSize) + ")");
            return;
        }
        if (count == 0 || count > m_dir.StreamSize - start) {
            if (count != 0)
                NoteDamage(std::string(unit) + " " + std::to_string(index) +
                           " is cut off by the end of the file (" + std::to_string(count) +
                           " bytes at offset " + std::to_string(offset) + ", file size " +
                           std::to_string(m_dir.StreamSize) + ")");
            count = m_dir.StreamSize - start;
        }
        c.Start[size_t(p)] = start;
        c.Length[size_t(p)] = count;
        ++m_placed;
    }

    // After the last chunk: a picture none of whose data the file holds is a
    // failure; one with some of it converts, with a warning.
    void Finish() {
        if (m_damage.empty() || m_progress.Aborted()) return;
        if (m_placed == 0)
            m_progress.Fail(TIEResultCode::Truncated, m_damage);
        else
            m_progress.Warn(TIEResultCode::Truncated, m_damage);
    }

    // Decodes one chunk; false when it cannot be decoded (abort flag set).
    bool Decode(const TChunk& c) {
        const int32_t visibleWidth = std::min(c.Width, m_bitmap.Width() - c.X0);
        const int32_t visibleRows = std::min(c.Rows, m_bitmap.Height() - c.Y0);
        if (visibleWidth <= 0 || visibleRows <= 0) return true;
        if (m_v.Compression == 6 || m_v.Compression == 7) return DecodeJpeg(c, visibleWidth, visibleRows);

        std::vector<std::unique_ptr<TRowSource>> sources;
        std::vector<TUnitGeometry> geometry;
        for (int32_t p = 0; p < m_planes; ++p) {
            geometry.push_back(Geometry(c, p));
            sources.push_back(std::make_unique<TRowSource>(
                m_v, *m_dir.Stream, c.Start[size_t(p)], c.Length[size_t(p)], geometry.back(), m_planes == 1));
        }
        const int32_t stride = m_subsampled ? 3 : m_v.SamplesPerPixel;
        m_samples.resize(size_t(visibleWidth) * size_t(stride));
        if (m_planes > 1) {
            m_planeSamples.resize(size_t(m_planes));
            for (auto& ps : m_planeSamples) ps.resize(size_t(visibleWidth));
        }

        const uint8_t* unit = nullptr;
        for (int32_t r = 0; r < visibleRows; ++r) {
            if (m_progress.Aborted()) return false;
            const int32_t y = c.Y0 + r;
            if (m_planes == 1) {
                if (r % m_subV == 0 && !(unit = sources[0]->Next())) return Fail();
                if (m_v.Compression == 1 && sources[0]->DataEnded())
                    return true;  // the rest stays as allocated
                if (m_kind == TTIFFPixelKind::Bilevel) {
                    if (m_bitmap.Layout() == ieBW1)
                        BlitBits(unit, visibleWidth, m_bitmap.Scanline(y), c.X0, m_v.Photometric == 0);
                } else if (m_subsampled) {
                    ExpandYCbCrUnit(unit, r % m_subV, visibleWidth);
                } else {
                    UnpackSamples(unit, int64_t(visibleWidth) * stride, m_v.BitsPerSample, m_v.LittleEndian,
                                  m_samples.data());
                }
            } else {
                for (int32_t p = 0; p < m_planes; ++p) {
                    const bool chroma = m_subsampled && p > 0;
                    if (chroma && r % m_subV != 0) continue;
                    const uint8_t* row = sources[size_t(p)]->Next();
                    if (!row) return Fail();
                    const int32_t count = chroma ? (visibleWidth + m_subH - 1) / m_subH : visibleWidth;
                    UnpackSamples(row, count, m_v.BitsPerSample, m_v.LittleEndian,
                                  m_planeSamples[size_t(p)].data());
                }
                Interleave(visibleWidth, stride);
            }
            if (m_kind != TTIFFPixelKind::Bilevel)
                m_writer.Write(m_samples.data(), stride, visibleWidth, c.X0, y);
            ++m_progress.Counter;
            m_progress.Step();
        }
        return true;
    }

private:
    bool Fail() {
        m_progress.Abort();
        return false;
    }

    void NoteDamage(std::string what) {
        if (m_damage.empty()) m_damage = std::move(what);
    }

    TUnitGeometry Geometry(const TChunk& c, int32_t p) const {
        TUnitGeometry g;
        const int64_t bits = m_v.BitsPerSample;
        const int64_t samples = m_planes > 1 ? 1 : m_v.SamplesPerPixel;
        g.Pixels = c.Width;
        g.Stride = int32_t(samples);
        g.Units = c.Rows;
        if (m_subsampled && m_planes == 1) {
            const int64_t blocks = (int64_t(c.Width) + m_subH - 1) / m_subH;
            g.Bytes = blocks * (m_subH * m_subV + 2);
            g.Units = (c.Rows + m_subV - 1) / m_subV;
        } else if (m_subsampled && p > 0) {
            g.Pixels = (c.Width + m_subH - 1) / m_subH;
            g.Bytes = (g.Pixels * bits + 7) / 8;
            g.Units = (c.Rows + m_subV - 1) / m_subV;
        } else {
            g.Bytes = (int64_t(c.Width) * samples * bits + 7) / 8;
        }
        return g;
    }

    // Row `sub` of a block row of subsampled YCbCr: blocks of h × v luma
    // samples followed by Cb and Cr.
    void ExpandYCbCrUnit(const uint8_t* unit, int32_t sub, int32_t width) {
        const int32_t blockBytes = m_subH * m_subV + 2;
        for (int32_t x = 0; x < width; ++x) {
            const uint8_t* block = unit + int64_t(x / m_subH) * blockBytes;
            uint16_t* s = &m_samples[size_t(x) * 3];
            s[0] = block[sub * m_subH + x % m_subH];
            s[1] = block[m_subH * m_subV];
            s[2] = block[m_subH * m_subV + 1];
        }
    }

    void Interleave(int32_t width, int32_t stride) {
        for (int32_t p = 0; p < m_planes && p < stride; ++p) {
            const uint16_t* src = m_planeSamples[size_t(p)].data();
            const bool chroma = m_subsampled && p > 0;
            for (int32_t x = 0; x < width; ++x)
                m_samples[size_t(x) * stride + p] = src[chroma ? x / m_subH : x];
        }
    }

    bool DecodeJpeg(const TChunk& c, int32_t visibleWidth, int32_t visibleRows);

    const TTIFFDirectory& m_dir;
    const TTIFFVars& m_v;
    TIEBitmap& m_bitmap;
    TIEProgressInfo& m_progress;
    TTIFFPixelKind m_kind;
    TPixelWriter m_writer;
    int32_t m_planes = 1;
    int64_t m_placed = 0;  // chunks with data in the file
    std::string m_damage;  // the first chunk the file does not hold whole
    int32_t m_subH = 1, m_subV = 1;
    bool m_subsampled = false;
    std::vector<uint16_t> m_samples;
    std::vector<std::vector<uint16_t>> m_planeSamples;
};

// Copies rows of `source` (any layout) into the target at (x0, y0), clipped.
void CopyDecodedRows(TIEBitmap& source, TIEBitmap& target, int32_t x0, int32_t y0, int32_t width,
                     int32_t rows) {
    if (source.IsEmpty()) return;
    if (source.Layout() != target.Layout()) source.ChangeLayout(target.Layout());
    if (source.Layout() != target.Layout()) return;
    width = std::min({width, source.Width(), target.Width() - x0});
    rows = std::min({rows, source.Height(), target.Height() - y0});
    if (width <= 0 || rows <= 0) return;
    const int bits = LayoutBits(target.Layout());
    for (int32_t r = 0; r < rows; ++r) {
        if (bits == 1)
            BlitBits(source.Scanline(r), width, target.Scanline(y0 + r), x0, false);
        else
            std::memcpy(target.Scanline(y0 + r) + int64_t(x0) * bits / 8, source.Scanline(r),
                        size_t(int64_t(width) * bits / 8));
    }
}

// The picture size a JPEG datastream names (width, height), or false when
// its header cannot be read; the stream (and tables) are rewound.
bool JpegHeaderSize(TStream& stream, TStream* tables, int32_t& width, int32_t& height) {
    TIOParamsVals header;
    TIEBitmap none;
    bool failed = false;
    TIEProgressInfo quiet;
    quiet.AbortFlag = &failed;
    const int64_t start = stream.Position();
    DecodeJPEGForTIFF(stream, tables, none, false, -1, false, false, false, false, true, quiet, header);
    stream.SetPosition(start);
    if (tables) tables->SetPosition(0);
    width = header.OriginalWidth;
    height = header.OriginalHeight;
    return !failed;
}

// Whether a JPEG datastream names a picture of at most width x height.
bool JpegWithin(TStream& stream, int32_t width, int32_t height) {
    int32_t w = 0, h = 0;
    return !JpegHeaderSize(stream, nullptr, w, h) || (w <= width && h <= height);
}

// Whether the JPEG of a strip or tile is no larger than the strip or tile:
// a datastream that names a bigger picture (a last strip may run on below
// the image) is refused rather than decoded at its own size. A header the
// codec cannot read passes; the decode itself reports it.
bool JpegFitsChunk(TStream& strip, TStream* tables, const TChunk& c, bool lastStrip) {
    int32_t w = 0, h = 0;
    if (!JpegHeaderSize(strip, tables, w, h)) return true;
    if (w > c.Width) return false;
    return h <= c.Rows || (w == c.Width && lastStrip);
}

bool TImageDecoder::DecodeJpeg(const TChunk& c, int32_t visibleWidth, int32_t visibleRows) {
    if (m_planes > 1) return Fail();
    if (c.Length[0] <= 0) return true;  // a chunk never written stays as allocated
    std::vector<uint8_t> bytes(static_cast<size_t>(c.Length[0]));
    m_dir.Stream->SetPosition(c.Start[0]);
    bytes.resize(size_t(std::max<int64_t>(m_dir.Stream->Read(bytes.data(), c.Length[0]), 0)));
    TIEMemStream strip(bytes.data(), int64_t(bytes.size()));
    TIEMemStream tables(m_v.JPEGTables.data(), int64_t(m_v.JPEGTables.size()));
    const bool haveTables = !m_v.JPEGTables.empty();
    const bool tiled = m_v.TileWidth > 0 || m_v.TileLength > 0;
    if (!JpegFitsChunk(strip, haveTables ? &tables : nullptr, c,
                       !tiled && int64_t(c.Y0) + c.Rows >= m_v.Length))
        return Fail();
    TIEBitmap temp;
    temp.SetLocation(ieMemoryBlock);
    if (!temp.Allocate(c.Width, c.Rows, ieRGB24)) return Fail();

    TIOParamsVals scratch;
    TIOParamsVals& params = m_v.Params ? *m_v.Params : scratch;
    // The JPEG decoder reports its own size and resolution: keep the page's.
    const int32_t dpiX = params.DpiX, dpiY = params.DpiY, width = params.Width, height = params.Height;
    const int32_t originalWidth = params.OriginalWidth, originalHeight = params.OriginalHeight;
    const double exifX = params.ExifXResolution, exifY = params.ExifYResolution;
    // Nor is a strip's JFIF density (or its absence) the page's.
    const uint8_t densityUnit = params.JpegDensityUnit;
    const uint16_t aspectX = params.JpegAspectX, aspectY = params.JpegAspectY;
    const bool keepComponents = haveTables && m_v.Photometric == 2;
    // Chunks report no progress of their own; they share the abort flag.
    TIEProgressInfo sub;
    sub.AbortFlag = m_progress.AbortFlag;
    bool thrown = false;
    try {
        DecodeJPEGForTIFF(strip, haveTables ? &tables : nullptr, temp, params.NativePixelFormat, -1, true,
                          true, false, keepComponents, false, sub, params);
    } catch (...) {
        if (!haveTables) throw;
        thrown = true;  // only this chunk is lost
    }
    params.DpiX = dpiX;
    params.DpiY = dpiY;
    params.ExifXResolution = exifX;
    params.ExifYResolution = exifY;
    params.JpegDensityUnit = densityUnit;
    params.JpegAspectX = aspectX;
    params.JpegAspectY = aspectY;
    params.Width = width;
    params.Height = height;
    params.OriginalWidth = originalWidth;
    params.OriginalHeight = originalHeight;
    if (thrown) return true;
    if (m_progress.Aborted()) return false;
    // Separated data holds plain inks; the CMYK layout complemented ones.
    if (temp.Layout() == ieCMYK)
        for (int32_t y = 0; y < temp.Height(); ++y) {
            uint8_t* p = temp.Scanline(y);
            for (int64_t i = 0; i < int64_t(temp.Width()) * 4; ++i) p[i] = uint8_t(255 - p[i]);
        }
    if (keepComponents && temp.Layout() == ieRGB24)
        for (int32_t y = 0; y < temp.Height(); ++y) {
            uint8_t* p = temp.Scanline(y);
            for (int32_t x = 0; x < temp.Width(); ++x) std::swap(p[3 * x], p[3 * x + 2]);
        }
    CopyDecodedRows(temp, m_bitmap, c.X0, c.Y0, visibleWidth, visibleRows);
    m_progress.Counter += visibleRows;
    m_progress.Step();
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------

TTIFFPixelKind ClassifyTIFFPixels(const TTIFFVars& v) {
    const int32_t s = v.SamplesPerPixel, b = v.BitsPerSample;
    if (b < 1 || b > 16 || s < 1) return TTIFFPixelKind::Unsupported;
    switch (v.Photometric) {
        case 0:
        case 1: return s == 1 && b == 1 ? TTIFFPixelKind::Bilevel : TTIFFPixelKind::Gray;
        case 2:
            if (s >= 3) return TTIFFPixelKind::RGB;
            return s == 1 && b == 16 ? TTIFFPixelKind::RGB555 : TTIFFPixelKind::Unsupported;
        case 3:
            return s <= 2 && b <= 8 && !v.ColorMap.empty() ? TTIFFPixelKind::Palette
                                                           : TTIFFPixelKind::Unsupported;
        case 5: return s >= 4 ? TTIFFPixelKind::CMYK : TTIFFPixelKind::Unsupported;
        case 6:
            return s >= 3 && b == 8 && ValidSubsampling(v.YCbCrSubsampling[0]) &&
                           ValidSubsampling(v.YCbCrSubsampling[1])
                       ? TTIFFPixelKind::YCbCr
                       : TTIFFPixelKind::Unsupported;
        case 8: return s >= 3 && (b == 8 || b == 16) ? TTIFFPixelKind::CIELab : TTIFFPixelKind::Unsupported;
        default: return TTIFFPixelKind::Unsupported;
    }
}

int32_t TIFFAlphaSample(const TTIFFVars& v, bool& associated) {
    associated = false;
    const int32_t colors = ColorChannels(v.Photometric);
    const int32_t s = v.SamplesPerPixel;
    if (colors == 0 || s <= colors) return -1;
    for (int32_t k = 0; k < std::min(v.ExtraSampleCount, s - colors); ++k) {
        if (v.ExtraSamples[k] == 1 || v.ExtraSamples[k] == 2) {
            associated = v.ExtraSamples[k] == 1;
            return colors + k;
        }
    }
    // Without a declared alpha: RGB with a fourth sample, grey or palette
    // with a second one.
    if ((v.Photometric == 2 && s == 4) || (colors == 1 && s == 2)) return colors;
    return -1;
}

bool TIFFCompressionSupported(uint16_t compression) {
    switch (compression) {
        case 1:
        case 2:
        case 3:
        case 4:
        case 5:
        case 8:
        case 32946:
        case 32773: return true;
        default: return false;
    }
}

void ReadTIFFStrips(const TTIFFDirectory& dir, const TTIFFVars& v, TIEBitmap& bitmap,
                    TIEProgressInfo& progress) {
    TImageDecoder decoder(dir, v, bitmap, progress);
    const int64_t rps = v.RowsPerStrip;
    const int64_t stripsPerPlane = (v.Length + rps - 1) / rps;
    const int32_t planes = decoder.Planes();
    progress.Begin(int32_t(v.Length));
    const auto& offsets = v.StripOffsets;
    const auto& counts = v.StripByteCounts;
    for (int64_t s = 0; s < stripsPerPlane && s < int64_t(offsets.size()); ++s) {
        if (progress.Aborted()) return;
        TChunk c;
        c.Width = int32_t(v.Width);
        c.Y0 = int32_t(s * rps);
        c.Rows = int32_t(std::min<int64_t>(rps, v.Length - c.Y0));
        for (int32_t p = 0; p < planes; ++p) {
            const size_t i = size_t(s + p * stripsPerPlane);
            if (i < offsets.size())
                decoder.Place(c, p, offsets[i], i < counts.size() ? counts[i] : 0, s, "strip");
        }
        if (!decoder.Decode(c)) return;
    }
    decoder.Finish();
}

void ReadTIFFTiles(const TTIFFDirectory& dir, const TTIFFVars& v, const std::vector<uint32_t>& offsets,
                   const std::vector<uint32_t>& byteCounts, TIEBitmap& bitmap, TIEProgressInfo& progress) {
    TImageDecoder decoder(dir, v, bitmap, progress);
    const int64_t tw = v.TileWidth, tl = v.TileLength;
    const int64_t across = (int64_t(bitmap.Width()) + tw - 1) / tw;
    const int64_t down = (int64_t(bitmap.Height()) + tl - 1) / tl;
    const int64_t perPlane =
        v.TileIndex >= 0 ? std::max<int64_t>(int64_t(offsets.size()) / decoder.Planes(), 1) : across * down;
    const int32_t planes = decoder.Planes();
    progress.Begin(int32_t(std::min<int64_t>(int64_t(v.TileIndex >= 0 ? 1 : across * down) * tl, INT32_MAX)));
    const int64_t first = std::max<int32_t>(v.TileIndex, 0);
    const int64_t last = v.TileIndex >= 0 ? first + 1 : std::min<int64_t>(perPlane, int64_t(offsets.size()));
    for (int64_t i = first; i < last; ++i) {
        if (progress.Aborted()) return;
        const int64_t k = i - first;  // tiles are placed from the first one read
        TChunk c;
        c.Width = int32_t(tw);
        c.Rows = int32_t(tl);
        c.X0 = int32_t((k % across) * tw);
        c.Y0 = int32_t((k / across) * tl);
        for (int32_t p = 0; p < planes; ++p) {
            const size_t t = size_t(i + p * perPlane);
            if (t < offsets.size())
                decoder.Place(c, p, offsets[t], t < byteCounts.size() ? byteCounts[t] : 0, i, "tile");
        }
        if (!decoder.Decode(c)) return;
    }
    decoder.Finish();
}

namespace {

// Appends `length` bytes at `offset` (relative to the TIFF data) to `into`,
// clipped to the stream; nothing for a range outside it.
void AppendRange(const TTIFFDirectory& dir, int64_t offset, int64_t length, TMemoryStream& into) {
    if (offset < 0 || length <= 0 || dir.Base + offset >= dir.StreamSize) return;
    length = std::min(length, dir.StreamSize - dir.Base - offset);
    std::vector<uint8_t> b(static_cast<size_t>(length));
    if (!dir.ReadAt(offset, b.data(), length)) return;
    into.Write(b.data(), length);
}

void Put16(std::vector<uint8_t>& out, uint32_t v) {
    out.push_back(uint8_t(v >> 8));
    out.push_back(uint8_t(v));
}

// The marker segments of a JPEG datastream that the table tags describe: the
// quantisation and Huffman tables (one of each per component, the last one
// standing in for components without their own), the frame of one strip or
// tile, the restart interval and the scan header. False when a table lies
// outside the file or is no table.
bool BuildTableHeaders(const TTIFFDirectory& dir, const TTIFFVars& v, int32_t components, int64_t width,
                       int64_t rows, std::vector<uint8_t>& out) {
    if (width < 1 || rows < 1 || width > 0xFFFF || rows > 0xFFFF) return false;
    const auto tableOf = [](const std::vector<uint32_t>& tables, int32_t c) {
        return int32_t(std::min<size_t>(size_t(c), tables.size() - 1));
    };
    out = {0xFF, 0xD8};
    const int32_t qCount = int32_t(std::min<size_t>(v.JPEGQTables.size(), size_t(components)));
    for (int32_t t = 0; t < qCount; ++t) {
        uint8_t q[64];
        if (!dir.ReadAt(v.JPEGQTables[size_t(t)], q, 64)) return false;
        out.insert(out.end(), {0xFF, 0xDB});
        Put16(out, 2 + 1 + 64);
        out.push_back(uint8_t(t));
        out.insert(out.end(), q, q + 64);
    }
    for (int32_t cls = 0; cls < 2; ++cls) {
        const std::vector<uint32_t>& tables = cls == 0 ? v.JPEGDCTables : v.JPEGACTables;
        const int32_t count = int32_t(std::min<size_t>(tables.size(), size_t(components)));
        for (int32_t t = 0; t < count; ++t) {
            uint8_t lengths[16];
            if (!dir.ReadAt(tables[size_t(t)], lengths, 16)) return false;
            int32_t symbols = 0;
            for (uint8_t n : lengths) symbols += n;
            if (symbols == 0 || symbols > 256) return false;
            std::vector<uint8_t> values(static_cast<size_t>(symbols));
            if (!dir.ReadAt(int64_t(tables[size_t(t)]) + 16, values.data(), symbols)) return false;
            out.insert(out.end(), {0xFF, 0xC4});
            Put16(out, uint32_t(2 + 1 + 16 + symbols));
            out.push_back(uint8_t(cls << 4 | t));
            out.insert(out.end(), lengths, lengths + 16);
            out.insert(out.end(), values.begin(), values.end());
        }
    }
    // Component identifiers tell the library the colour space: 1, 2, 3 are
    // YCbCr, 'R', 'G', 'B' plain RGB.
    static constexpr uint8_t kYCbCrIds[4] = {1, 2, 3, 4};
    static constexpr uint8_t kRGBIds[4] = {'R', 'G', 'B', 4};
    const uint8_t* ids = v.Photometric == 2 && components == 3 ? kRGBIds : kYCbCrIds;
    uint8_t lumaSampling = 0x11;
    if (components == 3 && v.Photometric == 6) {
        const int32_t h = v.YCbCrSubsampling[0], vv = v.YCbCrSubsampling[1];
        if ((h == 1 || h == 2 || h == 4) && (vv == 1 || vv == 2 || vv == 4))
            lumaSampling = uint8_t(h << 4 | vv);
    }
    out.insert(out.end(), {0xFF, 0xC0});
    Put16(out, uint32_t(8 + 3 * components));
    out.push_back(8);
    Put16(out, uint32_t(rows));
    Put16(out, uint32_t(width));
    out.push_back(uint8_t(components));
    for (int32_t c = 0; c < components; ++c) {
        out.push_back(ids[c]);
        out.push_back(c == 0 ? lumaSampling : 0x11);
        out.push_back(uint8_t(tableOf(v.JPEGQTables, c)));
    }
    if (v.JPEGRestartInterval > 0 && v.JPEGRestartInterval <= 0xFFFF) {
        out.insert(out.end(), {0xFF, 0xDD, 0x00, 0x04});
        Put16(out, uint32_t(v.JPEGRestartInterval));
    }
    out.insert(out.end(), {0xFF, 0xDA});
    Put16(out, uint32_t(6 + 2 * components));
    out.push_back(uint8_t(components));
    for (int32_t c = 0; c < components; ++c) {
        out.push_back(ids[c]);
        out.push_back(uint8_t(tableOf(v.JPEGDCTables, c) << 4 | tableOf(v.JPEGACTables, c)));
    }
    out.insert(out.end(), {0x00, 0x3F, 0x00});
    return true;
}

// Whether old-style YCbCr data uses code ranges other than JPEG's full range
// (studio range, 16..235, is common): the library's conversion assumes full
// range, so such data is taken unconverted and converted here.
bool NeedsReferenceRanges(const TTIFFVars& v) {
    static constexpr double kFull[6] = {0, 255, 128, 255, 128, 255};
    if (v.Photometric != 6 || v.SamplesPerPixel != 3) return false;
    for (int i = 0; i < 6; ++i)
        if (v.ReferenceBlackWhite[i] != kFull[i]) return true;
    return false;
}

// Y, Cb, Cr (bytes 0, 1, 2 of each pixel) to B, G, R, with each component
// scaled from its reference black and white to the full range first.
void ConvertReferenceYCbCr(TIEBitmap& bmp, const double ref[6]) {
    if (bmp.Layout() != ieRGB24) return;
    const auto scale = [](double c, double black, double white, double range) {
        const double span = white - black;
        return (c - black) * range / (span != 0 ? span : 1);
    };
    const auto clamp8 = [](double x) { return uint8_t(std::clamp(std::lround(x), 0L, 255L)); };
    for (int32_t y = 0; y < bmp.Height(); ++y) {
        uint8_t* p = bmp.Scanline(y);
        for (int32_t x = 0; x < bmp.Width(); ++x, p += 3) {
            const double luma = scale(p[0], ref[0], ref[1], 255);
            const double cb = scale(p[1], ref[2], ref[3], 127);
            const double cr = scale(p[2], ref[4], ref[5], 127);
            p[2] = clamp8(luma + 1.402 * cr);
            p[1] = clamp8(luma - 0.344136 * cb - 0.714136 * cr);
            p[0] = clamp8(luma + 1.772 * cb);
        }
    }
}

// After a decode with the components kept: YCbCr converted by the reference
// ranges, RGB put in B, G, R order; grey arrives converted.
void FinishKeptComponents(TIEBitmap& bmp, const TTIFFVars& v, const TIOParamsVals& decoded) {
    if (decoded.JpegColorSpace == 2) {
        ConvertReferenceYCbCr(bmp, v.ReferenceBlackWhite);
    } else if (decoded.JpegColorSpace == 0 && bmp.Layout() == ieRGB24) {
        for (int32_t y = 0; y < bmp.Height(); ++y) {
            uint8_t* p = bmp.Scanline(y);
            for (int32_t x = 0; x < bmp.Width(); ++x) std::swap(p[3 * x], p[3 * x + 2]);
        }
    }
}

// Decodes one old-style JPEG stream into `temp` with its own failure flag
// (sharing the caller's callback when it is the only one); returns false when
// it failed with no more than half of `rows` decoded.
bool DecodeOldJpegPart(const TTIFFVars& v, TMemoryStream& data, TIEBitmap& temp, int32_t rows, bool single,
                       bool readICC, TIEProgressInfo& progress, TIOParamsVals& own) {
    data.SetPosition(0);
    temp.SetLocation(ieMemoryBlock);
    // A strip's own failure flag: one that decoded more than half its rows
    // still counts, while a cancel by the user stops the whole read.
    bool failed = false;
    TIEProgressInfo sub;
    sub.AbortFlag = &failed;
    if (single) {
        sub.ProgressProc = progress.ProgressProc;
        sub.ProgressData = progress.ProgressData;
        sub.Sender = progress.Sender;
    }
    const bool ranges = NeedsReferenceRanges(v);
    const int32_t got =
        DecodeJPEGForTIFF(data, nullptr, temp, false, rows, readICC, false, false, ranges, false, sub, own);
    if (ranges) FinishKeptComponents(temp, v, own);
    return !failed || got > rows / 2;
}

// Old-style JPEG with its tables in the JPEGQTables, JPEGDCTables and
// JPEGACTables tags and only entropy-coded data in the strips or tiles.
void ReadTableJpegTIFF(const TTIFFDirectory& dir, const TTIFFVars& v, TIEBitmap& bitmap,
                       TIEProgressInfo& progress) {
    const int32_t components = v.SamplesPerPixel;
    if ((components != 1 && components != 3) || v.JPEGQTables.empty() || v.JPEGDCTables.empty() ||
        v.JPEGACTables.empty()) {
        progress.Abort();
        return;
    }
    const bool tiled = v.TileWidth > 0 && v.TileLength > 0 && !v.TileOffsets.empty();
    const std::vector<uint32_t>& offsets = tiled ? v.TileOffsets : v.StripOffsets;
    const std::vector<uint32_t>& counts = tiled ? v.TileByteCounts : v.StripByteCounts;
    const int64_t chunkWidth = tiled ? v.TileWidth : v.Width;
    const int64_t chunkRows = tiled ? v.TileLength : std::clamp<int64_t>(v.RowsPerStrip, 1, v.Length);
    if (chunkWidth > 0xFFFF || chunkRows > 0xFFFF) {
        progress.Abort();
        return;
    }
    const int64_t across = tiled ? (v.Width + chunkWidth - 1) / chunkWidth : 1;
    const int64_t chunks =
        tiled ? across * ((v.Length + chunkRows - 1) / chunkRows) : (v.Length + chunkRows - 1) / chunkRows;
    TIOParamsVals own;
    const size_t n = size_t(std::min<int64_t>(chunks, int64_t(offsets.size())));
    for (size_t i = 0; i < n; ++i) {
        if (progress.Aborted()) return;
        const int64_t x0 = tiled ? int64_t(i) % across * chunkWidth : 0;
        const int64_t y0 = tiled ? int64_t(i) / across * chunkRows : int64_t(i) * chunkRows;
        // Strips end at the image's last row; tiles are whole.
        const int64_t rows = tiled ? chunkRows : std::min(chunkRows, v.Length - y0);
        std::vector<uint8_t> header;
        if (!BuildTableHeaders(dir, v, components, chunkWidth, rows, header)) {
            progress.Abort();
            return;
        }
        TMemoryStream data;
        data.Write(header.data(), int64_t(header.size()));
        const int64_t count = i < counts.size() && counts[i] > 0 ? int64_t(counts[i]) : dir.StreamSize;
        AppendRange(dir, offsets[i], count, data);
        const uint8_t eoi[2] = {0xFF, 0xD9};
        data.Write(eoi, 2);
        TIEBitmap temp;
        if (!DecodeOldJpegPart(v, data, temp, int32_t(rows), n == 1, false, progress, own)) {
            progress.Abort();
            return;
        }
        if (progress.Aborted()) return;
        CopyDecodedRows(temp, bitmap, int32_t(x0), int32_t(y0), int32_t(chunkWidth), int32_t(rows));
        if (progress.ProgressProc && n > 1) progress.Report(int(int64_t(i) * 100 / int64_t(n)));
    }
}

// A target of the directory's own size, zeroed; false when there is none.
bool AllocateOldJpegTarget(const TTIFFVars& v, TIEBitmap& bitmap) {
    if (v.Width <= 0 || v.Length <= 0 || v.Width > INT32_MAX || v.Length > INT32_MAX ||
        !bitmap.Allocate(int32_t(v.Width), int32_t(v.Length), ieRGB24) || bitmap.Width() != v.Width ||
        bitmap.Height() != v.Length)
        return false;
    for (int32_t y = 0; y < bitmap.Height(); ++y) std::memset(bitmap.Scanline(y), 0, size_t(bitmap.RowLen()));
    return true;
}

}  // namespace

void ReadOldJpegTIFF(const TTIFFDirectory& dir, const TTIFFVars& v, TIEBitmap& bitmap,
                     TIEProgressInfo& progress, int32_t maxSide) {
    TStream& stream = *dir.Stream;
    TIOParamsVals own;

    if (v.JPEGInterchangeFormat == 0 && !v.JPEGQTables.empty()) {
        if (!AllocateOldJpegTarget(v, bitmap)) {
            progress.Abort();
            return;
        }
        ReadTableJpegTIFF(dir, v, bitmap, progress);
        return;
    }

    if (v.StripByteCounts.empty()) {
        // One JPEG datastream for the whole image, sized by its own markers.
        int64_t start = v.JPEGInterchangeFormat;
        if (start == 0 && !v.StripOffsets.empty()) start = v.StripOffsets[0];
        if (start == 0 || dir.Base + start >= dir.StreamSize) {
            progress.Abort();
            return;
        }
        stream.SetPosition(dir.Base + start);
        const int64_t length = JPEGStreamLengthForTIFF(stream);
        if (length < 0 || length > dir.StreamSize - dir.Base - start) {
            progress.Abort();
            return;
        }
        TMemoryStream data;
        AppendRange(dir, start, length, data);
        data.SetPosition(0);
        if (maxSide > 0 && !JpegWithin(data, maxSide, maxSide)) {
            progress.Abort();
            return;
        }
        const bool ranges = NeedsReferenceRanges(v);
        DecodeJPEGForTIFF(data, nullptr, bitmap, false, -1, true, false, false, ranges, false, progress, own);
        if (ranges) FinishKeptComponents(bitmap, v, own);
        return;
    }

    if (!AllocateOldJpegTarget(v, bitmap)) {
        progress.Abort();
        return;
    }
    const int64_t rps = std::clamp<int64_t>(v.RowsPerStrip, 1, v.Length);
    const size_t strips = std::min(v.StripOffsets.size(), v.StripByteCounts.size());
    for (size_t r = 0; r < strips; ++r) {
        if (progress.Aborted()) return;
        const int64_t y0 = int64_t(r) * rps;
        if (y0 >= v.Length) break;
        TMemoryStream data;
        if (v.JPEGInterchangeFormatLength > 0)
            AppendRange(dir, v.JPEGInterchangeFormat, v.JPEGInterchangeFormatLength, data);
        if (r > 0) {
            // The first marker segment of strip 0 (its tables) again.
            uint8_t len[2];
            if (dir.ReadAt(int64_t(v.StripOffsets[0]) + 2, len, 2))
                AppendRange(dir, v.StripOffsets[0], (len[0] << 8 | len[1]) + 2, data);
        }
        AppendRange(dir, v.StripOffsets[r], v.StripByteCounts[r], data);
        TIEBitmap temp;
        if (!DecodeOldJpegPart(v, data, temp, int32_t(rps), strips == 1, false, progress, own)) {
            progress.Abort();
            return;
        }
        if (progress.Aborted()) return;
        CopyDecodedRows(temp, bitmap, 0, int32_t(y0), int32_t(v.Width), int32_t(rps));
        if (progress.ProgressProc && strips > 1) progress.Report(int(int64_t(r) * 100 / int64_t(strips)));
    }
}

}  // namespace velmora
