// Test-only helpers for the TIFF codec tests: a minimal TIFF container (one
// image file directory, strips or tiles) to hand coded strips to libtiff's
// tools and to take theirs out, plus the few shell helpers the oracle tests
// need. These tests stay free of the image buffer, so they do not use the
// shared support library.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace velmora::tifftest {

namespace fs = std::filesystem;

fs::path CorpusDir();
bool HaveCorpus();

// A fresh folder, removed with its contents when the object goes.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    fs::path operator/(const std::string& name) const { return m_path / name; }

private:
    fs::path m_path;
};

std::string Quote(const std::string& s);
// Exit status of a shell command (its output is discarded).
int RunQuiet(const std::string& command);
// Exit status of a shell command; its standard output goes to `out`.
int RunCapture(const std::string& command, std::string& out);
bool HaveTool(const std::string& tool);
// The real ImageMagick 6 convert, or empty.
std::string ImageMagick();

std::vector<uint8_t> ReadBytes(const fs::path& path);
void WriteBytes(const fs::path& path, const std::vector<uint8_t>& bytes);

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
