// The anymap and WBMP kinds in the I/O layer.
#include <span>

#include "formats/params.h"
#include "formats/pxm/pxm.h"
#include "image/bitmap.h"
#include "io/format_table.h"

namespace velmora {

namespace {

void LoadPXM(TIECodecContext& ctx) {
    DecodePXM(ctx.Stream, ctx.Bitmap, ctx.Params, ctx.HeaderOnly, ctx.Progress);
}

void SavePXM(TIECodecContext& ctx) {
    // The writer takes the layouts it stores directly; the rest go through ieRGB24.
    TIEBitmap& b = ctx.Bitmap;
    switch (b.Layout()) {
        case ieRGB24:
        case ieBW1:
        case ieRGB48:
        case ieGray8:
        case ieGray16: break;
        default: b.ChangeLayout(ieRGB24);
    }
    EncodePXM(ctx.Stream, b, ctx.Params, ctx.Progress);
}

void LoadWBMP(TIECodecContext& ctx) {
    DecodeWBMP(ctx.Stream, ctx.Bitmap, ctx.Params, ctx.HeaderOnly, ctx.Progress);
}

void SaveWBMP(TIECodecContext& ctx) { EncodeWBMP(ctx.Stream, ctx.Bitmap, ctx.Progress); }

// Plain (text) anymaps spend at least two characters on a bit; binary ones
// hold their samples as they are.
double MaxExpansion(const TIOParamsVals&) { return 1; }

const TIEFormatRow kRows[] = {
    {
        .Kind = fkPXM,
        .Name = "PXM",
        .Description = "Portable Pixmap, GrayMap, BitMap",
        .Extensions = "PXM;PPM;PGM;PBM;PNM",
        .RegistryOrder = 14,
        .Readable = true,
        .Writable = true,
        .SaveExtensions = ".pxm.pbm.pgm.ppm.pnm.",
        .SaveOrder = 11,
        .Tests = {{detect_order::kPXM, [](TStream& s, const TIESniff&) { return ProbePXM(s); }}},
        .Load = LoadPXM,
        .Save = SavePXM,
        .MaxExpansion = MaxExpansion,
    },
    {
        .Kind = fkWBMP,
        .Name = "WBMP",
        .Description = "WBMP - Wireless Bitmap",
        .Extensions = "WBMP",
        .RegistryOrder = 15,
        .Readable = true,
        .Writable = true,
        .SaveExtensions = ".wbmp.",
        .SaveOrder = 13,
        .Load = LoadWBMP,
        .Save = SaveWBMP,
        .MaxExpansion = MaxExpansion,
    },
};

}  // namespace

std::span<const TIEFormatRow> PXMFormatRows() { return kRows; }

}  // namespace velmora
