// GIF decoding, encoding and frame composition.
#include "formats/gif/gif.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "formats/gif/gif_lzw.h"
#include "formats/params.h"
#include "image/layout_conversion.h"
#include "image/quantizer.h"
#include "io/progress.h"
#include "io/stream.h"
#include "io/stream_util.h"

namespace velmora {

namespace {

constexpr TRGB kBlack{0, 0, 0};
constexpr TRGB kWhite{255, 255, 255};

// A colour table padded to 256 entries with black, so that any index byte of
// a damaged file reads a colour.
struct TColorTable {
    std::array<TRGB, 256> entries{};
    int32_t size = 0;  // entries the file gives
    int bits = 0;      // size field + 1
};

// The descriptor's size field s gives 2 << s entries, so 2 to 256 entries and at most 768 bytes,
// which is why raw is 768 bytes long. For example, s = 3 gives 16 entries, read from 48 bytes.
// Each file triple (red, green, blue) is stored with its bytes reversed in the braces. That
// matches TRGB{px[0], px[1], px[2]} built from BGR pixels in BuildIndexed. A negative read counts
// as zero bytes.
void ReadColorTable(TStream& s, int sizeField, TColorTable& t) {
    const int32_t n = 2 << sizeField;
    uint8_t raw[768];
    const int64_t got = std::max<int64_t>(s.Read(raw, 3 * n), 0);
    // Black goes in first, so entries past a short read stay black. A trailing partial triple (got
    // not a multiple of 3) is dropped. size still claims all n entries.
    t.entries.fill(kBlack);
    for (int64_t i = 0; i < got / 3; ++i)
        t.entries[size_t(i)] = TRGB{raw[3 * i + 2], raw[3 * i + 1], raw[3 * i]};
    t.size = n;
    t.bits = sizeField + 1;
}

// An image without any colour table gets a grey ramp of the size its
// descriptor names, as other readers show such files.
void DefaultColorTable(int sizeField, TColorTable& t) {
    // n is at least 2, so the divisor n - 1 is never zero. For example, field 1 gives n = 4 and
    // greys 0, 85, 170, 255.
    const int32_t n = 2 << sizeField;
    t.entries.fill(kBlack);
    for (int32_t i = 0; i < n; ++i) {
        const auto v = uint8_t(i * 255 / (n - 1));
        t.entries[size_t(i)] = TRGB{v, v, v};
    }
    t.size = n;
    t.bits = sizeField + 1;
}

// Reads length bytes and seeks past that many bytes. It stops at the zero terminator, or when a
// length byte can no longer be read.
void SkipSubBlocks(TStream& s) {
    for (;;) {
        uint8_t n = 0;
        if (s.Read(&n, 1) != 1 || n == 0) return;
        s.Seek(n, soCurrent);
    }
}

// Bytes of image data in the sub-blocks after the code size byte; the
// position is kept.
int64_t PeekDataSize(TStream& s) {
    // The guard puts the stream back where it was, so the caller still stands at the code size
    // byte when decoding starts.
    TStreamPositionGuard guard(s);
    uint8_t minSize = 0;
    if (s.Read(&minSize, 1) != 1) return 0;
    int64_t total = 0;
    for (;;) {
        uint8_t n = 0;
        if (s.Read(&n, 1) != 1 || n == 0) break;
        const int64_t before = s.Position();
        // The seek result is compared with the old position rather than trusting n. A stream that
        // ends inside a block adds only the bytes really there, and then ends the count.
        const int64_t moved = s.Seek(n, soCurrent) - before;
        total += moved;
        if (moved < n) break;
    }
    return total;
}

struct TGraphicControl {
    uint8_t flags = 0;
    int32_t delay = 0;
    uint8_t transparent = 0;
};

// The extension's first sub-block holds flags, delay and index; a block of
// another size is read as far as it goes and the rest skipped.
void ReadGraphicControl(TStream& s, TGraphicControl& gce) {
    uint8_t n = 0;
    if (s.Read(&n, 1) != 1 || n == 0) return;
    uint8_t data[255] = {};
    const int64_t got = s.Read(data, n);
    // With fewer than 4 bytes the earlier values of gce stay as they were.
    if (got >= 4) {
        gce.flags = data[0];
        gce.delay = LoadLE16(data + 1);
        gce.transparent = data[3];
    }
    // The remaining sub-blocks are skipped, through the terminator, whatever the first block's
    // size was.
    SkipSubBlocks(s);
}

// Each non-empty sub-block of a comment is one text (up to its first zero byte).
void ReadComments(TStream& s, std::vector<std::string>& comments) {
    for (;;) {
        uint8_t n = 0;
        if (s.Read(&n, 1) != 1 || n == 0) return;
        // The buffer is one byte longer than any block and zeroed, so strnlen never runs past what
        // was read.
        char text[256] = {};
        const int64_t got = std::max<int64_t>(s.Read(text, n), 0);
        const size_t len = strnlen(text, size_t(got));
        if (len > 0) comments.emplace_back(text, len);
        // A short read means the stream ended, so no further length byte is looked for.
        if (got < n) return;
    }
}

struct TDescriptor {
    int32_t left = 0, top = 0, width = 0, height = 0;
    uint8_t flags = 0;
};

// References to the caller's objects for one DecodeGIF call; nothing here owns them.
struct TDecodeRequest {
    TStream& stream;
    TIEBitmap& bitmap;
    bool skipTransparency;
    std::unique_ptr<TIEMask>& mask;
    bool paramsOnly;
    TIEProgressInfo& progress;
    TIOParamsVals& params;
};

// Decodes the chosen image; the stream stands at its code size byte. False
// when the parse loop has to stop (the abort flag is set then).
bool DecodeChosenImage(TDecodeRequest& rq, const TDescriptor& d, const TColorTable& table,
                       const TGraphicControl& gce) {
    TStream& s = rq.stream;
    TIOParamsVals& p = rq.params;
    auto fail = [&] {
        rq.progress.Abort();
        return false;
    };
    rq.progress.Report(30);
    if (rq.progress.Aborted()) return false;
    // gce.transparent is a byte, so it always indexes inside the 256-entry padded table.
    p.GifTransparentColor = table.entries[gce.transparent];
    p.GifLeft = d.left;
    p.GifTop = d.top;
    p.Width = p.OriginalWidth = d.width;
    p.Height = p.OriginalHeight = d.height;
    p.GifDelay = gce.delay;
    // Graphic control flags: bit 0 marks transparency and bits 2 to 4 hold the disposal method.
    p.GifTransparent = gce.flags & 1;
    p.GifInterlaced = (d.flags & 0x40) != 0;
    p.GifDisposal = uint8_t((gce.flags >> 2) & 7);
    // Only the entries the file gives (or the grey ramp's size) are handed out, not the black
    // padding.
    p.ColorMap.assign(table.entries.begin(), table.entries.begin() + table.size);
    p.BitsPerSample = table.bits;
    // Parameters only: step over the code size byte and the data sub-blocks. The parse loop then
    // goes on and counts later images.
    if (rq.paramsOnly) {
        s.Seek(1, soCurrent);
        SkipSubBlocks(s);
        return true;
    }

    const int32_t w = d.width, h = d.height;
    if (w <= 0 || h <= 0) return fail();
    const bool bilevel =
        table.bits == 1 && table.size == 2 && table.entries[0] == kBlack && table.entries[1] == kWhite;
    // Every code yields at most 4096 pixels and takes at least 3 bits: an
    // image larger than its data could ever fill is refused before its
    // buffers are taken. (A fixed rule on sides above 65000 with little data
    // left would also refuse honest files: a uniform 1 x 65001 image fits in
    // a few hundred bytes.)
    const int64_t maxPixels = 4096 * (PeekDataSize(s) * 8 / 3 + 1);
    if (int64_t(w) * h > maxPixels || !IEBufferSizeAllowed(w, h, 8)) return fail();
    // Every pixel starts at index 0 before the decoder fills the buffer.
    std::vector<uint8_t> indexes(size_t(w) * size_t(h), 0);
    // A decoder set in the parameters takes precedence over the default. A null result from either
    // is a failure.
    const TGifLZWDecoder decoder = p.GifLzwDecoder ? p.GifLzwDecoder : DefaultGifLZWDecoder();
    if (!decoder) return fail();
    const int64_t before = s.Position();
    const bool decoded = decoder(s, h, w, indexes.data(), p.GifInterlaced);
    // A decoder that reports success without consuming a single byte is treated as failed too.
    if (!decoded || s.Position() == before) return fail();
    rq.progress.Report(70);
    if (rq.progress.Aborted()) return false;

    const TIEPixelLayout want = bilevel ? ieBW1 : p.NativePixelFormat ? iePal8 : ieRGB24;
    // The layout is checked again after Allocate, so the row writers below can rely on the row
    // format they assume.
    if (!IEImageSizeAllowed(w, h, want) || !rq.bitmap.Allocate(w, h, want) || rq.bitmap.Layout() != want)
        return fail();
    TIEMask* mask = nullptr;
    // With skipTransparency the caller's mask slot is left untouched. Otherwise it is cleared
    // first, so a mask from an earlier call never survives.
    if (!rq.skipTransparency) {
        rq.mask.reset();
        if (p.GifTransparent) {
            rq.mask = std::make_unique<TIEMask>();
            if (!rq.mask->Allocate(w, h, 8)) return fail();
            // All pixels start opaque (255); the row loop below sets the transparent ones to 0.
            rq.mask->Fill(255);
            mask = rq.mask.get();
        }
    }
    if (want == iePal8) {
        // All 256 padded entries are given, so any index byte maps to a colour, while the colour
        // count is the table's.
        rq.bitmap.SetPalette(table.entries.data(), 256);
        rq.bitmap.SetPaletteColors(table.size);
    }
    bool anyTransparent = false;
    for (int32_t y = 0; y < h && !rq.progress.Aborted(); ++y) {
        const uint8_t* src = indexes.data() + size_t(y) * size_t(w);
        uint8_t* row = rq.bitmap.Scanline(y);
        switch (want) {
            case ieBW1:
                // In the bilevel layout bit 7 of each byte is the leftmost pixel, and only index 1
                // (white) sets a bit. For example, x = 10 sets 0x20 in byte 1.
                std::memset(row, 0, size_t((w + 7) / 8));
                for (int32_t x = 0; x < w; ++x)
                    if (src[x] == 1) row[x >> 3] |= uint8_t(0x80 >> (x & 7));
                break;
            case iePal8: std::memcpy(row, src, size_t(w)); break;
            default:
                // The colour layout stores each pixel as blue, green, red.
                for (int32_t x = 0; x < w; ++x) {
                    const TRGB& c = table.entries[src[x]];
                    row[3 * x] = c.b;
                    row[3 * x + 1] = c.g;
                    row[3 * x + 2] = c.r;
                }
                break;
        }
        if (mask) {
            uint8_t* m = mask->Row(y);
            for (int32_t x = 0; x < w; ++x) {
                // Any pixel whose index equals the control extension's transparent index becomes
                // transparent, whatever colour that entry has.
                if (src[x] == gce.transparent) {
                    m[x] = 0;
                    anyTransparent = true;
                }
            }
        }
    }
    if (mask) {
        // A mask with no transparent pixel is dropped, so the caller receives one only when some
        // pixel is transparent.
        if (!anyTransparent) {
            rq.mask.reset();
        } else {
            mask->RecomputeBoundingBox();
        }
    }
    return !rq.progress.Aborted();
}

void DecodeImpl(TDecodeRequest& rq, int32_t& imageCount) {
    TStream& s = rq.stream;
    TIOParamsVals& p = rq.params;
    imageCount = 0;
    rq.progress.Report(0);
    uint8_t head[13];
    // Header plus logical screen descriptor: 6 signature and version bytes, screen width and
    // height, a flags byte, the background index and the aspect byte. Only the first three bytes
    // are checked.
    if (s.Read(head, 13) != 13 || std::memcmp(head, "GIF", 3) != 0) {
        rq.progress.Abort();
        return;
    }
    p.GifVersion.assign(reinterpret_cast<const char*>(head), 6);
    p.GifScreenWidth = LoadLE16(head + 6);
    p.GifScreenHeight = LoadLE16(head + 8);
    p.GifAspect = head[12];
    p.SetDpiX(kDefaultDpi);
    p.SetDpiY(kDefaultDpi);
    p.SamplesPerPixel = 1;
    TColorTable global;
    // Bit 7 of the screen flags marks a global table; the low 3 bits give its size field.
    const bool hasGlobal = (head[10] & 0x80) != 0;
    if (hasGlobal) ReadColorTable(s, head[10] & 7, global);
    // Without a global table this reads the zero-initialised entries, so the background is black.
    // head[11] is a byte and stays inside the table.
    p.GifBackground = global.entries[head[11]];
    // A file that ends right after its header and global table holds no image and fails here.
    if (s.Position() >= s.Size()) rq.progress.Abort();

    const int32_t wanted = p.GifImageIndex;
    TGraphicControl gce;
    int32_t counter = 0;
    bool found = false;
    while (!rq.progress.Aborted()) {
        uint8_t intro = 0;
        // 0x3B is the trailer. Running out of data ends the parse the same way.
        if (s.Read(&intro, 1) != 1 || intro == 0x3B) break;
        if (intro == 0x21) {
            uint8_t label = 0;
            if (s.Read(&label, 1) != 1) break;
            // Only the control extension of the chosen image is kept. Before that image, a later
            // extension replaces an earlier one; after it, counter has passed wanted, so none is
            // read. Comments are gathered from the whole file.
            if (label == 0xF9 && counter == wanted)
                ReadGraphicControl(s, gce);
            else if (label == 0xFE)
                ReadComments(s, p.GifComments);
            else
                SkipSubBlocks(s);
        } else if (intro == 0x2C) {
            uint8_t raw[9];
            if (s.Read(raw, 9) != 9) break;
            const TDescriptor d{LoadLE16(raw), LoadLE16(raw + 2), LoadLE16(raw + 4), LoadLE16(raw + 6),
                                raw[8]};
            TColorTable local;
            // A local table is read even for a skipped image, to get past its bytes.
            if (d.flags & 0x80) ReadColorTable(s, d.flags & 7, local);
            if (counter != wanted) {
                // Skipping an image: step over its code size byte, then over its data sub-blocks.
                s.Seek(1, soCurrent);
                SkipSubBlocks(s);
                ++counter;
                continue;
            }
            // No local table: the chosen image uses the global one, or a grey ramp sized by its
            // own descriptor field.
            if (!(d.flags & 0x80)) {
                if (hasGlobal)
                    local = global;
                else
                    DefaultColorTable(d.flags & 7, local);
            }
            found = true;
            const bool go = DecodeChosenImage(rq, d, local, gce);
            // The parse goes on after the chosen image, so counter still reaches the file's full
            // image count unless decoding stopped the loop.
            ++counter;
            if (!go) break;
        }
        // Any other byte between blocks is ignored.
    }
    // counter is the number of image descriptors met before the loop ended.
    p.ImageCount = counter;
    p.GifImageCount = counter;
    imageCount = counter;
    // Asking for an image the file does not hold decodes nothing: a load
    // that did not happen is a failed one.
    if (!found && !rq.paramsOnly) rq.progress.Abort();
    if (!rq.progress.Aborted()) rq.progress.Report(100);
}

// --- encoding ------------------------------------------------------------------

bool CopyAsRGB24(const TIEBitmap& source, TIEBitmap& out) {
    // ReadRowAsBGR converts each source row into the new colour rows, whatever the source layout.
    if (!out.Allocate(source.Width(), source.Height(), ieRGB24)) return false;
    for (int32_t y = 0; y < source.Height(); ++y) ReadRowAsBGR(source, y, out.Scanline(y));
    return true;
}

// The opacity of pixel x of an alpha row (an 8-bit plane or a 1-bit one).
inline uint8_t AlphaAt(const TIEBitmap& alpha, const uint8_t* row, int32_t x) {
    // Bit 7 of each byte is the leftmost pixel. For example, x = 9 reads bit 6 of byte 1.
    if (alpha.Layout() == ieBW1) return ((row[x >> 3] >> (7 - (x & 7))) & 1) ? 255 : 0;
    return row[x];
}

// Sum of absolute channel differences. On a tie the lower index wins. A count of 0 returns 0.
int NearestEntry(const std::array<TRGB, 256>& palette, int32_t count, TRGB c) {
    int best = 0, bestDistance = INT32_MAX;
    for (int i = 0; i < count; ++i) {
        const TRGB& p = palette[size_t(i)];
        const int d = std::abs(p.r - c.r) + std::abs(p.g - c.g) + std::abs(p.b - c.b);
        if (d < bestDistance) {
            bestDistance = d;
            best = i;
        }
    }
    return best;
}

// Index buffer and palette of the image to write.
struct TGifImage {
    std::vector<uint8_t> indexes;
    std::array<TRGB, 256> palette{};  // entries not set stay black
    int32_t colors = 0;               // entries available to pixels
    // Not owned: it points into the quantizer held by EncodeImpl, which outlives every use of this
    // image.
    const TIEQuantizer* quantizer = nullptr;
    // True when indexes came from quantizing colour pixels. False when a palette image's own
    // indexes were copied unchanged.
    bool quantizedRGB = false;
};

// One bit per pixel. Black and white images, and any other two colours (kept
// as the two palette entries, darker first); anything else is reduced to
// black and white.
bool BuildBilevel(TIEBitmap& bitmap, TGifImage& img) {
    TIEBitmap work;
    const TIEBitmap* bw = &bitmap;
    img.palette[0] = kBlack;
    img.palette[1] = kWhite;
    if (bitmap.Layout() != ieBW1) {
        TRGB c0{}, c1{};
        // The reduced pixels go into work, and the two colours become entries 0 and 1.
        if (TwoColorReduction(bitmap, work, c0, c1)) {
            img.palette[0] = c0;
            img.palette[1] = c1;
        } else if (IsSingleColor(bitmap, c0)) {
            // A single-colour image becomes entry 0. Entry 1 stays white.
            if (!work.Allocate(bitmap.Width(), bitmap.Height(), ieBW1)) return false;
            img.palette[0] = c0;
        } else {
            TIEBitmap rgb;
            TIEBitmap* from = &bitmap;
            if (bitmap.Layout() != ieRGB24) {
                if (!CopyAsRGB24(bitmap, rgb)) return false;
                from = &rgb;
            }
            if (!work.Allocate(bitmap.Width(), bitmap.Height(), ieBW1)) return false;
            // Any other image is converted to black and white from colour rows. Entries 0 and 1
            // stay black and white.
            work.CopyAndConvert(*from);
        }
        bw = &work;
    }
    img.colors = 2;
    const int32_t w = bw->Width();
    for (int32_t y = 0; y < bw->Height(); ++y) {
        const uint8_t* row = bw->Scanline(y);
        uint8_t* d = img.indexes.data() + size_t(y) * size_t(w);
        // Unpacks one bit per pixel into one index byte per pixel, the form the encoder takes.
        for (int32_t x = 0; x < w; ++x) d[x] = (row[x >> 3] >> (7 - (x & 7))) & 1;
    }
    return true;
}

// True when every index is below limit; an empty image also gives true.
bool MaxIndexBelow(const TIEBitmap& pal8, int32_t limit) {
    for (int32_t y = 0; y < pal8.Height(); ++y) {
        const uint8_t* row = pal8.Scanline(y);
        for (int32_t x = 0; x < pal8.Width(); ++x)
            if (row[x] >= limit) return false;
    }
    return true;
}

// Up to `colors` colours: the image's own palette when its indexes fit, else
// the quantizer over its colours. With an alpha channel, pixels that are not
// opaque get index `colors` and claim no palette entry of their own.
bool BuildIndexed(TIEBitmap& bitmap, const TIEBitmap* alpha, int32_t colors,
                  std::unique_ptr<TIEQuantizer>& quantizer, TGifImage& img) {
    TIEBitmap rgb;
    const TIEBitmap* src = &bitmap;
    // The source is used as it is when it is already colour, or a palette image whose indexes all
    // fit. Anything else is first copied to colour.
    if (!(bitmap.Layout() == iePal8 && MaxIndexBelow(bitmap, colors)) && bitmap.Layout() != ieRGB24) {
        if (!CopyAsRGB24(bitmap, rgb)) return false;
        src = &rgb;
    }
    const int32_t w = src->Width(), h = src->Height();
    TRGB pal[256] = {};
    // The quantizer works on a copy in which every pixel that is not fully opaque takes the colour
    // of the first fully opaque pixel (black if there is none). Hidden colours then claim no
    // palette entry.
    if (alpha && src->Layout() == ieRGB24) {
        TIEBitmap opaque;
        if (!CopyAsRGB24(*src, opaque)) return false;
        bool haveFill = false;
        uint8_t fill[3] = {0, 0, 0};
        for (int32_t y = 0; y < h && !haveFill; ++y) {
            const uint8_t* a = alpha->Scanline(y);
            for (int32_t x = 0; x < w; ++x) {
                if (AlphaAt(*alpha, a, x) == 255) {
                    std::memcpy(fill, opaque.Scanline(y) + 3 * x, 3);
                    haveFill = true;
                    break;
                }
            }
        }
        for (int32_t y = 0; y < h; ++y) {
            const uint8_t* a = alpha->Scanline(y);
            uint8_t* row = opaque.Scanline(y);
            for (int32_t x = 0; x < w; ++x)
                if (AlphaAt(*alpha, a, x) != 255) std::memcpy(row + 3 * x, fill, 3);
        }
        // colors is one less than the table size whenever there is alpha. The quantizer therefore
        // never uses the last index, which stays free for transparency.
        quantizer = std::make_unique<TIEQuantizer>(opaque, colors, pal);
    } else {
        quantizer = std::make_unique<TIEQuantizer>(*src, colors, pal);
    }
    std::copy_n(pal, colors, img.palette.begin());
    img.colors = colors;
    img.quantizer = quantizer.get();
    img.quantizedRGB = src->Layout() == ieRGB24;
    for (int32_t y = 0; y < h; ++y) {
        const uint8_t* row = src->Scanline(y);
        const uint8_t* a = alpha ? alpha->Scanline(y) : nullptr;
        uint8_t* d = img.indexes.data() + size_t(y) * size_t(w);
        for (int32_t x = 0; x < w; ++x) {
            if (a && AlphaAt(*alpha, a, x) != 255) {
                // Example: 4 bits with alpha gives 15 colours, so non-opaque pixels take index 15.
                d[x] = uint8_t(colors);
                continue;
            }
            if (!img.quantizedRGB) {
                d[x] = row[x];
                continue;
            }
            const uint8_t* px = row + 3 * x;
            // The key packs red, green, blue as 0xRRGGBB from the BGR pixel. For example, bytes
            // {10, 20, 30} give 0x1E140A.
            int32_t i = quantizer->Index(uint32_t(px[2]) << 16 | uint32_t(px[1]) << 8 | px[0]);
            if (i < 0 || i >= colors) i = NearestEntry(img.palette, colors, TRGB{px[0], px[1], px[2]});
            d[x] = uint8_t(i);
        }
    }
    return true;
}

// Index of a colour in the written palette: the quantizer's choice for a
// quantized colour image, the nearest entry otherwise (and when the
// quantizer's answer is not an entry).
int IndexFor(const TGifImage& img, TRGB c) {
    // The quantizer is asked only when the indexes came from it; copied palette indexes use the
    // nearest entry.
    if (img.quantizer && img.quantizedRGB) {
        const int32_t i = img.quantizer->Index(c);
        if (i >= 0 && i < img.colors) return i;
    }
    return NearestEntry(img.palette, img.colors, c);
}

// Once a write comes up short, every later write is skipped, so one Ok check after a run of writes
// covers all of them.
class TCheckedWriter {
public:
    explicit TCheckedWriter(TStream& s) : m_stream(s) {}
    void Bytes(const void* p, int64_t n) {
        if (m_ok && m_stream.Write(p, n) != n) m_ok = false;
    }
    void Byte(uint8_t b) { Bytes(&b, 1); }
    // Only the low 16 bits of v are written, least significant byte first.
    void Word(uint32_t v) {
        uint8_t b[2];
        StoreLE16(b, uint16_t(v));
        Bytes(b, 2);
    }
    bool Ok() const { return m_ok; }

private:
    TStream& m_stream;
    bool m_ok = true;
};

void EncodeImpl(TStream& s, TIEBitmap& bitmap, TIOParamsVals& p, TIEProgressInfo& progress) {
    progress.Report(0);
    if (progress.Aborted()) return;
    const int32_t w = bitmap.Width(), h = bitmap.Height();
    // Sizes are written as 16-bit fields, hence the 65535 limit.
    if (bitmap.IsEmpty() || w > 65535 || h > 65535 || !IEBufferSizeAllowed(w, h, 8)) {
        progress.Abort();
        return;
    }
    const TIEBitmap* alpha = bitmap.ExistingAlphaChannel();
    // An alpha channel that does not match the bitmap's size is ignored, and the image is written
    // opaque.
    if (alpha && (alpha->IsEmpty() || alpha->Width() != w || alpha->Height() != h)) alpha = nullptr;
    // 1 to 8 bits; a transparent index beside at least one colour needs 2.
    // Only a one-sample source's depth is a palette depth: the 5 bits per
    // sample of a 16-bit colour source would make a 32-colour palette.
    int bits = p.SamplesPerPixel == 1 ? std::clamp(p.BitsPerSample, 1, 8) : 8;
    if (alpha && bits < 2) bits = 2;
    // Example: 8 bits with alpha leaves 255 colours, and index 255 marks transparency. One bit is
    // never combined with alpha, because alpha forces at least 2 bits.
    int32_t colors = 1 << bits;
    if (alpha) {
        --colors;
        // The caller's parameters are changed too, so the control extension below marks
        // transparency.
        p.GifTransparent = true;
    }
    TGifImage img;
    img.indexes.assign(size_t(w) * size_t(h), 0);
    std::unique_ptr<TIEQuantizer> quantizer;
    const bool built =
        bits == 1 ? BuildBilevel(bitmap, img) : BuildIndexed(bitmap, alpha, colors, quantizer, img);
    if (!built) {
        progress.Abort();
        return;
    }
    // The background and the transparent colour from the parameters are mapped to the written
    // palette. Without alpha, the transparent index matters only when GifTransparent is set.
    const int background = IndexFor(img, p.GifBackground);
    const int transparent = alpha ? colors : IndexFor(img, p.GifTransparentColor);
    progress.Report(30);
    if (progress.Aborted()) return;

    // The logical screen covers the image where its position puts it.
    int32_t left = p.GifLeft, top = p.GifTop;
    // A position that would push the screen past 16 bits moves the image to 0,0. For example, left
    // 65000 with width 1000 gives 66000, so left becomes 0.
    if (left < 0 || top < 0 || int64_t(left) + w > 65535 || int64_t(top) + h > 65535) left = top = 0;
    // The graphic control extension written below is a GIF89a block, so the
    // header says GIF89a whatever version the source had.
    const std::string version = "GIF89a";

    TCheckedWriter out(s);
    out.Bytes(version.data(), 6);
    out.Word(uint32_t(left + w));
    out.Word(uint32_t(top + h));
    // Screen flags: a global table (0x80), colour resolution bits - 1 in bits 4 to 6, and table
    // size field bits - 1. For example, 4 bits give 0xB3. The byte after the background index is
    // the aspect ratio, written as 0.
    out.Byte(uint8_t(0x80 | (bits - 1) << 4 | (bits - 1)));
    out.Byte(uint8_t(background));
    out.Byte(0);
    uint8_t table[768];
    // All 1 << bits entries are written. Entries the builders did not set are black.
    for (int i = 0; i < (1 << bits); ++i) {
        table[3 * i] = img.palette[size_t(i)].r;
        table[3 * i + 1] = img.palette[size_t(i)].g;
        table[3 * i + 2] = img.palette[size_t(i)].b;
    }
    // The transparent entry itself is written black.
    if (alpha) std::memset(table + 3 * colors, 0, 3);
    out.Bytes(table, 3 * (1 << bits));
    // Control extension: introducer, label, block size 4, then flags with transparency in bit 0
    // and disposal in bits 2 to 4.
    const uint8_t control[4] = {0x21, 0xF9, 0x04,
                                uint8_t((p.GifTransparent ? 1 : 0) | (p.GifDisposal & 7) << 2)};
    out.Bytes(control, 4);
    // The delay, clamped to the 16-bit field.
    out.Word(uint32_t(std::clamp(p.GifDelay, 0, 65535)));
    out.Byte(uint8_t(transparent));
    out.Byte(0);
    // Image descriptor with no local table; flag 0x40 marks interlaced rows.
    out.Byte(0x2C);
    out.Word(uint32_t(left));
    out.Word(uint32_t(top));
    out.Word(uint32_t(w));
    out.Word(uint32_t(h));
    out.Byte(p.GifInterlaced ? 0x40 : 0);
    // The header is checked before the encoder runs, because the encoder writes to the stream
    // directly, not through out.
    if (!out.Ok()) {
        progress.Abort();
        return;
    }
    progress.Report(70);
    if (progress.Aborted()) return;
    const TGifLZWEncoder encoder = p.GifLzwEncoder ? p.GifLzwEncoder : DefaultGifLZWEncoder();
    if (!encoder || !encoder(s, h, w, bits, img.indexes.data(), p.GifInterlaced)) {
        progress.Abort();
        return;
    }
    // Comments in sub-blocks of at most 255 bytes; empty ones are left out.
    bool anyComment = false;
    for (const std::string& c : p.GifComments) anyComment = anyComment || !c.empty();
    if (anyComment) {
        out.Byte(0x21);
        out.Byte(0xFE);
        for (const std::string& c : p.GifComments) {
            // Each comment is cut into blocks of up to 255 bytes. For example, 600 characters give
            // blocks of 255, 255 and 90. All comments share one extension, and on reading each
            // block becomes one text, so that comment reads back as three texts.
            for (size_t at = 0; at < c.size(); at += 255) {
                const size_t n = std::min<size_t>(255, c.size() - at);
                out.Byte(uint8_t(n));
                out.Bytes(c.data() + at, int64_t(n));
            }
        }
        out.Byte(0);
    }
    // The trailer byte ends the file.
    out.Byte(0x3B);
    if (!out.Ok()) {
        progress.Abort();
        return;
    }
    progress.Report(100);
}

}  // namespace

void DecodeGIF(TStream& stream, TIEBitmap& bitmap, int32_t& imageCount, bool skipTransparency,
               std::unique_ptr<TIEMask>& mask, bool paramsOnly, TIEProgressInfo& progress,
               TIOParamsVals& params) {
    TDecodeRequest rq{stream, bitmap, skipTransparency, mask, paramsOnly, progress, params};
    // Any exception, not only a failed allocation, becomes the abort flag.
    try {
        DecodeImpl(rq, imageCount);
    } catch (...) {
        progress.Abort();
    }
}

void EncodeGIF(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TIEProgressInfo& progress) {
    // Only allocation failure is turned into the abort flag; other exceptions reach the caller.
    try {
        EncodeImpl(stream, bitmap, params, progress);
    } catch (const std::bad_alloc&) {
        progress.Abort();
    }
}

// --- frame composition ------------------------------------------------------------

bool TIEGifCanvas::Compose(TIEBitmap& frame, TIOParamsVals& p) {
    if (frame.IsEmpty()) return false;
    const uint32_t background = RGBToColor(p.GifBackground);
    // The first call creates the screen. Each later call first disposes of the rectangle the
    // previous call drew.
    if (m_canvas.IsEmpty()) {
        // The logical screen; a file that gives none takes the first frame's extent.
        const int32_t cw = p.GifScreenWidth > 0 ? p.GifScreenWidth : p.GifLeft + frame.Width();
        const int32_t ch = p.GifScreenHeight > 0 ? p.GifScreenHeight : p.GifTop + frame.Height();
        m_canvas.SetLocation(ieMemoryBlock);
        if (!IEImageSizeAllowed(cw, ch, ieRGB24) || !m_canvas.Allocate(cw, ch, ieRGB24)) return false;
        // The screen starts as the background colour, with alpha 0, so uncovered parts stay
        // transparent.
        m_canvas.Fill(background);
        TIEBitmap* a = m_canvas.AlphaChannel();
        if (!a || a->IsEmpty()) return false;
        a->Fill(0);
    } else if (m_havePrevious) {
        TIEBitmap* a = m_canvas.AlphaChannel();
        // Disposal 2 returns the previous rectangle to background and transparency. Disposal 3
        // copies back what was saved before that frame drew. Any other value leaves the canvas as
        // it is.
        if (m_disposal == 2) {
            m_canvas.FillRect(m_left, m_top, m_left + m_width - 1, m_top + m_height - 1, background);
            a->FillRect(m_left, m_top, m_left + m_width - 1, m_top + m_height - 1, 0);
        } else if (m_disposal == 3 && !m_saved.IsEmpty()) {
            m_saved.CopyRectTo(m_canvas, 0, 0, m_width, m_height, m_left, m_top);
            m_saved.ExistingAlphaChannel()->CopyRectTo(*a, 0, 0, m_width, m_height, m_left, m_top);
        }
    }
    TIEBitmap& alpha = *m_canvas.AlphaChannel();
    const int32_t cw = m_canvas.Width(), ch = m_canvas.Height();
    // The frame's rectangle, clipped to the screen.
    const int64_t x0 = std::max<int64_t>(p.GifLeft, 0), y0 = std::max<int64_t>(p.GifTop, 0);
    const int64_t x1 = std::min<int64_t>(int64_t(p.GifLeft) + frame.Width(), cw);
    const int64_t y1 = std::min<int64_t>(int64_t(p.GifTop) + frame.Height(), ch);
    m_left = int32_t(x0);
    m_top = int32_t(y0);
    m_width = int32_t(std::max<int64_t>(x1 - x0, 0));
    m_height = int32_t(std::max<int64_t>(y1 - y0, 0));
    m_disposal = p.GifDisposal;
    m_havePrevious = true;
    // The saved area is emptied on every call and refilled only for disposal 3, from the canvas
    // before this frame draws.
    m_saved.Free();
    if (m_disposal == 3 && m_width > 0 && m_height > 0) {
        m_saved.SetLocation(ieMemoryBlock);
        if (m_saved.Allocate(m_width, m_height, ieRGB24)) {
            m_canvas.CopyRectTo(m_saved, m_left, m_top, m_width, m_height, 0, 0);
            TIEBitmap* sa = m_saved.AlphaChannel();
            if (sa && !sa->IsEmpty())
                alpha.CopyRectTo(*sa, m_left, m_top, m_width, m_height, 0, 0);
            else
                m_saved.Free();
        }
    }
    const TIEBitmap* fa = frame.ExistingAlphaChannel();
    // A frame alpha that does not match the frame's size is ignored, and the frame counts as
    // opaque.
    if (fa && (fa->IsEmpty() || fa->Width() != frame.Width() || fa->Height() != frame.Height())) fa = nullptr;
    std::vector<uint8_t> bgr(size_t(frame.Width()) * 3);
    for (int64_t y = y0; y < y1; ++y) {
        const int32_t fy = int32_t(y - p.GifTop);
        ReadRowAsBGR(frame, fy, bgr.data());
        const uint8_t* far = fa ? fa->Scanline(fy) : nullptr;
        uint8_t* crow = m_canvas.Scanline(int32_t(y));
        uint8_t* arow = alpha.Scanline(int32_t(y));
        for (int64_t x = x0; x < x1; ++x) {
            const int32_t fx = int32_t(x - p.GifLeft);
            const uint8_t a = far ? AlphaAt(*fa, far, fx) : 255;
            // Fully transparent pixels leave the canvas unchanged. Any other pixel replaces the
            // colour, and canvas alpha keeps the larger of the old and new values.
            if (a == 0) continue;
            std::memcpy(crow + 3 * x, bgr.data() + 3 * fx, 3);
            arow[x] = std::max(arow[x], a);
        }
    }
    // The parameters now describe the whole composed canvas rather than the frame.
    p.GifDisposal = 2;
    p.GifLeft = p.GifTop = 0;
    p.Width = cw;
    p.Height = ch;
    frame.Assign(m_canvas);
    if (TIEBitmap* fa2 = frame.AlphaChannel()) {
        // Once every pixel is fully opaque, the alpha channel is removed.
        fa2->RecomputeAlphaFull();
        if (fa2->AlphaFull()) frame.RemoveAlphaChannel(false);
    }
    return !frame.IsEmpty();
}

void TIEGifCanvas::RestoreLayout(TIEBitmap& frame, TIEPixelLayout layout) {
    if (frame.IsEmpty() || frame.Layout() == layout) return;
    // For any target but bilevel, conversion is left to ChangeLayout.
    if (layout != ieBW1) {
        frame.ChangeLayout(layout);
        return;
    }
    if (frame.Layout() != ieRGB24) return;
    const int32_t w = frame.Width(), h = frame.Height();
    for (int32_t y = 0; y < h; ++y) {
        const uint8_t* p = frame.Scanline(y);
        // Every pixel must be pure black or pure white, with all three bytes equal. Any other
        // pixel leaves the frame in colour.
        for (int32_t x = 0; x < 3 * w; x += 3)
            if ((p[x] != 0 && p[x] != 255) || p[x + 1] != p[x] || p[x + 2] != p[x]) return;
    }
    TIEBitmap bw;
    if (!bw.Allocate(w, h, ieBW1)) return;
    for (int32_t y = 0; y < h; ++y) {
        const uint8_t* p = frame.Scanline(y);
        uint8_t* d = bw.Scanline(y);
        for (int32_t x = 0; x < w; ++x)
            if (p[3 * x]) d[x >> 3] |= uint8_t(0x80 >> (x & 7));
    }
    frame.AssignImage(bw);  // keeps the frame's alpha channel
}

}  // namespace velmora
