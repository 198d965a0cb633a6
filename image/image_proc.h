// Resampling and rotation of a TIEBitmap.
//
// TIEImageProc works on an attached bitmap in place; the free functions below
// do the same work from a source into a target and are what the I/O layer and
// the codecs call (square-pixel correction, icon sizes, upright TIFF pages).
#pragma once

#include <cstdint>
#include <functional>

namespace velmora {

class TIEBitmap;

enum TResampleFilter : uint8_t {
    rfNone = 0,      // nearest-neighbour stretch, any layout
    rfTriangle = 1,  // table filters 1..8: two-pass contributor lists
    rfHermite = 2,
    rfBell = 3,
    rfBSpline = 4,
    rfLanczos3 = 5,
    rfMitchell = 6,
    rfNearest = 7,
    rfLinear = 8,
    rfFastLinear = 9,  // two samples when enlarging, a box mean when shrinking
    rfBilinear = 10,   // area interpolation
    rfBicubic = 11,
    rfProjectBW = 12,  // projections for bilevel pictures: black strokes win
    rfProjectWB = 13,  // white strokes win
};

// Progress in percent (0..100), reported when the value changes.
using TIEProgressFunc = std::function<void(int percent)>;

// Resamples `source` into `target`, which is (re)allocated here. Sizes: -1
// keeps the aspect ratio from the other side, 0 keeps the current size, other
// negative values count as their absolute value, and a side below 1 becomes 1.
// A bilevel source gives ieRGB24 (ieBW1 for the projections); ieGray8 stays
// ieGray8; rfBilinear and rfBicubic keep ieRGB24, ieGray8, ieRGB48 and
// ieGray16; every other layout gives ieRGB24. The alpha channel is resampled
// alongside. Returns false when the source is empty or the target cannot be
// allocated.
bool IEResample(const TIEBitmap& source, TIEBitmap& target, int32_t newWidth, int32_t newHeight,
                TResampleFilter filter, const TIEProgressFunc& progress = {});

// The fast linear resample (IEResample with rfFastLinear).
bool IEResampleFastLinear(const TIEBitmap& source, TIEBitmap& target, int32_t newWidth, int32_t newHeight);

// Nearest-neighbour stretch of any layout: target column i takes source column
// i * w div W (rows alike); palette and alpha channel come along. Sizes as
// IEResample. Returns false when the target cannot be allocated.
bool IEStretchNearest(const TIEBitmap& source, TIEBitmap& target, int32_t newWidth, int32_t newHeight);

// Turns `bitmap` counter-clockwise by `angle` degrees in place. Quarter turns
// (90, 180, 270 and their equivalents) are exact pixel permutations; other
// angles map every target pixel to the nearest source pixel, or to
// `background` (0x00RRGGBB; the fill value for grey layouts; 0 for ieBW1)
// outside the source. With `antialias` an ieRGB24 image is sampled bilinearly.
void IERotate(TIEBitmap& bitmap, double angle, uint32_t background, bool antialias = false);
// The same turn from `source` into `target` (allocated here; an already
// allocated target of the right geometry is reused). Returns false for an
// empty source or when the target cannot be allocated.
bool IERotateInto(const TIEBitmap& source, TIEBitmap& target, double angle, uint32_t background,
                  bool antialias = false);

// Mirrors every row left to right / swaps the rows top to bottom; the alpha
// channel comes along.
void IEMirror(TIEBitmap& bitmap);
void IEFlip(TIEBitmap& bitmap);
// Turns a picture stored with an EXIF/TIFF orientation (2..8; other values
// leave it alone) upright: the mirror the value implies and its quarter turn.
void IETurnUpright(TIEBitmap& bitmap, int32_t orientation);

// The kernel and support of the table filters (rfTriangle .. rfLinear); 0 for
// the others.
double IEFilterKernel(TResampleFilter filter, double x);
double IEFilterSupport(TResampleFilter filter);

class TIEImageProc {
public:
    explicit TIEImageProc(TIEBitmap* bitmap = nullptr) : m_bitmap(bitmap) {}

    TIEBitmap* AttachedBitmap() const { return m_bitmap; }
    void AttachBitmap(TIEBitmap* bitmap) { m_bitmap = bitmap; }

    // Colour used where an operation uncovers the canvas (0x00RRGGBB).
    uint32_t Background() const { return m_background; }
    void SetBackground(uint32_t color) { m_background = color; }

    const TIEProgressFunc& OnProgress() const { return m_onProgress; }
    void SetOnProgress(TIEProgressFunc progress) { m_onProgress = std::move(progress); }

    // Resamples the attached bitmap in place. Nothing happens without a
    // bitmap, for an empty one, or when the size does not change.
    void Resample(int32_t newWidth, int32_t newHeight, TResampleFilter filter);
    // Resamples the attached bitmap into `target` (sizes as IEResample).
    void ResampleTo(TIEBitmap& target, int32_t newWidth, TResampleFilter filter, int32_t newHeight);
    // Turns the attached bitmap counter-clockwise by `angle` degrees; an angle
    // of exactly 0 does nothing; a background of -1 means Background().
    void Rotate(bool antialias, int antialiasMode, int64_t background, double angle);

private:
    TIEBitmap* m_bitmap = nullptr;
    uint32_t m_background = 0;
    TIEProgressFunc m_onProgress;
};

}  // namespace velmora
