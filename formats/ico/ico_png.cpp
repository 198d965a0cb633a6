// Icon entries that hold PNG data. They are recognised by their signature and
// never read as a BMP header: the PNG codec decodes them, within the entry's
// own bytes, and their transparency becomes the icon's mask.
#include <climits>
#include <cstring>
#include <vector>

#include "formats/ico/ico.h"
#include "formats/params.h"
#include "formats/png/png.h"
#include "image/bitmap.h"
#include "image/mask.h"
#include "io/progress.h"
#include "io/stream.h"
#include "io/stream_util.h"

namespace velmora {

namespace {

// Signature (8), then the IHDR chunk: length (4), type (4), width, height
// (4 each, big-endian), bit depth, colour type.
constexpr int64_t kHeaderBytes = 26;

int SamplesOfColorType(uint8_t colorType) {
    switch (colorType) {
        case 0:
        case 3: return 1;  // grey, palette
        case 2: return 3;  // RGB
        case 4: return 2;  // grey and alpha
        case 6: return 4;  // RGBA
        default: return 0;
    }
}

bool ReadPngParams(TStream& stream, int64_t size, TIOParamsVals& params) {
    uint8_t h[kHeaderBytes];
    if (size < kHeaderBytes || !ReadExact(stream, h, sizeof h) || std::memcmp(h + 12, "IHDR", 4) != 0)
        return false;
    const uint32_t width = LoadBE32(h + 16), height = LoadBE32(h + 20);
    const int samples = SamplesOfColorType(h[25]);
    if (width == 0 || height == 0 || width > INT32_MAX || height > INT32_MAX || samples == 0) return false;
    params.Width = params.OriginalWidth = int32_t(width);
    params.Height = params.OriginalHeight = int32_t(height);
    params.BitsPerSample = h[24];
    params.SamplesPerPixel = samples;
    params.SetDpiX(kDefaultDpi);
    params.SetDpiY(kDefaultDpi);
    return true;
}

}  // namespace

void DecodeIconPNGEntry(TStream& stream, int64_t size, TIEBitmap& bitmap, TIOParamsVals& params,
                        bool skipMask, std::unique_ptr<TIEMask>& mask, TIEProgressInfo& progress,
                        bool parametersOnly) {
    const int64_t start = stream.Position();
    if (!ReadPngParams(stream, size, params)) {
        progress.Abort();
        return;
    }
    if (parametersOnly) return;
    // The entry's byte count bounds what the PNG decoder may read.
    std::vector<uint8_t> data;
    if (size > stream.Size() - start) {
        progress.Abort();
        return;
    }
    data.resize(size_t(size));
    stream.SetPosition(start);
    if (!ReadExact(stream, data.data(), size)) {
        progress.Abort();
        return;
    }
    TIEMemStream entry(data.data(), size);
    TIEBitmap decoded;
    decoded.SetLocation(ieMemoryBlock);
    if (!DecodePNGImage(entry, decoded) || decoded.IsEmpty()) {
        progress.Abort();
        return;
    }
    bitmap.AssignImage(decoded);
    mask.reset();
    const TIEBitmap* alpha = decoded.ExistingAlphaChannel();
    if (skipMask || !alpha || alpha->IsEmpty()) return;
    auto m = std::make_unique<TIEMask>();
    if (!m->Allocate(decoded.Width(), decoded.Height(), 8)) return;
    bool transparent = false;
    for (int32_t y = 0; y < decoded.Height(); ++y) {
        const uint8_t* a = alpha->Scanline(y);
        std::memcpy(m->Row(y), a, size_t(decoded.Width()));
        for (int32_t x = 0; x < decoded.Width() && !transparent; ++x) transparent = a[x] != 255;
    }
    if (!transparent) return;
    m->RecomputeBoundingBox();
    mask = std::move(m);
}

}  // namespace velmora
