// The wireless bitmap, type 0: the type and the fixed header field (both 0),
// width and height as multi-byte integers (7 bits a byte, most significant
// first, the high bit set on every byte but the last), then the rows, packed
// most significant bit first, 1 = white.
#include <vector>

#include "formats/params.h"
#include "formats/pxm/pxm.h"
#include "image/bitmap.h"
#include "io/progress.h"
#include "io/stream.h"
#include "io/stream_util.h"

namespace velmora {

namespace {

// Four bytes hold 28 bits; nothing larger fits the pixel limit anyway.
constexpr int kMaxIntBytes = 4;
constexpr uint32_t kMaxSide = (1u << 28) - 1;

bool ReadMultiByte(TStream& s, uint32_t& value) {
    value = 0;
    for (int i = 0; i < kMaxIntBytes; ++i) {
        uint8_t b;
        if (!ReadExact(s, &b, 1)) return false;
        value = value << 7 | (b & 127);
        if (!(b & 128)) return true;
    }
    return false;
}

void PutMultiByte(std::vector<uint8_t>& out, uint32_t value) {
    uint8_t groups[5];
    int n = 0;
    do {
        groups[n++] = uint8_t(value & 127);
        value >>= 7;
    } while (value);
    while (n-- > 0) out.push_back(uint8_t(groups[n] | (n ? 128 : 0)));
}

}  // namespace

void DecodeWBMP(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, bool headerOnly,
                TIEProgressInfo& progress) {
    uint32_t type = 0, fixed = 0, width = 0, height = 0;
    if (!ReadMultiByte(stream, type) || !ReadMultiByte(stream, fixed) || !ReadMultiByte(stream, width) ||
        !ReadMultiByte(stream, height) || type != 0 || fixed != 0 || width == 0 || height == 0) {
        progress.Abort();
        return;
    }
    params.BitsPerSample = 1;
    params.SamplesPerPixel = 1;
    params.Width = params.OriginalWidth = int32_t(width);
    params.Height = params.OriginalHeight = int32_t(height);
    params.SetDpiX(kDefaultDpi);
    params.SetDpiY(kDefaultDpi);
    params.ImageCount = 1;
    params.FreeColorMap();
    if (headerOnly) return;

    if (!IEImageSizeAllowed(width, height, ieBW1) ||
        !bitmap.Allocate(int32_t(width), int32_t(height), ieBW1)) {
        progress.Abort();
        return;
    }
    const int64_t rowBytes = (int64_t(width) - 1) / 8 + 1;
    progress.Begin(int32_t(height));
    for (int32_t y = 0; y < int32_t(height) && !progress.Aborted(); ++y) {
        if (stream.Read(bitmap.Scanline(y), rowBytes) != rowBytes) {
            progress.Abort();  // the data ends early: the rows read so far stay
            return;
        }
        progress.Advance();
    }
}

void EncodeWBMP(TStream& stream, TIEBitmap& bitmap, TIEProgressInfo& progress) {
    if (bitmap.IsEmpty() || uint32_t(bitmap.Width()) > kMaxSide || uint32_t(bitmap.Height()) > kMaxSide) {
        progress.Abort();
        return;
    }
    TIEBitmap bilevel;
    const TIEBitmap* source = &bitmap;
    if (bitmap.Layout() != ieBW1) {
        if (!bilevel.Allocate(bitmap.Width(), bitmap.Height(), ieBW1)) {
            progress.Abort();
            return;
        }
        bilevel.CopyAndConvert(bitmap);
        source = &bilevel;
    }
    std::vector<uint8_t> header = {0, 0};
    PutMultiByte(header, uint32_t(source->Width()));
    PutMultiByte(header, uint32_t(source->Height()));
    if (stream.Write(header.data(), int64_t(header.size())) != int64_t(header.size())) progress.Abort();
    const int64_t rowBytes = (int64_t(source->Width()) + 7) / 8;
    progress.Begin(source->Height());
    for (int32_t y = 0; y < source->Height() && !progress.Aborted(); ++y) {
        if (stream.Write(source->Scanline(y), rowBytes) != rowBytes) progress.Abort();
        progress.Advance();
    }
}

}  // namespace velmora
