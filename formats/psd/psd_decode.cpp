// The PSD reader: the section walk, the image resources and the merged image.
#include <algorithm>
#include <cstring>
#include <string>

#include "formats/jpeg/jpeg.h"
#include "formats/params.h"
#include "formats/psd/psd.h"
#include "formats/psd/psd_file.h"
#include "image/bitmap.h"
#include "io/progress.h"
#include "io/stream.h"
#include "io/stream_util.h"

namespace velmora {

namespace {

// Layout: signature, a 2-byte version and six reserved bytes, then channels at 12, height at 14,
// width at 18, depth at 22 and mode at 24, all big-endian.
constexpr int kHeaderSize = 26;
// Three 256-byte planes. Colour mode data of any other length is skipped, not kept.
constexpr int kPaletteSize = 768;

// The header's fields; false without the signature and version 1.
bool ParseHeader(const uint8_t* b, TPsdHeader& h) {
    if (std::memcmp(b, "8BPS", 4) != 0 || LoadBE16(b + 4) != 1) return false;
    h.Channels = LoadBE16(b + 12);
    // Clamping keeps a value with the top bit set from turning negative. For example 0xFFFFFFFF
    // becomes 0x7FFFFFFF rather than -1, and CheckDecodable then rejects it as too large.
    h.Height = int32_t(std::min<uint32_t>(LoadBE32(b + 14), 0x7FFFFFFF));
    h.Width = int32_t(std::min<uint32_t>(LoadBE32(b + 18), 0x7FFFFFFF));
    h.Depth = LoadBE16(b + 22);
    h.Mode = LoadBE16(b + 24);
    return true;
}

// Used only by ProbePSD. Mode numbers below 10 that PsdPlacement has no case for, such as 5 or 6,
// pass here and fail later as unsupported.
bool HeaderInRange(const TPsdHeader& h) {
    return h.Channels >= 1 && h.Channels <= 24 && h.Depth >= 1 && h.Depth <= 16 && h.Mode < 10;
}

std::string SizeText(int32_t w, int32_t h) { return std::to_string(w) + " x " + std::to_string(h); }

// The variants the header names that this reader cannot decode.
bool CheckDecodable(const TPsdHeader& h, TIEResult& error) {
    // The checks run in order (size, depth, mode with depth, channel count), and the first failure
    // sets the error.
    if (h.Width <= 0 || h.Height <= 0 || h.Width > kPsdMaxSide || h.Height > kPsdMaxSide) {
        error.Set(TIEResultCode::Invalid, "PSD header claims " + SizeText(h.Width, h.Height) +
                                              " pixels; the format allows 1 to 30000 per side");
        return false;
    }
    if (h.Depth != 1 && h.Depth != 8 && h.Depth != 16) {
        error.Set(TIEResultCode::Unsupported,
                  "PSD depth of " + std::to_string(h.Depth) + " bits per channel (1, 8 and 16 are read)");
        return false;
    }
    // PsdPlacement gives ieNone for pairs it has no case for, such as Indexed at 16 bits or Bitmap
    // at 8 bits.
    const TPsdPlacement p = PsdPlacement(h);
    if (p.Layout == ieNone) {
        error.Set(TIEResultCode::Unsupported, std::string("PSD colour mode ") + std::to_string(h.Mode) +
                                                  " (" + PsdModeName(h.Mode) + ") at " +
                                                  std::to_string(h.Depth) + " bits per channel");
        return false;
    }
    // For example an RGB header with 2 channels fails here, since RGB needs 3.
    if (h.Channels < p.ColorChannels) {
        error.Set(TIEResultCode::Invalid, std::string("PSD colour mode ") + PsdModeName(h.Mode) + " needs " +
                                              std::to_string(p.ColorChannels) + " channels; the header has " +
                                              std::to_string(h.Channels));
        return false;
    }
    return true;
}

// Reads a 4-byte section length and checks it against the bytes left.
bool ReadSectionLength(TStream& s, int64_t size, const char* what, int64_t& length, TIEResult& error) {
    uint32_t n = 0;
    if (!ReadBE(s, n)) {
        error.Set(TIEResultCode::Truncated, std::string("PSD file ends before its ") + what);
        return false;
    }
    // The length is compared with the bytes after the length field. With size 1000 and position
    // 40, a claim of 961 fails because 960 are left. On success the stream sits at the section's
    // first byte.
    const int64_t left = size - s.Position();
    if (int64_t(n) > left) {
        error.Set(TIEResultCode::Truncated, std::string("PSD ") + what + " claims " + std::to_string(n) +
                                                " bytes; " + std::to_string(left) + " are left");
        return false;
    }
    length = n;
    return true;
}

// Past this many listed blocks, only IsAppliedResource ids are still added to the list.
constexpr size_t kListedResources = 256;

// The ids ApplyResources acts on: resolution, IPTC, thumbnail, ICC profile, transparent index and
// XMP.
bool IsAppliedResource(uint16_t id) {
    return id == 1005 || id == 1028 || id == 1036 || id == 1039 || id == 1047 || id == 1060;
}

// The resource blocks of a section of `length` bytes at the position. A block
// whose name or data would run past the section ends the walk.
void ReadResourceBlocks(TStream& s, int64_t length, TPsdFile& file) {
    // Each block is "8BIM", a 2-byte id, a length-prefixed name padded to even size, a 4-byte data
    // size, and data padded to even size. A block that lacks the signature ends the walk without
    // setting ResourcesCut.
    const int64_t start = s.Position(), end = start + length;
    int64_t pos = start;
    while (end - pos >= 12) {
        // Evenness is measured from the section start, not from the file start.
        if ((pos - start) & 1) ++pos;  // blocks start at even offsets
        uint8_t head[7];
        s.SetPosition(pos);
        if (end - pos < 12 || !ReadExact(s, head, 7) || std::memcmp(head, "8BIM", 4) != 0) break;
        const uint16_t id = LoadBE16(head + 4);
        // The length byte plus the name, rounded up to even: an empty name takes 2 bytes and a
        // 3-byte name takes 4.
        const int64_t nameField = (1 + head[6] + 1) & ~int64_t(1);
        uint32_t dataSize = 0;
        s.SetPosition(pos + 6 + nameField);
        if (pos + 6 + nameField + 4 > end || !ReadBE(s, dataSize)) {
            file.ResourcesCut = true;
            break;
        }
        const int64_t dataOffset = pos + 6 + nameField + 4;
        if (int64_t(dataSize) > end - dataOffset) {
            file.ResourcesCut = true;
            break;
        }
        // A section of many tiny blocks must not grow the list without bound:
        // past a few hundred only the blocks this reader applies are kept.
        if (file.Resources.size() < kListedResources || IsAppliedResource(id))
            file.Resources.push_back({id, dataOffset, dataSize});
        else
            ++file.ResourcesNotListed;
        // Data is padded to even length, so a 5-byte block advances 6 bytes past its data offset.
        pos = dataOffset + ((int64_t(dataSize) + 1) & ~int64_t(1));
    }
    // The stream is left at the section end however the walk stopped, so the next
    // ReadSectionLength reads the layer section's length.
    s.SetPosition(end);
}

// Seeks to the block's data. A short read gives an empty vector.
std::vector<uint8_t> ReadResourceData(TStream& s, const TPsdResource& r) {
    std::vector<uint8_t> data(r.Size);
    s.SetPosition(r.Offset);
    if (!ReadExact(s, data.data(), int64_t(data.size()))) data.clear();
    return data;
}

void ApplyResolution(const std::vector<uint8_t>& d, TIOParamsVals& params) {
    if (d.size() < 16) return;
    // Each value is 16.16 fixed point, and only its integer part is kept: 0x00480000 gives 72.
    // Horizontal is at offset 0 and vertical at offset 8. A zero integer part leaves the 96 dpi
    // set by FillParams.
    const int32_t x = int32_t(LoadBE32(&d[0]) >> 16), y = int32_t(LoadBE32(&d[8]) >> 16);
    if (x > 0) params.SetDpiX(x);
    if (y > 0) params.SetDpiY(y);
}

// Resource 1036: a JPEG thumbnail after a 28-byte description.
void ApplyThumbnail(const std::vector<uint8_t>& d, TIOParamsVals& params) {
    // The first field must be 1, and the JPEG data starts after the 28-byte description.
    if (d.size() <= 28 || LoadBE32(&d[0]) != 1) return;
    TIEMemStream jpeg(d.data() + 28, int64_t(d.size() - 28));
    TIOParamsVals thumbParams;
    bool aborted = false;
    TIEProgressInfo progress;
    // The decoder reports failure through this local flag, and an exception counts the same way.
    // ExifThumbnail is replaced only by a complete, non-empty decode.
    progress.AbortFlag = &aborted;
    auto thumb = std::make_unique<TIEBitmap>();
    try {
        DecodeJPEG(jpeg, nullptr, *thumb, false, -1, false, false, false, false, false, progress,
                   thumbParams);
    } catch (const EIEException&) {
        aborted = true;
    }
    if (!aborted && !thumb->IsEmpty()) params.ExifThumbnail.Reset(std::move(thumb));
}

// Blocks are applied in list order, so a later block with the same id overrides an earlier one.
// Each read seeks, so the stream position afterwards is not meaningful; DecodeImage seeks to the
// image data itself.
void ApplyResources(TStream& s, const TPsdFile& file, TIOParamsVals& params, int& transparentIndex) {
    for (const TPsdResource& r : file.Resources) {
        switch (r.Id) {
            case 1005: ApplyResolution(ReadResourceData(s, r), params); break;
            case 1028: {
                const auto d = ReadResourceData(s, r);
                params.IptcInfo.LoadFromStandardBuffer(d.data(), int64_t(d.size()));
                break;
            }
            case 1036: ApplyThumbnail(ReadResourceData(s, r), params); break;
            case 1039: {
                const auto d = ReadResourceData(s, r);
                if (!d.empty()) params.InputICC.Get().LoadFromBuffer(d.data(), int64_t(d.size()));
                break;
            }
            case 1047: {
                const auto d = ReadResourceData(s, r);
                // Indexes of 256 or more are ignored, leaving -1 (no transparency) or an earlier
                // value.
                if (d.size() >= 2 && LoadBE16(d.data()) < 256) transparentIndex = LoadBE16(d.data());
                break;
            }
            case 1060: {
                const auto d = ReadResourceData(s, r);
                params.XmpText.assign(d.begin(), d.end());
                break;
            }
            default: break;
        }
    }
}

// Runs before ApplyResources, so 96 dpi is only a default that resource 1005 can override. The
// colour map freed here is rebuilt by SetIndexedPalette for Indexed images.
void FillParams(const TPsdHeader& h, TIOParamsVals& params) {
    params.SetImageCount(1);
    params.Width = params.OriginalWidth = h.Width;
    params.Height = params.OriginalHeight = h.Height;
    params.BitsPerSample = h.Depth;
    params.SamplesPerPixel = h.Channels;
    params.SetDpiX(96);
    params.SetDpiY(96);
    params.FreeColorMap();
}

// Places one decoded row of file channel `c` into bitmap row `y`.
void PlaceRow(const uint8_t* row, int32_t c, const TPsdHeader& h, const TPsdPlacement& p, TIEBitmap& bitmap,
              int32_t y) {
    const int32_t w = h.Width;
    const bool wide = h.Depth == 16;
    // The 8 bits kept of sample x: the byte itself or the high byte of the word.
    auto sample8 = [&](int32_t x) { return wide ? row[2 * x] : row[x]; };
    // The alpha plane always takes 8 bits, whatever the file's depth.
    if (c == p.AlphaChannel) {
        uint8_t* a = bitmap.AlphaChannel()->Scanline(y);
        for (int32_t x = 0; x < w; ++x) a[x] = sample8(x);
        return;
    }
    uint8_t* d = bitmap.Scanline(y);
    switch (p.Layout) {
        case ieBW1:
            // Bitmap mode is stored with every bit inverted, (w+7)/8 bytes per row: a width of 10
            // copies 2 bytes.
            for (int32_t i = 0; i < (w + 7) / 8; ++i) d[i] = uint8_t(~row[i]);
            break;
        case ieGray8:
        // Only 8-bit depths reach these layouts, so a row is exactly w bytes.
        case iePal8: std::memcpy(d, row, size_t(w)); break;
        case ieRGB24:
            // File channel 0 lands at byte 2 and channel 2 at byte 0, so the bitmap holds the
            // channels in reverse order.
            for (int32_t x = 0; x < w; ++x) d[3 * x + 2 - c] = row[x];
            break;
        case ieCMYK:
            for (int32_t x = 0; x < w; ++x) d[4 * x + c] = sample8(x);
            break;
        case ieCIELab:
            // L is kept as is. a and b are shifted by 128 into signed bytes: 128 becomes 0, 255
            // becomes 127, and 0 wraps to 128 (-128).
            for (int32_t x = 0; x < w; ++x) d[3 * x + c] = uint8_t(c == 0 ? sample8(x) : sample8(x) - 128);
            break;
        case ieGray16:
            // Big-endian file words are stored little-endian.
            for (int32_t x = 0; x < w; ++x) StoreLE16(d + 2 * x, LoadBE16(row + 2 * x));
            break;
        case ieRGB48:
            // Unlike the 24-bit case, channel c keeps its own slot at byte 2c of each 6-byte
            // pixel.
            for (int32_t x = 0; x < w; ++x) StoreLE16(d + 6 * x + 2 * c, LoadBE16(row + 2 * x));
            break;
        default: break;
    }
}

// Reads the merged image's channels, row by row, from the position after the
// compression field.
class TChannelReader {
public:
    TChannelReader(TStream& s, const TPsdFile& f, TIEProgressInfo& progress)
        : m_stream(s),
          m_file(f),
          m_progress(progress),
          m_rowBytes((int64_t(f.Header.Width) * f.Header.Depth + 7) / 8) {}

    // Reads the byte-count table of run-length data.
    bool Start() {
        // Raw data (compression 0) has no byte-count table.
        if (m_file.Compression != 1) return true;
        // One 2-byte count for every row of every channel in the file, channel after channel,
        // including channels that are never decoded.
        const int64_t rows = int64_t(m_file.Header.Channels) * m_file.Header.Height;
        // The table size is checked against the bytes left before anything is allocated. For
        // example 3 channels of 1000 rows need 6000 bytes.
        if (rows * 2 > m_stream.Size() - m_stream.Position()) {
            m_progress.Fail(TIEResultCode::Truncated, "PSD row byte-count table (" +
                                                          std::to_string(rows * 2) +
                                                          " bytes) runs past the end of the file");
            return false;
        }
        std::vector<uint8_t> table(size_t(rows) * 2);
        if (!ReadExact(m_stream, table.data(), int64_t(table.size()))) return false;
        m_counts.resize(size_t(rows));
        for (size_t i = 0; i < m_counts.size(); ++i) m_counts[i] = LoadBE16(&table[2 * i]);
        return true;
    }

    // Row `y` of channel `c` (channels and rows taken in file order).
    // False when the data ends or does not give the row's bytes.
    bool Row(int32_t c, int32_t y, std::vector<uint8_t>& out) {
        // Rows are read strictly in sequence with no seek, so callers must ask for them in file
        // order. The zero fill covers a failed read.
        out.assign(size_t(m_rowBytes), 0);
        if (m_file.Compression == 0) {
            if (ReadExact(m_stream, out.data(), m_rowBytes)) return true;
            m_progress.Fail(TIEResultCode::Truncated, Where(c, y) + ": the file ends in the raw image data");
            return false;
        }
        // The index relies on the channel-major table built by Start, which must have run first.
        const uint16_t n = m_counts[size_t(c) * m_file.Header.Height + y];
        m_packed.resize(n);
        if (!ReadExact(m_stream, m_packed.data(), n)) {
            m_progress.Fail(TIEResultCode::Truncated, Where(c, y) + ": the file ends in the PackBits data");
            return false;
        }
        const size_t got = UnpackBitsRow(m_packed.data(), n, out.data(), out.size());
        // Too little output is an error; output beyond the row is already dropped by
        // UnpackBitsRow.
        if (got < out.size()) {
            m_progress.Fail(TIEResultCode::Invalid, Where(c, y) + ": its " + std::to_string(n) +
                                                        " bytes of PackBits data give " +
                                                        std::to_string(got) + " of the row's " +
                                                        std::to_string(out.size()) + " bytes");
            return false;
        }
        return true;
    }

    // Skips every row of channel `c`.
    bool SkipChannel(int32_t c) {
        int64_t n = 0;
        if (m_file.Compression == 0) {
            // For raw data, rows times rows bytes: 20 bytes by 100 rows is 2000. PackBits data
            // sums the channel's table entries. The seek is not checked, and the result is always
            // true.
            n = m_rowBytes * m_file.Header.Height;
        } else {
            for (int32_t y = 0; y < m_file.Header.Height; ++y)
                n += m_counts[size_t(c) * m_file.Header.Height + y];
        }
        m_stream.SetPosition(m_stream.Position() + n);
        return true;
    }

private:
    static std::string Where(int32_t c, int32_t y) {
        return "PSD channel " + std::to_string(c) + ", row " + std::to_string(y);
    }

    TStream& m_stream;
    const TPsdFile& m_file;
    TIEProgressInfo& m_progress;
    int64_t m_rowBytes;
    std::vector<uint16_t> m_counts;
    std::vector<uint8_t> m_packed;
};

// Every failure here, whether the pixel limit or missing memory, is reported as OverLimit.
bool AllocateImage(const TPsdFile& f, const TPsdPlacement& p, TIEBitmap& bitmap, TIEProgressInfo& progress) {
    const TPsdHeader& h = f.Header;
    if (!IEImageSizeAllowed(h.Width, h.Height, p.Layout)) {
        progress.Fail(TIEResultCode::OverLimit,
                      "PSD image of " + SizeText(h.Width, h.Height) + " pixels is above the pixel limit");
        return false;
    }
    if (!bitmap.Allocate(h.Width, h.Height, p.Layout)) {
        progress.Fail(TIEResultCode::OverLimit,
                      "no memory for a PSD image of " + SizeText(h.Width, h.Height) + " pixels");
        return false;
    }
    // A file channel mapped to alpha needs the alpha plane. Not getting it fails like a failed
    // allocation.
    if (p.AlphaChannel >= 0 && !bitmap.AlphaChannel()) {
        progress.Fail(TIEResultCode::OverLimit, "no memory for the alpha channel of a PSD image");
        return false;
    }
    return true;
}

// Palette of an Indexed image: the colour mode data, or black without it.
void SetIndexedPalette(const TPsdFile& f, TIEBitmap& bitmap, TIOParamsVals& params) {
    std::vector<TRGB> palette(256);
    // Entry i takes bytes i, 256+i and 512+i, handed to TRGB in reverse plane order. With any
    // other colour data size all entries stay zero.
    if (f.ColorData.size() == size_t(kPaletteSize))
        for (int i = 0; i < 256; ++i)
            palette[size_t(i)] =
                TRGB{f.ColorData[size_t(512 + i)], f.ColorData[size_t(256 + i)], f.ColorData[size_t(i)]};
    bitmap.SetPalette(palette.data(), 256);
    // The parameter set gets the same 256 entries as the bitmap.
    params.ColorMap = palette;
}

void ApplyTransparentIndex(TIEBitmap& bitmap, int index) {
    TIEBitmap* alpha = bitmap.AlphaChannel();
    if (!alpha) return;
    for (int32_t y = 0; y < bitmap.Height(); ++y) {
        const uint8_t* s = bitmap.Scanline(y);
        uint8_t* a = alpha->Scanline(y);
        // Pixels equal to the index get alpha 0 and all others 255, after which the full flag is
        // recomputed.
        for (int32_t x = 0; x < bitmap.Width(); ++x) a[x] = s[x] == index ? 0 : 255;
    }
    alpha->RecomputeAlphaFull();
}

bool DecodeImage(TStream& s, const TPsdFile& f, TIEBitmap& bitmap, TIOParamsVals& params,
                 TIEProgressInfo& progress) {
    const TPsdPlacement p = PsdPlacement(f.Header);
    if (!AllocateImage(f, p, bitmap, progress)) return false;
    if (p.Layout == iePal8) SetIndexedPalette(f, bitmap, params);
    // The 2 bytes skipped are the compression field, already read by ReadPsdStructure.
    s.SetPosition(f.ImageOffset + 2);
    TChannelReader reader(s, f, progress);
    if (!reader.Start()) return false;
    // The highest channel needed; the file's later channels are never read. For example a
    // 3-channel grayscale file reads channels 0 and 1, and a 4-channel CMYK file reads 0 to 3.
    const int32_t lastChannel = std::max(p.ColorChannels - 1, p.AlphaChannel);
    std::vector<uint8_t> row;
    // One progress step for each row of each channel up to lastChannel.
    progress.Begin((lastChannel + 1) * f.Header.Height);
    for (int32_t c = 0; c <= lastChannel; ++c) {
        if (c >= p.ColorChannels && c != p.AlphaChannel) {
            reader.SkipChannel(c);
            continue;
        }
        for (int32_t y = 0; y < f.Header.Height; ++y) {
            if (!reader.Row(c, y, row)) return false;
            PlaceRow(row.data(), c, f.Header, p, bitmap, y);
            // A false return from Advance stops the decode, with the rows so far left in the
            // bitmap.
            if (!progress.Advance()) return false;
        }
    }
    // The full flag is recomputed only once every alpha row is written.
    if (p.AlphaChannel >= 0) bitmap.AlphaChannel()->RecomputeAlphaFull();
    return true;
}

}  // namespace

// Used only to build error messages; modes outside the enum give "unknown".
const char* PsdModeName(int32_t mode) {
    switch (mode) {
        case psdBitmap: return "Bitmap";
        case psdGrayscale: return "Grayscale";
        case psdIndexed: return "Indexed";
        case psdRGB: return "RGB";
        case psdCMYK: return "CMYK";
        case psdMultichannel: return "Multichannel";
        case psdDuotone: return "Duotone";
        case psdLab: return "Lab";
        default: return "unknown";
    }
}

TPsdPlacement PsdPlacement(const TPsdHeader& h) {
    TPsdPlacement p;
    // The result is layout, colour channel count and alpha channel index. Alpha is the first
    // channel after the colour ones. Bitmap and Indexed never get alpha. 16-bit CMYK and Lab use
    // the 8-bit layouts, so PlaceRow keeps only each sample's high byte.
    const bool d8 = h.Depth == 8, d16 = h.Depth == 16;
    switch (h.Mode) {
        case psdBitmap:
            if (h.Depth == 1) p = {ieBW1, 1, -1};
            break;
        case psdGrayscale:
        case psdMultichannel:
        case psdDuotone:
            if (d8 || d16) p = {d8 ? ieGray8 : ieGray16, 1, 1};
            break;
        case psdIndexed:
            if (d8) p = {iePal8, 1, -1};
            break;
        case psdRGB:
            if (d8 || d16) p = {d8 ? ieRGB24 : ieRGB48, 3, 3};
            break;
        case psdCMYK:
            if (d8 || d16) p = {ieCMYK, 4, 4};
            break;
        case psdLab:
            if (d8 || d16) p = {ieCIELab, 3, 3};
            break;
        default: break;
    }
    // With exactly the colour channels the alpha index is dropped: RGB with 3 channels gives -1,
    // while 4 channels give 3.
    if (p.AlphaChannel >= h.Channels) p.AlphaChannel = -1;
    return p;
}

// Reads header, colour data, resource list and layer section bounds in file order. It stops after
// the compression field, with ImageOffset pointing at that field.
bool ReadPsdStructure(TStream& s, TPsdFile& f, TIEResult& error) {
    const int64_t size = s.Size();
    uint8_t b[kHeaderSize];
    if (!ReadExact(s, b, kHeaderSize)) {
        error.Set(TIEResultCode::Truncated, "PSD file ends in its 26-byte header");
        return false;
    }
    if (!ParseHeader(b, f.Header)) {
        error.Set(TIEResultCode::Invalid, "no PSD signature and version 1 in the header");
        return false;
    }
    // ParseHeader checks only the signature and version, so the channel range is enforced here.
    if (f.Header.Channels < 1 || f.Header.Channels > 24) {
        error.Set(TIEResultCode::Invalid,
                  "PSD header claims " + std::to_string(f.Header.Channels) + " channels (1 to 24 are read)");
        return false;
    }
    if (!CheckDecodable(f.Header, error)) return false;
    int64_t length = 0;
    if (!ReadSectionLength(s, size, "colour mode data", length, error)) return false;
    if (length == kPaletteSize) {
        f.ColorData.resize(kPaletteSize);
        ReadExact(s, f.ColorData.data(), kPaletteSize);
    } else {
        s.SetPosition(s.Position() + length);
    }
    if (!ReadSectionLength(s, size, "image resource section", length, error)) return false;
    ReadResourceBlocks(s, length, f);
    // The layer section is not parsed. Only its offset and length are kept, because the merged
    // image follows it.
    if (!ReadSectionLength(s, size, "layer and mask section", f.LayerLength, error)) return false;
    f.LayerOffset = s.Position();
    f.ImageOffset = f.LayerOffset + f.LayerLength;
    s.SetPosition(f.ImageOffset);
    if (!ReadBE(s, f.Compression)) {
        error.Set(TIEResultCode::Truncated, "PSD file ends before its merged image data");
        return false;
    }
    // ZIP variants 2 and 3 are reported as unsupported; higher numbers as invalid.
    if (f.Compression == 2 || f.Compression == 3) {
        error.Set(TIEResultCode::Unsupported, "ZIP-compressed PSD image data");
        return false;
    }
    if (f.Compression > 3) {
        error.Set(TIEResultCode::Invalid, "unknown PSD compression " + std::to_string(f.Compression));
        return false;
    }
    return true;
}

bool ProbePSD(TStream& stream) {
    // The guard restores the stream position on every return path.
    TStreamPositionGuard guard(stream);
    uint8_t b[kHeaderSize];
    TPsdHeader h;
    return ReadExact(stream, b, kHeaderSize) && ParseHeader(b, h) && HeaderInRange(h);
}

// A control of 0..127 copies the next control+1 bytes. A control of -1..-127 repeats the next byte
// 1-control times. For example FE 41 gives 41 41 41.
size_t UnpackBitsRow(const uint8_t* data, size_t size, uint8_t* out, size_t n) {
    size_t i = 0, o = 0;
    while (i < size && o < n) {
        const int8_t control = int8_t(data[i++]);
        if (control == -128) continue;
        if (control >= 0) {
            // A literal run cut short by the end of the data gives what is there.
            const size_t k = std::min<size_t>(size_t(control) + 1, size - i);
            // The input still advances by the whole literal even when the output has room for only
            // part of it.
            const size_t copy = std::min(k, n - o);
            std::memcpy(out + o, data + i, copy);
            o += copy;
            i += k;
        } else {
            // A repeat control with no data byte after it ends the expansion.
            if (i >= size) break;
            const size_t k = std::min<size_t>(size_t(1 - control), n - o);
            std::memset(out + o, data[i++], k);
            o += k;
        }
    }
    // Never more than n; less when the data runs out.
    return o;
}

void DecodePSD(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, bool headerOnly,
               TIEProgressInfo& progress) {
    progress.Report(0);
    TPsdFile file;
    TIEResult error;
    if (!ReadPsdStructure(stream, file, error)) {
        progress.Fail(error.Code, error.Message);
        return;
    }
    // Parameters and resources are filled before the headerOnly check, so a header-only read still
    // carries resolution, IPTC, ICC, thumbnail and XMP.
    FillParams(file.Header, params);
    int transparentIndex = -1;
    ApplyResources(stream, file, params, transparentIndex);
    // A request for layers fails only after the parameter set has been filled.
    if (params.PsdLoadLayers) {
        progress.Fail(TIEResultCode::Unsupported, "reading PSD layers is not supported");
        return;
    }
    if (headerOnly) return;
    // When thumbnails are requested and resource 1036 decoded, the thumbnail becomes the image and
    // the merged image is never read.
    if (params.LoadExifThumbnail() && params.ExifThumbnail.Exists() &&
        !params.ExifThumbnail.Peek()->IsEmpty()) {
        bitmap.Assign(*params.ExifThumbnail.Peek());
        return;
    }
    // A platform raster cannot hold the 16-bit, CMYK and Lab layouts: those
    // are decoded in memory and handed over in a layout it takes.
    const TIEPixelLayout layout = PsdPlacement(file.Header).Layout;
    // For example 16-bit RGB aimed at an ieTBitmap is decoded as ieRGB48 in memory, converted to
    // ieRGB24, then assigned.
    const bool direct = bitmap.Location() != ieTBitmap || layout == ieBW1 || layout == iePal8 ||
                        layout == ieGray8 || layout == ieRGB24;
    TIEBitmap memory;
    memory.SetLocation(ieMemoryBlock);
    TIEBitmap& target = direct ? bitmap : memory;
    if (!DecodeImage(stream, file, target, params, progress)) return;
    // Transparency from resource 1047 applies only to Indexed images.
    if (target.Layout() == iePal8 && transparentIndex >= 0) ApplyTransparentIndex(target, transparentIndex);
    // Unless the native layout is asked for, every layout but ieBW1 and ieRGB24 is converted, so
    // Indexed and grayscale also end as ieRGB24.
    if (!params.NativePixelFormat && target.Layout() != ieBW1 && target.Layout() != ieRGB24)
        target.ChangeLayout(ieRGB24);
    if (!direct) bitmap.Assign(memory);
}

}  // namespace velmora
