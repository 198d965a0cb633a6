// The JPEG kind in the I/O layer: the per-kind load and save, and the
// start-of-image test of content detection.
#include <span>

#include "formats/jpeg/jpeg.h"
#include "formats/jpeg/jpeg_markers.h"
#include "formats/params.h"
#include "image/bitmap.h"
#include "io/format_table.h"
#include "io/progress.h"

namespace velmora {

namespace {

void LoadJPEG(TIECodecContext& ctx) {
    DecodeJPEG(ctx.Stream, nullptr, ctx.Bitmap, ctx.Params.NativePixelFormat, -1, /*readICC=*/true,
               /*invertCMYK=*/false, /*readMetadata=*/true, /*keepComponents=*/false, ctx.HeaderOnly,
               ctx.Progress, ctx.Params);
}

void SaveJPEG(TIECodecContext& ctx) {
    TIEBitmap& bitmap = ctx.Bitmap;
    if (bitmap.Layout() != ieRGB24 && bitmap.Layout() != ieBW1) bitmap.ChangeLayout(ieRGB24);
    PrepareMarkersForSave(ctx.Params);
    EncodeJPEG(ctx.Stream, bitmap, ctx.Params, ctx.Progress);
}

// A complete Huffman-coded stream spends at least one bit on the DC
// coefficient of every 8 x 8 block: one byte per 512 pixels of a component.
// Four-byte pixels, and a first component subsampled 4 x 4 against the
// others, make the widest bound. Arithmetic coding has no such floor.
double MaxExpansion(const TIOParamsVals& header) { return header.JpegArithmetic ? 0 : 512.0 * 4 * 16; }

void ApplyOptions(TIOParamsVals& params, const std::string& ext, int32_t colorMode, int32_t quality) {
    if (ext != ".jpg" && ext != ".jpeg") return;
    if (colorMode >= 1 && colorMode <= 5) params.JpegColorSpace = uint8_t(colorMode - 1);
    if (quality >= 0 && quality <= 100) params.JpegQuality = quality;
}

const TIEFormatRow kRows[] = {{
    .Kind = fkJPEG,
    .Name = "JPEG",
    .Description = "JPEG",
    .Extensions = "JPG;JPEG;JPE;JIF",
    .DialogPages = 4,
    .RegistryOrder = 3,
    .Readable = true,
    .Writable = true,
    .SaveExtensions = ".jpg.jpeg.jpe.jif.",
    .SaveOrder = 1,
    .Tests = {{detect_order::kJFIFBlock,
               [](TStream&, const TIESniff& h) { return h.Size > 12 && h.Text(5) == "JFIF"; }},
              {detect_order::kJPEGSearch,
               [](TStream& s, const TIESniff&) { return LocateJPEGStart(s, true) >= 0; }}},
    .Load = LoadJPEG,
    .Save = SaveJPEG,
    .Header = TIEStreamHeader::JFIF,
    .DirectRead = true,
    .MaxExpansion = MaxExpansion,  // the decoder reads through its own 64 KB source buffer
    .ApplyOptions = ApplyOptions,
}};

}  // namespace

std::span<const TIEFormatRow> JPEGFormatRows() { return kRows; }

}  // namespace velmora
