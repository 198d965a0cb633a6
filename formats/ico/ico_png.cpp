// Icon entries that hold PNG data. They are recognised by their signature and
// never read as a BMP header. Decoding their pixels needs the PNG codec, which
// this build does not have: a load of such an entry fails, while the
// parameters (size and depth) come from the PNG header.
#include <climits>
#include <cstring>

#include "formats/ico/ico.h"
#include "io/params.h"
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

void DecodeIconPNGEntry(TStream& stream, int64_t size, TIEBitmap&, TIOParamsVals& params, bool,
                        std::unique_ptr<TIEMask>&, TIEProgressInfo& progress, bool parametersOnly) {
    if (!parametersOnly || !ReadPngParams(stream, size, params)) progress.Abort();
}

}  // namespace velmora
