// Small BMP and icon files built in memory, and decoding them through the
// codecs' entry points.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "formats/bmp/bmp.h"
#include "formats/params.h"
#include "image/bitmap.h"
#include "image/mask.h"
#include "io/progress.h"
#include "io/stream.h"
#include "io/stream_util.h"
#include "tests/support/test_support.h"

namespace velmora::test {

// The fields of a BMP file; the builder lays them out in file order.
struct BmpRecipe {
    uint32_t headerSize = 40;
    int32_t width = 1;
    int32_t height = 1;  // negative: top-down
    uint16_t bits = 24;
    uint32_t compression = 0;
    int32_t pelsPerMeterX = 2835;
    int32_t pelsPerMeterY = 2835;
    uint32_t colorsUsed = 0;
    std::vector<TRGB> palette;        // written as the colour table
    std::array<uint32_t, 4> masks{};  // red, green, blue, alpha (headers of 52+ bytes)
    bool trailingMasks = false;       // three masks after a 40-byte header
    std::vector<uint8_t> pixels;      // the stored pixel data as it is
    int64_t dataOffset = -1;          // -1: right after the colour table
    int64_t fileSizeField = -1;       // -1: the real size
};

inline std::vector<uint8_t> MakeBmp(const BmpRecipe& s) {
    std::vector<uint8_t> f(14, 0);
    auto put16 = [&](uint16_t v) {
        f.push_back(uint8_t(v));
        f.push_back(uint8_t(v >> 8));
    };
    auto put32 = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i) f.push_back(uint8_t(v >> (8 * i)));
    };
    f[0] = 'B', f[1] = 'M';
    const size_t headerStart = f.size();
    put32(s.headerSize);
    if (s.headerSize == 12) {
        put16(uint16_t(s.width)), put16(uint16_t(s.height)), put16(1), put16(s.bits);
    } else {
        put32(uint32_t(s.width)), put32(uint32_t(s.height)), put16(1), put16(s.bits);
        put32(s.compression), put32(uint32_t(s.pixels.size()));
        put32(uint32_t(s.pelsPerMeterX)), put32(uint32_t(s.pelsPerMeterY)), put32(s.colorsUsed), put32(0);
        if (s.headerSize >= 52)
            for (int i = 0; i < (s.headerSize >= 56 ? 4 : 3); ++i) put32(s.masks[size_t(i)]);
        f.resize(headerStart + s.headerSize, 0);
        if (s.trailingMasks)
            for (int i = 0; i < 3; ++i) put32(s.masks[size_t(i)]);
    }
    for (const TRGB& c : s.palette) {
        f.insert(f.end(), {c.b, c.g, c.r});
        if (s.headerSize != 12) f.push_back(0);
    }
    const int64_t offset = s.dataOffset >= 0 ? s.dataOffset : int64_t(f.size());
    if (int64_t(f.size()) < offset) f.resize(size_t(offset), 0);
    f.insert(f.end(), s.pixels.begin(), s.pixels.end());
    StoreLE32(&f[2], uint32_t(s.fileSizeField >= 0 ? s.fileSizeField : int64_t(f.size())));
    StoreLE32(&f[10], uint32_t(offset));
    return f;
}

// One decode through DecodeBMP.
struct Decoded {
    TIEBitmap bitmap;
    TIOParamsVals params;
    std::unique_ptr<TIEMask> mask;
    bool aborted = false;
    int progressCalls = 0;
    TIEResult result;  // what the decoder reported (a truncation warning among them)
};

struct DecodeOptions {
    bool skipAlpha = true;
    bool headerless = false;
    bool parametersOnly = false;
    bool native = false;
    int64_t dataSize = 0;
};

inline std::unique_ptr<Decoded> DecodeBmpBytes(const std::vector<uint8_t>& bytes, DecodeOptions o = {}) {
    auto d = std::make_unique<Decoded>();
    d->params.NativePixelFormat = o.native;
    TIEMemStream stream(bytes.data(), int64_t(bytes.size()));
    if (o.headerless) stream.SetPosition(14);
    TIEProgressInfo progress;
    progress.AbortFlag = &d->aborted;
    progress.Result = &d->result;
    progress.ProgressData = d.get();
    progress.ProgressProc = [](void* data, void*, int) { ++static_cast<Decoded*>(data)->progressCalls; };
    DecodeBMP(stream, d->bitmap, d->params, progress, o.dataSize, o.skipAlpha, d->mask, o.headerless,
              o.parametersOnly);
    return d;
}

// Encodes through EncodeBMP into memory.
inline std::vector<uint8_t> EncodeBmpBytes(TIEBitmap& bitmap, TIOParamsVals& params, bool withAlpha,
                                           bool* aborted = nullptr) {
    TMemoryStream out;
    bool flag = false;
    TIEProgressInfo progress;
    progress.AbortFlag = &flag;
    EncodeBMP(out, bitmap, params, withAlpha, progress);
    if (aborted) *aborted = flag;
    return out.Bytes();
}

// Stored rows of `width` packed values of `bits` each, every row padded to
// four bytes; rows given bottom row first as they are stored.
inline std::vector<uint8_t> PackRows(const std::vector<std::vector<uint32_t>>& rows, int bits) {
    std::vector<uint8_t> out;
    for (const auto& row : rows) {
        const size_t len = size_t(RowLength(int64_t(row.size()), bits));
        std::vector<uint8_t> r(len, 0);
        for (size_t x = 0; x < row.size(); ++x) {
            if (bits >= 8) {
                for (int b = 0; b < bits / 8; ++b)
                    r[x * size_t(bits / 8) + size_t(b)] = uint8_t(row[x] >> (8 * b));
            } else {
                const size_t bit = x * size_t(bits);
                r[bit / 8] |= uint8_t(row[x] << (8 - bits - bit % 8));
            }
        }
        out.insert(out.end(), r.begin(), r.end());
    }
    return out;
}

// An ieRGB24 picture of `colors` distinct colours (at most 256) in a pattern
// that differs from row to row.
inline void MakePicture(TIEBitmap& b, int32_t w, int32_t h, int colors) {
    b.Allocate(w, h, ieRGB24);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            const int i = (x * 3 + y * 5) % colors;
            b.SetPixelRGB(x, y, TRGB{uint8_t(i * 53 + 101), uint8_t(i * 91 + 17), uint8_t(i * 37)});
        }
}

// Runs `command` (a netpbm pipeline writing PNM or PAM to stdout) and reads
// its picture as 8-bit RGB (bilevel and grey widened); false when it fails.
inline bool DecodeWithNetpbm(const std::string& command, PixelImage& out) {
    TempDir tmp;
    const std::string file = (tmp / "ref.pnm").string();
    if (Run(command + " 2>/dev/null | pamdepth 255 2>/dev/null >" + Quote(file)) != 0) return false;
    PixelImage img;
    if (!ReadPNM(file, img) || img.width == 0) return false;
    if (img.channels == 1 || img.channels == 2) {  // grey (with alpha): drop alpha, widen
        PixelImage rgb = img;
        rgb.channels = 3;
        rgb.samples.clear();
        for (size_t i = 0; i < img.samples.size(); i += size_t(img.channels))
            rgb.samples.insert(rgb.samples.end(), {img.samples[i], img.samples[i], img.samples[i]});
        img = rgb;
    }
    out = img;
    return true;
}

// The RGB and alpha planes of an RGBA picture (alpha 255 without one).
inline void SplitAlpha(const PixelImage& rgba, PixelImage& rgb, PixelImage& alpha) {
    rgb = alpha = rgba;
    rgb.channels = 3;
    alpha.channels = 1;
    rgb.samples.clear();
    alpha.samples.clear();
    for (size_t i = 0; i < rgba.samples.size(); i += size_t(rgba.channels)) {
        rgb.samples.insert(rgb.samples.end(), {rgba.samples[i], rgba.samples[i + 1], rgba.samples[i + 2]});
        alpha.samples.push_back(rgba.channels == 4 ? rgba.samples[i + 3] : 255);
    }
}

// `file` (an ImageMagick input name such as "x.ico[2]") as RGBA.
inline bool DecodeRGBAWithImageMagick(const std::string& input, PixelImage& out) {
    const std::string convert = ImageMagickConvert();
    if (convert.empty()) return false;
    TempDir tmp;
    const std::string pam = (tmp / "ref.pam").string();
    if (Run(convert + " " + Quote(input) + " -alpha on -depth 8 " + Quote("pam:" + pam) + " 2>/dev/null") !=
        0)
        return false;
    return ReadPNM(pam, out) && out.channels == 4;
}

}  // namespace velmora::test
