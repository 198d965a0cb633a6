/*
 * Runs external decoder commands as oracles and rescales their PNM output to 8-bit samples. It
 * also builds deterministic test pictures in a chosen pixel layout and wraps loading and saving
 * through the image I/O object. Expand puts quoted paths into a command, and each oracle runs it
 * with its output in a temporary directory. To8 then rounds every sample to 0..255. MakePicture
 * fills the direct layouts pixel by pixel and builds any other layout by filling ieRGB24 and
 * converting it.
 */
#include "tests/formats/pxm/raster_test_util.h"

#include <algorithm>

#include "io/image_io.h"
#include "io/stream.h"

namespace velmora::test {

namespace {

// Each placeholder is searched for again after every replacement, so every occurrence is replaced,
// not just the first.
std::string Expand(std::string command, const fs::path& in, const fs::path& out) {
    for (size_t p; (p = command.find("{in}")) != std::string::npos;)
        command.replace(p, 4, Quote(in.string()));
    for (size_t p; (p = command.find("{out}")) != std::string::npos;)
        command.replace(p, 5, Quote(out.string()));
    return command;
}

// Rounds to the nearest level: with maxval 3, samples 1 and 2 become (255+1)/3 = 85 and (510+1)/3
// = 170, and maxval itself maps to 255.
uint16_t To8(uint32_t v, int maxval) { return uint16_t((v * 255 + uint32_t(maxval) / 2) / uint32_t(maxval)); }

}  // namespace

bool OracleRGB(const std::string& command, const fs::path& in, PixelImage& out) {
    TempDir tmp;
    const fs::path result = tmp / "oracle.pnm";
    PixelImage raw;
    // A nonzero exit or unreadable output returns false and leaves out untouched.
    if (Run(Expand(command, in, result) + " 2>/dev/null") != 0 || !ReadPNM(result, raw)) return false;
    out = ToRGB8(raw);
    return true;
}

bool OracleGray(const std::string& command, const fs::path& in, PixelImage& out) {
    TempDir tmp;
    const fs::path result = tmp / "oracle.pnm";
    PixelImage raw;
    // Only a single-channel result counts as an alpha plane; anything else fails.
    if (Run(Expand(command, in, result) + " >/dev/null 2>&1") != 0 || !ReadPNM(result, raw) ||
        raw.channels != 1)
        return false;
    out = raw;
    out.maxval = 255;
    for (auto& s : out.samples) s = To8(s, raw.maxval);
    return true;
}

PixelImage ToRGB8(const PixelImage& img) {
    PixelImage out;
    out.width = img.width;
    out.height = img.height;
    out.channels = 3;
    out.samples.resize(size_t(img.width) * img.height * 3);
    // One- and two-channel input repeats its first sample into R, G and B; wider input takes its
    // first three samples and drops the rest.
    const int from = img.channels >= 3 ? 3 : 1;
    for (size_t i = 0; i < size_t(img.width) * img.height; ++i)
        for (int c = 0; c < 3; ++c)
            out.samples[3 * i + c] = To8(img.samples[i * img.channels + (from == 3 ? c : 0)], img.maxval);
    return out;
}

PixelImage MirrorX(const PixelImage& img) {
    // Copying first keeps the width, height, channels and maxval, so only the samples need
    // rewriting.
    PixelImage out = img;
    for (int y = 0; y < img.height; ++y)
        for (int x = 0; x < img.width; ++x)
            for (int c = 0; c < img.channels; ++c)
                out.samples[(size_t(y) * img.width + x) * img.channels + c] = img.At(img.width - 1 - x, y, c);
    return out;
}

void MakePicture(TIEBitmap& bmp, int32_t width, int32_t height, TIEPixelLayout layout, int colors) {
    const bool direct = layout == ieBW1 || layout == ieGray8 || layout == ieGray16 || layout == iePal8 ||
                        layout == ieRGB48 || layout == ieRGB24;
    if (!direct) {
        // Colours set in ieRGB24, then converted.
        MakePicture(bmp, width, height, ieRGB24, colors);
        bmp.ChangeLayout(layout);
        ASSERT_EQ(bmp.Layout(), layout);
        return;
    }
    ASSERT_TRUE(bmp.Allocate(width, height, layout));
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x) {
            // The pattern index stays in 0..colors-1; for example, x=2 and y=3 give 14+39+1 = 54,
            // which is 6 when colors is 16.
            const uint32_t k = uint32_t(x * 7 + y * 13 + (x * y) % 5) % uint32_t(colors);
            switch (layout) {
                case ieBW1: bmp.SetPixelBit(x, y, k & 1); break;
                // Spreads the indices over the full range; with 16 colours, k=6 gives 6*255/15 =
                // 102. The max keeps one colour from dividing by zero.
                case ieGray8: bmp.SetPixelByte(x, y, uint8_t(k * 255 / std::max(colors - 1, 1))); break;
                case ieGray16: bmp.SetPixelWord(x, y, uint16_t(k * 65535 / std::max(colors - 1, 1))); break;
                case iePal8: bmp.SetPixelByte(x, y, uint8_t(k)); break;
                case ieRGB48:
                    bmp.SetPixelRGB48(x, y, uint16_t(k * 257 * 37), uint16_t((k * 91) << 4),
                                      uint16_t(65535 - k * 3));
                    break;
                case ieRGB24:
                    bmp.SetPixelRGB(x, y, TRGB{uint8_t(k * 53), uint8_t(k * 17 + 3), uint8_t(255 - k * 29)});
                    break;
                default: break;
            }
        }
    // Entry i gets the same formula as the ieRGB24 case, so a palette index shows the colour that
    // ieRGB24 would give it.
    if (layout == iePal8) {
        std::vector<TRGB> pal(256);
        for (int i = 0; i < 256; ++i)
            pal[size_t(i)] = TRGB{uint8_t(i * 53), uint8_t(i * 17 + 3), uint8_t(255 - i * 29)};
        bmp.SetPalette(pal.data(), 256);
    }
}

bool LoadAs(TIEImageIO& io, const fs::path& file, TIEFileKind kind) {
    io.AutoAdjustDPI = false;
    io.LoadImageFileOfKind(file.string(), kind);
    return !io.Aborted();
}

std::vector<uint8_t> SaveAs(TIEImageIO& io, TIEFileKind kind) {
    TMemoryStream out;
    io.SaveImageStream(out, kind);
    // Whatever was written before an abort is discarded.
    if (io.Aborted()) return {};
    return out.Bytes();
}

}  // namespace velmora::test
