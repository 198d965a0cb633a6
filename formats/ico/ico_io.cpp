// The icon and cursor codecs' binding to the I/O layer.
#include <memory>
#include <vector>

#include "formats/ico/ico.h"
#include "image/bitmap.h"
#include "image/mask.h"
#include "io/codec.h"
#include "io/params.h"
#include "io/progress.h"

namespace velmora {

namespace {

void TakeMask(TIECodecContext& ctx, const std::unique_ptr<TIEMask>& mask) {
    if (mask && !ctx.HeaderOnly && !ctx.Progress.Aborted())
        ctx.Bitmap.AlphaChannel()->AlphaFromMask(mask.get());
}

void LoadICO(TIECodecContext& ctx) {
    std::unique_ptr<TIEMask> mask;
    DecodeICO(ctx.Stream, ctx.Bitmap, ctx.Params, false, mask, ctx.Progress, ctx.HeaderOnly);
    TakeMask(ctx, mask);
}

void LoadCUR(TIECodecContext& ctx) {
    std::unique_ptr<TIEMask> mask;
    DecodeCUR(ctx.Stream, ctx.Bitmap, ctx.Params, false, mask, ctx.Progress, ctx.HeaderOnly);
    TakeMask(ctx, mask);
}

// The leading sizes of IcoSizes (up to the first width of 0) with their bit
// counts. A list left empty (an icon read whose sizes were all 256, which the
// list cannot hold) writes the group's default size instead of an icon
// without images.
void SaveICO(TIECodecContext& ctx) {
    TIEBitmap& bitmap = ctx.Bitmap;
    if (bitmap.Layout() != ieRGB24 && bitmap.Layout() != ieBW1) bitmap.ChangeLayout(ieRGB24);
    const TIOParamsVals& p = ctx.Params;
    std::vector<TIEIcoSize> sizes;
    std::vector<int32_t> bitCounts;
    for (size_t i = 0; i < p.IcoSizes.size() && p.IcoSizes[i].Width > 0; ++i) {
        sizes.push_back(p.IcoSizes[i]);
        bitCounts.push_back(p.IcoBitCounts[i]);
    }
    if (sizes.empty()) {
        sizes.push_back(TIEIcoParams{}.IcoSizes[0]);
        bitCounts.push_back(p.IcoBitCounts[0]);
    }
    EncodeICO(ctx.Stream, bitmap, ctx.Params, bitCounts, sizes, ctx.Progress);
}

}  // namespace

void RegisterICOCodec() {
    TIECodecBinding ico;
    ico.Kind = fkICO;
    ico.Load = LoadICO;
    ico.Save = SaveICO;
    ico.PageCount = ICOImageCount;
    RegisterCodec(ico);

    TIECodecBinding cur;
    cur.Kind = fkCUR;
    cur.Load = LoadCUR;
    RegisterCodec(cur);

    RegisterContentTest(TIEContentTest::ICO, ProbeICO);
    RegisterContentTest(TIEContentTest::CUR, ProbeCUR);
}

}  // namespace velmora
