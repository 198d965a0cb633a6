// The GIF codec's place in the I/O layer: loading a frame composes the frames
// before it on the logical screen, so that an animated file yields the
// picture a viewer shows at that frame.
#include <algorithm>
#include <memory>

#include "formats/gif/gif.h"
#include "image/bitmap.h"
#include "image/mask.h"
#include "io/codec.h"
#include "io/image_io.h"
#include "io/params.h"
#include "io/progress.h"
#include "io/stream.h"

namespace velmora {

namespace {

void LoadGIF(TIECodecContext& ctx) {
    TIOParamsVals& p = ctx.Params;
    TStream& s = ctx.Stream;
    int32_t count = 0;
    std::unique_ptr<TIEMask> mask;
    if (ctx.HeaderOnly) {
        TIEBitmap scratch;
        DecodeGIF(s, scratch, count, true, mask, true, ctx.Progress, p);
        return;
    }
    const int32_t wanted = std::max(p.GifImageIndex, 0);
    const int64_t start = s.Position();
    TIEGifCanvas canvas;
    TIEBitmap frame;
    TIEPixelLayout decodedLayout = ieRGB24;
    bool done = false;
    for (int32_t i = 0; i <= wanted; ++i) {
        s.SetPosition(start);
        p.GifImageIndex = i;
        // Only the frame asked for reports its progress; the frames before it
        // still stop on abort.
        TIEProgressInfo progress = ctx.Progress;
        if (wanted > 0) progress.ProgressProc = nullptr;
        frame.Free();
        mask.reset();
        DecodeGIF(s, frame, count, false, mask, false, progress, p);
        if (ctx.Progress.Aborted() || frame.IsEmpty()) break;
        if (mask) frame.AlphaChannel()->AlphaFromMask(mask.get());
        decodedLayout = frame.Layout();
        if (count >= 2 && !canvas.Compose(frame, p)) break;
        if (wanted > 0) ctx.Progress.Report(int(int64_t(i) * 100 / std::max(count, 1)));
        done = i == wanted;
        if (i + 1 >= count) break;
    }
    p.GifImageIndex = wanted;
    if (!done) {
        ctx.Progress.Abort();
        return;
    }
    TIEGifCanvas::RestoreLayout(frame, decodedLayout);
    ctx.Bitmap.Assign(frame);
    if (ctx.IO) ctx.IO->SetBackground(RGBToColor(p.GifTransparent ? p.GifTransparentColor : p.GifBackground));
}

void SaveGIF(TIECodecContext& ctx) { EncodeGIF(ctx.Stream, ctx.Bitmap, ctx.Params, ctx.Progress); }

}  // namespace

void RegisterGIFCodec() {
    TIECodecBinding b;
    b.Kind = fkGIF;
    b.Load = LoadGIF;
    b.Save = SaveGIF;
    RegisterCodec(b);
}

}  // namespace velmora
