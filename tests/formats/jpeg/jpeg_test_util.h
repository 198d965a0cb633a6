// Helpers of the JPEG tests: synthetic pictures, in-memory encode and decode,
// a marker walker for the datastreams we write, small EXIF blocks, djpeg.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "formats/jpeg/jpeg.h"
#include "formats/params.h"
#include "image/bitmap.h"
#include "io/progress.h"
#include "io/stream.h"
#include "tests/support/test_support.h"

namespace velmora::jpegtest {

using Bytes = std::vector<uint8_t>;

// A smooth colour picture with some edges: gradients and a checker.
inline void FillPicture(TIEBitmap& bmp, int32_t w, int32_t h) {
    bmp.Allocate(w, h, ieRGB24);
    for (int32_t y = 0; y < h; ++y) {
        uint8_t* row = bmp.Scanline(y);
        for (int32_t x = 0; x < w; ++x) {
            const bool check = ((x / 16) + (y / 16)) % 2 == 0;
            row[3 * x + 0] = uint8_t(x * 255 / std::max(1, w - 1));
            row[3 * x + 1] = uint8_t(y * 255 / std::max(1, h - 1));
            row[3 * x + 2] = check ? 200 : 40;
        }
    }
}

struct Encoded {
    Bytes bytes;
    bool aborted = false;
};

inline Encoded Encode(TIEBitmap& bmp, const std::function<void(TIOParamsVals&)>& setup = {}) {
    TIOParamsVals params;
    params.DpiX = params.DpiY = 300;
    if (setup) setup(params);
    TMemoryStream out;
    Encoded e;
    TIEProgressInfo progress;
    progress.AbortFlag = &e.aborted;
    EncodeJPEG(out, bmp, params, progress);
    e.bytes = out.Bytes();
    return e;
}

struct DecodeOptions {
    bool nativeLayout = false;
    int32_t rowLimit = -1;
    bool readICC = true;
    bool invertCMYK = false;
    bool readMetadata = true;
    bool keepComponents = false;
    bool headerOnly = false;
    const Bytes* tables = nullptr;
    int64_t startAt = 0;  // stream position handed to the decoder
};

struct Decoded {
    TIEBitmap bitmap;
    TIOParamsVals params;
    int32_t rows = 0;
    bool aborted = false;
};

inline void DecodeInto(const Bytes& bytes, Decoded& d, const DecodeOptions& o = {}) {
    TIEMemStream in(bytes.data(), int64_t(bytes.size()));
    in.SetPosition(o.startAt);
    TIEMemStream tables(o.tables ? o.tables->data() : nullptr, o.tables ? int64_t(o.tables->size()) : 0);
    TIEProgressInfo progress;
    progress.AbortFlag = &d.aborted;
    d.rows = DecodeJPEG(in, o.tables ? &tables : nullptr, d.bitmap, o.nativeLayout, o.rowLimit, o.readICC,
                        o.invertCMYK, o.readMetadata, o.keepComponents, o.headerOnly, progress, d.params);
}

// One marker segment of a datastream: its code and payload.
struct Segment {
    uint8_t code = 0;
    Bytes payload;
    size_t offset = 0;  // of the FF
};

// The segments from SOI up to and including SOS (no entropy-coded data).
inline std::vector<Segment> HeaderSegments(const Bytes& b) {
    std::vector<Segment> out;
    size_t i = 2;
    while (i + 4 <= b.size() && b[i] == 0xFF) {
        Segment s;
        s.code = b[i + 1];
        s.offset = i;
        const size_t len = size_t(b[i + 2]) << 8 | b[i + 3];
        if (len < 2 || i + 2 + len > b.size()) break;
        s.payload.assign(b.begin() + long(i + 4), b.begin() + long(i + 2 + len));
        out.push_back(s);
        if (s.code == 0xDA) break;
        i += 2 + len;
    }
    return out;
}

inline Bytes SegmentBytes(uint8_t code, const Bytes& payload) {
    Bytes s = {0xFF, code, uint8_t((payload.size() + 2) >> 8), uint8_t(payload.size() + 2)};
    s.insert(s.end(), payload.begin(), payload.end());
    return s;
}

// Inserts segments right after the SOI marker (before the JFIF header).
inline Bytes InsertAfterSOI(const Bytes& jpeg, const std::vector<Bytes>& segments) {
    Bytes out(jpeg.begin(), jpeg.begin() + 2);
    for (const auto& s : segments) out.insert(out.end(), s.begin(), s.end());
    out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
    return out;
}

inline Bytes Text(const std::string& s, bool withNul = false) {
    Bytes b(s.begin(), s.end());
    if (withNul) b.push_back(0);
    return b;
}

// "Exif", 0, 0 and a little-endian TIFF structure whose IFD 0 holds the
// orientation (when > 0) and the resolution (when xres > 0).
inline Bytes ExifPayload(int orientation, double xres = 0, double yres = 0, int unit = 2) {
    struct Entry {
        uint16_t tag, type;
        uint32_t count, value;
    };
    std::vector<Entry> entries;
    if (orientation > 0) entries.push_back({274, 3, 1, uint32_t(orientation)});
    const bool res = xres > 0;
    if (res) {
        entries.push_back({282, 5, 1, 0});
        entries.push_back({283, 5, 1, 0});
        entries.push_back({296, 3, 1, uint32_t(unit)});
    }
    Bytes t = {'I', 'I', 42, 0, 8, 0, 0, 0};
    auto put16 = [&](uint32_t v) {
        t.push_back(uint8_t(v));
        t.push_back(uint8_t(v >> 8));
    };
    auto put32 = [&](uint32_t v) {
        put16(v & 0xFFFF);
        put16(v >> 16);
    };
    const uint32_t valuesAt = uint32_t(8 + 2 + entries.size() * 12 + 4);
    put16(uint32_t(entries.size()));
    for (auto& e : entries) {
        if (e.tag == 282) e.value = valuesAt;
        if (e.tag == 283) e.value = valuesAt + 8;
        put16(e.tag);
        put16(e.type);
        put32(e.count);
        put32(e.value);
    }
    put32(0);
    if (res) {
        put32(uint32_t(xres * 1000));
        put32(1000);
        put32(uint32_t(yres * 1000));
        put32(1000);
    }
    t.insert(t.begin(), {'E', 'x', 'i', 'f', 0, 0});
    return t;
}

// An APP2 ICC chunk payload.
inline Bytes ICCChunk(int sequence, int count, const Bytes& data) {
    Bytes p = Text("ICC_PROFILE", true);
    p.push_back(uint8_t(sequence));
    p.push_back(uint8_t(count));
    p.insert(p.end(), data.begin(), data.end());
    return p;
}

// djpeg's decode of a file as a PNM picture (grey expanded to RGB); false
// when djpeg cannot decode it.
inline bool Djpeg(const test::fs::path& file, test::PixelImage& out, const std::string& args = "") {
    test::TempDir dir;
    const auto pnm = dir / "out.pnm";
    // djpeg exits with 2 after warnings (a damaged but decodable file).
    const int status = test::Run("djpeg " + args + " -outfile " + test::Quote(pnm.string()) + " " +
                                 test::Quote(file.string()) + " 2>/dev/null");
    if (status != 0 && status != 2) return false;
    test::PixelImage img;
    if (!test::ReadPNM(pnm, img)) return false;
    if (img.channels == 1) {
        out = img;
        out.channels = 3;
        out.samples.clear();
        for (uint16_t v : img.samples) out.samples.insert(out.samples.end(), {v, v, v});
    } else {
        out = img;
    }
    return true;
}

}  // namespace velmora::jpegtest
