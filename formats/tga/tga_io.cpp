// Targa in the I/O layer: the mask of the codec becomes the bitmap's alpha
// channel on loading, and the alpha channel the mask on saving.
#include <span>

#include "formats/params.h"
#include "formats/tga/tga.h"
#include "image/bitmap.h"
#include "image/mask.h"
#include "io/format_table.h"

namespace velmora {

namespace {

void LoadTGA(TIECodecContext& ctx) {
    std::unique_ptr<TIEMask> mask;
    DecodeTGA(ctx.Stream, ctx.Bitmap, ctx.Params, false, mask, ctx.HeaderOnly, ctx.Progress);
    if (mask && !ctx.HeaderOnly && !ctx.Bitmap.IsEmpty())
        ctx.Bitmap.AlphaChannel()->AlphaFromMask(mask.get());
}

void SaveTGA(TIECodecContext& ctx) {
    TIEBitmap& bitmap = ctx.Bitmap;
    if (bitmap.Layout() != ieRGB24 && bitmap.Layout() != ieBW1) bitmap.ChangeLayout(ieRGB24);
    TIEMask mask;
    const bool withAlpha = bitmap.HasAlphaChannel() && !bitmap.ExistingAlphaChannel()->IsEmpty();
    if (withAlpha) bitmap.AlphaChannel()->MaskFromImage(mask);
    EncodeTGA(ctx.Stream, bitmap, ctx.Params, withAlpha && !mask.IsEmpty() ? &mask : nullptr, ctx.Progress);
}

// A run packet of one pixel value gives 128 pixels.
double MaxExpansion(const TIOParamsVals&) { return 128; }

const TIEFormatRow kRows[] = {{
    .Kind = fkTGA,
    .Name = "TGA",
    .Description = "Targa Bitmap",
    .Extensions = "TGA;TARGA;VDA;ICB;VST;PIX",
    .DialogPages = 256,
    .RegistryOrder = 13,
    .Readable = true,
    .Writable = true,
    .SaveExtensions = ".tga.targa.vda.icb.vst.win.",
    .SaveOrder = 10,
    .Tests = {{detect_order::kTGA, [](TStream& s, const TIESniff&) { return ProbeTGA(s); }}},
    .Load = LoadTGA,
    .Save = SaveTGA,
    .MaxExpansion = MaxExpansion,
}};

}  // namespace

std::span<const TIEFormatRow> TGAFormatRows() { return kRows; }

}  // namespace velmora
