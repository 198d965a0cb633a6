// The anymap and WBMP kinds in the I/O layer.
#include "formats/pxm/pxm.h"
#include "image/bitmap.h"
#include "io/codec.h"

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

}  // namespace

void RegisterPXMCodec() {
    TIECodecBinding pxm;
    pxm.Kind = fkPXM;
    pxm.Load = LoadPXM;
    pxm.Save = SavePXM;
    RegisterCodec(pxm);

    TIECodecBinding wbmp;
    wbmp.Kind = fkWBMP;
    wbmp.Load = LoadWBMP;
    wbmp.Save = SaveWBMP;
    RegisterCodec(wbmp);

    RegisterContentTest(TIEContentTest::PXM, ProbePXM);
}

}  // namespace velmora
