// Pictures shared by the benchmark cases.
#pragma once

#include <cstdint>
#include <memory>

#include "image/bitmap.h"

namespace velmora::bench {

constexpr int32_t kPhotoWidth = 6000, kPhotoHeight = 4000;  // 24 megapixels

// A 6000 x 4000 ieRGB24 picture: smooth gradients with a little deterministic
// noise, so that it has many distinct colours and compresses like a photograph.
inline const TIEBitmap& Photo() {
    static const std::unique_ptr<TIEBitmap> picture = [] {
        auto bmp = std::make_unique<TIEBitmap>(kPhotoWidth, kPhotoHeight, ieRGB24);
        uint32_t seed = 12345;
        auto clamp = [](int v) { return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v); };
        for (int32_t y = 0; y < kPhotoHeight; ++y) {
            uint8_t* p = bmp->Scanline(y);
            for (int32_t x = 0; x < kPhotoWidth; ++x, p += 3) {
                seed = seed * 1103515245u + 12345u;
                const int noise = int(seed >> 28) - 8;
                p[0] = clamp(x * 255 / kPhotoWidth + noise);
                p[1] = clamp(y * 255 / kPhotoHeight - noise);
                p[2] = clamp(((x + y) * 255 / (kPhotoWidth + kPhotoHeight) + (x / 37 + y / 23) % 40) + noise);
            }
        }
        return bmp;
    }();
    return *picture;
}

}  // namespace velmora::bench
