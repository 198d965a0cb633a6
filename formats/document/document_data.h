// What the PostScript and PDF writers share: the page image in a layout they
// can store, the fitted size, the image encodings and the texts of dates and
// numbers.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "image/bitmap.h"
#include "io/progress.h"

namespace velmora {

class TIOParamsVals;

// The page image as ieBW1 or ieRGB24: the caller's bitmap when it is one of
// them, else a converted copy.
class TDocumentImage {
public:
    explicit TDocumentImage(const TIEBitmap& source);
    const TIEBitmap& Image() const { return *m_image; }
    bool Bilevel() const { return m_image->Layout() == ieBW1; }
    int32_t Width() const { return m_image->Width(); }
    int32_t Height() const { return m_image->Height(); }

private:
    TIEBitmap m_copy;
    const TIEBitmap* m_image;
};

// A progress record whose abort flag is always set: the caller's record, or
// a copy of it with a flag of its own, so that a failure inside a page
// (FaxData, JpegData) stops the page even when the caller gave no flag.
class TPageProgress {
public:
    explicit TPageProgress(TIEProgressInfo& progress);
    TIEProgressInfo& operator*() { return m_progress ? *m_progress : m_copy; }

private:
    TIEProgressInfo* m_progress = nullptr;
    TIEProgressInfo m_copy;
    bool m_flag = false;
};

// The image fitted to a page of pageWidth x pageHeight points, keeping its
// proportions; each side at least 1.
struct TFittedSize {
    int64_t Width = 1, Height = 1;
};
TFittedSize FitToPage(int32_t width, int32_t height, int32_t pageWidth, int32_t pageHeight);

// Checks the page size and the image before a page is written; false after
// progress.Fail.
bool CheckPage(const TIEBitmap& image, int32_t pageWidth, int32_t pageHeight, const char* format,
               TIEProgressInfo& progress);

// All rows of an ieBW1 image, ceil(width / 8) bytes each (1 = white).
std::vector<uint8_t> PackedRows(const TIEBitmap& image);
// Group 4 (`group4`) or Group 3 two-dimensional data of an ieBW1 image, fill
// order 1, padded with zero bytes to a multiple of 4. The rows go to the
// encoders as they are (1 = white, which they take for black), so the
// filters are told /BlackIs1 true.
std::vector<uint8_t> FaxData(const TIEBitmap& image, bool group4, TIEProgressInfo& progress);
// A JPEG datastream of an ieRGB24 image with the JPEG settings of `params`,
// `quality` 0..100 replacing its quality when given. The settings are taken
// from a private copy: a CMYK or YCCK colour space left over from a JPEG
// input becomes YCbCr there, and no marker of the input is written.
// `components` is the component count of the datastream written.
std::vector<uint8_t> JpegData(const TIEBitmap& image, const TIOParamsVals& params, int32_t quality,
                              TIEProgressInfo& progress, int32_t& components);
// The component count of the first frame header of a JPEG datastream, or 0.
int32_t JpegComponentCount(const std::vector<uint8_t>& jpeg);

// Decimal text of an integer or a real number: locale-free, never in exponent
// form, the shortest that reads back to the same value.
std::string NumberText(double value);
inline std::string NumberText(int64_t value) { return std::to_string(value); }
inline std::string NumberText(int32_t value) { return std::to_string(value); }

}  // namespace velmora
