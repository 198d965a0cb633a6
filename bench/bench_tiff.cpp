// Decoding TIFF: a 24-megapixel LZW RGB photograph and a multi-page Group 4
// fax document, both made once in memory (and in a temporary file for the
// page loader) before timing.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

#include <unistd.h>

#include "formats/tiff/ccitt.h"
#include "formats/tiff/lzw.h"
#include "image/bitmap.h"
#include "io/image_io.h"
#include "io/multi_io.h"
#include "io/stream.h"
#include "io/views.h"
#include "tests/formats/tiff/tiff_builder.h"

namespace {

using namespace velmora;
using namespace velmora::tifftest;

// With 16 rows per strip the 4000 rows make 250 strips; the inner loop's row bound would also end
// a shorter last strip.
constexpr uint32_t kPhotoWidth = 6000, kPhotoHeight = 4000, kRowsPerStrip = 16;

// Smooth gradients with some noise, as a photograph compresses; with the
// horizontal predictor when asked.
std::vector<uint8_t> PhotoTiff(bool predictor) {
    // A fixed seed makes the same file, and so the same timed work, on every run.
    std::mt19937 noise(7);
    std::vector<std::vector<uint8_t>> strips;
    std::vector<uint8_t> row(kPhotoWidth * 3);
    for (uint32_t y0 = 0; y0 < kPhotoHeight; y0 += kRowsPerStrip) {
        TMemoryStream strip;
        // A null state at each strip start makes every strip its own LZW stream; the empty call
        // after the strip's last row finishes it before its bytes are kept.
        void* state = nullptr;
        for (uint32_t y = y0; y < y0 + kRowsPerStrip && y < kPhotoHeight; ++y) {
            for (uint32_t x = 0; x < kPhotoWidth; ++x) {
                row[3 * x] = uint8_t(x * 255 / kPhotoWidth + (noise() & 3));
                row[3 * x + 1] = uint8_t(y * 255 / kPhotoHeight + (noise() & 3));
                row[3 * x + 2] = uint8_t((x + y) / 40);
            }
            // Horizontal differencing: each byte becomes itself less the byte three before it, the
            // same channel of the pixel to the left. Walking from the end keeps every subtraction
            // on undifferenced values, and the first pixel's three bytes stay as they are.
            if (predictor)
                for (size_t i = row.size() - 1; i >= 3; --i) row[i] = uint8_t(row[i] - row[i - 3]);
            TiffLZWEncode(row.data(), int64_t(row.size()), strip, state);
        }
        TiffLZWEncode(nullptr, 0, strip, state);
        strips.push_back(strip.Bytes());
    }
    TPage page;
    page.tags = BasicTags(kPhotoWidth, kPhotoHeight, 8, 3, 2, 5);
    // In TIFF's numbering, tag 278 is RowsPerStrip and tag 317 the Predictor, where 2 means
    // horizontal differencing.
    page.tags.push_back(Long(278, {kRowsPerStrip}));
    if (predictor) page.tags.push_back(Short(317, {2}));
    page.chunks = std::move(strips);
    return BuildTiff({page});
}

// Ten A4 pages at 204 dpi: lines of "text" blocks.
std::vector<uint8_t> FaxDocument() {
    constexpr int kWidth = 1728, kHeight = 2292, kPages = 10;
    std::mt19937 rng(11);
    std::vector<TPage> pages;
    std::vector<uint8_t> row(kWidth / 8);
    for (int p = 0; p < kPages; ++p) {
        TMemoryStream coded;
        TFaxEncoderState state;
        for (int y = 0; y < kHeight; ++y) {
            std::fill(row.begin(), row.end(), 0);
            // Text lines are every other 24-row band inside 150-row top and bottom margins; each
            // fifth 9-pixel column, shifted per band and page, is a gap, and about one pixel in
            // eight is left clear. Pixels are packed highest bit first, so x = 100 goes to byte 12
            // with mask 0x08.
            if ((y / 24) % 2 == 0 && y > 150 && y < kHeight - 150)
                for (int x = 100; x < kWidth - 100; ++x)
                    if (((x / 9) + (y / 24) + p) % 5 != 0 && (rng() & 7) != 0)
                        row[size_t(x / 8)] |= uint8_t(0x80 >> (x % 8));
            EncodeFax4Row(row.data(), kWidth, coded, 1, nullptr, state);
        }
        // A call without a row, then FinishFaxStrip, end the page's coding before its bytes are
        // taken as the page's single strip.
        EncodeFax4Row(nullptr, kWidth, coded, 1, nullptr, state);
        FinishFaxStrip(coded, 1, nullptr, state);
        TPage page;
        page.tags = BasicTags(kWidth, kHeight, 1, 1, 0, 4);
        page.tags.push_back(Rational(282, 204, 1));
        page.tags.push_back(Rational(283, 204, 1));
        page.chunks = {coded.Bytes()};
        pages.push_back(std::move(page));
    }
    return BuildTiff(pages);
}

void DecodePhoto(benchmark::State& state, bool predictor) {
    // The file is built before the timed loop; each iteration starts from a new TIEImageIO.
    const std::vector<uint8_t> file = PhotoTiff(predictor);
    for (auto _ : state) {
        TIEImageIO io;
        io.LoadImageBuffer(file.data(), int64_t(file.size()), fkTIFF);
        if (io.Aborted()) state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(io.Bitmap()->Scanline(0));
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kPhotoWidth * kPhotoHeight);
    state.counters["file MB"] = double(file.size()) / 1e6;
}

void BM_DecodeLZWRGB24Megapixels(benchmark::State& state) { DecodePhoto(state, false); }
void BM_DecodeLZWPredictorRGB24Megapixels(benchmark::State& state) { DecodePhoto(state, true); }

void BM_DecodeG4MultiPage(benchmark::State& state) {
    const std::vector<uint8_t> file = FaxDocument();
    // The page loader reads a file, so the document is written to the temporary folder under a
    // name holding the process id, which keeps it apart from other runs, and is removed after the
    // loop.
    const std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("velmora-bench-fax-" + std::to_string(::getpid()) + ".tif");
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
    int64_t pages = 0;
    for (auto _ : state) {
        TIEMultiView view;
        TIEMultiIO multi;
        multi.SetAttachedMView(&view);
        multi.LoadPagesFromFile(path.string());
        if (multi.Aborted || view.ImageCount() != 10) state.SkipWithError("decode failed");
        pages += view.ImageCount();
    }
    std::filesystem::remove(path);
    state.SetItemsProcessed(pages);
    state.counters["file MB"] = double(file.size()) / 1e6;
}

BENCHMARK(BM_DecodeLZWRGB24Megapixels)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeLZWPredictorRGB24Megapixels)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeG4MultiPage)->Unit(benchmark::kMillisecond);

}  // namespace
