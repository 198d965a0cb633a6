// Targa in the I/O layer: the mask of the codec becomes the bitmap's alpha
// channel on loading, and the alpha channel the mask on saving.
#include "formats/tga/tga.h"
#include "image/bitmap.h"
#include "image/mask.h"
#include "io/codec.h"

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

}  // namespace

void RegisterTGACodec() {
    TIECodecBinding tga;
    tga.Kind = fkTGA;
    tga.Load = LoadTGA;
    tga.Save = SaveTGA;
    RegisterCodec(tga);
    RegisterContentTest(TIEContentTest::TGA, ProbeTGA);
}

}  // namespace velmora
