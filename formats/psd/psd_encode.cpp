// The PSD writer: header, palette, resources, one layer holding the image
// (its alpha channel as the layer's transparency) and the merged image, all
// image data PackBits-compressed.
#include <algorithm>
#include <cstring>
#include <string>

#include "formats/jpeg/jpeg.h"
#include "formats/params.h"
#include "formats/psd/psd.h"
#include "image/bitmap.h"
#include "io/progress.h"
#include "io/stream.h"
#include "io/stream_util.h"

namespace velmora {

namespace {

// Mode -1 marks a layout with no PSD colour mode, which EncodePSD rejects before writing anything;
// Channels counts only the channels of the merged image, and an alpha channel is added separately
// in the layer.
struct TPsdFormat {
    int32_t Mode = -1, Depth = 0, Channels = 0;
};

// Maps the bitmap layout to the header's colour mode, bits per channel and channel count, e.g.
// ieRGB48 gives RGB, 16 bits, 3 channels and ieRGB32 gives 4 channels of 8 bits; every other
// layout yields the default with Mode -1.
TPsdFormat FormatOf(TIEPixelLayout layout) {
    switch (layout) {
        case ieBW1: return {psdBitmap, 1, 1};
        case ieGray8: return {psdGrayscale, 8, 1};
        case ieGray16: return {psdGrayscale, 16, 1};
        case iePal8: return {psdIndexed, 8, 1};
        case ieRGB24: return {psdRGB, 8, 3};
        case ieRGB48: return {psdRGB, 16, 3};
        case ieRGB32: return {psdRGB, 8, 4};
        case ieCMYK: return {psdCMYK, 8, 4};
        case ieCIELab: return {psdLab, 8, 3};
        default: return {};
    }
}

// Writes through the stream and remembers the first short write; once one
// failed nothing more is written.
class TPsdWriter {
public:
    // Holds references only, so the stream and the progress object must outlive the writer.
    TPsdWriter(TStream& s, TIEProgressInfo& p) : m_stream(s), m_progress(p) {}

    // Also false once the progress reports an abort, so every later Put, U16, U32 and patch is
    // skipped.
    bool Ok() const { return m_ok && !m_progress.Aborted(); }
    int64_t Position() { return m_stream.Position(); }

    // Writes nothing for zero bytes or after a failure; a short write clears m_ok for good and
    // reports the byte count and starting offset through progress.Fail.
    void Put(const void* bytes, size_t n) {
        if (!Ok() || n == 0) return;
        // Taken before the write so the message names the offset where the failed write began.
        const int64_t at = m_stream.Position();
        if (m_stream.Write(bytes, int64_t(n)) != int64_t(n)) {
            m_ok = false;
            m_progress.Fail(TIEResultCode::IOError, "PSD write of " + std::to_string(n) +
                                                        " bytes at offset " + std::to_string(at) +
                                                        " stored fewer bytes");
        }
    }
    void Put(const std::vector<uint8_t>& v) { Put(v.data(), v.size()); }
    void U8(uint8_t v) { Put(&v, 1); }
    // Fields are big-endian, e.g. 1 is written as 00 01.
    void U16(uint16_t v) {
        uint8_t b[2];
        StoreBE16(b, v);
        Put(b, 2);
    }
    void U32(uint32_t v) {
        uint8_t b[4];
        StoreBE32(b, v);
        Put(b, 4);
    }
    // Overwrites 4 or 2 bytes at `at` and comes back to the end.
    void PatchU32(int64_t at, uint32_t v) { Patch(at, v, 4); }
    void PatchU16(int64_t at, uint16_t v) { Patch(at, v, 2); }
    // Seeks back to `at`, overwrites, then returns to the saved position, so later writes continue
    // at the end; the position is restored even when that overwrite fails.
    void PatchBytes(int64_t at, const std::vector<uint8_t>& bytes) {
        if (!Ok()) return;
        const int64_t back = m_stream.Position();
        m_stream.SetPosition(at);
        Put(bytes);
        m_stream.SetPosition(back);
    }
    // A length field of the bytes from `from` (just after the field) to here.
    void PatchLength(int64_t field) { PatchU32(field, uint32_t(Position() - field - 4)); }

private:
    // For n == 2 only the low 16 bits of v are stored.
    void Patch(int64_t at, uint32_t v, int n) {
        uint8_t b[4];
        if (n == 4)
            StoreBE32(b, v);
        else
            StoreBE16(b, uint16_t(v));
        PatchBytes(at, std::vector<uint8_t>(b, b + n));
    }

    TStream& m_stream;
    TIEProgressInfo& m_progress;
    // Sticky: once a write fails it stays false.
    bool m_ok = true;
};

// The index every transparent pixel of an indexed image has and no opaque
// one has, or -1. Only such an index can be stored (resource 1047).
int TransparentIndex(const TIEBitmap& bitmap) {
    const TIEBitmap* alpha = bitmap.ExistingAlphaChannel();
    if (bitmap.Layout() != iePal8 || !alpha || alpha->IsEmpty()) return -1;
    int index = -1;
    // Marks every index an opaque pixel uses; only alpha 0 counts as transparent, so a partly
    // transparent pixel counts as opaque.
    bool opaqueUses[256] = {};
    for (int32_t y = 0; y < bitmap.Height(); ++y) {
        const uint8_t* s = bitmap.Scanline(y);
        const uint8_t* a = alpha->Scanline(y);
        for (int32_t x = 0; x < bitmap.Width(); ++x) {
            if (a[x] == 0) {
                // Two transparent pixels with different indices leave no single index to store.
                if (index >= 0 && index != s[x]) return -1;
                index = s[x];
            } else {
                opaqueUses[s[x]] = true;
            }
        }
    }
    // No transparent pixel leaves index at -1; an index that opaque pixels share, e.g. 5 used by
    // both, is also rejected.
    return index >= 0 && !opaqueUses[index] ? index : -1;
}

std::vector<uint8_t> ResolutionResource(const TIOParamsVals& params) {
    // Resource 1005 data: a 32-bit value and two 16-bit fields of 1 for each axis, horizontal
    // first.
    std::vector<uint8_t> d(16, 0);
    // Stores dpi as 16.16 fixed point, e.g. 300 becomes 300 << 16 = 0x012C0000; the clamp keeps
    // the shift inside 32 bits and turns 0 or negative dpi into 1.
    const auto fixed = [](int32_t dpi) { return uint32_t(std::clamp(dpi, 1, 0x7FFF)) << 16; };
    StoreBE32(&d[0], fixed(params.DpiX));
    StoreBE16(&d[4], 1);
    StoreBE16(&d[6], 1);
    StoreBE32(&d[8], fixed(params.DpiY));
    StoreBE16(&d[12], 1);
    StoreBE16(&d[14], 1);
    return d;
}

// Resource 1036: the EXIF thumbnail as JPEG-compressed RGB. A thumbnail that
// does not encode is left out.
std::vector<uint8_t> ThumbnailResource(const TIEBitmap& thumbnail) {
    // Works on a copy so the thumbnail kept in params keeps its layout.
    TIEBitmap rgb;
    rgb.Assign(thumbnail);
    if (rgb.Layout() != ieRGB24) rgb.ChangeLayout(ieRGB24);
    // Also catches a conversion that did not produce ieRGB24.
    if (rgb.IsEmpty() || rgb.Layout() != ieRGB24) return {};
    TMemoryStream jpeg;
    TIOParamsVals defaults;
    bool aborted = false;
    // A private progress object, so a failing thumbnail encode only drops the resource and never
    // aborts the PSD save itself.
    TIEProgressInfo progress;
    progress.AbortFlag = &aborted;
    try {
        EncodeJPEG(jpeg, rgb, defaults, progress);
    } catch (const EIEException&) {
        return {};
    }
    if (aborted || jpeg.Size() == 0) return {};
    const uint32_t w = uint32_t(rgb.Width()), h = uint32_t(rgb.Height());
    // A 28-byte header before the JPEG bytes: a leading 1, width, height, row bytes 3 * w, total
    // bytes 3 * w * h, compressed size, then 24 and 1; a 160 x 120 thumbnail gives 480 and 57600.
    std::vector<uint8_t> d(28, 0);
    StoreBE32(&d[0], 1);
    StoreBE32(&d[4], w);
    StoreBE32(&d[8], h);
    StoreBE32(&d[12], 3 * w);
    StoreBE32(&d[16], 3 * w * h);
    StoreBE32(&d[20], uint32_t(jpeg.Size()));
    StoreBE16(&d[24], 24);
    StoreBE16(&d[26], 1);
    d.insert(d.end(), jpeg.Bytes().begin(), jpeg.Bytes().end());
    return d;
}

// Each block is the "8BIM" signature, the id, an empty name in two bytes, the data size and the
// data; the size field keeps the unpadded size.
void PutResource(TPsdWriter& out, uint16_t id, const std::vector<uint8_t>& data) {
    out.Put("8BIM", 4);
    out.U16(id);
    out.U16(0);  // empty name: length 0 and a pad byte
    out.U32(uint32_t(data.size()));
    out.Put(data);
    // An odd-sized block gets a pad byte so the next block starts at an even offset.
    if (data.size() & 1) out.U8(0);
}

// Writes a zero section length first and patches it at the end with the bytes written after it.
void PutResources(TPsdWriter& out, const TIOParamsVals& params, const TIEBitmap& bitmap) {
    const int64_t field = out.Position();
    out.U32(0);
    // Resolution is always written; each later block only when its data exists, in this order:
    // transparency index, IPTC, ICC, thumbnail, XMP.
    PutResource(out, 1005, ResolutionResource(params));
    // The data is the index as a big-endian 16-bit value.
    if (const int index = TransparentIndex(bitmap); index >= 0) PutResource(out, 1047, {0, uint8_t(index)});
    if (std::vector<uint8_t> iptc = params.IptcInfo.SaveToStandardBuffer(false); !iptc.empty())
        PutResource(out, 1028, iptc);
    if (params.InputICC.Exists() && params.InputICC.Peek()->HasProfile())
        PutResource(out, 1039, params.InputICC.Peek()->Raw());
    if (params.ExifThumbnail.Exists() && !params.ExifThumbnail.Peek()->IsEmpty())
        if (std::vector<uint8_t> thumb = ThumbnailResource(*params.ExifThumbnail.Peek()); !thumb.empty())
            PutResource(out, 1036, thumb);
    if (!params.XmpText.empty())
        PutResource(out, 1060, std::vector<uint8_t>(params.XmpText.begin(), params.XmpText.end()));
    out.PatchLength(field);
}

// The bytes of channel `c` of row `y` as the file stores them; c = -1 is the
// alpha channel.
void ChannelRow(const TIEBitmap& bitmap, const TPsdFormat& f, int32_t c, int32_t y,
                std::vector<uint8_t>& row) {
    const int32_t w = bitmap.Width();
    // c < 0 is only passed by PutLayerSection when the bitmap has an alpha channel.
    if (c < 0) {
        const uint8_t* a = bitmap.ExistingAlphaChannel()->Scanline(y);
        if (f.Depth == 1) {
            // For a bilevel layer the channel still gets its id, table and an empty row per line,
            // each packing to zero bytes.
            row.clear();  // no transparency channel for bilevel layers
        } else if (f.Depth == 8) {
            row.assign(a, a + w);
        } else {
            row.resize(size_t(w) * 2);
            // 16-bit alpha stretches 8 bits by 257, so 255 becomes 65535, stored big-endian.
            for (int32_t x = 0; x < w; ++x) StoreBE16(&row[size_t(2 * x)], uint16_t(a[x] * 257));
        }
        return;
    }
    const uint8_t* s = bitmap.Scanline(y);
    switch (bitmap.Layout()) {
        case ieBW1:
            row.resize(size_t(w + 7) / 8);
            // The padding bits of the last byte are inverted too.
            for (size_t i = 0; i < row.size(); ++i) row[i] = uint8_t(~s[i]);  // the format's 1 is black
            return;
        case ieGray16:
        case ieRGB48: {
            // 16-bit pixels take 2 bytes in ieGray16 and 6 in ieRGB48; channel c is the
            // little-endian sample at byte 2 * c of the pixel, rewritten big-endian, e.g. x = 1, c
            // = 2 in ieRGB48 reads bytes 10 and 11.
            const int step = bitmap.Layout() == ieGray16 ? 2 : 6;
            row.resize(size_t(w) * 2);
            for (int32_t x = 0; x < w; ++x) StoreBE16(&row[size_t(2 * x)], LoadLE16(s + step * x + 2 * c));
            return;
        }
        default: break;
    }
    // Bytes per pixel for the 8-bit layouts, e.g. 3 for ieRGB24 and 4 for ieRGB32 and ieCMYK.
    const int bpp = bitmap.BitCount() / 8;
    int offset = c;
    // These layouts keep blue first in memory, so channel 0 (red) reads offset 2 and channel 2
    // reads offset 0; the fourth channel of ieRGB32 stays at offset 3.
    if (bitmap.Layout() == ieRGB24 || bitmap.Layout() == ieRGB32) offset = c < 3 ? 2 - c : c;
    // The 8-bit add wraps, e.g. a stored 0xFF (-1) becomes 0x7F.
    const uint8_t add = bitmap.Layout() == ieCIELab && c > 0 ? 128 : 0;  // a and b are signed
    row.resize(size_t(w));
    for (int32_t x = 0; x < w; ++x) row[size_t(x)] = uint8_t(s[bpp * x + offset] + add);
}

// Writes the rows of channel `c` PackBits-compressed, their byte counts into
// `counts` (h entries from `first`). False when a row's count overflows.
bool PutChannelRows(TPsdWriter& out, const TIEBitmap& bitmap, const TPsdFormat& f, int32_t c,
                    std::vector<uint16_t>& counts, size_t first, TIEProgressInfo& progress) {
    // The buffers are reused for every row to avoid reallocating.
    std::vector<uint8_t> row, packed;
    // Stops early once a write has failed or the progress was aborted.
    for (int32_t y = 0; y < bitmap.Height() && out.Ok(); ++y) {
        ChannelRow(bitmap, f, c, y, row);
        packed.clear();
        PackBitsRow(row.data(), row.size(), packed);
        // Each row count is a 16-bit field; a row of 128 distinct bytes already packs into 129, so
        // incompressible rows grow slightly.
        if (packed.size() > 0xFFFF) {
            progress.Fail(TIEResultCode::Unsupported,
                          "PSD row of " + std::to_string(row.size()) +
                              " bytes compresses to more than a 16-bit count holds");
            return false;
        }
        counts[first + size_t(y)] = uint16_t(packed.size());
        out.Put(packed);
    }
    // False also after a failed write or an abort, so callers stop without patching further.
    return out.Ok();
}

// Turns each count into two big-endian bytes, keeping the order, for the tables PutLayerSection
// and PutMergedImage patch in.
std::vector<uint8_t> CountBytes(const std::vector<uint16_t>& counts) {
    std::vector<uint8_t> b(counts.size() * 2);
    for (size_t i = 0; i < counts.size(); ++i) StoreBE16(&b[2 * i], counts[i]);
    return b;
}

// One layer holding the image at 0, 0: opacity 255, visible, no name.
void PutLayerSection(TPsdWriter& out, const TIEBitmap& bitmap, const TPsdFormat& f,
                     TIEProgressInfo& progress) {
    const int32_t w = bitmap.Width(), h = bitmap.Height();
    // Only a non-empty alpha channel adds the layer's transparency channel.
    const bool alpha = bitmap.HasAlphaChannel() && !bitmap.ExistingAlphaChannel()->IsEmpty();
    // Two nested length fields: the whole layer and mask section, then the layer information
    // inside it; both are patched once their contents are written.
    const int64_t sectionField = out.Position();
    out.U32(0);
    const int64_t infoField = out.Position();
    out.U32(0);
    // One layer, whose bounds follow as top, left, bottom, right = 0, 0, h, w.
    out.U16(1);
    out.U32(0);
    out.U32(0);
    out.U32(uint32_t(h));
    out.U32(uint32_t(w));
    std::vector<int32_t> ids;
    // The transparency channel is listed first under id -1, then colour channels 0 to Channels -
    // 1.
    if (alpha) ids.push_back(-1);
    for (int32_t c = 0; c < f.Channels; ++c) ids.push_back(c);
    out.U16(uint16_t(ids.size()));
    std::vector<int64_t> lengthFields;
    for (const int32_t id : ids) {
        // Written as 16-bit two's complement, so -1 becomes 0xFFFF.
        out.U16(uint16_t(int16_t(id)));
        // Each channel's data length is patched once its data is written, in the same order as the
        // ids.
        lengthFields.push_back(out.Position());
        out.U32(0);
    }
    out.Put("8BIMnorm", 8);
    out.Put("\xFF\x00\x00\x00", 4);  // opacity, clipping, flags (visible), filler
    // 12 bytes of extra data: a zero mask length, a zero blending-ranges length and the 4-byte
    // name.
    out.U32(12);                     // mask data, blending ranges, name with its padding
    out.U32(0);
    out.U32(0);
    out.Put("\x00\x01\x01\x01", 4);  // empty name, padded with 1s to four bytes
    // Each channel gets its own compression field (1), a table of h zero counts, its packed rows,
    // then the patched table; e.g. h = 100 reserves a 200-byte table.
    for (size_t i = 0; i < ids.size() && out.Ok(); ++i) {
        const int64_t start = out.Position();
        out.U16(1);
        const int64_t table = out.Position();
        std::vector<uint16_t> counts(size_t(h), 0);
        out.Put(std::vector<uint8_t>(counts.size() * 2, 0));
        // Returns at once; the failure has already been reported through progress.
        if (!PutChannelRows(out, bitmap, f, ids[i], counts, 0, progress)) return;
        out.PatchBytes(table, CountBytes(counts));
        // The length covers the compression field and the table as well as the rows.
        out.PatchU32(lengthFields[i], uint32_t(out.Position() - start));
    }
    // Pads to an even length before the length is patched, so the padding is counted.
    if ((out.Position() - infoField) & 1) out.U8(0);  // the layer information has an even length
    out.PatchLength(infoField);
    out.U32(0);  // global layer mask information
    out.PatchLength(sectionField);
}

// The merged image has one compression field and a single table of Channels * h counts, channel
// c's rows at entry c * h, followed by the rows channel after channel; e.g. RGB with h = 100
// reserves 300 counts (600 bytes); it carries no alpha channel.
void PutMergedImage(TPsdWriter& out, const TIEBitmap& bitmap, const TPsdFormat& f,
                    TIEProgressInfo& progress) {
    const size_t h = size_t(bitmap.Height());
    out.U16(1);
    const int64_t table = out.Position();
    std::vector<uint16_t> counts(size_t(f.Channels) * h, 0);
    out.Put(std::vector<uint8_t>(counts.size() * 2, 0));
    // Progress advances once per channel, not per row.
    progress.Begin(f.Channels);
    for (int32_t c = 0; c < f.Channels; ++c) {
        if (!PutChannelRows(out, bitmap, f, c, counts, size_t(c) * h, progress)) return;
        progress.Advance();
    }
    out.PatchBytes(table, CountBytes(counts));
}

}  // namespace

void PackBitsRow(const uint8_t* row, size_t n, std::vector<uint8_t>& out) {
    // s marks the start of the pending literal bytes and p the scan position; bytes from s to p
    // are still unwritten.
    size_t p = 0, s = 0;
    // A literal group is written as its length minus 1 followed by the bytes, e.g. 2 bytes get
    // header 1.
    auto flush = [&] {
        if (p > s) {
            out.push_back(uint8_t(p - s - 1));
            out.insert(out.end(), row + s, row + p);
        }
    };
    while (p < n) {
        size_t k = 1;
        while (k < 128 && p + k < n && row[p + k] == row[p]) ++k;
        // Runs shorter than 4 stay in the literal, since a repeat run costs 2 bytes.
        if (k < 4) {
            // A literal of 128 bytes is written first without advancing p, so the same byte is
            // examined again as the start of a new group.
            if (p - s == 128) {
                flush();
                s = p;
            } else {
                ++p;
            }
        } else {
            flush();
            // A run of k equal bytes (4 to 128) is written as 1 - k and the byte; e.g. AA AA AA AA
            // AA 42 43 gives FC AA 01 42 43.
            out.push_back(uint8_t(int8_t(1 - int(k))));
            out.push_back(row[p]);
            p += k;
            s = p;
        }
    }
    // An empty row (n = 0) writes nothing.
    flush();
}

void EncodePSD(TStream& stream, TIOParamsVals& params, TIEBitmap& bitmap, TIEProgressInfo& progress) {
    // The sections follow in a fixed order: header, colour mode data, resources, layer section,
    // merged image; each helper relies on the writer's position being at the end.
    const TPsdFormat f = FormatOf(bitmap.Layout());
    if (f.Mode < 0) {
        progress.Fail(TIEResultCode::Unsupported, std::string("PSD has no colour mode for the ") +
                                                      LayoutName(bitmap.Layout()) + " layout");
        return;
    }
    const int32_t w = bitmap.Width(), h = bitmap.Height();
    // Rejects an empty bitmap or one whose side exceeds kPsdMaxSide before any byte is written.
    if (bitmap.IsEmpty() || w > kPsdMaxSide || h > kPsdMaxSide) {
        progress.Fail(TIEResultCode::Unsupported, "PSD cannot hold an image of " + std::to_string(w) + " x " +
                                                      std::to_string(h) + " pixels (1 to 30000 per side)");
        return;
    }
    TPsdWriter out(stream, progress);
    // Signature, version 1 and six zero bytes, followed by channels, height, width, depth and
    // mode.
    out.Put("8BPS\x00\x01\x00\x00\x00\x00\x00\x00", 12);
    out.U16(uint16_t(f.Channels));
    out.U32(uint32_t(h));
    out.U32(uint32_t(w));
    out.U16(uint16_t(f.Depth));
    out.U16(uint16_t(f.Mode));
    // The palette is planar: 256 reds, then 256 greens, then 256 blues; entries that cannot be
    // read stay 0.
    if (f.Mode == psdIndexed) {
        std::vector<uint8_t> planes(768, 0);
        for (int i = 0; i < 256; ++i) {
            TRGB c;
            if (!bitmap.ReadPaletteEntry(i, c)) continue;
            planes[size_t(i)] = c.r;
            planes[size_t(256 + i)] = c.g;
            planes[size_t(512 + i)] = c.b;
        }
        out.U32(768);
        out.Put(planes);
    } else {
        // Other modes carry colour data of length 0.
        out.U32(0);
    }
    PutResources(out, params, bitmap);
    PutLayerSection(out, bitmap, f, progress);
    PutMergedImage(out, bitmap, f, progress);
}

}  // namespace velmora
