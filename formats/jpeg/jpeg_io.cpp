// The JPEG kind in the I/O layer: the per-kind load and save, and the
// start-of-image test of content detection.
#include "formats/jpeg/jpeg.h"
#include "formats/jpeg/jpeg_markers.h"
#include "image/bitmap.h"
#include "io/codec.h"
#include "io/params.h"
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

bool ContainsJPEGStart(TStream& stream) { return LocateJPEGStart(stream, true) >= 0; }

}  // namespace

void RegisterJPEGCodec() {
    TIECodecBinding binding;
    binding.Kind = fkJPEG;
    binding.Load = LoadJPEG;
    binding.Save = SaveJPEG;
    binding.Header = TIEStreamHeader::JFIF;
    binding.DirectRead = true;  // the decoder reads through its own 64 KB source buffer
    RegisterCodec(binding);
    RegisterContentTest(TIEContentTest::JPEGSearch, ContainsJPEGStart);
}

}  // namespace velmora
