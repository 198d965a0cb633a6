// Helpers shared by the tests: where the corpus is, temporary folders, the
// independent tools used as oracles, and reading their PNM/PAM output.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "image/bitmap.h"
#include "io/file_kind.h"
#include "io/format_table.h"

namespace velmora::test {

namespace fs = std::filesystem;

// The shared corpus: $VELMORA_CORPUS, else ../shared/corpus beside the project.
fs::path CorpusDir();
bool HaveCorpus();
// True when VELMORA_CORPUS_REQUIRED is set (CI): a missing corpus then fails
// the tests that need it instead of skipping them.
bool CorpusRequired();
// Skips the current test with a message when the corpus is absent.
#define VELMORA_REQUIRE_CORPUS()                                                             \
    do {                                                                                     \
        if (!::velmora::test::HaveCorpus()) {                                                \
            if (::velmora::test::CorpusRequired())                                           \
                GTEST_FAIL() << "corpus folder not found: " << ::velmora::test::CorpusDir(); \
            GTEST_SKIP() << "corpus folder not found: " << ::velmora::test::CorpusDir();     \
        }                                                                                    \
    } while (0)

// One row of MANIFEST.tsv.
struct CorpusEntry {
    std::string file;     // relative to CorpusDir()
    std::string format;   // e.g. "BMP", "PGM (ASCII)"
    std::string feature;  // starts with "corrupt" for broken files
    bool Corrupt() const { return feature.rfind("corrupt", 0) == 0; }
    fs::path Path() const { return CorpusDir() / file; }
};
std::vector<CorpusEntry> CorpusManifest();
// The kind a MANIFEST format names ("PGM (ASCII)" -> fkPXM...), fkUnknown if none.
TIEFileKind ManifestKind(const std::string& format);
// Whether this build can tell `kind` from content: by signature bytes alone,
// or by the content test its codec registers.
bool DetectableInThisBuild(TIEFileKind kind);
// Whether this build carries a decoder for `kind`.
bool HasCodec(TIEFileKind kind);
std::vector<CorpusEntry> CorpusFiles(const std::string& folder);  // e.g. "bmp"

// Puts a changed copy of a kind's row in the format table for the object's
// life (a stand-in codec), and puts the previous row back afterwards.
class ScopedFormatRow {
public:
    template <class Change>
    ScopedFormatRow(TIEFileKind kind, Change change) : m_kind(kind) {
        EnsureFormatsRegistered();
        TIEFormatRow row;
        if (const TIEFormatRow* old = FindFormatRow(kind)) {
            m_previous = *old;
            m_hadRow = true;
            row = *old;
        }
        row.Kind = kind;
        change(row);
        RegisterFormatRow(row);
    }
    ~ScopedFormatRow();
    ScopedFormatRow(const ScopedFormatRow&) = delete;
    ScopedFormatRow& operator=(const ScopedFormatRow&) = delete;

private:
    TIEFileKind m_kind;
    TIEFormatRow m_previous;
    bool m_hadRow = false;
};

// A fresh folder removed with its contents when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& Path() const { return m_path; }
    fs::path operator/(const std::string& name) const { return m_path / name; }

private:
    fs::path m_path;
};

// Runs a shell command; returns its exit status, stdout in `out` when given.
int Run(const std::string& command, std::string* out = nullptr);
// True when `tool` is on PATH.
bool HaveTool(const std::string& tool);
// The real ImageMagick 6 convert (not a wrapper), or empty when absent.
std::string ImageMagickConvert();
std::string Quote(const std::string& s);  // shell quoting

// Paths of the built programs.
fs::path VelmoraCli();
fs::path VelmoraSharedLib();
fs::path VelmoraHost();  // examples/host.c: dlopen()s the library and calls ConvertImage

// A decoded reference picture: 8- or 16-bit samples, 1-4 channels, top-down.
struct PixelImage {
    int width = 0, height = 0, channels = 0, maxval = 255;
    std::vector<uint16_t> samples;  // width * height * channels
    uint16_t At(int x, int y, int c) const { return samples[(size_t(y) * width + x) * channels + c]; }
};
// Reads P1-P6 and P7 (PAM) files.
bool ReadPNM(const fs::path& path, PixelImage& out);
// Decodes `file` with ImageMagick to 8-bit RGB (frame `frame`); false if it fails.
bool DecodeWithImageMagick(const fs::path& file, PixelImage& out, const std::string& extraArgs = "");
// The bitmap read as 8-bit RGB (any layout), and its alpha when it has one.
PixelImage BitmapToRGB(const TIEBitmap& bmp);
PixelImage BitmapAlpha(const TIEBitmap& bmp);
// Largest absolute sample difference; -1 when the sizes differ.
int MaxDifference(const PixelImage& a, const PixelImage& b);
double PSNR(const PixelImage& a, const PixelImage& b);

std::vector<uint8_t> ReadFileBytes(const fs::path& path);
void WriteFileBytes(const fs::path& path, const std::vector<uint8_t>& bytes);

}  // namespace velmora::test
