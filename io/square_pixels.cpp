// The square-pixel correction run after every load: an image stored with
// different horizontal and vertical resolutions is stretched along its shorter
// side until both agree (a 204 x 98 dpi fax page becomes 204 x 204).
#include <cmath>
#include <cstring>

#include "image/bitmap.h"
#include "io/image_io.h"

namespace velmora {

namespace {

// Nearest-neighbour stretch in the bitmap's own layout.
void StretchNearestInPlace(TIEBitmap& bitmap, int32_t width, int32_t height) {
    TIEBitmap out;
    out.SetLocation(ieMemoryBlock);
    if (!out.Allocate(width, height, bitmap.Layout())) return;
    out.SetPalette(bitmap.Palette(), bitmap.PaletteCount());
    const int64_t w = bitmap.Width(), h = bitmap.Height();
    const int bpp = LayoutBits(bitmap.Layout());
    for (int32_t y = 0; y < height; ++y) {
        const uint8_t* s = bitmap.Scanline(int32_t(int64_t(y) * h / height));
        uint8_t* d = out.Scanline(y);
        for (int32_t x = 0; x < width; ++x) {
            const int64_t sx = int64_t(x) * w / width;
            if (bpp == 1) {
                if ((s[sx >> 3] >> (7 - (sx & 7))) & 1) d[x >> 3] |= uint8_t(0x80 >> (x & 7));
            } else {
                std::memcpy(d + int64_t(x) * (bpp / 8), s + sx * (bpp / 8), size_t(bpp / 8));
            }
        }
    }
    std::unique_ptr<TIEBitmap> alpha;
    if (const TIEBitmap* a = bitmap.ExistingAlphaChannel(); a && !a->IsEmpty()) {
        alpha = std::make_unique<TIEBitmap>();
        alpha->Assign(*a);
        StretchNearestInPlace(*alpha, width, height);
    }
    bitmap.AssignImage(out);
    bitmap.ReplaceAlphaChannel(std::move(alpha));
}

}  // namespace

void AdjustToSquarePixels(TIEBitmap& bitmap, TIOParamsVals& params, bool filtered) {
    const int32_t dx = params.DpiX, dy = params.DpiY;
    if (bitmap.IsEmpty() || dx == dy || dx <= 0 || dy <= 0) return;
    // A ratio beyond 16 is a damaged header rather than a fax mode.
    if (std::max(dx, dy) > 16LL * std::min(dx, dy)) return;
    int64_t w = params.Width > 0 ? params.Width : bitmap.Width();
    int64_t h = params.Height > 0 ? params.Height : bitmap.Height();
    const bool stretchHeight = h < w;
    if (stretchHeight) h = int64_t(std::trunc(static_cast<long double>(h) / dy * dx));
    else w = int64_t(std::trunc(static_cast<long double>(w) / dx * dy));
    if (w < 1 || h < 1 || !IEImageSizeAllowed(w, h, bitmap.Layout())) return;
    if (stretchHeight) params.SetDpiY(dx);
    else params.SetDpiX(dy);
    params.Width = int32_t(w);
    params.Height = int32_t(h);
    if (filtered) bitmap.ChangeLayout(ieRGB24);
    StretchNearestInPlace(bitmap, int32_t(w), int32_t(h));
}

}  // namespace velmora
