// The PNG codec's place in the I/O layer.
#include <memory>

#include "formats/png/png.h"
#include "image/bitmap.h"
#include "image/mask.h"
#include "io/codec.h"
#include "io/image_io.h"
#include "io/params.h"

namespace velmora {

namespace {

void LoadPNG(TIECodecContext& ctx) {
    // The background colour travels between the I/O object and bKGD.
    if (ctx.IO) ctx.Params.PngBackground = ColorToRGB(ctx.IO->Background());
    DecodePNG(ctx.Stream, ctx.Bitmap, ctx.Params, ctx.HeaderOnly, ctx.Progress);
    if (ctx.IO && !ctx.HeaderOnly) ctx.IO->SetBackground(RGBToColor(ctx.Params.PngBackground));
}

// The opacity of the bitmap as the 8-bit mask the encoder takes.
bool OpacityMask(TIEBitmap& bitmap, TIEMask& mask) {
    const TIEBitmap* alpha = bitmap.ExistingAlphaChannel();
    if (!alpha || alpha->IsEmpty() || alpha->Width() != bitmap.Width() || alpha->Height() != bitmap.Height())
        return false;
    if (alpha->Layout() == ieGray8) {
        alpha->MaskFromImage(mask);
    } else {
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
    const bool withMask = ctx.Bitmap.HasAlphaChannel() && OpacityMask(ctx.Bitmap, mask);
    EncodePNG(ctx.Stream, ctx.Bitmap, ctx.Params, withMask ? &mask : nullptr, ctx.Progress);
}

}  // namespace

void RegisterPNGCodec() {
    TIECodecBinding b;
    b.Kind = fkPNG;
    b.Load = LoadPNG;
    b.Save = SavePNG;
    RegisterCodec(b);
}

}  // namespace velmora
