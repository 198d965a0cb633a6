/*
 * Vets the image size a header declares before any pixel is allocated, and builds the texts of
 * load failures. VetDeclaredImage refuses an image whose pixel bytes exceed the pixel limit, or,
 * above the 16 MB floor, exceed what the available data could expand to. ClassifyException turns a
 * codec's exception into a result code.
 */
#include "io/load_frame.h"

#include <cinttypes>
#include <cstdio>
#include <new>

#include "image/bitmap.h"
#include "io/format_table.h"
#include "io/stream.h"

namespace velmora {

// Counts below 10000 are printed exactly. Above that, each division by 1024 moves one unit up,
// stopping at EB. Example: 15000 bytes gives "14.6 KB", and 5 x 2^20 bytes gives "5.0 MB".
std::string ByteCountText(int64_t bytes) {
    char text[48];
    if (bytes < 10000) {
        std::snprintf(text, sizeof text, "%" PRId64 " bytes", bytes);
    } else {
        static const char* const kUnits[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
        double v = double(bytes) / 1024;
        int unit = 0;
        while (v >= 1024 && unit < 5) {
            v /= 1024;
            ++unit;
        }
        std::snprintf(text, sizeof text, "%.1f %s", v, kUnits[unit]);
    }
    return text;
}

std::string OverLimitText(int64_t width, int64_t height, int64_t bytes) {
    return "the image is " + std::to_string(width) + " x " + std::to_string(height) + " pixels (" +
           ByteCountText(bytes) + "), above the pixel limit of " +
           ByteCountText(TIEBitmapSettings::PixelLimit()) +
           "; raise it with VELMORA_PIXEL_LIMIT or --pixel-limit";
}

std::optional<TIEResult> VetDeclaredImage(const TIEDeclaredImage& image) {
    if (image.Width <= 0 || image.Height <= 0 || image.BitsPerPixel <= 0) return std::nullopt;
    // Each factor is below 2^31 and bits per pixel below 2^8: no overflow.
    const int64_t rowBytes = (image.Width * image.BitsPerPixel + 7) / 8;
    // The product is taken in long double, so a tall image is compared with the limit without
    // int64 overflow.
    const long double pixelBytes = static_cast<long double>(rowBytes) * image.Height;
    const std::string size = std::to_string(image.Width) + " x " + std::to_string(image.Height) + " pixels";
    const int64_t limit = TIEBitmapSettings::PixelLimit();
    if (pixelBytes > limit)
        return TIEResult{TIEResultCode::OverLimit,
                         OverLimitText(image.Width, image.Height, int64_t(pixelBytes))};
    // This test applies only when the format gives a bound and the pixels exceed kVetFloorBytes; a
    // negative Available counts as zero. Example: 1 MB of data with MaxExpansion 8 allows 8 MB, so
    // a 100 MB claim is refused as Invalid.
    if (image.MaxExpansion > 0 && pixelBytes > kVetFloorBytes &&
        pixelBytes > static_cast<long double>(std::max<int64_t>(image.Available, 0)) * image.MaxExpansion) {
        return TIEResult{TIEResultCode::Invalid, std::string("the ") + image.FormatName + " header claims " +
                                                     size + " (" + ByteCountText(int64_t(pixelBytes)) +
                                                     ") from " + ByteCountText(image.Available) +
                                                     " of data, more than its coding can hold"};
    }
    return std::nullopt;
}

TIEResultCode ClassifyException(const std::exception& e) {
    // The first matching test wins. A failed allocation counts as over the limit; any other
    // exception counts as invalid data.
    if (dynamic_cast<const EReadError*>(&e)) return TIEResultCode::Truncated;
    if (dynamic_cast<const EStreamError*>(&e)) return TIEResultCode::IOError;
    if (dynamic_cast<const std::bad_alloc*>(&e)) return TIEResultCode::OverLimit;
    return TIEResultCode::Invalid;
}

std::string NotReadableText(const TIEFormatRow& row) {
    return std::string("not a readable ") + row.Name + " file";
}

std::string NoDecoderText(TIEFileKind kind) {
    if (kind == fkUnknown) return "unknown or damaged format";
    return std::string(KindName(kind)) + " files cannot be read by this build";
}

std::string NoEncoderText(TIEFileKind kind) {
    return std::string(KindName(kind)) + " files cannot be written by this build";
}

}  // namespace velmora
