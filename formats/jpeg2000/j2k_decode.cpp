// JPEG 2000 decoding: the library decodes every component in full; the
// components of the colour model are then sampled onto the image grid, their
// samples reduced to their top 8 bits and, for sYCC, turned into RGB.
#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "formats/jpeg2000/j2k.h"
#include "formats/jpeg2000/j2k_lib.h"
#include "formats/params.h"
#include "image/bitmap.h"
#include "io/progress.h"
#include "io/stream.h"

namespace velmora {

namespace {

// ProbeJP2 compares these 12 bytes with the stream's first bytes. At 12 they are the longest
// magic, and the head buffer in StartsWith is sized to them.
constexpr uint8_t kJP2Signature[12] = {0, 0, 0, 12, 'j', 'P', ' ', ' ', 0x0D, 0x0A, 0x87, 0x0A};
constexpr uint8_t kCodeStreamStart[4] = {0xFF, 0x4F, 0xFF, 0x51};

// Reads n bytes, where n may not exceed the 12 bytes of head, and then puts the position back so
// that the decoder starts where the probe did. A short read or any exception from the stream
// counts as no match, so probing never raises.
bool StartsWith(TStream& stream, const uint8_t* magic, size_t n) {
    uint8_t head[12] = {};
    try {
        const int64_t pos = stream.Position();
        const int64_t got = stream.Read(head, int64_t(n));
        stream.SetPosition(pos);
        return got == int64_t(n) && std::equal(magic, magic + n, head);
    } catch (...) {
        return false;
    }
}

// YCbCr to RGB offsets for 8-bit chroma, built once.
struct TYCbCrTables {
    std::array<int16_t, 256> CrR{}, CbB{}, CrG{}, CbG{};

    // Each entry holds the chroma offset for the stored value i. For example, i = 255 gives d =
    // 127, CrR = 178, CbB = 225, CrG = -91 and CbG = -44.
    TYCbCrTables() {
        // 2 - 2Kr, 2 - 2Kb, Kr(2 - 2Kr)/Kg and Kb(2 - 2Kb)/Kg, in single precision.
        const float crR = 1.402f, cbB = 1.772f, crG = 0.7141362f, cbG = 0.3441363f;
        for (int i = 0; i < 256; ++i) {
            const double d = i - 128;
            CrR[i] = int16_t(std::nearbyint(double(crR) * d));
            CbB[i] = int16_t(std::nearbyint(double(cbB) * d));
            // The green entries are stored negated, so the conversion only ever adds table values.
            CrG[i] = int16_t(-std::nearbyint(double(crG) * d));
            CbG[i] = int16_t(-std::nearbyint(double(cbG) * d));
        }
    }
};

// As a function-local static, the tables are built on first use, and the language makes that
// initialisation happen exactly once even across threads.
const TYCbCrTables& YCbCr() {
    static const TYCbCrTables tables;
    return tables;
}

enum class TModel { Gray, RGB, YCbCr };

// The components of the image that make up its colour model.
struct TSelection {
    TModel Model = TModel::Gray;
    int Count = 1;
    std::array<uint32_t, 3> Comps{};
};

// Expects a >= 0 and b > 0, and rounds up. For example, CeilDiv(5, 2) is 3.
int64_t CeilDiv(int64_t a, int64_t b) { return (a + b - 1) / b; }

// Chooses the components by the colour space; false (with the reason) for
// what cannot be read. Fewer than three components are read as grey whatever
// the colour space says.
bool Select(const opj_image_t& image, TSelection& sel, TIEResultCode& code, std::string& reason) {
    // A library image with no components gives no colour model to choose from.
    if (image.numcomps == 0 || !image.comps) {
        code = TIEResultCode::Invalid;
        reason = "the image has no components";
        return false;
    }
    switch (image.color_space) {
        case OPJ_CLRSPC_CMYK:
        case OPJ_CLRSPC_EYCC:
            code = TIEResultCode::Unsupported;
            reason = std::string("the ") + (image.color_space == OPJ_CLRSPC_CMYK ? "CMYK" : "e-sYCC") +
                     " colour space is not read";
            return false;
        default: break;
    }
    // With at least three components, sYCC is read as YCbCr and every other space, including an
    // unspecified one, is read as RGB. Any components past the third are ignored.
    const bool three = image.numcomps >= 3 && image.color_space != OPJ_CLRSPC_GRAY;
    sel.Model = !three ? TModel::Gray : image.color_space == OPJ_CLRSPC_SYCC ? TModel::YCbCr : TModel::RGB;
    sel.Count = three ? 3 : 1;
    sel.Comps = {0, 1, 2};
    for (int i = 0; i < sel.Count; ++i) {
        const opj_image_comp_t& c = image.comps[sel.Comps[i]];
        // Keeping precision in 1..31 keeps the shifts in MapComponent defined: prec - 1 is never
        // negative, and Shift stays between 1 and 31.
        if (c.prec < 1 || c.prec > 31) {
            code = TIEResultCode::Unsupported;
            reason = "component " + std::to_string(sel.Comps[i]) + " has a precision of " +
                     std::to_string(c.prec) + " bits (1 to 31 are read)";
            return false;
        }
        // A step of 0 would divide by zero in IndexTable and LibraryBytes.
        if (c.dx == 0 || c.dy == 0) {
            code = TIEResultCode::Invalid;
            reason = "component " + std::to_string(sel.Comps[i]) + " has a subsampling step of 0";
            return false;
        }
    }
    return true;
}

// Where the samples of one component come from: the component's column for
// every image column and its row for every image row (subsampled components
// cover several pixels), and how a sample becomes 8 bits.
struct TComponentMap {
    const int32_t* Data = nullptr;
    int64_t Stride = 0;
    std::vector<uint32_t> Columns, Rows;
    int64_t Offset = 0;  // 2^(p-1) for signed samples
    int64_t Max = 0;     // 2^p - 1
    int Shift = 0;       // 32 - p

    // Example: an unsigned 12-bit 4095 is shifted by 20, giving 0xFFF00000 >> 24 = 255. A signed
    // 12-bit -2048 becomes 0 after the offset. A 1-bit 1 gives 128, and a 4-bit 15 gives 240.
    uint8_t Sample(int32_t x, int32_t y) const {
        int64_t v = int64_t(Data[Rows[y] * Stride + Columns[x]]) + Offset;
        v = std::clamp<int64_t>(v, 0, Max);
        // The top 8 bits; precisions below 8 are scaled up.
        return uint8_t((uint32_t(v) << Shift) >> 24);
    }
};

// Image coordinate origin + i is divided by the subsampling step, with the fraction dropped, and
// the component's origin is subtracted. Example: image origin 0, step 2, component origin 0 gives
// 0, 0, 1, 1, and so on. An index outside the component falls back to sample 0 instead of reading
// past its data.
std::vector<uint32_t> IndexTable(int64_t imageOrigin, int64_t count, int64_t step, int64_t compOrigin,
                                 int64_t compCount) {
    std::vector<uint32_t> table(static_cast<size_t>(count));
    for (int64_t i = 0; i < count; ++i) {
        const int64_t k = (imageOrigin + i) / step - compOrigin;
        table[size_t(i)] = k >= 0 && k < compCount ? uint32_t(k) : 0;
    }
    return table;
}

bool MapComponent(const opj_image_t& image, const opj_image_comp_t& c, int32_t width, int32_t height,
                  TComponentMap& map) {
    // A selected component without data or area cannot be sampled, and the caller fails the decode
    // for it.
    if (!c.data || c.w == 0 || c.h == 0) return false;
    map.Data = c.data;
    map.Stride = c.w;
    map.Columns = IndexTable(image.x0, width, c.dx, c.x0, c.w);
    map.Rows = IndexTable(image.y0, height, c.dy, c.y0, c.h);
    // Signed samples are moved into the unsigned range. For 8 bits, -128..127 becomes 0..255.
    map.Offset = c.sgnd ? int64_t(1) << (c.prec - 1) : 0;
    map.Max = (int64_t(1) << c.prec) - 1;
    map.Shift = 32 - int(c.prec);
    return true;
}

uint8_t Clamp8(int v) { return uint8_t(std::clamp(v, 0, 255)); }

// The library's working memory for the decoded components, in bytes.
long double LibraryBytes(const opj_image_t& image) {
    long double total = 0;
    for (uint32_t i = 0; i < image.numcomps; ++i) {
        const opj_image_comp_t& c = image.comps[i];
        if (c.dx == 0 || c.dy == 0) continue;
        const int64_t w = CeilDiv(image.x1, c.dx) - CeilDiv(image.x0, c.dx);
        const int64_t h = CeilDiv(image.y1, c.dy) - CeilDiv(image.y0, c.dy);
        total += static_cast<long double>(w) * h * sizeof(int32_t);
    }
    return total;
}

// A read error reported by the stream takes precedence. Running out of data means the file is
// truncated. Anything else means the library rejected the data.
TIEResultCode FailureCode(const TIEJ2kStreamAdapter& a) {
    if (a.IOFailed) return TIEResultCode::IOError;
    return a.HitEnd ? TIEResultCode::Truncated : TIEResultCode::Invalid;
}

// The bit depth comes from the first selected component only. A 1-bit value here, with a single
// component, later selects the bilevel layout.
void FillParams(const opj_image_t& image, const TSelection& sel, TIOParamsVals& params) {
    params.Width = params.OriginalWidth = int32_t(image.x1 - image.x0);
    params.Height = params.OriginalHeight = int32_t(image.y1 - image.y0);
    params.BitsPerSample = int32_t(image.comps[sel.Comps[0]].prec);
    params.SamplesPerPixel = sel.Count;
    params.SetImageCount(1);
    params.SetDpiX(kDefaultDpi);
    params.SetDpiY(kDefaultDpi);
    params.FreeColorMap();
}

}  // namespace

bool ProbeJP2(TStream& stream) { return StartsWith(stream, kJP2Signature, sizeof kJP2Signature); }
bool ProbeJ2K(TStream& stream) { return StartsWith(stream, kCodeStreamStart, sizeof kCodeStreamStart); }

void DecodeJ2K(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, bool headerOnly,
               TIEProgressInfo& progress) {
    // The JP2 signature is checked first, and it alone chooses the JP2 codec over the raw
    // code-stream one.
    const bool jp2 = ProbeJP2(stream);
    if (!jp2 && !ProbeJ2K(stream)) {
        progress.Fail(TIEResultCode::Invalid,
                      "JPEG 2000: neither a JP2 signature box nor the start of a code stream (SOC, SIZ)");
        return;
    }
    // The adapter records IOFailed and HitEnd while the library reads, and FailureCode turns these
    // flags into the result code.
    TIEJ2kStreamAdapter adapter(stream);
    TIEJ2kStreamPtr input = OpenJ2kReadStream(adapter);
    TIEJ2kCodecPtr codec(opj_create_decompress(jp2 ? OPJ_CODEC_JP2 : OPJ_CODEC_J2K));
    if (!input || !codec) {
        progress.Fail(TIEResultCode::OverLimit, "JPEG 2000: no memory for the decoder");
        return;
    }
    // Attached before set-up, so that every library message from here on can appear in a failure
    // reason.
    TIEJ2kMessages messages;
    messages.Attach(codec.get());
    opj_dparameters_t dparams;
    opj_set_default_decoder_parameters(&dparams);
    if (!opj_setup_decoder(codec.get(), &dparams)) {
        progress.Fail(TIEResultCode::Invalid, "JPEG 2000: decoder set-up failed: " + messages.Reason());
        return;
    }
    const char* what = jp2 ? "JP2" : "JPEG 2000 code stream";
    opj_image_t* raw = nullptr;
    const bool headerRead = opj_read_header(input.get(), codec.get(), &raw);
    // The image is owned at once, so it is freed on every return path, including a failed header
    // read that still produced one.
    TIEJ2kImagePtr image(raw);
    if (!headerRead || !image) {
        progress.Fail(FailureCode(adapter), std::string(what) + " header: " + messages.Reason());
        return;
    }
    // The bounds are unsigned 32-bit values, so the difference is taken in 64 bits. Areas wider or
    // taller than INT32_MAX are refused because the bitmap and the loops use int32 coordinates.
    const int64_t width = int64_t(image->x1) - image->x0, height = int64_t(image->y1) - image->y0;
    if (width <= 0 || height <= 0 || width > INT32_MAX || height > INT32_MAX) {
        progress.Fail(TIEResultCode::Invalid, std::string(what) + ": the image area is empty or too large");
        return;
    }
    TSelection sel;
    TIEResultCode code = TIEResultCode::Invalid;
    std::string reason;
    if (!Select(*image, sel, code, reason)) {
        progress.Fail(code, std::string(what) + ": " + reason);
        return;
    }
    // The parameter set is filled before the header-only return, so a header query also reports
    // size and depth.
    FillParams(*image, sel, params);
    if (headerOnly) return;

    const TIEPixelLayout layout = params.BitsPerSample == 1 && sel.Count == 1 ? ieBW1 : ieRGB24;
    // Checked before opj_decode, which allocates all components at full size. Both the bitmap and
    // the library's own buffers must fit.
    if (!IEImageSizeAllowed(width, height, layout) ||
        LibraryBytes(*image) > static_cast<long double>(TIEBitmapSettings::PixelLimit())) {
        progress.Fail(TIEResultCode::OverLimit, std::string(what) + ": the " + std::to_string(width) + " x " +
                                                    std::to_string(height) + " image with " +
                                                    std::to_string(image->numcomps) +
                                                    " components is above the pixel limit");
        return;
    }
    // A decode counts only if both the decode and the end of decompression succeed.
    if (!opj_decode(codec.get(), input.get(), image.get()) || !opj_end_decompress(codec.get(), input.get())) {
        progress.Fail(FailureCode(adapter), std::string(what) + ": " + messages.Reason());
        return;
    }
    // A palette or channel definitions may have changed the components.
    if (!Select(*image, sel, code, reason)) {
        progress.Fail(code, std::string(what) + ": " + reason);
        return;
    }
    FillParams(*image, sel, params);
    // Warnings are reported only when the data ended early. They then become a truncation warning,
    // and the image is still built from what was decoded.
    if (!messages.Warnings.empty() && adapter.HitEnd)
        progress.Warn(TIEResultCode::Truncated, std::string(what) + ": " + messages.Warnings);

    // Only the first sel.Count maps are filled and read.
    std::array<TComponentMap, 3> maps;
    for (int i = 0; i < sel.Count; ++i) {
        if (!MapComponent(*image, image->comps[sel.Comps[i]], int32_t(width), int32_t(height), maps[i])) {
            progress.Fail(TIEResultCode::Invalid, std::string(what) + ": component " +
                                                      std::to_string(sel.Comps[i]) + " was not decoded");
            return;
        }
    }
    // Recomputed because the second FillParams may have changed the precision or the component
    // count.
    const TIEPixelLayout finalLayout = params.BitsPerSample == 1 && sel.Count == 1 ? ieBW1 : ieRGB24;
    if (!bitmap.Allocate(int32_t(width), int32_t(height), finalLayout)) {
        progress.Fail(TIEResultCode::OverLimit, std::string(what) + ": no memory for the " +
                                                    std::to_string(width) + " x " + std::to_string(height) +
                                                    " image");
        return;
    }
    const TYCbCrTables& t = YCbCr();
    progress.Begin(int32_t(height));
    for (int32_t y = 0; y < int32_t(height); ++y) {
        uint8_t* row = bitmap.Scanline(y);
        if (finalLayout == ieBW1) {
            // The row is cleared first. Bits are packed most significant first, and any nonzero
            // 8-bit sample sets its bit.
            std::fill(row, row + (width + 7) / 8, uint8_t(0));
            for (int32_t x = 0; x < int32_t(width); ++x)
                if (maps[0].Sample(x, y)) row[x >> 3] |= uint8_t(0x80 >> (x & 7));
        } else if (sel.Model == TModel::Gray) {
            for (int32_t x = 0; x < int32_t(width); ++x, row += 3)
                row[0] = row[1] = row[2] = maps[0].Sample(x, y);
        } else if (sel.Model == TModel::RGB) {
            for (int32_t x = 0; x < int32_t(width); ++x, row += 3) {
                row[2] = maps[0].Sample(x, y);
                row[1] = maps[1].Sample(x, y);
                row[0] = maps[2].Sample(x, y);
            }
        } else {
            // Example: lum 100, cb 128, cr 255 gives R = 278, clamped to 255, G = 100 + 0 - 91 = 9
            // and B = 100.
            for (int32_t x = 0; x < int32_t(width); ++x, row += 3) {
                const int lum = maps[0].Sample(x, y);
                const uint8_t cb = maps[1].Sample(x, y), cr = maps[2].Sample(x, y);
                row[2] = Clamp8(lum + t.CrR[cr]);
                row[1] = Clamp8(lum + t.CbG[cb] + t.CrG[cr]);
                row[0] = Clamp8(lum + t.CbB[cb]);
            }
        }
        // After an abort the decode stops, leaving the bitmap's remaining rows unwritten.
        progress.Counter = y;
        progress.Step();
        if (progress.Aborted()) return;
    }
}

}  // namespace velmora
