// The icon and cursor codecs' binding to the I/O layer.
#include <memory>
#include <span>
#include <vector>

#include "formats/ico/ico.h"
#include "formats/params.h"
#include "image/bitmap.h"
#include "image/mask.h"
#include "io/format_table.h"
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

// An entry is at most 256 x 256 pixels, of uncompressed rows or PNG data.
double MaxExpansion(const TIOParamsVals&) { return 1032; }

const TIEFormatRow kRows[] = {
    {
        .Kind = fkICO,
        .Name = "ICO",
        .Description = "ICO - Windows Icon",
        .Extensions = "ICO",
        .RegistryOrder = 7,
        .Readable = true,
        .Writable = true,
        .SaveExtensions = ".ico.",
        .SaveOrder = 12,
        .PagesByExtension = true,
        .Tests = {{detect_order::kICO, [](TStream& s, const TIESniff&) { return ProbeICO(s); }}},
        .Load = LoadICO,
        .Save = SaveICO,
        .PageCount = ICOImageCount,
        .MaxExpansion = MaxExpansion,
    },
    {
        .Kind = fkCUR,
        .Name = "CUR",
        .Description = "CUR - Windows Cursor",
        .Extensions = "CUR",
        .RegistryOrder = 8,
        .Readable = true,
        .Tests = {{detect_order::kCUR, [](TStream& s, const TIESniff&) { return ProbeCUR(s); }}},
        .Load = LoadCUR,
        .MaxExpansion = MaxExpansion,
    },
};

}  // namespace

std::span<const TIEFormatRow> ICOFormatRows() { return kRows; }

}  // namespace velmora
