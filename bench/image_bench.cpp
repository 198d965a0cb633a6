// Pixel kernels of the image model on a 6000 x 4000 photograph-sized picture:
// resampling to a longer side of 800, a quarter turn, palette quantization and
// dithering, next to a plain memory copy of the same bytes. Images are
// allocated before the timed loops; throughput is in source pixels.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "bench/bench_support.h"
#include "image/bitmap.h"
#include "image/image_proc.h"
#include "image/quantizer.h"

namespace velmora {
namespace {

constexpr int32_t kWidth = bench::kPhotoWidth, kHeight = bench::kPhotoHeight;
constexpr int64_t kPixels = int64_t(kWidth) * kHeight;

void BM_MemoryCopy(benchmark::State& state) {
    const TIEBitmap& src = bench::Photo();
    TIEBitmap dst(kWidth, kHeight, ieRGB24);
    for (auto _ : state) {
        for (int32_t y = 0; y < kHeight; ++y)
            std::memcpy(dst.Scanline(y), src.Scanline(y), size_t(src.RowLen()));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kPixels);
}
BENCHMARK(BM_MemoryCopy)->Unit(benchmark::kMillisecond);

void BM_Resample(benchmark::State& state) {
    const TIEBitmap& src = bench::Photo();
    const auto filter = TResampleFilter(state.range(0));
    TIEBitmap dst(800, 533, ieRGB24);
    for (auto _ : state) {
        IEResample(src, dst, 800, -1, filter);
        benchmark::DoNotOptimize(dst.Scanline(0));
    }
    state.SetItemsProcessed(state.iterations() * kPixels);
    state.SetLabel(filter == rfFastLinear ? "fast linear" : "triangle");
}
BENCHMARK(BM_Resample)->Arg(rfFastLinear)->Arg(rfTriangle)->Unit(benchmark::kMillisecond);

void BM_QuarterTurn(benchmark::State& state) {
    const TIEBitmap& src = bench::Photo();
    TIEBitmap dst(kHeight, kWidth, ieRGB24);
    for (auto _ : state) {
        IERotateInto(src, dst, 90, 0);
        benchmark::DoNotOptimize(dst.Scanline(0));
    }
    state.SetItemsProcessed(state.iterations() * kPixels);
}
BENCHMARK(BM_QuarterTurn)->Unit(benchmark::kMillisecond);

// RGB24 -> Pal8 through the layout conversion: quantizer build plus one index
// per pixel.
void BM_QuantizePal8(benchmark::State& state) {
    TIEBitmap& src = const_cast<TIEBitmap&>(bench::Photo());
    const int algorithm = int(state.range(0));
    TIEQuantizer::SetAlgorithm(algorithm);
    TIEBitmap dst(kWidth, kHeight, iePal8);
    dst.SetPaletteColors(256);
    for (auto _ : state) {
        dst.CopyAndConvert(src);
        benchmark::DoNotOptimize(dst.Scanline(0));
    }
    TIEQuantizer::SetAlgorithm(-1);
    state.SetItemsProcessed(state.iterations() * kPixels);
    state.SetLabel(algorithm == 1 ? "box split" : "neural net");
}
BENCHMARK(BM_QuantizePal8)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

void BM_DitherBW1(benchmark::State& state) {
    TIEBitmap& src = const_cast<TIEBitmap&>(bench::Photo());
    TIEBitmap dst(kWidth, kHeight, ieBW1);
    dst.SetBWConversion(uint8_t(state.range(0)));
    for (auto _ : state) {
        dst.CopyAndConvert(src);
        benchmark::DoNotOptimize(dst.Scanline(0));
    }
    state.SetItemsProcessed(state.iterations() * kPixels);
    state.SetLabel(state.range(0) == 0 ? "ordered dither" : "threshold");
}
BENCHMARK(BM_DitherBW1)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velmora
