// The metafile rows of the format table: WMF and EMF pictures drawn at the
// size the import group asks for (their own size unless LoadMetafileScaled
// set one), with an alpha channel from a second drawing on a key colour.
#include <algorithm>
#include <span>
#include <vector>

#include "formats/metafile/metafile.h"
#include "formats/params.h"
#include "image/bitmap.h"
#include "io/format_table.h"
#include "io/image_io.h"
#include "io/progress.h"
#include "io/stream.h"

namespace velmora {

namespace {

// The colour of the second drawing: red 3, green 2, blue 1.
constexpr uint32_t kKeyColor = 0x030201;
// Metafiles larger than this are not read.
constexpr int64_t kMaxFileBytes = int64_t(1) << 30;

// Reads the whole metafile into memory, parses its header, works out the output size, plays the
// records onto a packed 32-bit pixel buffer and copies that into a 24-bit bitmap. When alpha is
// asked for, a second playback on a key colour marks as transparent every pixel the drawing left
// untouched. Details lists the header fields for display. The two format rows, WMF and EMF, share
// the same Load and Details. ReadAll takes everything from the stream's current position to its
// end and fails on an empty remainder, on more than 1 GiB, or on a short read.
bool ReadAll(TStream& stream, std::vector<uint8_t>& data, const TIEProgressInfo& progress) {
    const int64_t size = stream.Size() - stream.Position();
    if (size <= 0) {
        progress.Fail(TIEResultCode::Truncated, "the file is empty");
        return false;
    }
    if (size > kMaxFileBytes) {
        progress.Fail(TIEResultCode::OverLimit,
                      "the metafile has " + std::to_string(size) + " bytes, more than this reader accepts");
        return false;
    }
    data.resize(size_t(size));
    if (stream.Read(data.data(), size) != size) {
        progress.Fail(TIEResultCode::IOError, "the metafile could not be read");
        return false;
    }
    return true;
}

// The drawn size: the request of the import group applied to the picture's
// own size, then the longer side capped. The products are 64-bit.
bool DrawnSize(const TMetafileHeader& h, const TIOParamsVals& params, int64_t& w, int64_t& hh) {
    // A negative requested side keeps the aspect ratio from the other side. For example, a picture
    // of 800 x 600 asked for at width -1 and height 300 gives w = 800 * 300 / 600 = 400 and hh =
    // 300. Any other combination keeps the picture's own size.
    const int64_t mw = h.Width, mh = h.Height;
    const int64_t rw = params.MetafileWidth, rh = params.MetafileHeight;
    w = mw, hh = mh;
    if (rw > 0 && rh > 0) {
        w = rw, hh = rh;
    } else if (rw < 0 && rh > 0) {
        w = mw * rh / mh, hh = rh;
    } else if (rh < 0 && rw > 0) {
        hh = mh * rw / mw, w = rw;
    }
    const int64_t cap = MetafileMaxSize();
    // The longer side is set to the cap and the other is scaled in proportion. For example, with a
    // cap of 4000, a 20000 x 10000 picture becomes 4000 x (10000 * 4000 / 20000) = 4000 x 2000.
    if (w > cap || hh > cap) {
        if (hh > w) {
            w = w * cap / hh;
            hh = cap;
        } else {
            hh = hh * cap / w;
            w = cap;
        }
    }
    // Integer division can bring a thin side down to 0, which is reported as failure.
    return w > 0 && hh > 0;
}

void Draw(const std::vector<uint8_t>& data, const TMetafileHeader& header, std::vector<uint32_t>& pixels,
          int32_t w, int32_t h, uint32_t background, std::string& warning) {
    // The buffer starts as the background colour with its top byte cleared, so pixels no record
    // touches keep that colour. The stride passed on is w * 4 bytes because the rows are packed.
    pixels.assign(size_t(w) * size_t(h), background & 0xFFFFFF);
    const TMetafilePlayback played = PlayMetafile(data, header, pixels.data(), w, h, w * 4);
    // A later draw replaces the warning only when it has one of its own.
    if (!played.Warning.empty()) warning = played.Warning;
}

void LoadMetafile(TIECodecContext& ctx) {
    std::vector<uint8_t> data;
    if (!ReadAll(ctx.Stream, data, ctx.Progress)) return;
    TMetafileHeader header;
    std::string reason;
    if (!ReadMetafileHeader(data, header, reason)) {
        // The file was recognised as EMF, or as WMF with records, but gave no positive size.
        const bool sizeless =
            (header.Enhanced || header.RecordsOffset) && (header.Width <= 0 || header.Height <= 0);
        if (ctx.HeaderOnly && sizeless) {
            // The probe still tells the kind; drawing it fails with the reason.
            ctx.Params.FileType = header.Enhanced ? fkEMF : fkWMF;
            ctx.Params.Width = ctx.Params.Height = ctx.Params.OriginalWidth = ctx.Params.OriginalHeight = 0;
            return;
        }
        ctx.Progress.Fail(TIEResultCode::Invalid, reason);
        return;
    }
    int64_t w = 0, h = 0;
    if (!DrawnSize(header, ctx.Params, w, h)) {
        ctx.Progress.Fail(TIEResultCode::Invalid, "the metafile of " + std::to_string(header.Width) + " x " +
                                                      std::to_string(header.Height) +
                                                      " pixels has no pixels left at the size asked for");
        return;
    }
    // The parameters are filled in before the HeaderOnly return, so a probe reports the same size
    // a full load would draw.
    TIOParamsVals& p = ctx.Params;
    p.FileName.clear();
    p.FileType = header.Enhanced ? fkEMF : fkWMF;
    p.BitsPerSample = 8;
    p.SamplesPerPixel = 3;
    p.Width = p.OriginalWidth = int32_t(w);
    p.Height = p.OriginalHeight = int32_t(h);
    p.SetDpiX(kDefaultDpi);
    p.SetDpiY(kDefaultDpi);
    p.FreeColorMap();
    p.ImageCount = 1;
    if (ctx.HeaderOnly) return;

    // The size is checked before either the pixel buffer or the bitmap is allocated.
    if (!IEImageSizeAllowed(w, h, ieRGB32)) {
        ctx.Progress.Fail(TIEResultCode::OverLimit, "drawing the metafile at " + std::to_string(w) + " x " +
                                                        std::to_string(h) +
                                                        " pixels exceeds the pixel limit");
        return;
    }
    // Without an IO object the background is black.
    const uint32_t background = ctx.IO ? ctx.IO->Background() : 0;
    std::vector<uint32_t> pixels;
    std::string warning;
    ctx.Progress.Report(0);
    Draw(data, header, pixels, int32_t(w), int32_t(h), background, warning);
    ctx.Progress.Report(50);
    TIEBitmap& bitmap = ctx.Bitmap;
    if (!bitmap.Allocate(int32_t(w), int32_t(h), ieRGB24)) {
        ctx.Progress.Fail(TIEResultCode::OverLimit,
                          "no memory for a " + std::to_string(w) + " x " + std::to_string(h) + " image");
        return;
    }
    // Each 0x00RRGGBB pixel is written in byte order blue, green, red.
    for (int32_t y = 0; y < h; ++y) {
        uint8_t* row = bitmap.Scanline(y);
        const uint32_t* src = pixels.data() + size_t(y) * size_t(w);
        for (int32_t x = 0; x < w; ++x) {
            row[3 * x] = uint8_t(src[x]);
            row[3 * x + 1] = uint8_t(src[x] >> 8);
            row[3 * x + 2] = uint8_t(src[x] >> 16);
        }
    }
    // The image is first left without an alpha plane. Only the key-colour pass below adds one.
    bitmap.RemoveAlphaChannel(false);
    if (p.MetafileWithAlpha) {
        // Transparent where the second drawing left the key colour.
        Draw(data, header, pixels, int32_t(w), int32_t(h), kKeyColor, warning);
        TIEBitmap* alpha = bitmap.AlphaChannel();
        for (int32_t y = 0; y < h; ++y) {
            uint8_t* row = alpha->Scanline(y);
            const uint32_t* src = pixels.data() + size_t(y) * size_t(w);
            // Only the low 24 bits are compared, so the top byte of the pixel has no effect.
            for (int32_t x = 0; x < w; ++x) row[x] = (src[x] & 0xFFFFFF) == kKeyColor ? 0 : 255;
        }
        alpha->RecomputeAlphaFull();  // the plane's flag, which writers read
    }
    if (!warning.empty()) ctx.Progress.Warn(TIEResultCode::Invalid, warning);
    ctx.Progress.Report(100);
}

// The file is read with a progress object nobody watches, so failures here are silent. A header
// that does not parse yields a single row holding the reason.
void Details(TStream& stream, const TIOParamsVals&, std::vector<TIEDetail>& out) {
    std::vector<uint8_t> data;
    TIEProgressInfo quiet;
    if (!ReadAll(stream, data, quiet)) return;
    TMetafileHeader h;
    std::string reason;
    if (!ReadMetafileHeader(data, h, reason)) {
        out.push_back({"Metafile", reason});
        return;
    }
    auto num = [](int64_t v) { return std::to_string(v); };
    out.push_back({"Metafile", h.Enhanced    ? "enhanced (EMF)"
                               : h.Placeable ? "placeable WMF"
                                             : "standard WMF"});
    // Width and Height come from the header, already converted to pixels at 96 dpi.
    out.push_back({"Picture size", num(h.Width) + " x " + num(h.Height) + " pixels at 96 dpi"});
    if (h.Enhanced) {
        out.push_back({"Frame (0.01 mm)", num(h.Frame[0]) + ", " + num(h.Frame[1]) + " - " + num(h.Frame[2]) +
                                              ", " + num(h.Frame[3])});
        out.push_back({"Reference device", num(h.DevicePixels[0]) + " x " + num(h.DevicePixels[1]) +
                                               " pixels, " + num(h.DeviceMillimeters[0]) + " x " +
                                               num(h.DeviceMillimeters[1]) + " mm"});
        out.push_back({"Records", num(h.Records)});
        out.push_back({"Handles", num(h.Handles)});
        // EMF+ content is only reported here, since drawing uses the GDI records.
        out.push_back({"EMF+ records", h.HasEmfPlus ? "yes (drawn from the GDI records)" : "no"});
        if (!h.Description.empty()) out.push_back({"Description", h.Description});
    } else {
        if (h.Placeable)
            out.push_back({"Bounding box", num(h.BoxLeft) + ", " + num(h.BoxTop) + " - " + num(h.BoxRight) +
                                               ", " + num(h.BoxBottom) + " at " + num(h.Inch) +
                                               " units per inch"});
        else
            out.push_back({"Window", num(h.WindowOrgX) + ", " + num(h.WindowOrgY) + " extent " +
                                         num(h.WindowExtX) + " x " + num(h.WindowExtY)});
        out.push_back({"Objects", num(h.Objects)});
    }
}

// Both rows use the same loader, and the file kind it reports comes from the parsed header, not
// from the row that matched.
const TIEFormatRow kRows[] = {
    {
        .Kind = fkWMF,
        .Name = "WMF",
        .Description = "WMF - Windows Metafile",
        .Extensions = "WMF",
        .RegistryOrder = 11,
        .Readable = true,
        .Tests = {{detect_order::kWMF, [](TStream& s, const TIESniff&) { return ProbeWMF(s); }}},
        .Load = LoadMetafile,
        .Details = Details,
    },
    {
        .Kind = fkEMF,
        .Name = "EMF",
        .Description = "EMF - Enhanced Windows Metafile",
        .Extensions = "EMF",
        .RegistryOrder = 12,
        .Readable = true,
        .Tests = {{detect_order::kEMF, [](TStream& s, const TIESniff&) { return ProbeEMF(s); }}},
        .Load = LoadMetafile,
        .Details = Details,
    },
};

}  // namespace

// The span covers the static table, so it stays valid for the life of the program.
std::span<const TIEFormatRow> MetafileFormatRows() { return kRows; }

}  // namespace velmora
