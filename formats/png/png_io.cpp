// The PNG codec's place in the I/O layer.
#include <memory>
#include <span>

#include "formats/params.h"
#include "formats/png/png.h"
#include "image/bitmap.h"
#include "image/mask.h"
#include "io/format_table.h"
#include "io/image_io.h"

namespace velmora {

namespace {

// The decoder starts from the I/O object's background colour in PngBackground; only a full decode,
// not a header-only one, copies the resulting value back to the I/O object.
void LoadPNG(TIECodecContext& ctx) {
    // The background colour travels between the I/O object and bKGD.
    if (ctx.IO) ctx.Params.PngBackground = ColorToRGB(ctx.IO->Background());
    DecodePNG(ctx.Stream, ctx.Bitmap, ctx.Params, ctx.HeaderOnly, ctx.Progress);
    if (ctx.IO && !ctx.HeaderOnly) ctx.IO->SetBackground(RGBToColor(ctx.Params.PngBackground));
}

// The opacity of the bitmap as the 8-bit mask the encoder takes.
bool OpacityMask(TIEBitmap& bitmap, TIEMask& mask) {
    // Returns false, so that the datastream is written without alpha, when there is no alpha
    // plane, when it is empty, or when its size differs from the bitmap's.
    const TIEBitmap* alpha = bitmap.ExistingAlphaChannel();
    if (!alpha || alpha->IsEmpty() || alpha->Width() != bitmap.Width() || alpha->Height() != bitmap.Height())
        return false;
    if (alpha->Layout() == ieGray8) {
        alpha->MaskFromImage(mask);
    } else {
        // Other alpha layouts go through a temporary 8-bit plane. The full flag is copied so the
        // mask still tells an entirely opaque plane apart.
        TIEBitmap gray;
        if (!gray.Allocate(alpha->Width(), alpha->Height(), ieGray8)) return false;
        gray.CopyAndConvert(*bitmap.AlphaChannel());
        gray.SetAlphaFull(alpha->AlphaFull());
        gray.MaskFromImage(mask);
    }
    return !mask.IsEmpty();
}

void SavePNG(TIECodecContext& ctx) {
    TIEMask mask;
    // Only a bitmap that has an alpha channel is examined. Any failure in OpacityMask passes a
    // null mask, so the encoder writes no alpha.
    const bool withMask = ctx.Bitmap.HasAlphaChannel() && OpacityMask(ctx.Bitmap, mask);
    EncodePNG(ctx.Stream, ctx.Bitmap, ctx.Params, withMask ? &mask : nullptr, ctx.Progress);
}

// Deflate's longest match over its shortest code.
double MaxExpansion(const TIOParamsVals&) { return 1032; }

// The single row's detection test needs more than 8 sniffed bytes and the first four signature
// bytes.
const TIEFormatRow kRows[] = {{
    .Kind = fkPNG,
    .Name = "PNG",
    .Description = "PNG - Portable Network Graphics",
    .Extensions = "PNG",
    .DialogPages = 128,
    .RegistryOrder = 9,
    .Readable = true,
    .Writable = true,
    .SaveExtensions = ".png.",
    .SaveOrder = 8,
    .Tests = {{detect_order::kPNG,
               [](TStream&, const TIESniff& h) { return h.Size > 8 && h.StartsWith("\x89PNG", 4); }}},
    .Load = LoadPNG,
    .Save = SavePNG,
    .MaxExpansion = MaxExpansion,
}};

}  // namespace

// Exposes the one-row table above to the format registry.
std::span<const TIEFormatRow> PNGFormatRows() { return kRows; }

}  // namespace velmora
