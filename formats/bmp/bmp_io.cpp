// The BMP codec's binding to the I/O layer.
#include <memory>
#include <span>

#include "formats/bmp/bmp.h"
#include "formats/params.h"
#include "image/bitmap.h"
#include "image/mask.h"
#include "io/format_table.h"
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

// Uncompressed rows hold the picture byte for byte (a truncated file is
// still read up to its end); RLE spends two bytes on a run of up to 255.
double MaxExpansion(const TIOParamsVals& p) { return p.BmpCompression == 0 ? 1 : 128; }

const TIEFormatRow kRows[] = {{
    .Kind = fkBMP,
    .Name = "BMP",
    .Description = "BMP - Windows Bitmap",
    .Extensions = "BMP;DIB;RLE",
    .DialogPages = 32,
    .RegistryOrder = 5,
    .Readable = true,
    .Writable = true,
    .SaveExtensions = ".bmp.dib.rle.",
    .SaveOrder = 9,
    .Tests = {{detect_order::kBMP,
               [](TStream&, const TIESniff& h) { return h.Size > 14 && h.StartsWith("BM", 2); }}},
    .Load = LoadBMP,
    .Save = SaveBMP,
    .MaxExpansion = MaxExpansion,
}};

}  // namespace

std::span<const TIEFormatRow> BMPFormatRows() { return kRows; }

}  // namespace velmora
