// Conversions on several threads at once, as the tool's -j runs them: they
// share nothing but the tables set up at start, so each writes what it
// writes alone. Built with VELMORA_TSAN=ON, ThreadSanitizer checks the
// "nothing shared" part; in every build the outputs must match a serial run.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>

#include "entry/convert.h"
#include "io/format_table.h"
#include "tests/support/test_support.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;

// One file of many kinds: each codec's decoder, and the PNG, TIFF and JPEG
// encoders.
const char* const kInputs[] = {
    "tiff/adobe-deflate.tif",
    "tiff/multipage-3-pages-palette-1bit.tiff",
    "jpeg/baseline-420-testorig.jpg",
    "png/rgba-8bit.png",
    "gif/interlaced.gif",
    "bmp/pal8-width124.bmp",
    "jpeg2000/jp2-ycc420.jp2",
    "psd/hopper-rgb-layers.psd",
    "pcx/indexed-8bit.pcx",
    "tga/rgb32-rle-topright-alpha0.tga",
    "dicom/palette-color.dcm",
    "ico/png-32bpp-alpha.ico",
    "pnm/ppm-ascii-colors.ppm",
    "emf/pillow-drawing-paths.emf",
    "wmf/arrow01.wmf",
};
const char* const kOutputs[] = {".png", ".tif", ".jpg"};

// Converts every input to every output kind into `dir`; `reverse` walks the
// list from its end, so that two threads meet different codecs at a time.
void ConvertAll(const fs::path& dir, bool reverse, std::vector<std::string>& failures) {
    fs::create_directories(dir);
    std::vector<std::string> inputs(std::begin(kInputs), std::end(kInputs));
    if (reverse) std::reverse(inputs.begin(), inputs.end());
    for (const std::string& input : inputs) {
        for (const char* ext : kOutputs) {
            TIEConvertRequest rq;
            rq.InputFile = (test::CorpusDir() / input).string();
            rq.OutputFile = (dir / (fs::path(input).stem().string() + ext)).string();
            rq.ShowMissingMessage = false;
            const TIEConvertResult r = RunConversion(rq);
            if (r.Status != TIEConvertStatus::Ok) failures.push_back(input + ext + ": " + r.Message);
        }
    }
}

std::map<std::string, std::vector<uint8_t>> Files(const fs::path& dir) {
    std::map<std::string, std::vector<uint8_t>> files;
    for (const auto& e : fs::directory_iterator(dir))
        files[e.path().filename().string()] = test::ReadFileBytes(e.path());
    return files;
}

TEST(Threads, ConcurrentConversionsWriteWhatASerialRunWrites) {
    VELMORA_REQUIRE_CORPUS();
    EnsureFormatsRegistered();  // the start-up tables, built once
    test::TempDir dir;
    std::vector<std::string> serialFailures;
    ConvertAll(dir / "serial", false, serialFailures);
    EXPECT_TRUE(serialFailures.empty()) << serialFailures.front();

    constexpr int kThreads = 3;
    std::vector<std::vector<std::string>> failures(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back(ConvertAll, dir / ("thread" + std::to_string(t)), t % 2 == 1,
                             std::ref(failures[t]));
    for (std::thread& t : threads) t.join();

    const auto serial = Files(dir / "serial");
    EXPECT_GT(serial.size(), std::size(kInputs) * std::size(kOutputs));  // the split adds pages
    for (int t = 0; t < kThreads; ++t) {
        SCOPED_TRACE("thread " + std::to_string(t));
        EXPECT_EQ(failures[t], serialFailures);
        const auto files = Files(dir / ("thread" + std::to_string(t)));
        ASSERT_EQ(files.size(), serial.size());
        for (const auto& [name, bytes] : serial) {
            auto it = files.find(name);
            ASSERT_NE(it, files.end()) << name;
            EXPECT_TRUE(it->second == bytes) << name << " differs from the serial run";
        }
    }
}

}  // namespace
}  // namespace velmora
