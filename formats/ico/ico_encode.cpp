// EncodeICO: every listed size is a resampled copy of the picture written at
// its own depth; the directory is written last, once the sizes and offsets
// of the images are known.
#include <algorithm>
#include <cstring>

#include "formats/bmp/dib.h"
#include "formats/ico/ico.h"
#include "formats/params.h"
#include "image/bitmap.h"
#include "image/image_proc.h"
#include "image/quantizer.h"
#include "io/progress.h"
#include "io/stream.h"
#include "io/stream_util.h"

namespace velmora {

namespace {

using namespace dib;

constexpr size_t kMaxImages = 16;
// A directory byte holds 256 as 0, since uint8_t(256) truncates to 0 in Directory.
constexpr int32_t kMaxSide = 256;  // a directory byte of 0
constexpr int64_t kDirectoryHeaderSize = 6;
constexpr int64_t kEntrySize = 16;
constexpr TRGB kBlack{0, 0, 0}, kWhite{255, 255, 255};

// The depth a bit count asks for; 0 follows the picture's parameters.
int IconDepth(int32_t bitCount, const TIOParamsVals& p) {
    // Explicit counts 32, 8, 4 and 1 are taken as they are, 0 follows the parameters, and any
    // other value, 24 included, gives 24. For example, 0 with one sample of 4 bits gives 4, while
    // one sample of 8 bits falls through to 8.
    switch (bitCount) {
        case 32:
        case 8:
        case 4:
        case 1: return bitCount;
        case 0:
            if (p.SamplesPerPixel == 4 && p.BitsPerSample == 8) return 32;
            if (p.SamplesPerPixel == 3 && p.BitsPerSample == 8) return 24;
            if (p.SamplesPerPixel == 1 && p.BitsPerSample == 1) return 1;
            if (p.SamplesPerPixel == 1 && p.BitsPerSample == 4) return 4;
            return 8;
        default: return 24;
    }
}

uint8_t AlphaAt(const TIEBitmap* alpha, int32_t x, int32_t y) {
    // Without an alpha channel every pixel counts as opaque.
    if (!alpha) return 255;
    return alpha->Layout() == ieBW1 ? (alpha->PixelBit(x, y) ? 255 : 0) : alpha->PixelByte(x, y);
}

// The picture resampled to one entry's size, in the layout its depth needs:
// ieBW1 for 1 bit, ieRGB24 otherwise.
bool MakeWorkingImage(const TIEBitmap& bitmap, const TIEIcoSize& size, int depth, TIEBitmap& work) {
    // A two-level picture is resampled with rfNone, and every other layout with rfFastLinear.
    const TResampleFilter filter = bitmap.Layout() == ieBW1 ? rfNone : rfFastLinear;
    if (!IEResample(bitmap, work, size.Width, size.Height, filter)) return false;
    const TIEPixelLayout layout = depth == 1 ? ieBW1 : ieRGB24;
    work.ChangeLayout(layout);
    // False when the resample or the layout change did not give the exact size and layout the
    // writer indexes by, so no row is read past its end.
    return work.Layout() == layout && work.Width() == size.Width && work.Height() == size.Height;
}

// Where one image landed: Start is its stream position and Bytes its length, both of which
// Directory turns into the entry's size and offset.
struct TWrittenImage {
    int Depth = 0;
    int64_t Start = 0;
    int64_t Bytes = 0;
};

// Writes one image (header, palette, XOR rows, AND mask) of a working picture.
class TIconImageWriter {
public:
    // The alpha channel is used only when its size matches the working picture; otherwise every
    // pixel is opaque and the AND mask stays clear.
    TIconImageWriter(TStream& stream, TIEBitmap& work, int depth, TIOParamsVals& params)
        : m_stream(stream), m_work(work), m_depth(depth), m_params(params), m_alpha(MatchingAlpha(work)) {}

    bool Write() {
        // Indexes are built first because they also fill m_palette, which WritePalette needs; the
        // && chain stops at the first short write.
        if (m_depth == 4 || m_depth == 8) BuildIndexes();
        return WriteHeader() && WritePalette() && WriteXorRows() && WriteAndMask();
    }

private:
    static const TIEBitmap* MatchingAlpha(const TIEBitmap& b) {
        const TIEBitmap* a = b.ExistingAlphaChannel();
        return a && a->Width() == b.Width() && a->Height() == b.Height() ? a : nullptr;
    }

    bool Put(const void* data, size_t size) { return m_stream.Write(data, int64_t(size)) == int64_t(size); }
    bool Opaque(int32_t x, int32_t y) const { return AlphaAt(m_alpha, x, y) == 255; }
    int32_t W() const { return m_work.Width(); }
    int32_t H() const { return m_work.Height(); }

    bool WriteHeader() {
        uint8_t h[kInfoHeaderSize] = {};
        // Only palette depths store a size, height times the bytes of a colour row plus a 1-bit
        // mask row; 24 and 32 bits leave 0.
        const int64_t imageSize = m_depth > 8 ? 0 : H() * (RowLength(W(), m_depth) + RowLength(W(), 1));
        StoreLE32(h, kInfoHeaderSize);
        StoreLE32(h + 4, uint32_t(W()));
        // The height is doubled because the colour rows and the AND mask rows follow one another.
        StoreLE32(h + 8, uint32_t(H() * 2));  // XOR image and AND mask
        StoreLE16(h + 12, 1);
        StoreLE16(h + 14, uint16_t(m_depth));
        StoreLE32(h + 20, uint32_t(imageSize));
        StoreLE32(h + 24, uint32_t(PelsPerMeterFromDpi(m_params.DpiX)));
        StoreLE32(h + 28, uint32_t(PelsPerMeterFromDpi(m_params.DpiY)));
        return Put(h, sizeof h);
    }

    // Index 0 is black and reserved for transparent pixels; the picture's
    // colours are 1 .. 2^depth - 1: exactly its own when it has few enough,
    // else the quantizer's.
    void BuildIndexes() {
        // Index 0 is kept for transparency, so 8 bits leave 255 colours and 4 bits leave 15.
        const int32_t colors = (1 << m_depth) - 1;
        m_indexes.assign(size_t(W()) * size_t(H()), 0);
        TIEBitmap exact;
        // A count above 0 means the picture's colours fit; each exact index is shifted up by one
        // past the reserved 0, and the shared parameters keep that palette.
        if (const int32_t count = ToExactPalette(m_work, colors, exact); count > 0) {
            m_palette.assign(exact.Palette(), exact.Palette() + count);
            m_params.ColorMap = m_palette;
            ForEachPixel([&](int32_t x, int32_t y) { return uint8_t(exact.PixelByte(x, y) + 1); });
            return;
        }
        // The quantizer fills colors + 1 slots, black by default, and only the first colors become
        // the palette. Its index is clamped to 0..colors-1 before the shift, so an opaque pixel
        // never gets 0.
        m_params.ColorMap.assign(size_t(colors) + 1, kBlack);
        const TIEQuantizer quantizer(m_work, colors, m_params.ColorMap.data());
        m_palette.assign(m_params.ColorMap.begin(), m_params.ColorMap.begin() + colors);
        ForEachPixel([&](int32_t x, int32_t y) {
            const uint8_t* p = m_work.Scanline(y) + 3 * int64_t(x);
            return uint8_t(std::clamp(quantizer.Index(TRGB{p[0], p[1], p[2]}), 0, colors - 1) + 1);
        });
    }

    template <typename IndexFn>
    void ForEachPixel(IndexFn index) {
        // Pixels are visited row by row, top row first, and any pixel not fully opaque gets index
        // 0 whatever its colour.
        for (int32_t y = 0; y < H(); ++y)
            for (int32_t x = 0; x < W(); ++x)
                m_indexes[size_t(y) * size_t(W()) + size_t(x)] = Opaque(x, y) ? index(x, y) : 0;
    }

    bool WritePalette() {
        if (m_depth > 8) return true;
        // For example, 4 bits with three exact colours give black, the three colours, then twelve
        // padding blacks: 16 entries of B, G, R, 0, which is 64 bytes.
        std::vector<TRGB> entries = m_depth == 1 ? std::vector<TRGB>{kBlack, kWhite} : m_palette;
        if (m_depth != 1) entries.insert(entries.begin(), kBlack);
        entries.resize(size_t(1) << m_depth, kBlack);
        std::vector<uint8_t> table;
        for (const TRGB& c : entries) table.insert(table.end(), {c.b, c.g, c.r, 0});
        return Put(table.data(), table.size());
    }

    void PackRow(int32_t y, uint8_t* out) const {
        const uint8_t* src = m_work.Scanline(y);
        switch (m_depth) {
            // Two-level rows are already packed with the most significant bit first, so they are
            // copied as they are.
            case 1: std::memcpy(out, src, size_t(W() + 7) / 8); break;
            case 24: std::memcpy(out, src, size_t(W()) * 3); break;
            case 32:
                // Each 32-bit pixel is the three colour bytes followed by the alpha byte, which is
                // 255 where there is no alpha.
                for (int32_t x = 0; x < W(); ++x, src += 3, out += 4) {
                    std::memcpy(out, src, 3);
                    out[3] = AlphaAt(m_alpha, x, y);
                }
                break;
            default: {
                const uint8_t* idx = &m_indexes[size_t(y) * size_t(W())];
                for (int32_t x = 0; x < W(); ++x) {
                    // At 4 bits, even x goes in the high nibble and odd x in the low one by OR,
                    // which relies on the row being zeroed by WriteXorRows. For example, x = 0
                    // with 3 and x = 1 with 5 give 0x35.
                    if (m_depth == 8)
                        out[x] = idx[x];
                    else
                        out[x >> 1] |= uint8_t((x & 1) ? idx[x] : idx[x] << 4);
                }
            }
        }
    }

    bool WriteXorRows() {
        std::vector<uint8_t> row(size_t(RowLength(W(), m_depth)));
        // Rows are written bottom row first, which matches the positive height in the header.
        for (int32_t y = H() - 1; y >= 0; --y) {
            std::fill(row.begin(), row.end(), 0);
            PackRow(y, row.data());
            // Bits past the width in the last byte are cleared. For example, W = 10 leaves 2 bits,
            // in byte (10 - 1) / 8 = 1, kept by the mask 0xFF << 6 = 0xC0.
            if (m_depth == 1 && W() % 8) row[size_t(W() - 1) / 8] &= uint8_t(0xFF << (8 - W() % 8));
            if (!Put(row.data(), row.size())) return false;
        }
        return true;
    }

    bool WriteAndMask() {
        std::vector<uint8_t> row(size_t(RowLength(W(), 1)));
        for (int32_t y = H() - 1; y >= 0; --y) {
            std::fill(row.begin(), row.end(), 0);
            // With no alpha channel the loop does not run and the mask is all zeros. Otherwise a
            // set bit marks a pixel that is not opaque; for example, x = 9 sets 0x40 in byte 1.
            for (int32_t x = 0; x < W() && m_alpha; ++x)
                if (!Opaque(x, y)) row[size_t(x) >> 3] |= uint8_t(0x80 >> (x & 7));
            if (!Put(row.data(), row.size())) return false;
        }
        return true;
    }

    TStream& m_stream;
    TIEBitmap& m_work;
    const int m_depth;
    TIOParamsVals& m_params;
    const TIEBitmap* m_alpha;
    std::vector<TRGB> m_palette;     // colours of indexes 1.. (4 and 8 bits)
    std::vector<uint8_t> m_indexes;  // one per pixel, top row first
};

std::vector<uint8_t> Directory(std::span<const TIEIcoSize> sizes, const std::vector<TWrittenImage>& images,
                               int64_t start) {
    // Bytes 0 and 1 stay 0, the 1 at offset 2 marks an icon, and the count follows.
    std::vector<uint8_t> d(size_t(kDirectoryHeaderSize + kEntrySize * int64_t(images.size())), 0);
    StoreLE16(&d[2], 1);
    StoreLE16(&d[4], uint16_t(images.size()));
    for (size_t i = 0; i < images.size(); ++i) {
        uint8_t* e = &d[size_t(kDirectoryHeaderSize + kEntrySize * int64_t(i))];
        const int depth = images[i].Depth;
        e[0] = uint8_t(sizes[i].Width);
        e[1] = uint8_t(sizes[i].Height);
        // Above 8 bits the entry gives planes and bit count. At 8 bits or fewer it gives the
        // colour count instead, 1 << depth capped at the byte's 255, so 4 bits give 16 and 8 bits
        // give 255.
        if (depth > 8) {
            StoreLE16(e + 4, 1);
            StoreLE16(e + 6, uint16_t(depth));
        } else {
            e[2] = uint8_t(std::min(1 << depth, 255));
        }
        StoreLE32(e + 8, uint32_t(images[i].Bytes));
        // Offsets count from where the directory starts, so the icon may sit inside a larger
        // stream.
        StoreLE32(e + 12, uint32_t(images[i].Start - start));
    }
    return d;
}

bool ValidSizes(std::span<const TIEIcoSize> sizes) {
    // There must be 1 to 16 sizes, and each side must be 1 to 256.
    if (sizes.empty() || sizes.size() > kMaxImages) return false;
    return std::all_of(sizes.begin(), sizes.end(), [](const TIEIcoSize& s) {
        return s.Width >= 1 && s.Width <= kMaxSide && s.Height >= 1 && s.Height <= kMaxSide;
    });
}

}  // namespace

void EncodeICO(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, std::span<const int32_t> bitCounts,
               std::span<const TIEIcoSize> sizes, TIEProgressInfo& progress) {
    // Sizes the directory's bytes cannot hold would write a broken file.
    if (bitmap.IsEmpty() || !ValidSizes(sizes)) {
        progress.Abort();
        return;
    }
    const int64_t start = stream.Position();
    // The directory is reserved as zeros first, because its real bytes need every image's size and
    // offset.
    const std::vector<uint8_t> placeholder(size_t(kDirectoryHeaderSize + kEntrySize * int64_t(sizes.size())),
                                           0);
    if (stream.Write(placeholder.data(), int64_t(placeholder.size())) != int64_t(placeholder.size())) {
        progress.Abort();
        return;
    }
    // The shared parameters start without a colour map; each palette image sets one, and the last
    // one stays there.
    params.FreeColorMap();
    // A picture not in ieRGB24 marks its parameters as one 1-bit sample, so a bit count of 0 gives
    // 1-bit entries.
    if (bitmap.Layout() != ieRGB24) {
        params.BitsPerSample = 1;
        params.SamplesPerPixel = 1;
    }
    // For example, four sizes give steps of 25, reported as 0, 25, 50 and 75 before each image.
    const double step = 100.0 / double(sizes.size());
    std::vector<TWrittenImage> images;
    for (size_t i = 0; i < sizes.size(); ++i) {
        if (progress.ProgressProc) progress.Report(int(double(i) * step));
        // An abort stops here and leaves the zero directory in place.
        if (progress.Aborted()) return;
        TWrittenImage image;
        // Sizes past the end of bitCounts use 0, which takes the depth from the parameters.
        image.Depth = IconDepth(i < bitCounts.size() ? bitCounts[i] : 0, params);
        TIEBitmap work;
        image.Start = stream.Position();
        if (!MakeWorkingImage(bitmap, sizes[i], image.Depth, work) ||
            !TIconImageWriter(stream, work, image.Depth, params).Write()) {
            progress.Abort();
            return;
        }
        // The length is measured from stream positions, so it counts whatever the writer actually
        // wrote.
        image.Bytes = stream.Position() - image.Start;
        images.push_back(image);
    }
    const int64_t end = stream.Position();
    const std::vector<uint8_t> directory = Directory(sizes, images, start);
    // The directory overwrites the placeholder, then the position returns to the end so later
    // writes follow the icon.
    stream.SetPosition(start);
    if (stream.Write(directory.data(), int64_t(directory.size())) != int64_t(directory.size()))
        progress.Abort();
    stream.SetPosition(end);
}

}  // namespace velmora
