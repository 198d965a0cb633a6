// TIFF encoding: a 6000 x 4000 colour picture (24 MP) as LZW (with the
// horizontal predictor) and as Deflate, and a 12-page Group 4 fax document
// (1728 x 2200 pages, A4 at 204 x 196 dpi) built by appending pages to a file
// in memory. Pictures are made before the timed loops; throughput counts
// source pixels, and the output size is reported as a counter.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>

#include "bench/bench_support.h"
#include "formats/params.h"
#include "formats/tiff/tiff_writer.h"
#include "image/bitmap.h"
#include "io/progress.h"
#include "io/stream.h"

namespace velmora {
namespace {

constexpr int32_t kWidth = bench::kPhotoWidth, kHeight = bench::kPhotoHeight;
constexpr int32_t kFaxWidth = 1728, kFaxHeight = 2200, kFaxPages = 12;

// A typed page: lines of "words" (black runs of varying length) with margins.
const TIEBitmap& FaxPage() {
    static const std::unique_ptr<TIEBitmap> page = [] {
        auto bmp = std::make_unique<TIEBitmap>(kFaxWidth, kFaxHeight, ieBW1);
        bmp->Fill(255);
        uint32_t seed = 777;
        for (int32_t line = 150; line + 30 < kFaxHeight - 150; line += 48) {
            for (int32_t x = 120; x < kFaxWidth - 120;) {
                seed = seed * 1103515245u + 12345u;
                const int32_t word = 20 + int32_t(seed >> 26), gap = 12 + int32_t((seed >> 20) & 15);
                for (int32_t y = line; y < line + 28; ++y)
                    for (int32_t i = 0; i < word && x + i < kFaxWidth - 120; ++i)
                        if ((x + i) % 9 < 6 && (y - line) % 28 < 20 + int32_t(seed >> 30))
                            bmp->SetPixelBit(x + i, y, false);  // letters of a word
                x += word + gap;
            }
        }
        return bmp;
    }();
    return *page;
}

void BM_EncodeRGB(benchmark::State& state) {
    const auto compression = uint8_t(state.range(0));
    TIEBitmap& src = const_cast<TIEBitmap&>(bench::Photo());
    int64_t bytes = 0;
    for (auto _ : state) {
        TNulStream out;
        TIOParamsVals params;
        params.TiffCompression = compression;
        bool aborted = false;
        TIEProgressInfo progress;
        progress.AbortFlag = &aborted;
        if (EncodeTIFF(out, false, &src, progress, params) != 1) state.SkipWithError("encode failed");
        bytes = out.Size();
    }
    state.SetItemsProcessed(state.iterations() * int64_t(kWidth) * kHeight);
    state.counters["MB_out"] = double(bytes) / 1e6;
}
BENCHMARK(BM_EncodeRGB)->Arg(tfcLZW)->Arg(tfcDeflate)->Unit(benchmark::kMillisecond);

void BM_EncodeFaxDocument(benchmark::State& state) {
    TIEBitmap& page = const_cast<TIEBitmap&>(FaxPage());
    int64_t bytes = 0;
    for (auto _ : state) {
        TMemoryStream out;
        for (int32_t i = 0; i < kFaxPages; ++i) {
            TIOParamsVals params;
            params.BitsPerSample = 1;
            params.SamplesPerPixel = 1;
            params.TiffCompression = tfcFax4;
            params.TiffImageIndex = i;
            params.TiffPageNumber = i;
            params.TiffPageTotal = kFaxPages;
            bool aborted = false;
            TIEProgressInfo progress;
            progress.AbortFlag = &aborted;
            out.SetPosition(0);
            if (EncodeTIFF(out, i > 0, &page, progress, params) != i + 1)
                state.SkipWithError("encode failed");
        }
        bytes = out.Size();
    }
    state.SetItemsProcessed(state.iterations() * int64_t(kFaxWidth) * kFaxHeight * kFaxPages);
    state.counters["KB_out"] = double(bytes) / 1e3;
}
BENCHMARK(BM_EncodeFaxDocument)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velmora
