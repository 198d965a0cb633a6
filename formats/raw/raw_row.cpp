// The rows of the raw kinds: camera raw files, developed through LibRaw and
// found by LibRaw at the very end of the detection chain (after every other
// test and the plug-ins), and headerless pixel data, read only by explicit
// kind into a bitmap the caller has allocated.
#include <cmath>
#include <cstdio>
#include <span>

#include "formats/params.h"
#include "formats/raw/camera_raw.h"
#include "formats/raw/raw_bitmap.h"
#include "image/bitmap.h"
#include "io/format_table.h"

namespace velmora {

namespace {

void LoadCameraRaw(TIECodecContext& ctx) {
    DecodeCameraRaw(ctx.Stream, ctx.Bitmap, ctx.Params, ctx.HeaderOnly, ctx.Progress);
}

// Lossless raw data hold 10 to 16 bits a photosite and develop into 24; the
// lossy compressions of some makers reach about 3 bits a photosite. The
// 16-bit development doubles it.
double MaxExpansion(const TIOParamsVals& header) { return header.BitsPerSample > 8 ? 32 : 16; }

std::string Number(double v, const char* format) {
    char text[32];
    std::snprintf(text, sizeof text, format, v);
    return text;
}

// The camera and the exposure, as the header pass read them.
void Details(TStream&, const TIOParamsVals& p, std::vector<TIEDetail>& out) {
    if (!p.ExifMake.empty() || !p.ExifModel.empty())
        out.push_back({"camera", p.ExifMake + " " + p.ExifModel});
    if (p.OriginalWidth > 0 && p.OriginalHeight > 0)
        out.push_back({"sensor", std::to_string(p.OriginalWidth) + " x " + std::to_string(p.OriginalHeight)});
    if (p.ExifISOSpeedRatings[0] > 0) out.push_back({"ISO", std::to_string(p.ExifISOSpeedRatings[0])});
    if (const double t = p.ExifField(33434); t > 0)
        out.push_back(
            {"exposure", t < 1 ? "1/" + Number(std::round(1 / t), "%.0f") + " s" : Number(t, "%g s")});
    if (const double f = p.ExifField(33437); f > 0) out.push_back({"aperture", Number(f, "f/%.1f")});
    if (const double f = p.ExifField(37386); f > 0) out.push_back({"focal", Number(f, "%.1f mm")});
    if (!p.ExifDateTimeOriginal.empty()) out.push_back({"taken", p.ExifDateTimeOriginal});
}

// Headerless data fill the bitmap as it stands; a header pass has nothing to
// read.
void LoadRawBitmap(TIECodecContext& ctx) {
    if (ctx.HeaderOnly) return;
    ReadRawBitmap(ctx.Stream, ctx.Bitmap, ctx.Params, ctx.Progress);
    ctx.Params.Width = ctx.Bitmap.Width();
    ctx.Params.Height = ctx.Bitmap.Height();
    const int channels = ctx.Bitmap.ChannelCount();
    ctx.Params.SamplesPerPixel = channels;
    ctx.Params.BitsPerSample = channels > 0 ? ctx.Bitmap.BitCount() / channels : 8;
}

const TIEFormatRow kRows[] = {
    {
        .Kind = fkRAW,
        .Name = "RAW",
        .Description = "Camera RAW",
        .Extensions = "CRW;CR2;NEF;RAW;PEF;RAF;X3F;BAY;ORF;SRF;MRW;DCR;SR2",
        .RegistryOrder = 21,
        .Readable = true,
        .Tests = {{detect_order::kCameraRaw, [](TStream& s, const TIESniff&) { return ProbeCameraRaw(s); }}},
        .Load = LoadCameraRaw,
        .DirectRead = true,
        .MaxExpansion = MaxExpansion,
        .Details = Details,
    },
    {
        .Kind = fkBMPRAW,
        .Name = "BMPRAW",
        .Description = "Camera RAW",
        .RegistryOrder = 6,
        .Readable = true,
        .Writable = true,
        .Load = LoadRawBitmap,
    },
};

}  // namespace

std::span<const TIEFormatRow> CameraRawFormatRows() { return kRows; }

}  // namespace velmora
