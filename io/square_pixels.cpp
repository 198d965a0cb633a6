// The square-pixel correction run after every load: an image stored with
// different horizontal and vertical resolutions is stretched along its shorter
// side until both agree (a 204 x 98 dpi fax page becomes 204 x 204).
#include <cmath>

#include "image/bitmap.h"
#include "image/image_proc.h"
#include "io/image_io.h"

namespace velmora {

void AdjustToSquarePixels(TIEBitmap& bitmap, TIOParamsVals& params, bool filtered) {
    const int32_t dx = params.DpiX, dy = params.DpiY;
    if (bitmap.IsEmpty() || dx == dy || dx <= 0 || dy <= 0) return;
    // A ratio beyond 16 is a damaged header rather than a fax mode.
    if (std::max(dx, dy) > 16LL * std::min(dx, dy)) return;
    int64_t w = params.Width > 0 ? params.Width : bitmap.Width();
    int64_t h = params.Height > 0 ? params.Height : bitmap.Height();
    const bool stretchHeight = h < w;
    if (stretchHeight)
        h = int64_t(std::trunc(static_cast<long double>(h) / dy * dx));
    else
        w = int64_t(std::trunc(static_cast<long double>(w) / dx * dy));
    if (w < 1 || h < 1 || !IEImageSizeAllowed(w, h, bitmap.Layout())) return;
    TIEBitmap stretched;
    stretched.SetLocation(ieMemoryBlock);
    bool ok;
    if (filtered) {
        bitmap.ChangeLayout(ieRGB24);
        ok = IEResampleFastLinear(bitmap, stretched, int32_t(w), int32_t(h));
    } else {
        ok = IEStretchNearest(bitmap, stretched, int32_t(w), int32_t(h));
    }
    if (!ok) return;
    bitmap.Assign(stretched);
    if (stretchHeight)
        params.SetDpiY(dx);
    else
        params.SetDpiX(dy);
    params.Width = int32_t(w);
    params.Height = int32_t(h);
}

}  // namespace velmora
