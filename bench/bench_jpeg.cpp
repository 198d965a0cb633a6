// JPEG decode and encode kernels. The decode of a real file is measured when
// VELMORA_BENCH_JPEG names one (bench/compare_jpeg.sh sets it);
// otherwise a synthetic picture is encoded first and decoded.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <vector>

#include "formats/jpeg/jpeg.h"
#include "formats/params.h"
#include "image/bitmap.h"
#include "io/progress.h"
#include "io/stream.h"

namespace {

using namespace velmora;

void Picture(TIEBitmap& bmp, int32_t w, int32_t h) {
    bmp.Allocate(w, h, ieRGB24);
    for (int32_t y = 0; y < h; ++y) {
        uint8_t* row = bmp.Scanline(y);
        for (int32_t x = 0; x < w; ++x) {
            row[3 * x] = uint8_t(x ^ y);
            row[3 * x + 1] = uint8_t((x * 7 + y * 3) >> 2);
            row[3 * x + 2] = uint8_t(((x / 9) * (y / 7)) & 0xFF);
        }
    }
}

std::vector<uint8_t> Encoded(int quality) {
    TIEBitmap bmp;
    Picture(bmp, 2000, 1500);
    TIOParamsVals params;
    params.JpegQuality = quality;
    TMemoryStream out;
    bool aborted = false;
    TIEProgressInfo progress;
    progress.AbortFlag = &aborted;
    EncodeJPEG(out, bmp, params, progress);
    return out.Bytes();
}

const std::vector<uint8_t>& Input() {
    static const std::vector<uint8_t> bytes = [] {
        if (const char* path = std::getenv("VELMORA_BENCH_JPEG"); path && *path) {
            std::ifstream in(path, std::ios::binary | std::ios::ate);
            std::vector<uint8_t> data(size_t(std::max<std::streamoff>(in.tellg(), 0)));
            in.seekg(0);
            in.read(reinterpret_cast<char*>(data.data()), std::streamsize(data.size()));
            return data;
        }
        return Encoded(85);
    }();
    return bytes;
}

bool Decode(TIEBitmap& bmp, uint8_t scale) {
    const auto& bytes = Input();
    TIOParamsVals params;
    params.JpegScale = scale;
    bool aborted = false;
    TIEProgressInfo progress;
    progress.AbortFlag = &aborted;
    TIEMemStream in(bytes.data(), int64_t(bytes.size()));
    DecodeJPEG(in, nullptr, bmp, false, -1, true, false, true, false, false, progress, params);
    return !aborted;
}

// Decode into a new bitmap kept in a platform raster, as the conversion does:
// the time includes the first touch of every page of the image. The argument
// is JpegScale (1 full size, 3 one quarter).
void BM_DecodeJPEG(benchmark::State& state) {
    int64_t pixels = 0;
    for (auto _ : state) {
        TIEBitmap bmp;
        bmp.SetLocation(ieTBitmap);
        if (!Decode(bmp, uint8_t(state.range(0)))) state.SkipWithError("decode failed");
        pixels += int64_t(bmp.Width()) * bmp.Height();
    }
    state.counters["Mpixel/s"] = benchmark::Counter(double(pixels) / 1e6, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DecodeJPEG)->Arg(1)->Arg(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same into one bitmap reused by every iteration: the decoder's own cost.
void BM_DecodeJPEGReused(benchmark::State& state) {
    TIEBitmap bmp;
    bmp.SetLocation(ieTBitmap);
    Decode(bmp, uint8_t(state.range(0)));  // the image's pages are touched once, outside the timing
    int64_t pixels = 0;
    for (auto _ : state) {
        if (!Decode(bmp, uint8_t(state.range(0)))) state.SkipWithError("decode failed");
        pixels += int64_t(bmp.Width()) * bmp.Height();
    }
    state.counters["Mpixel/s"] = benchmark::Counter(double(pixels) / 1e6, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DecodeJPEGReused)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EncodeJPEG(benchmark::State& state) {
    TIEBitmap bmp;
    Picture(bmp, 2000, 1500);
    TIOParamsVals params;
    params.JpegQuality = int32_t(state.range(0));
    for (auto _ : state) {
        TMemoryStream out;
        bool aborted = false;
        TIEProgressInfo progress;
        progress.AbortFlag = &aborted;
        EncodeJPEG(out, bmp, params, progress);
        benchmark::DoNotOptimize(out.Size());
    }
    state.SetItemsProcessed(state.iterations() * 2000 * 1500);
}
BENCHMARK(BM_EncodeJPEG)->Arg(85)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
