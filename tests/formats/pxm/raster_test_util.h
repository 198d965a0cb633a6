// Helpers shared by the PCX, Targa and anymap tests: oracle decodings as
// 8-bit RGB, deterministic test pictures, and saving and loading through the
// I/O object.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "image/bitmap.h"
#include "io/file_kind.h"
#include "tests/support/test_support.h"

namespace velmora {

class TIEImageIO;
class TIOParamsVals;

namespace test {

// Runs `command` with "{in}" replaced by the quoted input and "{out}" by a
// temporary PNM/PAM path, and reads the result as 8-bit RGB.
bool OracleRGB(const std::string& command, const fs::path& in, PixelImage& out);
// The alpha plane an oracle writes (e.g. tgatoppm -alphaout={out}), 8-bit.
bool OracleGray(const std::string& command, const fs::path& in, PixelImage& out);
// Any PNM/PAM decoding as 8-bit RGB: samples rounded to 0..255, grey spread to three channels.
PixelImage ToRGB8(const PixelImage& img);
PixelImage MirrorX(const PixelImage& img);

// A picture of `colors` distinct colours (2 ... 16777216) in `layout`:
// ieBW1 and the grey layouts use grey levels, the others colours.
void MakePicture(TIEBitmap& bmp, int32_t width, int32_t height, TIEPixelLayout layout, int colors);

// Loads `file` as `kind` without the square-pixel correction; false when aborted.
bool LoadAs(TIEImageIO& io, const fs::path& file, TIEFileKind kind);
// Saves through the I/O object's stream save; the bytes written (empty when aborted).
std::vector<uint8_t> SaveAs(TIEImageIO& io, TIEFileKind kind);

}  // namespace test
}  // namespace velmora
