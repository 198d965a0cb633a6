// The TIFF codec in the I/O layer: the per-kind load and the detection tests.
#include <memory>

#include "formats/tiff/tiff.h"
#include "image/bitmap.h"
#include "image/mask.h"
#include "io/codec.h"
#include "io/params.h"
#include "io/progress.h"

namespace velmora {

namespace {

void LoadTIFF(TIECodecContext& ctx) {
    int32_t pages = 0;
    std::unique_ptr<TIEMask> mask;
    // Offsets count from where the TIFF data starts, so that a stream with a
    // header block before it reads alike; a header-only read ignores alpha.
    DecodeTIFF(ctx.Bitmap, ctx.Stream, pages, false, ctx.HeaderOnly, true, mask, ctx.HeaderOnly, ctx.Progress,
               &ctx.Params);
    if (ctx.HeaderOnly || !mask || mask->Full() || ctx.Bitmap.IsEmpty()) return;
    if (TIEBitmap* alpha = ctx.Bitmap.AlphaChannel()) alpha->AlphaFromMask(mask.get());
}

}  // namespace

void RegisterTIFFCodec() {
    TIECodecBinding binding;
    binding.Kind = fkTIFF;
    binding.Load = &LoadTIFF;
    binding.Header = TIEStreamHeader::TIFF;
    RegisterCodec(binding);
    RegisterContentTest(TIEContentTest::TIFF, &ProbeTIFF);
    RegisterContentTest(TIEContentTest::CameraRawTIFF, &ProbeCameraRawTIFF);
    RegisterContentTest(TIEContentTest::HDP, &ProbeHDP);
}

}  // namespace velmora
