/*
 * Builds the JPEG 2000 tests' inputs and runs both codecs and the OpenJPEG tools on them. Fixed
 * arithmetic patterns fill pictures and bitmaps. Encode and Decode drive EncodeJ2K and DecodeJ2K
 * in memory, with a progress record whose abort flag and result the caller reads back. OpjDecode
 * and SetEnumeratedColourSpace patch the colr box bytes of a JP2 in place.
 */
#include "tests/formats/jpeg2000/j2k_test_util.h"

#include <cstdio>
#include <fstream>

#include "io/progress.h"
#include "io/stream.h"

namespace velmora::j2k_test {

namespace {
// The x*y term keeps the pattern from being linear, so a swapped or shifted axis changes the
// samples; for example (2, 3) gives (74 + 33 + 6) & 0xFF = 113.
uint8_t GrayAt(int x, int y) { return uint8_t((x * 37 + y * 11 + x * y) & 0xFF); }
}  // namespace

// Samples are pushed row by row with three equal channels per pixel, giving w*h*3 entries, which
// matches a decoder's RGB output of a grey picture.
test::PixelImage GrayPicture(int w, int h) {
    test::PixelImage p;
    p.width = w;
    p.height = h;
    p.channels = 3;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c) p.samples.push_back(GrayAt(x, y));
    return p;
}

void FillRGB(TIEBitmap& bmp, int w, int h) {
    bmp.Allocate(w, h, ieRGB24);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            bmp.SetPixelRGB(x, y,
                            TRGB{uint8_t(x * 7 + y), uint8_t(GrayAt(x, y) ^ 0x55), uint8_t(y * 9 + x * x)});
}

void FillAlpha(TIEBitmap& bmp) {
    TIEBitmap* a = bmp.AlphaChannel();
    for (int y = 0; y < bmp.Height(); ++y)
        for (int x = 0; x < bmp.Width(); ++x) a->SetPixelByte(x, y, uint8_t((x * 29 + y * 3) & 0xFF));
    a->SetAlphaFull(false);
}

std::vector<uint8_t> Encode(TIEBitmap& bmp, TIOParamsVals& params, TIEJ2kContainer container,
                            TIEResult* result) {
    TMemoryStream out;
    bool aborted = false;
    TIEResult r;
    TIEProgressInfo progress;
    progress.AbortFlag = &aborted;
    progress.Result = &r;
    EncodeJ2K(out, bmp, params, container, progress);
    // The result is copied out before the abort check, so a caller can read why an empty vector
    // came back.
    if (result) *result = r;
    if (aborted) return {};
    return out.Bytes();
}

std::vector<uint8_t> EncodeGray(int w, int h, TIEJ2kContainer container) {
    TIEBitmap bmp(w, h, ieRGB24);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) bmp.SetPixelRGB(x, y, TRGB{GrayAt(x, y), GrayAt(x, y), GrayAt(x, y)});
    TIOParamsVals params;
    params.J2kColorSpace = 0;
    return Encode(bmp, params, container);
}

std::vector<uint8_t> EncodeRGB(int w, int h, TIEJ2kContainer container) {
    TIEBitmap bmp;
    FillRGB(bmp, w, h);
    TIOParamsVals params;
    return Encode(bmp, params, container);
}

TDecoded Decode(const std::vector<uint8_t>& bytes, bool headerOnly) {
    TDecoded d;
    TIEMemStream s(bytes.data(), int64_t(bytes.size()));
    TIEProgressInfo progress;
    progress.AbortFlag = &d.aborted;
    progress.Result = &d.result;
    // The progress record points at d's own fields, so the abort flag and result end up in the
    // returned record.
    DecodeJ2K(s, *d.bitmap, d.params, headerOnly, progress);
    return d;
}

bool OpjDecode(const test::fs::path& file, test::PixelImage& out) {
    test::TempDir dir;
    const auto pnm = dir / "out.pnm";
    // The oracle would apply an embedded ICC profile, which we do not: it is
    // given a copy whose colour box no longer announces one.
    std::vector<uint8_t> bytes = test::ReadFileBytes(file);
    test::fs::path input = file;
    // Only the first 4096 bytes are searched, and only the first colr whose method byte is 2 is
    // changed to 1. The patched copy goes to the temporary directory, and the caller's file is
    // left as it is.
    for (size_t i = 0; i + 5 <= bytes.size() && i < 4096; ++i) {
        if (bytes[i] == 'c' && bytes[i + 1] == 'o' && bytes[i + 2] == 'l' && bytes[i + 3] == 'r' &&
            bytes[i + 4] == 2) {
            bytes[i + 4] = 1;
            input = dir / "no-profile.jp2";
            test::WriteFileBytes(input, bytes);
            break;
        }
    }
    if (test::Run("opj_decompress -i " + test::Quote(input.string()) + " -o " + test::Quote(pnm.string()) +
                  " >/dev/null 2>&1") != 0)
        return false;
    // When no single PNM was written, the first component's PGM is read instead.
    if (test::fs::exists(pnm)) return test::ReadPNM(pnm, out);
    return test::ReadPNM(dir / "out_0.pgm", out);
}

std::string OpjDump(const test::fs::path& file) {
    std::string text;
    test::Run("opj_dump -i " + test::Quote(file.string()) + " 2>&1", &text);
    return text;
}

void WritePGM(const test::fs::path& path, const test::PixelImage& image) {
    std::ofstream f(path, std::ios::binary);
    f << "P5\n" << image.width << " " << image.height << "\n" << image.maxval << "\n";
    for (const uint16_t v : image.samples) {
        // Above maxval 255, each sample takes two bytes, high byte first.
        if (image.maxval > 255) f.put(char(v >> 8));
        f.put(char(v & 0xFF));
    }
}

bool SetEnumeratedColourSpace(std::vector<uint8_t>& jp2, uint32_t cs) {
    // A match needs 11 bytes: the type, the method byte, two more bytes, and the four-byte EnumCS.
    for (size_t i = 0; i + 11 <= jp2.size(); ++i) {
        if (jp2[i] != 'c' || jp2[i + 1] != 'o' || jp2[i + 2] != 'l' || jp2[i + 3] != 'r') continue;
        // The search stops at the first colr box even when it cannot be patched.
        if (jp2[i + 4] != 1) return false;  // not an enumerated colour space
        // The value is stored high byte first at i+7, so cs = 16 writes 00 00 00 10.
        for (int k = 0; k < 4; ++k) jp2[i + 7 + k] = uint8_t(cs >> (24 - 8 * k));
        return true;
    }
    return false;
}

}  // namespace velmora::j2k_test
