// The icon (ICO) and cursor (CUR) codec: a directory of small device-independent
// bitmaps, each followed by a 1-bit AND mask marking transparent pixels.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "formats/ico/ico_params.h"

namespace velmora {

class TStream;
class TIEBitmap;
class TIEMask;
class TIOParamsVals;
struct TIEProgressInfo;

// Content tests of the detection chain; the stream position is restored.
bool ProbeICO(TStream& stream);
bool ProbeCUR(TStream& stream);

// Decodes the directory entry IcoImageIndex (an icon file that is a BMP file
// is decoded as that BMP). Unless skipMask, transparency goes to `mask` as an
// 8-bit plane (0 transparent) when the image has transparent pixels.
// Failure sets the abort flag; a depth without a decoder with
// NativePixelFormat raises EIEException("Unsupported pixel format").
void DecodeICO(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, bool skipMask,
               std::unique_ptr<TIEMask>& mask, TIEProgressInfo& progress, bool parametersOnly);
// The same for the cursor entry CurImageIndex; also reads its hot spot.
void DecodeCUR(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, bool skipMask,
               std::unique_ptr<TIEMask>& mask, TIEProgressInfo& progress, bool parametersOnly);

// An icon or cursor entry whose data is a PNG file: `size` bytes from the
// stream position. Sets the abort flag when it cannot decode the entry.
void DecodeIconPNGEntry(TStream& stream, int64_t size, TIEBitmap& bitmap, TIOParamsVals& params,
                        bool skipMask, std::unique_ptr<TIEMask>& mask, TIEProgressInfo& progress,
                        bool parametersOnly);

// Writes one icon file of sizes.size() images (at most 16), each the bitmap
// resampled to sizes[i] (1..256 on each side) at bitCounts[i] bits per pixel
// (32, 24, 8, 4 or 1; 0: from BitsPerSample and SamplesPerPixel). The bitmap
// is ieRGB24 or ieBW1.
void EncodeICO(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, std::span<const int32_t> bitCounts,
               std::span<const TIEIcoSize> sizes, TIEProgressInfo& progress);

// The number of images of an icon file (1 for a BMP file); 0 when the
// directory cannot be read.
int32_t ICOImageCount(TStream& stream);

}  // namespace velmora
