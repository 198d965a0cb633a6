// The HD Photo row of the format table: registry entry, save list and
// detection, and the codec on jxrlib.
#include <span>

#include "formats/hdphoto/hdp.h"
#include "formats/params.h"
#include "formats/tiff/tiff.h"
#include "image/bitmap.h"
#include "io/format_table.h"

namespace velmora {

namespace {

#ifdef VELMORA_HAVE_JXRLIB
void LoadHDP(TIECodecContext& ctx) {
    DecodeHDP(ctx.Stream, ctx.Bitmap, ctx.Params, ctx.HeaderOnly, ctx.Progress);
}

void SaveHDP(TIECodecContext& ctx) {
    // Layouts the format has no pixel format for become colour before
    // anything is written.
    TIEBitmap& bitmap = ctx.Bitmap;
    if (bitmap.Layout() == iePal8 || bitmap.Layout() == ieRGB32) bitmap.ChangeLayout(ieRGB24);
    EncodeHDP(ctx.Stream, bitmap, ctx.Params, ctx.Progress);
}
constexpr auto kLoad = LoadHDP;
constexpr auto kSave = SaveHDP;
#else
// Built without jxrlib: recognised, listed and described, never decoded.
constexpr void (*kLoad)(TIECodecContext&) = nullptr;
constexpr void (*kSave)(TIECodecContext&) = nullptr;
#endif

// The conversion's quality (0-100) is the encoder's image quality in
// hundredths; 100 is lossless.
void ApplyOptions(TIOParamsVals& params, const std::string& ext, int32_t, int32_t quality) {
    if (ext != ".wdp" && ext != ".hdp") return;
    if (quality >= 0 && quality <= 100) params.HdpImageQuality = quality / 100.0;
}

// A plain macroblock of 16 x 16 pixels still costs a few bits: a 1024 x 1024
// single-colour image at the lowest quality takes about 2,300 bytes (1,400
// times less than its pixels). The bound leaves room for deeper layouts.
double MaxExpansion(const TIOParamsVals&) { return 16384; }

void Details(TStream& stream, const TIOParamsVals&, std::vector<TIEDetail>& out) {
    THDPContainer box;
    std::string why;
    if (!CheckHDPContainer(stream, box, why)) return;
    const std::string name = HDPPixelFormatName(box.PixelFormat);
    if (!name.empty()) out.push_back({"Pixel format", name});
    if (box.AlphaBytes != 0) out.push_back({"Alpha plane", std::to_string(box.AlphaBytes) + " bytes"});
}

const TIEFormatRow kRows[] = {{
    .Kind = fkHDP,
    .Name = "HDP",
    .Description = "Microsoft HD Photo",
    .Extensions = "WDP;HDP",
    .RegistryOrder = 26,
    .Readable = true,
    .Writable = true,
    .SaveExtensions = ".hdp.wdp.",
    .SaveOrder = 17,
    .Tests = {{detect_order::kHDP, [](TStream& s, const TIESniff&) { return ProbeHDP(s); }}},
    .Load = kLoad,
    .Save = kSave,
    .MaxExpansion = MaxExpansion,
    .ApplyOptions = ApplyOptions,
    .Details = Details,
}};

}  // namespace

std::span<const TIEFormatRow> HDPhotoFormatRows() { return kRows; }

}  // namespace velmora
