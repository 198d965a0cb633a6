// GIF (87a and 89a): decoding one image of a file, encoding a bitmap as a
// single-image file, and composing the frames of animated files.
#pragma once

#include <cstdint>
#include <memory>

#include "image/bitmap.h"
#include "image/mask.h"

namespace velmora {

class TStream;
class TIOParamsVals;
struct TIEProgressInfo;

// Parses the file from the stream position, counts its images (imageCount)
// and decodes image GifImageIndex into `bitmap`: ieBW1 for a black-and-white
// two-entry table, iePal8 with NativePixelFormat, else ieRGB24. Unless
// skipTransparency, an 8-bit mask (0 = transparent) is handed out through
// `mask` when the image has transparent pixels (the slot is cleared
// otherwise). With paramsOnly the file is parsed and counted but no pixels are
// decoded. Failure (no GIF, damaged data, an image that does not exist or
// cannot be held) sets the abort flag.
void DecodeGIF(TStream& stream, TIEBitmap& bitmap, int32_t& imageCount, bool skipTransparency,
               std::unique_ptr<TIEMask>& mask, bool paramsOnly, TIEProgressInfo& progress,
               TIOParamsVals& params);

// Writes the bitmap as a complete single-image GIF file with BitsPerSample
// bits per pixel (1..8; an alpha channel reserves the last index for
// transparency). A short write or a missing LZW encoder sets the abort flag.
void EncodeGIF(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TIEProgressInfo& progress);

// The logical screen of an animated file, on which its frames are drawn one
// after another so that every frame becomes a complete picture.
class TIEGifCanvas {
public:
    // Draws `frame` (with its alpha channel; decoded with `params`) at
    // (GifLeft, GifTop), clipped to the screen, after disposing of the previous
    // frame as it asked; then `frame` becomes a copy of the whole canvas (in
    // ieRGB24, with an alpha channel unless every pixel is covered) and the
    // parameters describe it: GifDisposal 2, GifLeft = GifTop = 0. False when
    // the canvas cannot be allocated.
    bool Compose(TIEBitmap& frame, TIOParamsVals& params);

    // Brings a composed frame back to the layout its decoder produced: exact
    // for a black-and-white canvas going back to ieBW1 (one with other colours
    // stays ieRGB24 rather than lose them), the layout conversion otherwise.
    static void RestoreLayout(TIEBitmap& frame, TIEPixelLayout layout);

private:
    TIEBitmap m_canvas;
    TIEBitmap m_saved;  // what a "restore previous" frame covered
    int32_t m_left = 0, m_top = 0, m_width = 0, m_height = 0;
    uint8_t m_disposal = 0;
    bool m_havePrevious = false;
};

}  // namespace velmora
