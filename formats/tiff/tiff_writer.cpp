#include "formats/tiff/tiff_writer.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "formats/jpeg/jpeg.h"
#include "formats/params.h"
#include "formats/tiff/ccitt.h"
#include "formats/tiff/lzw.h"
#include "formats/tiff/tiff_tags.h"
#include "image/bitmap.h"
#include "image/colorspace.h"
#include "image/layout_conversion.h"
#include "image/quantizer.h"
#include "io/format_table.h"
#include "io/progress.h"
#include "io/stream.h"
#include "io/stream_util.h"

namespace velmora {

namespace {

// --- TIFF 6.0 tags and field types the writer emits ------------------------

enum : uint16_t {
    ttByte = 1,
    ttAscii = 2,
    ttShort = 3,
    ttLong = 4,
    ttRational = 5,
    ttUndefined = 7,
    ttSRational = 10,
};

// TIFF compression codes.
enum : uint16_t {
    ccNone = 1,
    ccHuffman = 2,
    ccFax3 = 3,
    ccFax4 = 4,
    ccLZW = 5,
    ccJpeg = 7,
    ccPackBits = 32773,
    ccDeflate = 32946,
};

constexpr int64_t kStripBudget = 524288;      // bytes of image data per strip
constexpr int64_t kJpegMaxStripRows = 65488;  // whole MCU rows within libjpeg's 65500-row limit
constexpr int64_t kMaxOffset = 0xFFFFFFFFLL;  // offsets and counts are 32-bit
constexpr double kFractionTolerance = 5e-9;
constexpr int32_t kMaxDirectories = 65536;  // the reader walks no more

// --- output ------------------------------------------------------------------

// The stream as the writer sees it: offsets count from the position where the
// TIFF data begins, and a write that stores fewer bytes than asked fails the
// whole encode.
class TTiffOutput {
public:
    TTiffOutput(TStream& stream, TIEProgressInfo& progress, int64_t base)
        : m_stream(stream), m_progress(progress), m_base(base) {}

    TStream& Stream() { return m_stream; }
    bool Put(const void* data, int64_t n) {
        if (n > 0 && !m_failed && m_stream.Write(data, n) != n) Fail();
        return !m_failed;
    }
    int64_t Offset() { return m_stream.Position() - m_base; }
    void SeekOffset(int64_t offset) { m_stream.Seek(m_base + offset, soBeginning); }
    void SeekEnd() { m_stream.Seek(0, soEnd); }
    // Out-of-line values and directories start at even offsets.
    void Align() {
        if (Offset() & 1) {
            const uint8_t zero = 0;
            Put(&zero, 1);
        }
    }
    // A value stored in a 32-bit field; a file that outgrows it cannot be
    // written correctly and fails instead.
    bool Fits(int64_t v) {
        if (v < 0 || v > kMaxOffset) Fail();
        return !m_failed;
    }
    void Fail() {
        m_failed = true;
        m_progress.Abort();
    }
    // The flag the fax coders set on a short write.
    bool* FailFlag() { return &m_failed; }
    // True once a write failed or the caller cancelled.
    bool Stopped() {
        if (m_failed) m_progress.Abort();
        return m_failed || m_progress.Aborted();
    }

private:
    TStream& m_stream;
    TIEProgressInfo& m_progress;
    int64_t m_base;
    bool m_failed = false;
};

// --- the image file directory -------------------------------------------------

struct TEntry {
    uint16_t Tag = 0;
    uint16_t Type = 0;
    uint32_t Count = 0;
    uint8_t Value[4] = {};  // the value itself, or its offset, in file order
};

// Collects the entries of one directory; out-of-line values are written to
// the output as they are added, so the order of adding is their file order.
class TDirectory {
public:
    explicit TDirectory(TTiffOutput& out) : m_out(out) {}

    void Short(uint16_t tag, uint16_t v) { Shorts(tag, {v}); }
    void Long(uint16_t tag, uint32_t v) { Longs(tag, {v}); }

    void Shorts(uint16_t tag, const std::vector<uint16_t>& v) {
        std::vector<uint8_t> bytes(v.size() * 2);
        for (size_t i = 0; i < v.size(); ++i) StoreLE16(&bytes[2 * i], v[i]);
        Block(tag, ttShort, uint32_t(v.size()), bytes);
    }
    void Longs(uint16_t tag, const std::vector<uint32_t>& v) {
        std::vector<uint8_t> bytes(v.size() * 4);
        for (size_t i = 0; i < v.size(); ++i) StoreLE32(&bytes[4 * i], v[i]);
        Block(tag, ttLong, uint32_t(v.size()), bytes);
    }
    void Rational(uint16_t tag, double x) { Rationals(tag, {x}); }
    // Negative values have no RATIONAL form and are written as 0.
    void Rationals(uint16_t tag, const std::vector<double>& values) {
        std::vector<uint8_t> bytes(8 * values.size());
        for (size_t i = 0; i < values.size(); ++i) {
            const TIEFraction f = ApproximateFraction(std::max(values[i], 0.0));
            StoreLE32(&bytes[8 * i], uint32_t(f.Numerator));
            StoreLE32(&bytes[8 * i + 4], uint32_t(f.Denominator));
        }
        Block(tag, ttRational, uint32_t(values.size()), bytes);
    }
    // Signed values (exposure bias, brightness, shutter speed).
    void SRationals(uint16_t tag, const std::vector<double>& values) {
        std::vector<uint8_t> bytes(8 * values.size());
        for (size_t i = 0; i < values.size(); ++i) {
            const TIEFraction f = ApproximateFraction(values[i], 0x7FFFFFFF);
            StoreLE32(&bytes[8 * i], uint32_t(int32_t(f.Numerator)));
            StoreLE32(&bytes[8 * i + 4], uint32_t(int32_t(f.Denominator)));
        }
        Block(tag, ttSRational, uint32_t(values.size()), bytes);
    }
    // A text that always ends with its zero byte, in the entry when it fits
    // (the GPS reference letters).
    void AsciiZ(uint16_t tag, std::string text) {
        if (text.empty()) return;
        if (text.back() != '\0') text.push_back('\0');
        Block(tag, ttAscii, uint32_t(text.size()), std::vector<uint8_t>(text.begin(), text.end()));
    }
    bool Empty() const { return m_entries.empty(); }
    // The offset the next out-of-line value will get.
    int64_t NextValueOffset() {
        m_out.Align();
        return m_out.Offset();
    }
    // Empty texts are not written; up to four characters sit in the entry
    // without a terminator, longer ones out of line with their zero byte.
    void Ascii(uint16_t tag, const std::string& text) {
        if (text.empty()) return;
        std::vector<uint8_t> bytes(text.begin(), text.end());
        if (bytes.size() > 4) bytes.push_back(0);
        Block(tag, ttAscii, uint32_t(bytes.size()), bytes);
    }
    // `count` values of `type` in `bytes`: in the entry when they fit in four
    // bytes (as TIFF requires), else out of line.
    void Block(uint16_t tag, uint16_t type, uint32_t count, const std::vector<uint8_t>& bytes) {
        TEntry e;
        e.Tag = tag;
        e.Type = type;
        e.Count = count;
        if (bytes.size() <= 4) {
            std::copy(bytes.begin(), bytes.end(), e.Value);
        } else {
            m_out.Align();
            const int64_t at = m_out.Offset();
            if (!m_out.Fits(at) || !m_out.Put(bytes.data(), int64_t(bytes.size()))) return;
            StoreLE32(e.Value, uint32_t(at));
        }
        Add(e);
    }
    // An entry whose value was written by the caller (the strips).
    void Add(const TEntry& e) {
        auto same =
            std::find_if(m_entries.begin(), m_entries.end(), [&](const TEntry& x) { return x.Tag == e.Tag; });
        if (same != m_entries.end())
            *same = e;
        else
            m_entries.push_back(e);
    }
    bool Has(uint16_t tag) const {
        return std::any_of(m_entries.begin(), m_entries.end(), [&](const TEntry& x) { return x.Tag == tag; });
    }

    // Writes the directory at the next even offset; returns that offset, or
    // -1 when the write failed.
    int64_t Write(uint32_t next) {
        std::stable_sort(m_entries.begin(), m_entries.end(),
                         [](const TEntry& a, const TEntry& b) { return a.Tag < b.Tag; });
        m_out.Align();
        const int64_t at = m_out.Offset();
        if (!m_out.Fits(at)) return -1;
        std::vector<uint8_t> bytes(2 + 12 * m_entries.size() + 4);
        StoreLE16(&bytes[0], uint16_t(m_entries.size()));
        uint8_t* p = &bytes[2];
        for (const TEntry& e : m_entries) {
            StoreLE16(p, e.Tag);
            StoreLE16(p + 2, e.Type);
            StoreLE32(p + 4, e.Count);
            std::memcpy(p + 8, e.Value, 4);
            p += 12;
        }
        StoreLE32(p, next);
        return m_out.Put(bytes.data(), int64_t(bytes.size())) ? at : -1;
    }

private:
    TTiffOutput& m_out;
    std::vector<TEntry> m_entries;
};

// --- what is written: the adjusted request -----------------------------------

enum class TKind : uint8_t { Bilevel, Gray, Palette, RGB, CMYK, CIELab, YCbCr };

struct TPlan {
    TIEBitmap* image = nullptr;        // the image written (the caller's or `owned`)
    std::unique_ptr<TIEBitmap> owned;  // a private copy in another layout
    TKind kind = TKind::RGB;
    bool complement = false;        // bilevel rows written with 1 = black
    bool twoColors = false;         // bilevel rows as indexes of a two-entry palette
    bool grayOfColor = false;       // grey asked for a colour image with alpha: 8-bit grey levels
    int bits = 8;                   // bits per sample written
    int samples = 3;                // samples per pixel written, alpha included
    bool alpha = false;             // a fourth, unassociated alpha sample
    bool predictor = false;         // horizontal differencing
    uint16_t photometric = 2;       // the TIFF code
    uint16_t compression = ccNone;  // the TIFF code
    uint32_t t4Options = 0;
    int32_t fillOrder = 1;
    TTiffLZWEncoder lzw = nullptr;
    std::unique_ptr<TIEQuantizer> quantizer;
    std::array<TRGB, 256> palette{};  // palette kind: colours by index, zero where unused
    uint8_t jpegColorSpace = 0;       // JpegColorSpace of the JPEG strip

    int32_t Width() const { return image->Width(); }
    int32_t Height() const { return image->Height(); }
    int64_t RowBytes() const { return (int64_t(Width()) * bits * samples + 7) / 8; }
    bool Fax() const { return compression >= ccHuffman && compression <= ccFax4; }
    bool Jpeg() const { return compression == ccJpeg; }
};

// The request as it is adjusted: photometric, bits per sample, samples per
// pixel and compression, in the parameter set's terms.
struct TRequest {
    int P, B, S, C;
};

bool IsIndexDepth(int b) { return (b >= 2 && b <= 8) || b == 16; }

// A private ieRGB24 copy of any layout, alpha channel included.
bool CopyAsRGB24(const TIEBitmap& source, TIEBitmap& out) {
    out.SetLocation(ieMemoryBlock);
    if (!out.Allocate(source.Width(), source.Height(), ieRGB24)) return false;
    for (int32_t y = 0; y < source.Height(); ++y) ReadRowAsBGR(source, y, out.Scanline(y));
    if (const TIEBitmap* a = source.ExistingAlphaChannel()) {
        auto copy = std::make_unique<TIEBitmap>();
        copy->SetLocation(ieMemoryBlock);
        copy->Assign(*a);
        out.ReplaceAlphaChannel(std::move(copy));
        out.SetAlphaFull(source.AlphaFull());
    }
    return true;
}

// A private ieBW1 copy: the two-colour reduction (darker colour black) when
// the image has exactly two colours, else the layout conversion with the
// image's own BWConversion setting.
bool CopyAsBW1(TIEBitmap& source, TIEBitmap& out) {
    out.SetLocation(ieMemoryBlock);
    TRGB c0, c1;
    if (TwoColorReduction(source, out, c0, c1)) return true;
    TIEBitmap* from = &source;
    TIEBitmap rgb;
    const TIEPixelLayout l = source.Layout();
    // These layouts would be turned into ieRGB24 in place by the conversion;
    // the caller's image must stay as it is.
    if (l != ieRGB24 && l != iePal8 && l != ieGray8 && l != ieGray16 && l != ie32f) {
        if (!CopyAsRGB24(source, rgb)) return false;
        from = &rgb;
    }
    out.SetLocation(ieMemoryBlock);
    out.SetBWConversion(source.BWConversion());
    if (!out.Allocate(source.Width(), source.Height(), ieBW1)) return false;
    out.CopyAndConvert(*from);
    return out.Layout() == ieBW1;
}

// An image of exactly two colours other than black and white keeps them:
// its bits become indexes of a two-entry palette. The fax codes carry black
// and white only.
bool CopyAsTwoColors(TPlan& plan, const TRequest& r, TIEBitmap& out) {
    if (r.C >= tfcHuffman && r.C <= tfcFax4) return false;
    out.SetLocation(ieMemoryBlock);
    TRGB c0, c1;
    if (!TwoColorReduction(*plan.image, out, c0, c1)) return false;
    if (c0 == TRGB{0, 0, 0} && c1 == TRGB{255, 255, 255}) return false;
    plan.twoColors = true;
    plan.palette.fill(TRGB{});
    plan.palette[0] = c0;
    plan.palette[1] = c1;
    return true;
}

void Own(TPlan& plan, std::unique_ptr<TIEBitmap> copy) {
    plan.owned = std::move(copy);
    plan.image = plan.owned.get();
}

// The palette or grey ramp for S = 1 data of B bits. Only the compressions
// that handle any sample depth survive.
void BuildQuantizer(TPlan& plan, TRequest& r) {
    const int colors = std::min(1 << std::min(r.B, 8), 256);
    plan.quantizer = std::make_unique<TIEQuantizer>(*plan.image, colors, plan.palette.data());
    if (r.C != tfcLZW && r.C != tfcPackBits && r.C != tfcZip && r.C != tfcDeflate) r.C = tfcNone;
    if (plan.quantizer->IsGray()) {
        r.P = tfpBlackIsZero;
    } else {
        r.P = tfpPalette;
        if (r.B == 16) r.B = 8;
    }
}

TKind KindOf(int P) {
    switch (P) {
        case tfpWhiteIsZero:
        case tfpBlackIsZero: return TKind::Gray;
        case tfpPalette: return TKind::Palette;
        case tfpCMYK: return TKind::CMYK;
        case tfpCIELab: return TKind::CIELab;
        default: return TKind::RGB;
    }
}

uint16_t PhotometricCode(TKind kind, bool whiteIsZero) {
    switch (kind) {
        case TKind::Bilevel: return whiteIsZero ? 0 : 1;
        case TKind::Gray: return 1;
        case TKind::Palette: return 3;
        case TKind::CMYK: return 5;
        case TKind::YCbCr: return 6;
        case TKind::CIELab: return 8;
        case TKind::RGB: break;
    }
    return 2;
}

uint8_t PhotometricParam(uint16_t code) { return code == 8 ? uint8_t(tfpCIELab) : uint8_t(code); }

TTiffLZWEncoder LzwEncoderOf(const TIOParamsVals& params) {
    return params.TiffLZWEncoder ? params.TiffLZWEncoder : DefaultTiffLZWEncoder();
}

// Grey (either photometric) asked for a colour image with alpha as it was
// read (8 bits, 4 samples), in a compression that carries any samples.
bool GrayOfColorRequest(const TPlan& plan, const TRequest& r) {
    if (r.P != tfpWhiteIsZero && r.P != tfpBlackIsZero) return false;
    if (r.S != 4 || r.B != 8) return false;
    if (r.C != tfcNone && r.C != tfcLZW && r.C != tfcPackBits && r.C != tfcZip && r.C != tfcDeflate)
        return false;
    const TIEBitmap& image = *plan.image;
    const TIEPixelLayout layout = image.Layout();
    if (layout == ieBW1 || layout == ieCMYK || layout == ieRGB48) return false;
    const TIEBitmap* alpha = image.ExistingAlphaChannel();
    return alpha && alpha->Width() == image.Width() && alpha->Height() == image.Height() &&
           alpha->Layout() == ieGray8;
}

// Brings the image to the layout the request needs and the request to one the
// image allows, in the order the writer has always applied the rules.
bool AdjustRequest(TPlan& plan, TRequest& r) {
    // Requests the rules have nothing for: grey with alpha is written as grey,
    // an unknown sample count as colour, an unusual grey depth as 8 bits.
    if (r.S == 2) r.S = 1;
    if (GrayOfColorRequest(plan, r)) {
        // 8-bit grey levels of the photometric asked for, the alpha kept as
        // an extra sample; a palette would lose both.
        plan.grayOfColor = true;
        r.S = 1;
        return true;
    }
    if (r.S < 1) r.S = 3;
    if (r.S == 1 && r.B != 1 && !IsIndexDepth(r.B)) r.B = 8;

    const bool bilevelRequest = r.B == 1 && r.S == 1;
    if (!bilevelRequest && plan.image->Layout() == ieBW1) {
        auto copy = std::make_unique<TIEBitmap>();
        if (!CopyAsRGB24(*plan.image, *copy)) return false;
        Own(plan, std::move(copy));
    }
    if (bilevelRequest && plan.image->Layout() != ieBW1) {
        auto copy = std::make_unique<TIEBitmap>();
        if (!CopyAsTwoColors(plan, r, *copy) && !CopyAsBW1(*plan.image, *copy)) return false;
        Own(plan, std::move(copy));
    }
    if (r.S == 1 && r.B != 1) BuildQuantizer(plan, r);
    if (r.P == tfpPalette && r.S > 1) r.P = tfpRGB;
    const TIEPixelLayout layout = plan.image->Layout();
    if (layout == ieRGB48)
        r.S = 3, r.B = 16, r.P = tfpRGB;
    else if (r.B > 8 && r.S != 1)
        r.S = 3, r.B = 8, r.P = tfpRGB;
    if ((r.P == tfpWhiteIsZero || r.P == tfpBlackIsZero) && r.B == 8 && r.S == 3) r.P = tfpRGB;
    if (r.P == tfpRGB && r.S == 1 && r.B == 1) r.P = tfpBlackIsZero;
    if (r.P == tfpYCbCr && r.C != tfcJpeg) r.P = tfpRGB;
    if (r.P == tfpRGB && r.S > 3) r.S = 3;
    if (layout == ieCMYK) r.S = 4, r.B = 8, r.P = tfpCMYK;
    // Grey and palette data are indexes of a quantizer: a request that
    // reaches them without one gets one.
    const TKind kind = KindOf(r.P);
    if ((kind == TKind::Gray || kind == TKind::Palette) && !plan.quantizer && layout != ieBW1) {
        r.S = 1;
        if (!IsIndexDepth(r.B)) r.B = 8;
        BuildQuantizer(plan, r);
    }
    return true;
}

// Bilevel images are always written as grey bilevel data: WhiteIsZero
// (complemented) for the fax codes or when asked for, else BlackIsZero as the
// bitmap holds it. JPEG cannot carry 1-bit samples and gives way to none.
void PlanBilevel(TPlan& plan, const TIOParamsVals& params, TRequest& r) {
    plan.kind = TKind::Bilevel;
    plan.bits = 1;
    plan.samples = 1;
    if (r.C >= tfcHuffman && r.C <= tfcFax4) {
        static constexpr uint16_t kFaxCode[5] = {0, ccHuffman, ccFax3, ccFax3, ccFax4};
        plan.compression = kFaxCode[r.C];
        plan.t4Options = r.C == tfcFax3TwoD ? 1 : 0;
        plan.complement = true;
        plan.fillOrder = params.TiffFillOrder == 2 ? 2 : 1;
    } else {
        plan.complement = r.P == tfpWhiteIsZero;
        plan.lzw = LzwEncoderOf(params);
        switch (r.C) {
            case tfcLZW: plan.compression = plan.lzw ? ccLZW : ccNone; break;
            case tfcPackBits: plan.compression = ccPackBits; break;
            case tfcZip:
            case tfcDeflate: plan.compression = ccDeflate; break;
            default: plan.compression = ccNone; break;
        }
        if (plan.compression == ccNone) r.C = tfcNone;
    }
    plan.photometric = PhotometricCode(TKind::Bilevel, plan.complement);
    if (plan.twoColors) {
        plan.complement = false;
        plan.photometric = 3;
    }
}

// The compression of colour, grey and palette data, and the kind of data it
// leaves: the fax codes need a bilevel image (anything else is written
// uncompressed as RGB), JPEG takes its kind from the JPEG colour space.
TKind PlanCompression(TPlan& plan, const TIOParamsVals& params, TRequest& r) {
    TKind kind = KindOf(r.P);
    switch (r.C) {
        case tfcHuffman:
        case tfcFax3:
        case tfcFax3TwoD:
        case tfcFax4:
            r.C = tfcNone;
            plan.compression = ccNone;
            r.S = 3;
            return TKind::RGB;
        case tfcLZW:
            plan.lzw = LzwEncoderOf(params);
            plan.compression = plan.lzw ? ccLZW : ccNone;
            if (!plan.lzw) r.C = tfcNone;
            break;
        case tfcOldJpeg:
        case tfcJpeg:
            // Old-style JPEG (6) is deprecated and many readers refuse it: a
            // request for it, as read from such a file, is written as 7.
            r.C = tfcJpeg;
            plan.compression = ccJpeg;
            plan.jpegColorSpace = params.TiffJpegColorSpace;
            r.B = 8;
            switch (params.TiffJpegColorSpace) {
                case 1: r.S = 1; return TKind::Gray;
                case 2: r.S = 3; return TKind::YCbCr;
                case 3: r.S = 4; return TKind::CMYK;
                default:
                    r.S = 3;
                    plan.jpegColorSpace = 0;
                    return TKind::RGB;
            }
        case tfcPackBits: plan.compression = ccPackBits; break;
        case tfcZip:
        case tfcDeflate: plan.compression = ccDeflate; break;
        default:
            r.C = tfcNone;
            plan.compression = ccNone;
            break;
    }
    if (kind == TKind::CMYK) r.S = 4;
    return kind;
}

// Bits and samples written, by kind and layout; the palette of the palette
// kind.
void PlanSamples(TPlan& plan, const TRequest& r) {
    const TIEPixelLayout layout = plan.image->Layout();
    switch (plan.kind) {
        case TKind::Gray:
            if (plan.Jpeg())
                plan.bits = 8;
            else if (layout == ieGray16)
                plan.bits = 16;
            else if (layout == ieGray8 || layout == iePal8)
                plan.bits = 8;
            else
                plan.bits = r.B;
            plan.samples = 1;
            break;
        case TKind::Palette:
            plan.samples = 1;
            if (layout == iePal8) {
                // The image's own indexes and palette.
                plan.bits = 8;
                plan.palette.fill(TRGB{});
                const int32_t n = std::min(plan.image->PaletteCount(), 256);
                if (n > 0) std::copy_n(plan.image->Palette(), n, plan.palette.begin());
            } else {
                plan.bits = r.B;
                for (int32_t i = plan.quantizer->Colors(); i < 256; ++i) plan.palette[size_t(i)] = TRGB{};
            }
            break;
        case TKind::RGB:
            plan.bits = layout == ieRGB48 && !plan.Jpeg() ? 16 : 8;
            plan.samples = 3;
            break;
        case TKind::CMYK: plan.bits = 8, plan.samples = 4; break;
        case TKind::CIELab:
        case TKind::YCbCr: plan.bits = 8, plan.samples = 3; break;
        case TKind::Bilevel: break;
    }
    // RGB keeps a transparency that is not all opaque as a fourth sample
    // where the compression allows it; the horizontal predictor only serves
    // plain 8-bit RGB.
    const TIEBitmap& image = *plan.image;
    plan.alpha = plan.kind == TKind::RGB && plan.bits == 8 && r.S == 3 && image.HasAlphaChannel() &&
                 !image.AlphaFull() &&
                 (plan.compression == ccNone || plan.compression == ccLZW || plan.compression == ccPackBits);
    if (plan.grayOfColor) {
        plan.bits = 8;
        plan.alpha = !image.ExistingAlphaChannel()->AlphaFull();
    }
    if (plan.alpha) plan.samples = plan.kind == TKind::RGB ? 4 : 2;
    plan.predictor = plan.compression == ccLZW && plan.bits == 8 && r.S == 3 && plan.kind == TKind::RGB &&
                     !image.HasAlphaChannel();
}

// Decides what is written for `bitmap` and stores the values used back into
// the parameter set.
bool MakePlan(TIEBitmap& bitmap, TIOParamsVals& params, TPlan& plan) {
    TRequest r{params.TiffPhotometric, params.BitsPerSample, params.SamplesPerPixel, params.TiffCompression};
    plan.image = &bitmap;
    if (!AdjustRequest(plan, r)) return false;
    if (plan.image->Layout() == ieBW1) {
        PlanBilevel(plan, params, r);
        r.B = r.S = 1;
    } else {
        plan.kind = PlanCompression(plan, params, r);
        plan.photometric = PhotometricCode(plan.kind, false);
        if (plan.grayOfColor && r.P == tfpWhiteIsZero) {
            plan.complement = true;
            plan.photometric = 0;
        }
        PlanSamples(plan, r);
        r.B = plan.bits;
        r.S = plan.alpha ? plan.samples - 1 : plan.samples;
    }
    params.TiffPhotometric = PhotometricParam(plan.photometric);
    params.TiffCompression = uint8_t(r.C);
    params.BitsPerSample = r.B;
    params.SamplesPerPixel = r.S;
    return true;
}

// --- rows ----------------------------------------------------------------------

// Packs values of `bits` (1..8) bits, most significant bit first.
void PackSamples(const uint8_t* values, int32_t count, int bits, uint8_t* out) {
    if (bits == 8) {
        std::memcpy(out, values, size_t(count));
        return;
    }
    std::memset(out, 0, size_t((int64_t(count) * bits + 7) / 8));
    int64_t bit = 0;
    for (int32_t i = 0; i < count; ++i, bit += bits) {
        const uint32_t v = values[i] & ((1u << bits) - 1);
        // A sample may straddle two bytes (3, 5, 6 and 7 bits).
        const int64_t byte = bit >> 3;
        const int shift = 16 - int(bit & 7) - bits;
        const uint32_t placed = v << shift;
        out[byte] |= uint8_t(placed >> 8);
        if (placed & 0xFF) out[byte + 1] |= uint8_t(placed);
    }
}

// Builds the rows of the file from the image, one at a time.
class TRowBuilder {
public:
    explicit TRowBuilder(const TPlan& plan)
        : m_plan(plan),
          m_row(size_t(plan.RowBytes()) + 4),
          m_bgr(size_t(plan.Width()) * 3 + 4),
          m_values(size_t(plan.Width()) * 4 + 4) {}

    int64_t Bytes() const { return m_plan.RowBytes(); }

    const uint8_t* Build(int32_t y) {
        const TIEBitmap& img = *m_plan.image;
        const int32_t w = img.Width();
        const TIEPixelLayout layout = img.Layout();
        uint8_t* out = m_row.data();
        switch (m_plan.kind) {
            case TKind::Bilevel: BilevelRow(img.Scanline(y), w, out); break;
            case TKind::Gray:
                if (!m_plan.grayOfColor &&
                    ((layout == ieGray8 && m_plan.bits == 8) || (layout == ieGray16 && m_plan.bits == 16))) {
                    std::memcpy(out, img.Scanline(y), size_t(Bytes()));
                } else {
                    GrayRow(y, out);
                }
                break;
            case TKind::Palette:
                if (layout == iePal8)
                    std::memcpy(out, img.Scanline(y), size_t(w));
                else
                    PaletteRow(y, out);
                break;
            case TKind::RGB:
                if (layout == ieRGB48)
                    std::memcpy(out, img.Scanline(y), size_t(w) * 6);
                else
                    RGBRow(y, out);
                break;
            case TKind::CMYK:
                if (layout == ieCMYK) {
                    std::memcpy(out, img.Scanline(y), size_t(w) * 4);
                } else {
                    IEConvertColorRow(BGR(y), csBGR, out, csCMYK, w);
                }
                // The image holds complemented inks; the file plain ones.
                for (int64_t i = 0; i < int64_t(w) * 4; ++i) out[i] = uint8_t(~out[i]);
                break;
            case TKind::CIELab:
                if (layout == ieCIELab)
                    std::memcpy(out, img.Scanline(y), size_t(w) * 3);
                else
                    IEConvertColorRow(BGR(y), csBGR, out, csCIELab, w);
                break;
            case TKind::YCbCr: RGBRow(y, out); break;
        }
        return out;
    }

private:
    const uint8_t* BGR(int32_t y) {
        const TIEBitmap& img = *m_plan.image;
        if (img.Layout() == ieRGB24) return img.Scanline(y);
        ReadRowAsBGR(img, y, m_bgr.data());
        return m_bgr.data();
    }

    void BilevelRow(const uint8_t* src, int32_t w, uint8_t* out) {
        const int64_t n = (int64_t(w) + 7) / 8;
        if (m_plan.complement) {
            for (int64_t i = 0; i < n; ++i) out[i] = uint8_t(~src[i]);
        } else {
            std::memcpy(out, src, size_t(n));
        }
        // Pad bits carry nothing; keep them zero.
        if (w % 8) out[n - 1] &= uint8_t(0xFF << (8 - w % 8));
    }

    void GrayRow(int32_t y, uint8_t* out) {
        const int32_t w = m_plan.Width();
        const uint8_t* bgr = BGR(y);
        const int bits = m_plan.bits;
        if (bits == 16) {
            for (int32_t x = 0; x < w; ++x, bgr += 3)
                StoreLE16(out + 2 * x, uint16_t(GrayOf(bgr[2], bgr[1], bgr[0]) * 257));
            return;
        }
        if (m_plan.grayOfColor) {
            // Grey level (complemented for WhiteIsZero), then the alpha when kept.
            const uint8_t* a = m_plan.alpha ? m_plan.image->ExistingAlphaChannel()->Scanline(y) : nullptr;
            for (int32_t x = 0; x < w; ++x, bgr += 3) {
                const auto g = uint8_t(GrayOf(bgr[2], bgr[1], bgr[0]));
                *out++ = m_plan.complement ? uint8_t(255 - g) : g;
                if (a) *out++ = a[x];
            }
            return;
        }
        for (int32_t x = 0; x < w; ++x, bgr += 3)
            m_values[size_t(x)] = uint8_t(GrayOf(bgr[2], bgr[1], bgr[0]) >> (8 - bits));
        PackSamples(m_values.data(), w, bits, out);
    }

    void PaletteRow(int32_t y, uint8_t* out) {
        const int32_t w = m_plan.Width();
        const uint8_t* bgr = BGR(y);
        // An index the palette does not hold (a colour missing from an exact
        // list) is kept to the depth written.
        for (int32_t x = 0; x < w; ++x, bgr += 3)
            m_values[size_t(x)] = uint8_t(m_plan.quantizer->Index(TRGB{bgr[0], bgr[1], bgr[2]}));
        PackSamples(m_values.data(), w, m_plan.bits, out);
    }

    void RGBRow(int32_t y, uint8_t* out) {
        const int32_t w = m_plan.Width();
        const uint8_t* bgr = BGR(y);
        if (m_plan.alpha) {
            const uint8_t* a = m_plan.image->ExistingAlphaChannel()->Scanline(y);
            for (int32_t x = 0; x < w; ++x, bgr += 3, out += 4) {
                out[0] = bgr[2];
                out[1] = bgr[1];
                out[2] = bgr[0];
                out[3] = a[x];
            }
            return;
        }
        for (int32_t x = 0; x < w; ++x, bgr += 3) {
            out[3 * x] = bgr[2];
            out[3 * x + 1] = bgr[1];
            out[3 * x + 2] = bgr[0];
        }
        if (m_plan.predictor)
            for (int64_t i = int64_t(w) * 3 - 1; i >= 3; --i) out[i] = uint8_t(out[i] - out[i - 3]);
    }

    const TPlan& m_plan;
    std::vector<uint8_t> m_row;
    std::vector<uint8_t> m_bgr;
    std::vector<uint8_t> m_values;
};

// PackBits of one row: runs of 4 to 128 equal bytes as (1 - length, byte),
// everything else as literal runs of up to 128 bytes (count - 1, bytes).
void PackBitsRow(const uint8_t* row, int64_t n, std::vector<uint8_t>& out) {
    out.clear();
    int64_t literalStart = 0;
    auto flushLiteral = [&](int64_t end) {
        while (literalStart < end) {
            const int64_t len = std::min<int64_t>(end - literalStart, 128);
            out.push_back(uint8_t(len - 1));
            out.insert(out.end(), row + literalStart, row + literalStart + len);
            literalStart += len;
        }
    };
    int64_t i = 0;
    while (i < n) {
        int64_t run = 1;
        while (i + run < n && run < 128 && row[i + run] == row[i]) ++run;
        if (run >= 4) {
            flushLiteral(i);
            out.push_back(uint8_t(1 - run));
            out.push_back(row[i]);
            i += run;
            literalStart = i;
        } else {
            i += run;
        }
    }
    flushLiteral(n);
}

// --- strips --------------------------------------------------------------------

// Encodes the rows of one strip after the other with the plan's compression
// and records where each strip lies.
class TStripWriter {
public:
    TStripWriter(TTiffOutput& out, const TPlan& plan, int zipLevel)
        : m_out(out), m_plan(plan), m_zipLevel(zipLevel) {}
    ~TStripWriter() { Release(); }
    TStripWriter(const TStripWriter&) = delete;
    TStripWriter& operator=(const TStripWriter&) = delete;

    bool Begin() {
        m_start = m_out.Offset();
        if (m_plan.compression == ccDeflate) {
            m_zip = std::make_unique<z_stream>();
            std::memset(m_zip.get(), 0, sizeof(z_stream));
            if (deflateInit(m_zip.get(), m_zipLevel) != Z_OK) {
                m_zip.reset();
                m_out.Fail();
                return false;
            }
            m_zipBuffer.resize(65536);
        }
        return m_out.Fits(m_start);
    }

    bool Row(const uint8_t* row, int64_t n) {
        TStream& s = m_out.Stream();
        const int32_t w = m_plan.Width();
        const int32_t fo = m_plan.fillOrder;
        switch (m_plan.compression) {
            case ccHuffman: EncodeFaxHuffmanRow(row, w, s, fo, m_out.FailFlag()); break;
            case ccFax3:
                if (m_plan.t4Options & 1)
                    EncodeFax3Row2D(row, w, s, fo, m_out.FailFlag(), m_fax);
                else
                    EncodeFax1DRow(row, w, s, fo, m_out.FailFlag(), m_fax);
                break;
            case ccFax4: EncodeFax4Row(row, w, s, fo, m_out.FailFlag(), m_fax); break;
            case ccLZW:
                if (!m_plan.lzw(row, n, s, m_lzwState)) m_out.Fail();
                break;
            case ccPackBits:
                PackBitsRow(row, n, m_packed);
                m_out.Put(m_packed.data(), int64_t(m_packed.size()));
                break;
            case ccDeflate: Deflate(row, n, Z_NO_FLUSH); break;
            default: m_out.Put(row, n); break;
        }
        return !m_out.Stopped();
    }

    // Ends the strip: the coders' closing codes, the pending bits padded to a
    // byte, and the strip's place recorded.
    bool End() {
        TStream& s = m_out.Stream();
        switch (m_plan.compression) {
            case ccFax3:
                if (m_plan.t4Options & 1)
                    EncodeFax3Row2D(nullptr, m_plan.Width(), s, m_plan.fillOrder, m_out.FailFlag(), m_fax);
                FinishFaxStrip(s, m_plan.fillOrder, m_out.FailFlag(), m_fax);
                break;
            case ccFax4:
                EncodeFax4Row(nullptr, m_plan.Width(), s, m_plan.fillOrder, m_out.FailFlag(), m_fax);
                FinishFaxStrip(s, m_plan.fillOrder, m_out.FailFlag(), m_fax);
                break;
            case ccLZW:
                if (m_lzwState && !m_plan.lzw(nullptr, 0, s, m_lzwState)) m_out.Fail();
                break;
            case ccDeflate:
                if (m_zip) {
                    Deflate(nullptr, 0, Z_FINISH);
                    deflateEnd(m_zip.get());
                    m_zip.reset();
                }
                break;
            default: break;
        }
        return Record(m_out.Offset() - m_start);
    }

private:
    bool Record(int64_t byteCount) {
        if (m_out.Stopped() || !m_out.Fits(m_start) || !m_out.Fits(byteCount)) return false;
        Offsets.push_back(uint32_t(m_start));
        Counts.push_back(uint32_t(byteCount));
        return true;
    }

public:
    std::vector<uint32_t> Offsets, Counts;

private:
    void Deflate(const uint8_t* data, int64_t n, int flush) {
        z_stream& z = *m_zip;
        // zlib takes 32-bit lengths; rows are fed in pieces below that.
        do {
            const auto piece = uInt(std::min<int64_t>(n, 1 << 30));
            z.next_in = const_cast<Bytef*>(data);
            z.avail_in = piece;
            const int mode = piece == n ? flush : Z_NO_FLUSH;
            int rc;
            do {
                z.next_out = m_zipBuffer.data();
                z.avail_out = uInt(m_zipBuffer.size());
                rc = deflate(&z, mode);
                if (rc == Z_STREAM_ERROR) {
                    m_out.Fail();
                    return;
                }
                if (!m_out.Put(m_zipBuffer.data(), int64_t(m_zipBuffer.size() - z.avail_out))) return;
            } while (z.avail_out == 0 || (mode == Z_FINISH && rc != Z_STREAM_END));
            if (data) data += piece;
            n -= piece;
        } while (n > 0);
    }

    // Coder states are released on every path, also after a failure.
    void Release() {
        if (m_lzwState) m_plan.lzw(nullptr, 0, m_out.Stream(), m_lzwState);
        if (m_zip) deflateEnd(m_zip.get());
        m_zip.reset();
    }

    TTiffOutput& m_out;
    const TPlan& m_plan;
    int m_zipLevel;
    int64_t m_start = 0;
    TFaxEncoderState m_fax;
    void* m_lzwState = nullptr;
    std::unique_ptr<z_stream> m_zip;
    std::vector<uint8_t> m_zipBuffer;
    std::vector<uint8_t> m_packed;
};

int ZipLevel(int32_t setting) {
    switch (setting) {
        case 0: return 1;
        case 2: return 9;
        default: return Z_DEFAULT_COMPRESSION;
    }
}

// Rows per strip: about 512 KB of image data per strip (by the image's own row
// length), one strip for Deflate; computed in 64 bits
// and kept to 1..height. libjpeg codes at most 65500 rows, so a
// taller JPEG page is cut into strips of whole MCU rows below that.
int32_t RowsPerStrip(const TPlan& plan) {
    const int64_t h = plan.Height();
    if (plan.compression == ccDeflate) return int32_t(h);
    if (plan.compression == ccJpeg) return int32_t(std::min(h, kJpegMaxStripRows));
    const int64_t strips = std::max<int64_t>(h * plan.image->RowLen() / kStripBudget, 1);
    return int32_t(std::clamp<int64_t>(h / strips, 1, h));
}

// --- JPEG --------------------------------------------------------------------

// The JPEG datastream of compression 7. CMYK is stored with plain
// inks, as separated TIFF data always is. A library error fails the page
// like any other encoding error.
void EncodeJpegData(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TIEProgressInfo& progress) {
    try {
        EncodeJPEG(stream, bitmap, params, progress, true);
    } catch (const EIEJpegException&) {
        progress.Abort();
    }
}

// The parameter set the JPEG strip is encoded with: quality and colour space
// from the TIFF group, the resolution of the page.
std::unique_ptr<TIOParamsVals> JpegParams(const TPlan& plan, const TIOParamsVals& params) {
    auto p = std::make_unique<TIOParamsVals>();
    p->JpegQuality = params.TiffJpegQuality;
    p->JpegColorSpace = plan.jpegColorSpace;
    p->SetDpiX(params.DpiX);
    p->SetDpiY(params.DpiY);
    return p;
}

// The chroma sampling the JPEG strip uses, as YCbCrSubSampling states it.
std::vector<uint16_t> YCbCrSampling(const TIOParamsVals& jpeg) {
    switch (jpeg.JpegChromaSubsampling) {
        case 0: return {2, 1};
        case 2: return {1, 1};
        default: return {2, 2};
    }
}

// --- the pixel data and its tags -------------------------------------------------

bool WritePixelData(TTiffOutput& out, TDirectory& dir, TPlan& plan, TIEProgressInfo& progress,
                    TIOParamsVals& params) {
    const int32_t h = plan.Height();
    const int32_t rowsPerStrip = RowsPerStrip(plan);
    TStripWriter strips(out, plan, ZipLevel(params.TiffZipLevel));

    if (plan.compression == ccJpeg) {
        // Every strip is a complete JPEG datastream of its rows, tables
        // included, so that each decodes on its own.
        auto jp = JpegParams(plan, params);
        bool failed = false;
        TIEProgressInfo sub;
        sub.AbortFlag = progress.AbortFlag ? progress.AbortFlag : &failed;
        const int32_t stripCount = int32_t((int64_t(h) + rowsPerStrip - 1) / rowsPerStrip);
        if (stripCount == 1) {
            sub.ProgressProc = progress.ProgressProc;
            sub.ProgressData = progress.ProgressData;
            sub.Sender = progress.Sender;
        }
        TIEBitmap part;
        part.SetLocation(ieMemoryBlock);
        for (int32_t s = 0; s < stripCount; ++s) {
            const int32_t y = s * rowsPerStrip;
            const int32_t rows = std::min(rowsPerStrip, h - y);
            TIEBitmap* image = plan.image;
            if (stripCount > 1 || image->Layout() != ieRGB24) {
                if (!part.Allocate(plan.Width(), rows, ieRGB24) || part.Height() != rows) {
                    out.Fail();
                    return false;
                }
                for (int32_t r = 0; r < rows; ++r) ReadRowAsBGR(*plan.image, y + r, part.Scanline(r));
                image = &part;
            }
            if (!strips.Begin()) return false;
            EncodeJpegData(out.Stream(), *image, *jp, sub);
            if (failed) out.Fail();
            if (out.Stopped() || !strips.End()) return false;
            if (stripCount > 1 && progress.ProgressProc)
                progress.Report(int(int64_t(s + 1) * 100 / stripCount));
        }
        if (plan.kind == TKind::YCbCr) dir.Shorts(tgYCbCrSubSampling, YCbCrSampling(*jp));
    } else {
        TRowBuilder rows(plan);
        progress.Begin(h);
        for (int32_t y = 0; y < h; y += rowsPerStrip) {
            if (!strips.Begin()) return false;
            const int32_t end = int32_t(std::min<int64_t>(int64_t(y) + rowsPerStrip, h));
            for (int32_t r = y; r < end; ++r) {
                progress.Counter = r;
                progress.Step();
                if (!strips.Row(rows.Build(r), rows.Bytes())) return false;
            }
            if (!strips.End()) return false;
        }
    }
    dir.Long(tgRowsPerStrip, uint32_t(rowsPerStrip));
    dir.Longs(tgStripOffsets, strips.Offsets);
    dir.Longs(tgStripByteCounts, strips.Counts);
    return !out.Stopped();
}

// The IPTC datasets in the standard form without header (record version
// first), padded to an even length.
std::vector<uint8_t> IptcBlock(const TIEIPTCInfoList& list) {
    std::vector<uint8_t> b = {0x1C, 0x02, 0x00, 0x00, 0x02, 0x00, 0x02};
    for (const auto& item : list.Items()) {
        if ((item.Record == 2 && item.Dataset == 0) || item.Data.empty()) continue;
        b.push_back(0x1C);
        b.push_back(item.Record);
        b.push_back(item.Dataset);
        const size_t n = item.Data.size();
        if (n < 0x8000) {
            b.push_back(uint8_t(n >> 8));
            b.push_back(uint8_t(n));
        } else {
            b.push_back(0x80);
            b.push_back(0x04);
            for (int s = 24; s >= 0; s -= 8) b.push_back(uint8_t(n >> s));
        }
        b.insert(b.end(), item.Data.begin(), item.Data.end());
    }
    if (b.size() & 1) b.push_back(0);
    return b;
}

// Orientation as written: a cleared or unknown value reads as upright.
uint16_t OrientationValue(int32_t v) { return v >= 1 && v <= 8 ? uint16_t(v) : 1; }

// UTF-16 text as the XP tags store it: BYTEs, little-endian, zero-terminated.
void WideText(TDirectory& dir, uint16_t tag, const std::u16string& text) {
    if (text.empty()) return;
    std::vector<uint8_t> bytes(2 * text.size() + 2, 0);
    for (size_t i = 0; i < text.size(); ++i) StoreLE16(&bytes[2 * i], uint16_t(text[i]));
    dir.Block(tag, ttByte, uint32_t(bytes.size()), bytes);
}

template <size_t N>
void RationalsUnlessUnset(TDirectory& dir, uint16_t tag, const double (&v)[N]) {
    if (std::any_of(std::begin(v), std::end(v), [](double x) { return x != -1; }))
        dir.Rationals(tag, std::vector<double>(std::begin(v), std::end(v)));
}

// Tags that describe the page rather than its pixels; with EXIF data they are
// the main-directory fields of the EXIF block.
void AddDescriptiveTags(TDirectory& dir, const TIOParamsVals& params) {
    if (params.ExifPresent) {
        dir.Ascii(tgImageDescription, params.TiffImageDescription);
        if (params.ExifXResolution != 0) dir.Rational(tgXResolution, params.ExifXResolution);
        if (params.ExifYResolution != 0) dir.Rational(tgYResolution, params.ExifYResolution);
        dir.Short(tgOrientation, OrientationValue(params.TiffOrientation));
        dir.Short(tgResolutionUnit, 2);
        if (params.ExifRating >= 0) dir.Short(tgRating, uint16_t(std::min(params.ExifRating, 0xFFFF)));
        for (const auto& f : ExifWideTextFields()) WideText(dir, f.Tag, params.*f.Text);
        RationalsUnlessUnset(dir, tgWhitePoint, params.ExifWhitePoint);
        if (params.ExifYCbCrPositioning != 0)
            dir.Short(tgYCbCrPositioning, uint16_t(std::clamp(params.ExifYCbCrPositioning, 0, 0xFFFF)));
        RationalsUnlessUnset(dir, tgPrimaryChromaticities, params.ExifPrimaryChromaticities);
        RationalsUnlessUnset(dir, tgYCbCrCoefficients, params.ExifYCbCrCoefficients);
        RationalsUnlessUnset(dir, tgReferenceBlackWhite, params.ExifReferenceBlackWhite);
    } else {
        dir.Ascii(tgImageDescription, params.TiffImageDescription);
        dir.Rational(tgXResolution, params.DpiX);
        dir.Rational(tgYResolution, params.DpiY);
        dir.Short(tgResolutionUnit, 2);
        if (params.TiffOrientation != 1) dir.Short(tgOrientation, OrientationValue(params.TiffOrientation));
    }
    // Who made the picture, and when: kept also for files without an EXIF
    // directory.
    for (const auto& f : ExifMainTextFields()) dir.Ascii(f.Tag, params.*f.Text);
}

// The user comment: an 8-byte character code and the text in that code.
void AddUserComment(TDirectory& dir, const TIOParamsVals& params) {
    const std::u16string& text = params.ExifUserComment;
    if (text.empty()) return;
    std::string code =
        params.ExifUserCommentCode.empty() ? std::string("UNICODE\0", 8) : params.ExifUserCommentCode;
    if (code.size() != 8) return;
    std::vector<uint8_t> bytes(code.begin(), code.end());
    if (code == std::string("UNICODE\0", 8)) {
        for (char16_t c : text) {
            bytes.push_back(uint8_t(c));
            bytes.push_back(uint8_t(c >> 8));
        }
        bytes.push_back(0);
        bytes.push_back(0);
    } else if (code == std::string("ASCII\0\0\0", 8)) {
        for (char16_t c : text) bytes.push_back(uint8_t(c));
        bytes.push_back(0);
    } else if (code == std::string(8, '\0')) {
        for (char16_t c : text) bytes.push_back(uint8_t(c));  // undefined code: the bytes as they came
    } else {
        return;
    }
    dir.Block(tgUserComment, ttUndefined, uint32_t(bytes.size()), bytes);
}

// A version such as "0220": four bytes, UNDEFINED.
void Version(TDirectory& dir, uint16_t tag, const std::string& text) {
    std::vector<uint8_t> bytes(4, '0');
    std::copy_n(text.begin(), std::min<size_t>(text.size(), 4), bytes.begin());
    dir.Block(tag, ttUndefined, 4, bytes);
}

// The EXIF sub-directory; returns its offset, or -1.
int64_t WriteExifDirectory(TTiffOutput& out, const TIOParamsVals& params) {
    TDirectory exif(out);
    for (const TIEExifTrackedField& f : ExifTrackedFields()) {
        if (!params.ExifTagPresent(f.Tag)) continue;
        switch (f.Kind) {
            case TIEExifTrackedField::Rational: exif.Rational(f.Tag, params.*(f.Real)); break;
            case TIEExifTrackedField::SignedRational: exif.SRationals(f.Tag, {params.*(f.Real)}); break;
            case TIEExifTrackedField::Short: {
                const int32_t v = params.*(f.Integer);
                // Pixel dimensions beyond 16 bits need a LONG.
                if (v >= 0 && v <= 0xFFFF)
                    exif.Short(f.Tag, uint16_t(v));
                else
                    exif.Long(f.Tag, uint32_t(std::max(v, 0)));
                break;
            }
            case TIEExifTrackedField::Byte: exif.Block(f.Tag, ttUndefined, 1, {params.*(f.Small)}); break;
        }
    }
    const int32_t* iso = params.ExifISOSpeedRatings;
    auto iso16 = [](int32_t v) { return uint16_t(std::clamp(v, 0, 0xFFFF)); };
    if (iso[1] != 0)
        exif.Shorts(tgISOSpeedRatings, {iso16(iso[0]), iso16(iso[1])});
    else if (iso[0] != 0)
        exif.Short(tgISOSpeedRatings, iso16(iso[0]));
    // Every EXIF directory names its version; an unset one is written as 2.2.
    Version(exif, tgExifVersion, params.ExifVersion.empty() ? std::string("0220") : params.ExifVersion);
    for (const auto& f : ExifSubDirectoryTextFields()) exif.Ascii(f.Tag, params.*f.Text);
    // Required as well: 1.0 when unset.
    Version(exif, tgFlashPixVersion,
            params.ExifFlashPixVersion.empty() ? std::string("0100") : params.ExifFlashPixVersion);
    const std::pair<uint16_t, int32_t> shorts[] = {
        {tgExposureMode, params.ExifExposureMode},
        {tgWhiteBalance, params.ExifWhiteBalance},
        {tgFocalLengthIn35mmFilm, params.ExifFocalLengthIn35mmFilm},
        {tgSceneCaptureType, params.ExifSceneCaptureType},
        {tgGainControl, params.ExifGainControl},
        {tgContrast, params.ExifContrast},
        {tgSaturation, params.ExifSaturation},
        {tgSharpness, params.ExifSharpness},
        {tgSubjectDistanceRange, params.ExifSubjectDistanceRange},
    };
    for (const auto& [tag, v] : shorts)
        if (v != -1) exif.Short(tag, uint16_t(std::clamp(v, 0, 0xFFFF)));
    if (params.ExifDigitalZoomRatio != -1) exif.Rational(tgDigitalZoomRatio, params.ExifDigitalZoomRatio);
    AddUserComment(exif, params);
    if (params.ExifMakerNote.Rebuilt().size() > 12) {
        const int64_t at = exif.NextValueOffset();
        const std::vector<uint8_t> note = params.ExifMakerNote.Save(at, true);
        if (!note.empty() && out.Fits(at + int64_t(note.size())))
            exif.Block(tgMakerNote, ttUndefined, uint32_t(note.size()), note);
    }
    return exif.Write(0);
}

// The four numbers of a version text "2.2.0.0".
std::vector<uint8_t> VersionBytes(const std::string& text) {
    std::vector<uint8_t> b(4, 0);
    size_t i = 0;
    int64_t v = 0;
    bool digits = false;
    for (char c : text + ".") {
        if (c >= '0' && c <= '9') {
            v = std::min<int64_t>(v * 10 + (c - '0'), 255);
            digits = true;
        } else if (c == '.') {
            if (i < 4 && digits) b[i] = uint8_t(v);
            ++i;
            v = 0;
            digits = false;
        }
    }
    return b;
}

int64_t WriteGpsDirectory(TTiffOutput& out, const TIOParamsVals& p) {
    TDirectory gps(out);
    gps.Block(tgGPSVersionID, ttByte, 4, VersionBytes(p.ExifGPSVersionID));
    const std::pair<uint16_t, const std::string*> refs[] = {
        {tgGPSLatitudeRef, &p.ExifGPSLatitudeRef},
        {tgGPSLongitudeRef, &p.ExifGPSLongitudeRef},
        {tgGPSStatus, &p.ExifGPSStatus},
        {tgGPSMeasureMode, &p.ExifGPSMeasureMode},
        {tgGPSSpeedRef, &p.ExifGPSSpeedRef},
        {tgGPSTrackRef, &p.ExifGPSTrackRef},
        {tgGPSImgDirectionRef, &p.ExifGPSImgDirectionRef},
        {tgGPSDestLatitudeRef, &p.ExifGPSDestLatitudeRef},
        {tgGPSDestLongitudeRef, &p.ExifGPSDestLongitudeRef},
        {tgGPSDestBearingRef, &p.ExifGPSDestBearingRef},
        {tgGPSDestDistanceRef, &p.ExifGPSDestDistanceRef},
    };
    for (const auto& [tag, text] : refs) gps.AsciiZ(tag, *text);
    // Numbers are written when they are not 0 or the file had them: a GPS
    // directory that holds only a version must not come out as a position
    // at 0 degrees, 0 degrees.
    auto wanted = [&](uint16_t tag, bool nonZero) {
        return nonZero ||
               std::find(p.ExifGPSReadTags.begin(), p.ExifGPSReadTags.end(), tag) != p.ExifGPSReadTags.end();
    };
    const std::pair<uint16_t, const double*> triples[] = {
        {tgGPSLatitude, p.ExifGPSLatitude},           {tgGPSLongitude, p.ExifGPSLongitude},
        {tgGPSTimeStamp, p.ExifGPSTimeStamp},         {tgGPSDestLatitude, p.ExifGPSDestLatitude},
        {tgGPSDestLongitude, p.ExifGPSDestLongitude},
    };
    for (const auto& [tag, v] : triples)
        if (wanted(tag, v[0] != 0 || v[1] != 0 || v[2] != 0)) gps.Rationals(tag, {v[0], v[1], v[2]});
    if (!p.ExifGPSAltitudeRef.empty()) {
        const uint8_t ref = uint8_t(std::clamp(std::atoi(p.ExifGPSAltitudeRef.c_str()), 0, 255));
        gps.Block(tgGPSAltitudeRef, ttByte, 1, {ref});
    }
    const std::pair<uint16_t, double> reals[] = {
        {tgGPSAltitude, p.ExifGPSAltitude},
        {tgGPSDOP, p.ExifGPSDOP},
        {tgGPSSpeed, p.ExifGPSSpeed},
        {tgGPSTrack, p.ExifGPSTrack},
        {tgGPSImgDirection, p.ExifGPSImgDirection},
        {tgGPSDestBearing, p.ExifGPSDestBearing},
        {tgGPSDestDistance, p.ExifGPSDestDistance},
    };
    for (const auto& [tag, value] : reals)
        if (wanted(tag, value != 0)) gps.Rational(tag, value);
    gps.Ascii(tgGPSSatellites, p.ExifGPSSatellites);
    gps.Ascii(tgGPSMapDatum, p.ExifGPSMapDatum);
    // A date is "YYYY:MM:DD" with its zero byte: always out of line.
    gps.Ascii(tgGPSDateStamp, p.ExifGPSDateStamp);
    return gps.Write(0);
}

// The EXIF and GPS sub-directories, written at once, and their pointers.
void AddExifDirectories(TTiffOutput& out, TDirectory& dir, const TIOParamsVals& params) {
    if (!params.ExifPresent) return;
    const int64_t exif = WriteExifDirectory(out, params);
    if (exif > 0) dir.Long(tgExifIFD, uint32_t(exif));
    if (params.ExifGPSVersionID.empty()) return;
    const int64_t gps = WriteGpsDirectory(out, params);
    if (gps > 0) dir.Long(tgGPSIFD, uint32_t(gps));
}

bool AddImageTags(TTiffOutput& out, TDirectory& dir, TPlan& plan, TIEProgressInfo& progress,
                  TIOParamsVals& params) {
    dir.Long(tgImageWidth, uint32_t(plan.Width()));
    dir.Long(tgImageLength, uint32_t(plan.Height()));
    dir.Shorts(tgBitsPerSample, std::vector<uint16_t>(size_t(plan.samples), uint16_t(plan.bits)));
    dir.Short(tgCompression, plan.compression);
    dir.Short(tgPhotometric, plan.photometric);
    dir.Ascii(tgDocumentName, params.TiffDocumentName);
    if (plan.Fax()) {
        dir.Short(tgFillOrder, uint16_t(plan.fillOrder));
        dir.Short(tgPlanarConfig, 1);
        dir.Short(tgCleanFaxData, 0);
    }
    if (!WritePixelData(out, dir, plan, progress, params)) return false;

    dir.Short(tgSamplesPerPixel, uint16_t(plan.samples));
    // The alpha is stored as it is, not multiplied into the colours.
    if (plan.alpha) dir.Short(tgExtraSamples, 2);
    if (plan.predictor) dir.Short(tgPredictor, 2);
    dir.Ascii(tgPageName, params.TiffPageName);
    if (params.TiffXPos != 0) dir.Rational(tgXPosition, params.TiffXPos);
    if (params.TiffYPos != 0) dir.Rational(tgYPosition, params.TiffYPos);
    // Each fax code has its own options tag; the other code's tag would
    // only puzzle readers.
    if (plan.compression == ccFax3) dir.Long(tgT4Options, plan.t4Options);
    if (plan.compression == ccFax4) dir.Long(tgT6Options, 0);
    // L*a*b* samples are relative to D65 (the colour rules' white); without
    // the tag readers assume D50 and shift every colour.
    if (plan.kind == TKind::CIELab && !dir.Has(tgWhitePoint)) dir.Rationals(tgWhitePoint, {0.3127, 0.3290});
    dir.Long(tgNewSubfileType, 0);
    if (params.TiffPageNumber >= 0 || params.TiffPageTotal >= 0)
        dir.Shorts(tgPageNumber, {uint16_t(std::clamp(params.TiffPageNumber, 0, 0xFFFF)),
                                  uint16_t(std::clamp(params.TiffPageTotal, 0, 0xFFFF))});
    return true;
}

void AddMetadataTags(TDirectory& dir, TIOParamsVals& params) {
    if (params.IptcInfo.Count() > 0) {
        // Stored as LONGs: the block is padded to whole 32-bit values.
        std::vector<uint8_t> block = IptcBlock(params.IptcInfo);
        const auto longs = uint32_t((block.size() + 3) / 4);
        block.resize(size_t(longs) * 4, 0);
        dir.Block(tgIPTC, ttLong, longs, block);
    }
    if (!params.XmpText.empty()) {
        const std::vector<uint8_t> xmp(params.XmpText.begin(), params.XmpText.end());
        dir.Block(tgXMP, ttByte, uint32_t(xmp.size()), xmp);
    }
    if (params.HasImagingAnnotations() && !params.ImagingAnnotations().Empty()) {
        const std::vector<uint8_t>& block = params.ImagingAnnotations().Block();
        const uint16_t tag = params.TiffAnnotationTag == tgAnnotations ? tgAnnotations : tgAnnotationsOld;
        dir.Block(tag, ttByte, uint32_t(block.size()), block);
    }
    if (const TIEICC* icc = params.InputICC.Peek(); icc && icc->HasProfile())
        dir.Block(tgICCProfile, ttUndefined, uint32_t(icc->Raw().size()), icc->Raw());
}

void AddColorMap(TDirectory& dir, const TPlan& plan) {
    if (plan.kind != TKind::Palette && !plan.twoColors) return;
    // One entry for every value the written depth can hold; 16-bit values.
    const size_t n = size_t(1) << plan.bits;
    std::vector<uint16_t> map(3 * n, 0);
    for (size_t i = 0; i < n && i < plan.palette.size(); ++i) {
        map[i] = uint16_t(plan.palette[i].r * 257);
        map[n + i] = uint16_t(plan.palette[i].g * 257);
        map[2 * n + i] = uint16_t(plan.palette[i].b * 257);
    }
    dir.Shorts(tgColorMap, map);
}

// --- the directory chain of an existing file -------------------------------------

struct TInsertion {
    int64_t LinkOffset = 4;  // where the pointer to the new directory goes
    uint32_t Next = 0;       // what the new directory points to
    int32_t Pages = 0;       // directories in the chain before the insertion
};

// Walks the chain as the reader does: a link that is 0, points into the
// header, at or past the end, back to a directory already seen, or to a
// directory that is empty or runs past the end, ends the chain; so does the
// reader's cap on the number of directories.
bool FindInsertionPoint(TStream& s, int64_t base, int32_t wanted, TInsertion& at) {
    const int64_t size = s.Size() - base;
    uint8_t header[8];
    s.Seek(base, soBeginning);
    if (size < 8 || !ReadExact(s, header, 8) || header[0] != 'I' || header[1] != 'I') return false;
    if (wanted < 0) wanted = INT32_MAX;
    int64_t link = 4;
    uint32_t value = LoadLE32(header + 4);
    std::set<uint32_t> seen;
    bool remembered = false;
    for (int32_t i = 0;; ++i) {
        uint16_t entries = 0;
        bool valid = i < kMaxDirectories && value >= 8 && int64_t(value) + 2 <= size && !seen.count(value);
        if (valid) {
            s.Seek(base + value, soBeginning);
            valid =
                ReadLE(s, entries) && entries != 0 && int64_t(value) + 2 + 12 * int64_t(entries) + 4 <= size;
        }
        if (!valid) value = 0;
        if (i == wanted || (value == 0 && !remembered)) {
            at.LinkOffset = link;
            at.Next = value;
            remembered = true;
        }
        if (value == 0) {
            at.Pages = i;
            return true;
        }
        seen.insert(value);
        link = int64_t(value) + 2 + 12 * int64_t(entries);
        uint8_t next[4];
        s.Seek(base + link, soBeginning);
        if (!ReadExact(s, next, 4)) return false;
        value = LoadLE32(next);
    }
}

bool WriteHeader(TTiffOutput& out, uint32_t firstIFD) {
    uint8_t header[8] = {'I', 'I', 42, 0};
    StoreLE32(header + 4, firstIFD);
    return out.Put(header, 8);
}

}  // namespace

TIEFraction ApproximateFraction(double x, int64_t limit) {
    TIEFraction f;
    const double ax = std::fabs(x);
    const int64_t sign = x < 0 ? -1 : 1;
    if (std::isnan(x)) return {0, 1};
    if (std::isinf(x)) return {sign * limit, 1};
    if (ax > 1e19) return {sign * std::min<int64_t>(limit, 999999999), 1};
    if (ax >= double(limit) + 0.5) return {sign * limit, 1};
    if (ax == std::floor(ax)) return {sign * int64_t(ax), 1};
    if (ax < 1e-19) return {sign, 999999999};
    // Convergents of the continued fraction; each is kept only while both of
    // its terms fit the field.
    f.Numerator = int64_t(std::trunc(ax + 0.5));
    f.Denominator = 1;
    double z = ax;
    int64_t d0 = 0, d1 = 1;
    while (std::fabs(ax - double(f.Numerator) / double(f.Denominator)) >= kFractionTolerance) {
        const double frac = z - std::floor(z);
        if (frac == 0) break;
        z = 1 / frac;
        const long double d2 = static_cast<long double>(d0) + std::floor(z) * static_cast<long double>(d1);
        if (d2 > limit) break;
        const long double n2 = std::trunc(static_cast<long double>(ax) * d2 + 0.5L);
        if (n2 > limit) break;
        d0 = d1;
        d1 = int64_t(d2);
        f.Numerator = int64_t(n2);
        f.Denominator = d1;
    }
    f.Numerator *= sign;
    return f;
}

int32_t EncodeTIFF(TStream& stream, bool insert, TIEBitmap* bitmap, TIEProgressInfo& progress,
                   TIOParamsVals& params) {
    if (bitmap && bitmap->IsEmpty()) {
        progress.Abort();
        return 0;
    }
    const int64_t base = stream.Position();
    TTiffOutput out(stream, progress, base);
    TInsertion at;
    int32_t pages = 1;
    if (insert) {
        if (!FindInsertionPoint(stream, base, params.TiffImageIndex, at)) {
            progress.Abort();
            return 0;
        }
        pages = at.Pages + 1;
        out.SeekEnd();
    } else if (!WriteHeader(out, 0)) {
        return 0;
    }

    TDirectory dir(out);
    AddDescriptiveTags(dir, params);
    TPlan plan;
    if (bitmap) {
        if (!MakePlan(*bitmap, params, plan)) {
            progress.Abort();
            return 0;
        }
        if (!AddImageTags(out, dir, plan, progress, params)) {
            progress.Abort();
            return 0;
        }
    }
    AddMetadataTags(dir, params);
    AddExifDirectories(out, dir, params);
    if (bitmap) AddColorMap(dir, plan);
    if (out.Stopped()) return 0;

    const int64_t ifd = dir.Write(insert ? at.Next : 0);
    if (ifd < 0) return 0;
    const int64_t end = out.Offset();
    if (insert) {
        uint8_t link[4];
        StoreLE32(link, uint32_t(ifd));
        out.SeekOffset(at.LinkOffset);
        out.Put(link, 4);
    } else {
        out.SeekOffset(0);
        WriteHeader(out, uint32_t(ifd));
    }
    out.SeekOffset(end);
    if (out.Stopped()) return 0;
    return pages;
}

bool TIFFWriterHasJpeg() { return true; }

void SaveTIFF(TIECodecContext& ctx) {
    if (EncodeTIFF(ctx.Stream, false, &ctx.Bitmap, ctx.Progress, ctx.Params) == 0) ctx.Progress.Abort();
}

}  // namespace velmora
