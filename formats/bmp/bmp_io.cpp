// The BMP codec's binding to the I/O layer.
#include <memory>

#include "formats/bmp/bmp.h"
#include "image/bitmap.h"
#include "image/mask.h"
#include "io/codec.h"
#include "io/params.h"
#include "io/progress.h"

namespace velmora {

namespace {

void LoadBMP(TIECodecContext& ctx) {
    std::unique_ptr<TIEMask> alpha;
    DecodeBMP(ctx.Stream, ctx.Bitmap, ctx.Params, ctx.Progress, 0, !ctx.Params.BmpUseAlpha, alpha, false,
              ctx.HeaderOnly);
    if (alpha && !ctx.HeaderOnly && !ctx.Progress.Aborted())
        ctx.Bitmap.AlphaChannel()->AlphaFromMask(alpha.get());
}

void SaveBMP(TIECodecContext& ctx) {
    EncodeBMP(ctx.Stream, ctx.Bitmap, ctx.Params, ctx.Params.BmpUseAlpha, ctx.Progress);
}

}  // namespace

void RegisterBMPCodec() {
    TIECodecBinding binding;
    binding.Kind = fkBMP;
    binding.Load = LoadBMP;
    binding.Save = SaveBMP;
    RegisterCodec(binding);
}

}  // namespace velmora
