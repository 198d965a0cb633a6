// PNG binding on libpng 1.6.
//
// libpng reports errors by longjmp to the last setjmp of its structure. Every
// call that may raise one runs inside Guarded(), whose body owns nothing with
// a destructor: buffers, bitmaps and the library structures live in the
// caller's frame and are released by their owners whatever way the call
// ends. The callbacks never let a C++ exception into libpng's frames; they
// catch it and turn it into a library error (reads) or the abort flag (writes).
#include "formats/png/png.h"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "formats/params.h"
#include "image/bitmap.h"
#include "image/layout_conversion.h"
#include "image/mask.h"
#include "image/quantizer.h"
#include "io/progress.h"
#include "io/stream_util.h"

namespace velmora {

namespace {

constexpr const char* kCreateError = "Error on creating PNG";
constexpr uint8_t kSignature[8] = {137, 80, 78, 71, 13, 10, 26, 10};

// --- library glue -----------------------------------------------------------

struct TPngIO {
    TStream* stream = nullptr;
    const TIEProgressInfo* progress = nullptr;
    bool writeFailed = false;
};

// libpng's text of the error that ended a call, kept for the caller.
struct TPngMessage {
    char text[160] = {};
};

constexpr const char* kShortRead = "unexpected end of file";

[[noreturn]] void OnPngError(png_structp png, png_const_charp message) {
    if (auto* m = static_cast<TPngMessage*>(png_get_error_ptr(png)); m && message) {
        std::strncpy(m->text, message, sizeof m->text - 1);
        m->text[sizeof m->text - 1] = 0;
    }
    png_longjmp(png, 1);
}
void OnPngWarning(png_structp, png_const_charp) {}

void OnPngRead(png_structp png, png_bytep data, size_t length) {
    auto* io = static_cast<TPngIO*>(png_get_io_ptr(png));
    int64_t got = -1;
    try {
        got = io->stream->Read(data, int64_t(length));
    } catch (...) {
        got = -1;
    }
    // Outside the handler: the jump must not leave a live exception behind.
    if (got != int64_t(length)) png_error(png, kShortRead);
}

void OnPngWrite(png_structp png, png_bytep data, size_t length) {
    auto* io = static_cast<TPngIO*>(png_get_io_ptr(png));
    if (io->writeFailed) return;  // nothing after a gap in the file
    int64_t put = -1;
    try {
        put = io->stream->Write(data, int64_t(length));
    } catch (...) {
        put = -1;
    }
    if (put != int64_t(length)) {
        io->writeFailed = true;
        io->progress->Abort();
    }
}

void OnPngFlush(png_structp) {}

// Runs `body` with libpng's error exit pointing here; an error inside it makes
// the call return false. The body must not create objects with destructors
// (the jump would skip them).
template <typename F>
bool Guarded(png_structp png, F&& body) {
    if (setjmp(png_jmpbuf(png))) return false;
    body();
    return true;
}

// libpng sizes (and zero-fills) a chunk's buffer from its length field before
// it reads the data: no single block may exceed what the stream still holds,
// with room for the row buffers and inflated text of a small file.
png_voidp PngAllocate(png_structp png, png_alloc_size_t size) {
    const auto* limit = static_cast<const int64_t*>(png_get_mem_ptr(png));
    if (limit && size > png_alloc_size_t(*limit)) return nullptr;
    return std::malloc(size);
}

void PngFree(png_structp, png_voidp p) { std::free(p); }

constexpr int64_t kMinAllocationLimit = 16 << 20;

class TPngReadStruct {
public:
    explicit TPngReadStruct(int64_t allocationLimit)
        : m_limit(std::max(allocationLimit, kMinAllocationLimit)) {
        png = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, &message, OnPngError, OnPngWarning, &m_limit,
                                       PngAllocate, PngFree);
        if (png) info = png_create_info_struct(png);
    }
    ~TPngReadStruct() {
        if (png) png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
    }
    TPngReadStruct(const TPngReadStruct&) = delete;
    TPngReadStruct& operator=(const TPngReadStruct&) = delete;
    bool Ok() const { return png && info; }

    // Fails the load with libpng's reason (or just aborts when it gave none).
    void Fail(const TIEProgressInfo& progress) const {
        if (!message.text[0]) {
            progress.Abort();
            return;
        }
        const bool shortRead = std::strcmp(message.text, kShortRead) == 0;
        progress.Fail(shortRead ? TIEResultCode::Truncated : TIEResultCode::Invalid,
                      std::string("libpng: ") + message.text);
    }

    png_structp png = nullptr;
    png_infop info = nullptr;
    TPngMessage message;

private:
    int64_t m_limit;
};

class TPngWriteStruct {
public:
    TPngWriteStruct() {
        png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, OnPngError, OnPngWarning);
        if (png) info = png_create_info_struct(png);
    }
    ~TPngWriteStruct() {
        if (png) png_destroy_write_struct(&png, info ? &info : nullptr);
    }
    TPngWriteStruct(const TPngWriteStruct&) = delete;
    TPngWriteStruct& operator=(const TPngWriteStruct&) = delete;
    bool Ok() const { return png && info; }

    png_structp png = nullptr;
    png_infop info = nullptr;
};

// --- text --------------------------------------------------------------------
// The library's strings are UTF-8; tEXt and zTXt chunks and every keyword
// are Latin-1, iTXt texts UTF-8.

std::string Latin1ToUtf8(const char* s, size_t n) {
    std::string out;
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        const auto c = static_cast<uint8_t>(s[i]);
        if (c < 0x80) {
            out += char(c);
        } else {
            out += char(0xC0 | c >> 6);
            out += char(0x80 | (c & 0x3F));
        }
    }
    return out;
}

bool IsValidUtf8(const std::string& s) {
    for (size_t i = 0; i < s.size();) {
        const auto c = static_cast<uint8_t>(s[i]);
        size_t n;
        if (c < 0x80)
            n = 0;
        else if (c >= 0xC2 && c <= 0xDF)
            n = 1;
        else if ((c & 0xF0) == 0xE0)
            n = 2;
        else if (c >= 0xF0 && c <= 0xF4)
            n = 3;
        else
            return false;
        if (s.size() - i - 1 < n) return false;
        for (size_t k = 1; k <= n; ++k)
            if ((static_cast<uint8_t>(s[i + k]) & 0xC0) != 0x80) return false;
        i += n + 1;
    }
    return true;
}

// UTF-8 text as Latin-1; false when it holds characters beyond Latin-1. Bytes
// that are not UTF-8 at all are taken as Latin-1 already.
bool ToLatin1(const std::string& s, std::string& out) {
    if (!IsValidUtf8(s)) {
        out = s;
        return true;
    }
    out.clear();
    for (size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<uint8_t>(s[i]);
        if (c < 0x80) {
            out += char(c);
        } else if ((c & 0xE0) == 0xC0) {
            const uint32_t cp = uint32_t(c & 0x1F) << 6 | (static_cast<uint8_t>(s[i + 1]) & 0x3F);
            if (cp > 0xFF) return false;
            out += char(cp);
            ++i;
        } else {
            return false;
        }
    }
    return true;
}

// A keyword PNG accepts: 1 to 79 printable Latin-1 characters, no leading,
// trailing or doubled space. libpng refuses the whole file for a bad one.
bool IsValidKeyword(const std::string& k) {
    if (k.empty() || k.size() > 79 || k.front() == ' ' || k.back() == ' ') return false;
    for (size_t i = 0; i < k.size(); ++i) {
        const auto c = static_cast<uint8_t>(k[i]);
        if (c < 32 || (c > 126 && c < 161)) return false;
        if (c == ' ' && i > 0 && k[i - 1] == ' ') return false;
    }
    return true;
}

// Appends the text chunks the library holds from index `from` on; returns
// how many it holds.
int AppendTexts(png_structp png, png_infop info, int from, TIOParamsVals& params) {
    png_textp text = nullptr;
    int count = 0;
    png_get_text(png, info, &text, &count);
    for (int i = from; i < count; ++i) {
        const png_text& t = text[i];
        const char* value = t.text ? t.text : "";
        std::string key = Latin1ToUtf8(t.key, std::strlen(t.key));
        std::string v;
        if (t.compression == PNG_ITXT_COMPRESSION_NONE || t.compression == PNG_ITXT_COMPRESSION_zTXt)
            v.assign(value, t.itxt_length);
        else
            v = Latin1ToUtf8(value, t.text_length);
        params.PngTextKeys.push_back(std::move(key));
        params.PngTextValues.push_back(std::move(v));
    }
    return count;
}

// --- decoding --------------------------------------------------------------------

struct THeader {
    png_uint_32 width = 0, height = 0;
    int depth = 0, colorType = 0, interlace = 0;
};

int32_t DpiFromPixelsPerMetre(png_uint_32 ppm) {
    const double dpi = std::nearbyint(double(ppm) / 100.0 * 2.54);
    return dpi >= 1 && dpi <= INT32_MAX ? int32_t(dpi) : kDefaultDpi;
}

// bKGD at the file's own depth, as an 8-bit colour.
void ReadBackground(png_structp png, png_infop info, const THeader& h, const TIOParamsVals& params,
                    TRGB& out) {
    png_color_16p bg = nullptr;
    if (!png_get_bKGD(png, info, &bg) || !bg) return;
    auto scale = [&](uint32_t v) -> uint8_t {
        if (h.depth == 16) return uint8_t(v >> 8);
        if (h.depth == 8) return uint8_t(v);
        const uint32_t max = (1u << h.depth) - 1;
        return uint8_t(std::min(v, max) * 255 / max);
    };
    switch (h.colorType) {
        case PNG_COLOR_TYPE_PALETTE:
            if (bg->index < params.ColorMap.size()) out = params.ColorMap[bg->index];
            break;
        case PNG_COLOR_TYPE_GRAY:
        case PNG_COLOR_TYPE_GRAY_ALPHA: {
            const uint8_t g = scale(bg->gray);
            out = TRGB{g, g, g};
            break;
        }
        default: out = TRGB{scale(bg->blue), scale(bg->green), scale(bg->red)}; break;
    }
}

void FillParams(png_structp png, png_infop info, const THeader& h, TIOParamsVals& params) {
    params.ImageCount = 1;
    params.Width = params.OriginalWidth = int32_t(h.width);
    params.Height = params.OriginalHeight = int32_t(h.height);
    params.BitsPerSample = h.depth;
    switch (h.colorType) {
        case PNG_COLOR_TYPE_RGB: params.SamplesPerPixel = 3; break;
        case PNG_COLOR_TYPE_GRAY_ALPHA: params.SamplesPerPixel = 2; break;
        case PNG_COLOR_TYPE_RGB_ALPHA: params.SamplesPerPixel = 4; break;
        default: params.SamplesPerPixel = 1; break;
    }
    png_uint_32 xr = 0, yr = 0;
    int unit = 0;
    const bool metric = png_get_pHYs(png, info, &xr, &yr, &unit) && unit == PNG_RESOLUTION_METER;
    params.SetDpiX(metric ? DpiFromPixelsPerMetre(xr) : kDefaultDpi);
    params.SetDpiY(metric ? DpiFromPixelsPerMetre(yr) : kDefaultDpi);
    params.FreeColorMap();
    png_colorp palette = nullptr;
    int count = 0;
    if (h.colorType == PNG_COLOR_TYPE_PALETTE && png_get_PLTE(png, info, &palette, &count) && palette) {
        for (int i = 0; i < std::min(count, 256); ++i)
            params.ColorMap.push_back(TRGB{palette[i].blue, palette[i].green, palette[i].red});
    }
    params.PngInterlaced = h.interlace != PNG_INTERLACE_NONE;
}

void SplitBGRA(const uint8_t* s, uint8_t* bgr, uint8_t* alpha, int32_t width) {
    for (int32_t x = 0; x < width; ++x, s += 4, bgr += 3) {
        bgr[0] = s[0];
        bgr[1] = s[1];
        bgr[2] = s[2];
        alpha[x] = s[3];
    }
}

// Transparency of the layouts that keep the file's samples (bilevel grey and
// the native layouts), where libpng does not expand tRNS into an alpha channel.
void ApplyTransparencyKey(png_structp png, png_infop info, const THeader& h, TIEBitmap& bitmap) {
    png_bytep trans = nullptr;
    int count = 0;
    png_color_16p key = nullptr;
    if (!png_get_tRNS(png, info, &trans, &count, &key)) return;
    TIEBitmap* alpha = bitmap.AlphaChannel();
    if (!alpha || alpha->IsEmpty()) return;
    const int32_t w = bitmap.Width();
    uint8_t table[256];
    std::fill_n(table, 256, uint8_t(255));
    if (h.colorType == PNG_COLOR_TYPE_PALETTE && trans) std::copy_n(trans, std::min(count, 256), table);
    const uint32_t gray = key ? key->gray : 0;
    for (int32_t y = 0; y < bitmap.Height(); ++y) {
        const uint8_t* s = bitmap.Scanline(y);
        uint8_t* a = alpha->Scanline(y);
        switch (bitmap.Layout()) {
            case ieBW1:
                for (int32_t x = 0; x < w; ++x)
                    a[x] = uint32_t((s[x >> 3] >> (7 - (x & 7))) & 1) == gray ? 0 : 255;
                break;
            case iePal8:
                for (int32_t x = 0; x < w; ++x) a[x] = table[s[x]];
                break;
            case ieGray8: {
                // Held at 8 bits: a 16-bit key compares by its high byte.
                const uint32_t k = h.depth == 16 ? gray >> 8 : gray;
                for (int32_t x = 0; x < w; ++x) a[x] = s[x] == k ? 0 : 255;
                break;
            }
            case ieGray16:
                for (int32_t x = 0; x < w; ++x) a[x] = LoadLE16(s + 2 * x) == gray ? 0 : 255;
                break;
            default: return;
        }
    }
    alpha->SetAlphaFull(false);
}

void DecodeImpl(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, bool headerOnly,
                TIEProgressInfo& progress) {
    TPngReadStruct r(stream.Size() - stream.Position());
    if (!r.Ok()) {
        progress.Abort();
        return;
    }
    TPngIO io;
    io.stream = &stream;
    io.progress = &progress;
    png_set_read_fn(r.png, &io, OnPngRead);

    THeader h;
    const bool infoOk = Guarded(r.png, [&] {
        png_read_info(r.png, r.info);
        png_get_IHDR(r.png, r.info, &h.width, &h.height, &h.depth, &h.colorType, &h.interlace, nullptr,
                     nullptr);
    });
    if (!infoOk) {
        r.Fail(progress);
        return;
    }
    params.PngTextKeys.clear();
    params.PngTextValues.clear();
    const int textsBefore = AppendTexts(r.png, r.info, 0, params);
    FillParams(r.png, r.info, h, params);
    ReadBackground(r.png, r.info, h, params, params.PngBackground);
    if (headerOnly) return;

    const int32_t width = int32_t(h.width), height = int32_t(h.height);
    const bool native = params.NativePixelFormat && (h.depth == 8 || h.depth == 16) &&
                        (h.colorType == PNG_COLOR_TYPE_GRAY || h.colorType == PNG_COLOR_TYPE_PALETTE);
    const bool bilevel = h.depth == 1 && h.colorType == PNG_COLOR_TYPE_GRAY;
    TIEPixelLayout want = ieRGB24;
    if (bilevel)
        want = ieBW1;
    else if (native)
        want = h.colorType == PNG_COLOR_TYPE_PALETTE ? iePal8 : h.depth == 16 ? ieGray16 : ieGray8;
    if (!IEImageSizeAllowed(width, height, want) || !bitmap.Allocate(width, height, want)) {
        progress.Abort();
        return;
    }
    // A platform raster holds ieGray16 as ieGray8: take the high bytes then.
    const TIEPixelLayout layout = bitmap.Layout();
    if (layout == iePal8) {
        TRGB pal[256] = {};  // a short PLTE leaves the rest black
        std::copy(params.ColorMap.begin(), params.ColorMap.end(), pal);
        bitmap.SetPalette(pal, 256);
        bitmap.SetPaletteColors(1 << h.depth);
    }

    int passes = 1;
    size_t rowBytes = 0;
    int channels = 0;
    const bool transformsOk = Guarded(r.png, [&] {
        if (native) {
            if (h.depth == 16) {
                if (layout == ieGray16)
                    png_set_swap(r.png);
                else
                    png_set_strip_16(r.png);
            }
        } else if (!bilevel) {
            // Palette and low-depth grey to 8-bit samples, tRNS to an alpha
            // channel, grey to truecolour, samples in blue-green-red order. No
            // gamma or background composition: samples arrive as stored.
            png_set_expand(r.png);
            if (h.depth == 16) png_set_strip_16(r.png);
            if (h.colorType == PNG_COLOR_TYPE_GRAY || h.colorType == PNG_COLOR_TYPE_GRAY_ALPHA)
                png_set_gray_to_rgb(r.png);
            png_set_bgr(r.png);
        }
        passes = png_set_interlace_handling(r.png);
        png_read_update_info(r.png, r.info);
        rowBytes = png_get_rowbytes(r.png, r.info);
        channels = png_get_channels(r.png, r.info);
    });
    if (!transformsOk) {
        r.Fail(progress);
        return;
    }
    const bool withAlpha = channels == 4;
    const bool interlaced = passes > 1;
    const size_t expected = withAlpha ? size_t(width) * 4 : size_t(RowLength(width, bitmap.BitCount(), 8));
    if (rowBytes != expected || (withAlpha && layout != ieRGB24)) {
        progress.Abort();  // not what the transformations promise
        return;
    }
    std::vector<uint8_t> rows;
    TIEBitmap* alpha = nullptr;
    if (withAlpha) {
        // Interlaced passes accumulate in a whole-image buffer.
        const int32_t bufferRows = interlaced ? height : 1;
        if (!IEBufferSizeAllowed(width, bufferRows, 32)) {
            progress.Abort();
            return;
        }
        rows.assign(rowBytes * size_t(bufferRows), 0);
        alpha = bitmap.AlphaChannel();
        if (!alpha || alpha->IsEmpty()) {
            progress.Abort();
            return;
        }
        alpha->SetAlphaFull(false);
    }

    progress.Begin(height * passes);
    int32_t rowsRead = 0;  // of the last pass
    const bool rowsOk = Guarded(r.png, [&] {
        for (int pass = 0; pass < passes && !progress.Aborted(); ++pass) {
            progress.LastPercent = -1;
            for (int32_t y = 0; y < height; ++y) {
                if (withAlpha) {
                    uint8_t* buf = rows.data() + (interlaced ? size_t(y) * rowBytes : 0);
                    png_read_row(r.png, buf, nullptr);
                    if (!interlaced) SplitBGRA(buf, bitmap.Scanline(y), alpha->Scanline(y), width);
                } else {
                    png_read_row(r.png, bitmap.Scanline(y), nullptr);
                }
                if (pass == passes - 1) rowsRead = y + 1;
                if (!progress.Advance()) break;
            }
        }
    });
    if (withAlpha && interlaced) {
        for (int32_t y = 0; y < height; ++y)
            SplitBGRA(rows.data() + size_t(y) * rowBytes, bitmap.Scanline(y), alpha->Scanline(y), width);
    }
    if (!rowsOk) {
        // Rows read before the data ended are kept (the rest stay as
        // allocated); a picture with none of its rows fails.
        if (rowsRead > 0 && !interlaced) {
            progress.Warn(TIEResultCode::Truncated, std::string("libpng: ") + r.message.text + " after row " +
                                                        std::to_string(rowsRead) + " of " +
                                                        std::to_string(height));
        } else {
            r.Fail(progress);
        }
    } else if (!progress.Aborted()) {
        // Whatever follows the pixels (text, the end chunk) may be damaged
        // without costing the picture.
        if (Guarded(r.png, [&] { png_read_end(r.png, r.info); }))
            AppendTexts(r.png, r.info, textsBefore, params);
        else
            progress.Warn(TIEResultCode::Invalid, std::string("libpng: ") + r.message.text);
    }
    if (bilevel || native) ApplyTransparencyKey(r.png, r.info, h, bitmap);
}

// --- encoding ------------------------------------------------------------------

// How each written row is produced from the source image.
enum class TRowKind : uint8_t {
    SourceRow,       // the source row as it stands (bits, indexes, grey bytes, B,G,R)
    Quantized,       // ieRGB24 through the quantizer
    QuantizedAlpha,  // quantizer index + 1 where opaque, 0 (transparent) elsewhere
    Gray8,           // grey of each pixel
    Gray16,          // ieGray16 words, other greys x 257; big-endian
    GrayAlpha8,
    GrayAlpha16,
    BGRA,  // ieRGB24 and the mask
};

struct TPngPlan {
    int colorType = PNG_COLOR_TYPE_RGB;
    int depth = 8;
    TIEBitmap* source = nullptr;
    TIEBitmap converted;  // the source in the layout the rows need, when the bitmap is not
    std::unique_ptr<TIEQuantizer> quantizer;
    std::vector<png_color> palette;
    std::vector<png_byte> trans;
    TRowKind rows = TRowKind::SourceRow;
    const TIEMask* mask = nullptr;
    png_color_16 background{};
    bool bgrOrder = false;
};

bool IsListedLayout(TIEPixelLayout l) {
    return l == ieBW1 || l == iePal8 || l == ieGray8 || l == ieGray16 || l == ieRGB24;
}

// An ieRGB24 copy of any layout; the source is left as it is.
bool CopyAsRGB24(const TIEBitmap& source, TIEBitmap& out) {
    if (!out.Allocate(source.Width(), source.Height(), ieRGB24)) return false;
    for (int32_t y = 0; y < source.Height(); ++y) ReadRowAsBGR(source, y, out.Scanline(y));
    return true;
}

void UseRGB24(TPngPlan& plan) {
    if (plan.source->Layout() == ieRGB24) return;
    if (!CopyAsRGB24(*plan.source, plan.converted)) throw EInvalidGraphic(kCreateError);
    plan.source = &plan.converted;
}

inline uint8_t MaskAt(const TIEMask& m, const uint8_t* row, int32_t x) {
    if (m.BitsPerPixel() == 8) return row[x];
    return ((row[x >> 3] >> (7 - (x & 7))) & 1) ? 255 : 0;
}

bool HasPartialAlpha(const TIEMask& m) {
    if (m.BitsPerPixel() != 8) return false;
    for (int32_t y = 0; y < m.Height(); ++y) {
        const uint8_t* row = m.Row(y);
        for (int32_t x = 0; x < m.Width(); ++x)
            if (row[x] != 0 && row[x] != 255) return true;
    }
    return false;
}

png_color ToPng(TRGB c) { return png_color{c.r, c.g, c.b}; }

// The palette entry nearest to `c` (sum of absolute differences, first of equals).
int NearestEntry(const std::vector<png_color>& palette, TRGB c, int from = 0) {
    int best = from, bestDistance = INT32_MAX;
    for (int i = from; i < int(palette.size()); ++i) {
        const png_color& p = palette[size_t(i)];
        const int d = std::abs(p.red - c.r) + std::abs(p.green - c.g) + std::abs(p.blue - c.b);
        if (d < bestDistance) {
            bestDistance = d;
            best = i;
        }
    }
    return best;
}

// One bit per pixel: black-and-white as grey; any other one or two colours
// as a two-entry palette, so their colours survive; more colours reduced.
void PlanBilevel(TPngPlan& plan, TIEBitmap& bitmap, TRGB background) {
    plan.depth = 1;
    plan.rows = TRowKind::SourceRow;
    if (bitmap.Layout() == ieBW1) {
        plan.colorType = PNG_COLOR_TYPE_GRAY;
        plan.source = &bitmap;
    } else {
        // The results go to plan.converted, which may hold the source itself.
        TIEBitmap held;
        if (plan.source == &plan.converted) {
            plan.converted.SwapOut(held);
            plan.source = &held;
        }
        TRGB c0{}, c1{};
        if (TwoColorReduction(*plan.source, plan.converted, c0, c1)) {
            const bool blackWhite = c0 == TRGB{0, 0, 0} && c1 == TRGB{255, 255, 255};
            plan.colorType = blackWhite ? PNG_COLOR_TYPE_GRAY : PNG_COLOR_TYPE_PALETTE;
            if (!blackWhite) plan.palette = {ToPng(c0), ToPng(c1)};
        } else if (IsSingleColor(*plan.source, c0)) {
            if (!plan.converted.Allocate(bitmap.Width(), bitmap.Height(), ieBW1))
                throw EInvalidGraphic(kCreateError);
            plan.colorType = PNG_COLOR_TYPE_PALETTE;
            plan.palette = {ToPng(c0)};
        } else {
            TIEBitmap rgb;
            const TIEBitmap* from = plan.source;
            if (from->Layout() != ieRGB24) {
                if (!CopyAsRGB24(*from, rgb)) throw EInvalidGraphic(kCreateError);
                from = &rgb;
            }
            if (!plan.converted.Allocate(bitmap.Width(), bitmap.Height(), ieBW1))
                throw EInvalidGraphic(kCreateError);
            plan.converted.CopyAndConvert(const_cast<TIEBitmap&>(*from));
            plan.colorType = PNG_COLOR_TYPE_GRAY;
        }
        plan.source = &plan.converted;
    }
    if (plan.colorType == PNG_COLOR_TYPE_PALETTE) {
        plan.background.index = png_byte(NearestEntry(plan.palette, background));
    } else {
        plan.background.gray = GrayOf(background) >= 128 ? 1 : 0;
    }
}

// The quantizer of a palette written with a transparent entry: pixels that
// are not opaque take the colour of an opaque one, so they claim no entry.
std::unique_ptr<TIEQuantizer> QuantizeOpaque(const TIEBitmap& rgb, const TIEMask& mask, int32_t colors,
                                             TRGB* palette) {
    TIEBitmap copy;
    if (!copy.Allocate(rgb.Width(), rgb.Height(), ieRGB24)) throw EInvalidGraphic(kCreateError);
    bool haveFill = false;
    uint8_t fill[3] = {0, 0, 0};
    for (int32_t y = 0; y < rgb.Height() && !haveFill; ++y) {
        const uint8_t* s = rgb.Scanline(y);
        const uint8_t* m = mask.Row(y);
        for (int32_t x = 0; x < rgb.Width(); ++x) {
            if (MaskAt(mask, m, x) == 255) {
                std::memcpy(fill, s + 3 * x, 3);
                haveFill = true;
                break;
            }
        }
    }
    const size_t bytes = size_t(rgb.Width()) * 3;
    for (int32_t y = 0; y < rgb.Height(); ++y) {
        const uint8_t* s = rgb.Scanline(y);
        uint8_t* d = copy.Scanline(y);
        std::memcpy(d, s, bytes);
        const uint8_t* m = mask.Row(y);
        for (int32_t x = 0; x < rgb.Width(); ++x)
            if (MaskAt(mask, m, x) != 255) std::memcpy(d + 3 * x, fill, 3);
    }
    return std::make_unique<TIEQuantizer>(copy, colors, palette);
}

void PlanImage(TPngPlan& plan, TIEBitmap& bitmap, TIOParamsVals& params, const TIEMask* mask) {
    const bool alpha = mask && !mask->IsEmpty() && !mask->Full() && mask->Width() == bitmap.Width() &&
                       mask->Height() == bitmap.Height();
    if (params.SamplesPerPixel == 1 && params.BitsPerSample != 1 && params.BitsPerSample != 8 &&
        params.BitsPerSample != 16)
        params.BitsPerSample = 8;
    const int bits = params.BitsPerSample;
    const TRGB bg = params.PngBackground;
    plan.source = &bitmap;
    // Layouts the rows are not built from are read through an ieRGB24 copy.
    if (!IsListedLayout(bitmap.Layout())) UseRGB24(plan);

    auto truecolour = [&] {
        plan.colorType = alpha ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB;
        plan.depth = 8;
        UseRGB24(plan);
        plan.rows = alpha ? TRowKind::BGRA : TRowKind::SourceRow;
        plan.bgrOrder = true;
        plan.background.red = bg.r;
        plan.background.green = bg.g;
        plan.background.blue = bg.b;
        if (alpha) plan.mask = mask;
    };
    auto grey = [&](bool withAlpha) {
        plan.depth = bits == 16 ? 16 : 8;
        plan.colorType = withAlpha ? PNG_COLOR_TYPE_GRAY_ALPHA : PNG_COLOR_TYPE_GRAY;
        if (withAlpha) {
            plan.rows = plan.depth == 16 ? TRowKind::GrayAlpha16 : TRowKind::GrayAlpha8;
            plan.mask = mask;
        } else if (plan.depth == 16) {
            plan.rows = TRowKind::Gray16;
        } else {
            plan.rows = plan.source->Layout() == ieGray8 ? TRowKind::SourceRow : TRowKind::Gray8;
        }
        const uint32_t g = uint32_t(GrayOf(bg));
        plan.background.gray = png_uint_16(plan.depth == 16 ? g * 257 : g);
    };

    if (params.SamplesPerPixel != 1) {
        truecolour();
        return;
    }
    if (bits == 1) {
        PlanBilevel(plan, bitmap, bg);
        return;
    }
    if (plan.source->Layout() == ieBW1) UseRGB24(plan);
    if (alpha) {
        // A palette holds one transparent entry: partial opacity goes to
        // truecolour with alpha, and a grey image to grey with alpha (a grey
        // palette of 255 levels would not hold its 256).
        if (HasPartialAlpha(*mask)) {
            truecolour();
            return;
        }
        if (plan.source->IsGrayScale()) {
            grey(true);
            return;
        }
        UseRGB24(plan);
        const int32_t colors = std::min(1 << std::min(bits, 8), 255);
        TRGB pal[256] = {};
        plan.quantizer = QuantizeOpaque(*plan.source, *mask, colors, pal);
        plan.colorType = PNG_COLOR_TYPE_PALETTE;
        plan.depth = 8;
        plan.palette.assign(size_t(std::min(colors + 1, 256)), png_color{0, 0, 0});
        plan.palette[0] = ToPng(bg);
        for (int i = 1; i < int(plan.palette.size()); ++i) plan.palette[size_t(i)] = ToPng(pal[i - 1]);
        plan.trans = {0};
        plan.rows = TRowKind::QuantizedAlpha;
        plan.mask = mask;
        plan.background.index = 0;  // entry 0 is the background colour
        return;
    }
    TRGB pal[256] = {};
    plan.quantizer = std::make_unique<TIEQuantizer>(*plan.source, 256, pal);
    if (plan.quantizer->IsGray()) {
        grey(false);
        return;
    }
    plan.colorType = PNG_COLOR_TYPE_PALETTE;
    plan.depth = 8;  // palettes never go deeper
    plan.palette.resize(256);
    for (int i = 0; i < 256; ++i) plan.palette[size_t(i)] = ToPng(pal[i]);
    plan.rows = plan.source->Layout() == iePal8 ? TRowKind::SourceRow : TRowKind::Quantized;
    int index = plan.source->Layout() == ieRGB24 ? plan.quantizer->Index(bg) : -1;
    if (index < 0 || index > 255 ||
        !(plan.palette[size_t(index)].red == bg.r && plan.palette[size_t(index)].green == bg.g &&
          plan.palette[size_t(index)].blue == bg.b))
        index = NearestEntry(plan.palette, bg);
    plan.background.index = png_byte(index);
}

// The grey bytes of row y of a listed layout.
void GrayRow(const TIEBitmap& s, int32_t y, uint8_t* out) {
    const uint8_t* row = s.Scanline(y);
    const int32_t w = s.Width();
    switch (s.Layout()) {
        case ieGray8: std::memcpy(out, row, size_t(w)); break;
        case ieGray16:
            for (int32_t x = 0; x < w; ++x) out[x] = row[2 * x + 1];
            break;
        case iePal8: {
            TRGB pal[256] = {};
            std::copy_n(s.Palette(), std::min(s.PaletteCount(), 256), pal);
            for (int32_t x = 0; x < w; ++x) out[x] = pal[row[x]].r;
            break;
        }
        default:  // ieRGB24 of a grey image: its red channel is its grey
            for (int32_t x = 0; x < w; ++x) out[x] = row[3 * x + 2];
            break;
    }
}

// Builds row y into `buf` (or returns a row of the source).
const uint8_t* BuildRow(TPngPlan& plan, int32_t y, uint8_t* buf, uint8_t* gray) {
    const TIEBitmap& s = *plan.source;
    const int32_t w = s.Width();
    const uint8_t* row = s.Scanline(y);
    switch (plan.rows) {
        case TRowKind::SourceRow: return row;
        case TRowKind::Quantized: {
            const TIEQuantizer& q = *plan.quantizer;
            for (int32_t x = 0; x < w; ++x, row += 3)
                buf[x] = uint8_t(q.Index(uint32_t(row[2]) << 16 | uint32_t(row[1]) << 8 | row[0]));
            return buf;
        }
        case TRowKind::QuantizedAlpha: {
            const TIEQuantizer& q = *plan.quantizer;
            const uint8_t* m = plan.mask->Row(y);
            for (int32_t x = 0; x < w; ++x, row += 3) {
                buf[x] = MaskAt(*plan.mask, m, x) == 255
                             ? uint8_t(q.Index(uint32_t(row[2]) << 16 | uint32_t(row[1]) << 8 | row[0]) + 1)
                             : 0;
            }
            return buf;
        }
        case TRowKind::Gray8: GrayRow(s, y, buf); return buf;
        case TRowKind::Gray16:
            if (s.Layout() == ieGray16) {
                for (int32_t x = 0; x < w; ++x) {
                    buf[2 * x] = row[2 * x + 1];
                    buf[2 * x + 1] = row[2 * x];
                }
            } else {
                GrayRow(s, y, gray);
                for (int32_t x = 0; x < w; ++x) buf[2 * x] = buf[2 * x + 1] = gray[x];
            }
            return buf;
        case TRowKind::GrayAlpha8: {
            GrayRow(s, y, gray);
            const uint8_t* m = plan.mask->Row(y);
            for (int32_t x = 0; x < w; ++x) {
                buf[2 * x] = gray[x];
                buf[2 * x + 1] = MaskAt(*plan.mask, m, x);
            }
            return buf;
        }
        case TRowKind::GrayAlpha16: {
            const uint8_t* m = plan.mask->Row(y);
            if (s.Layout() != ieGray16) GrayRow(s, y, gray);
            for (int32_t x = 0; x < w; ++x) {
                uint8_t* d = buf + 4 * x;
                if (s.Layout() == ieGray16) {
                    d[0] = row[2 * x + 1];
                    d[1] = row[2 * x];
                } else {
                    d[0] = d[1] = gray[x];
                }
                d[2] = d[3] = MaskAt(*plan.mask, m, x);
            }
            return buf;
        }
        case TRowKind::BGRA: {
            const uint8_t* m = plan.mask->Row(y);
            for (int32_t x = 0; x < w; ++x, row += 3) {
                uint8_t* d = buf + 4 * x;
                d[0] = row[0];
                d[1] = row[1];
                d[2] = row[2];
                d[3] = MaskAt(*plan.mask, m, x);
            }
            return buf;
        }
    }
    return row;
}

// Keywords and texts as the chunks store them; invalid keywords are left out.
struct TPngTexts {
    std::vector<std::string> keys, values;
    std::vector<png_text> chunks;
};

void PrepareTexts(const TIOParamsVals& params, TPngTexts& t) {
    const size_t n = std::min(params.PngTextKeys.size(), params.PngTextValues.size());
    std::vector<int> compression;
    for (size_t i = 0; i < n; ++i) {
        std::string key, value;
        if (!ToLatin1(params.PngTextKeys[i], key) || !IsValidKeyword(key)) continue;
        int kind = PNG_TEXT_COMPRESSION_NONE;
        if (!ToLatin1(params.PngTextValues[i], value)) {
            // Beyond Latin-1: an international text chunk keeps it as UTF-8.
            value = params.PngTextValues[i];
            kind = PNG_ITXT_COMPRESSION_NONE;
        }
        t.keys.push_back(std::move(key));
        t.values.push_back(std::move(value));
        compression.push_back(kind);
    }
    t.chunks.resize(t.keys.size());
    for (size_t i = 0; i < t.keys.size(); ++i) {
        png_text& c = t.chunks[i];
        std::memset(&c, 0, sizeof c);
        c.compression = compression[i];
        c.key = t.keys[i].data();
        c.text = t.values[i].data();
        if (c.compression == PNG_TEXT_COMPRESSION_NONE)
            c.text_length = t.values[i].size();
        else
            c.itxt_length = t.values[i].size();
    }
}

void EncodeImpl(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, const TIEMask* mask,
                TIEProgressInfo& progress) {
    TPngWriteStruct w;
    if (!w.Ok()) throw EInvalidGraphic(kCreateError);
    TPngIO io;
    io.stream = &stream;
    io.progress = &progress;
    png_set_write_fn(w.png, &io, OnPngWrite, OnPngFlush);

    TPngPlan plan;
    PlanImage(plan, bitmap, params, mask);
    TPngTexts texts;
    PrepareTexts(params, texts);
    const int32_t width = plan.source->Width(), height = plan.source->Height();
    const bool interlace = params.PngInterlaced;
    const int level = params.PngCompression;
    const int filter = params.PngFilter == 0   ? PNG_FILTER_NONE
                       : params.PngFilter == 1 ? PNG_FILTER_SUB
                       : params.PngFilter == 2 ? PNG_FILTER_PAETH
                                               : -1;
    const bool dpiOk = params.DpiX > 0 && params.DpiY > 0;
    const auto ppmX = png_uint_32(std::nearbyint(std::min(double(params.DpiX), 5.0e7) * 100 / 2.54));
    const auto ppmY = png_uint_32(std::nearbyint(std::min(double(params.DpiY), 5.0e7) * 100 / 2.54));

    int passes = 1;
    const bool headerOk = Guarded(w.png, [&] {
        png_set_IHDR(w.png, w.info, png_uint_32(width), png_uint_32(height), plan.depth, plan.colorType,
                     interlace ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_BASE,
                     PNG_FILTER_TYPE_BASE);
        if (!plan.palette.empty()) png_set_PLTE(w.png, w.info, plan.palette.data(), int(plan.palette.size()));
        if (!plan.trans.empty())
            png_set_tRNS(w.png, w.info, plan.trans.data(), int(plan.trans.size()), nullptr);
        png_set_bKGD(w.png, w.info, &plan.background);
        if (dpiOk) png_set_pHYs(w.png, w.info, ppmX, ppmY, PNG_RESOLUTION_METER);
        if (!texts.chunks.empty()) png_set_text(w.png, w.info, texts.chunks.data(), int(texts.chunks.size()));
        if (filter >= 0) png_set_filter(w.png, PNG_FILTER_TYPE_BASE, filter);
        if (level >= 0 && level <= 9) png_set_compression_level(w.png, level);
        // Fewer, larger IDAT chunks, and zlib's largest hash table: a little
        // faster and smaller on big images, at 256 KB of memory.
        png_set_compression_buffer_size(w.png, 1 << 17);
        png_set_compression_mem_level(w.png, 9);
        png_write_info(w.png, w.info);
        if (plan.bgrOrder) png_set_bgr(w.png);
        passes = png_set_interlace_handling(w.png);
    });
    if (!headerOk) throw EInvalidGraphic(kCreateError);

    const int samples = plan.colorType == PNG_COLOR_TYPE_RGB_ALPHA    ? 4
                        : plan.colorType == PNG_COLOR_TYPE_GRAY_ALPHA ? 2
                                                                      : 1;
    std::vector<uint8_t> buffer(size_t(width) * size_t(samples) * size_t(std::max(1, plan.depth / 8)) + 8);
    std::vector<uint8_t> gray(size_t(width) + 8);
    progress.Begin(height * passes);
    const bool rowsOk = Guarded(w.png, [&] {
        for (int pass = 0; pass < passes && !progress.Aborted(); ++pass) {
            for (int32_t y = 0; y < height; ++y) {
                png_write_row(w.png, BuildRow(plan, y, buffer.data(), gray.data()));
                if (!progress.Advance()) break;
            }
        }
    });
    if (!rowsOk) throw EInvalidGraphic(kCreateError);
    if (progress.Aborted()) return;
    if (!Guarded(w.png, [&] { png_write_end(w.png, w.info); })) throw EInvalidGraphic(kCreateError);
}

}  // namespace

void DecodePNG(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, bool headerOnly,
               TIEProgressInfo& progress) {
    try {
        DecodeImpl(stream, bitmap, params, headerOnly, progress);
    } catch (...) {
        progress.Abort();
    }
}

void EncodePNG(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, const TIEMask* mask,
               TIEProgressInfo& progress) {
    if (bitmap.IsEmpty()) throw EInvalidGraphic(kCreateError);
    EncodeImpl(stream, bitmap, params, mask, progress);
}

bool ProbePNG(TStream& stream) {
    try {
        TStreamPositionGuard guard(stream);
        uint8_t head[8] = {};
        if (stream.Read(head, 8) != 8) return false;
        return std::memcmp(head, kSignature, 4) == 0;
    } catch (...) {
        return false;
    }
}

bool DecodePNGImage(TStream& stream, TIEBitmap& bitmap) {
    TIOParamsVals params;
    bool aborted = false;
    TIEProgressInfo progress;
    progress.AbortFlag = &aborted;
    bitmap.RemoveAlphaChannel(false);
    DecodePNG(stream, bitmap, params, false, progress);
    if (aborted || bitmap.IsEmpty()) return false;
    if (bitmap.Layout() != ieRGB24) bitmap.ChangeLayout(ieRGB24);
    return bitmap.Layout() == ieRGB24;
}

}  // namespace velmora
