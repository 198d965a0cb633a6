// Test-only helpers for the TIFF codec tests: a minimal TIFF container (one
// image file directory, strips or tiles) to hand coded strips to libtiff's
// tools and to take theirs out. The corpus, folders and tools come from the
// shared test support.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace velmora::tifftest {

namespace fs = std::filesystem;

using test::CorpusDir;
using test::HaveCorpus;
using test::HaveTool;
using test::Quote;
using ScratchDir = test::TempDir;

// Exit status of a shell command (its output is discarded).
inline int RunQuiet(const std::string& command) { return test::Run(command + " >/dev/null 2>&1"); }
// Exit status of a shell command; its standard output goes to `out`.
inline int RunCapture(const std::string& command, std::string& out) {
    return test::Run(command + " 2>/dev/null", &out);
}
inline std::string ImageMagick() { return test::ImageMagickConvert(); }
inline std::vector<uint8_t> ReadBytes(const fs::path& path) { return test::ReadFileBytes(path); }
inline void WriteBytes(const fs::path& path, const std::vector<uint8_t>& bytes) {
    test::WriteFileBytes(path, bytes);
}

// A binary PBM (P4) or 8-bit PGM (P5): rows of ceil(width / 8) or width bytes.
struct TPnm {
    int width = 0, height = 0;
    bool bilevel = false;
    std::vector<uint8_t> data;
    int64_t RowBytes() const { return bilevel ? (width + 7) / 8 : width; }
};
bool ReadPnm(const fs::path& path, TPnm& out);

// One TIFF image as its tags and raw chunks (strips, or tiles when TileWidth
// is set), in file order.
struct TMiniTiff {
    uint32_t width = 0, height = 0;
    uint32_t bitsPerSample = 1, samplesPerPixel = 1;
    uint32_t compression = 1, photometric = 0, fillOrder = 1;
    uint32_t rowsPerStrip = 0;  // 0: the image height
    uint32_t planar = 1, predictor = 1, t4Options = 0;
    uint32_t tileWidth = 0, tileLength = 0;
    bool bigEndian = false;
    std::vector<std::vector<uint8_t>> chunks;
    uint32_t RowsPerStrip() const { return rowsPerStrip ? rowsPerStrip : height; }
};

// A little-endian file holding `tiff` (strips only).
std::vector<uint8_t> WriteMiniTiff(const TMiniTiff& tiff);
// Reads the first directory; false when the file is not understood.
bool ReadMiniTiff(const std::vector<uint8_t>& file, TMiniTiff& out);

}  // namespace velmora::tifftest
