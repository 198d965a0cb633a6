// The TIFF writer: one TIEBitmap as one page of a little-endian TIFF file,
// either a new file or a page inserted into the directory chain of an
// existing one.
//
// What is written follows the TIFF group of the parameter set (photometric,
// compression, bits and samples per pixel) and the bitmap's layout; the writer
// brings the request to a combination it can write and leaves the values it
// used in the parameter set.
#pragma once

#include <cstdint>

namespace velmora {

class TStream;
class TIEBitmap;
class TIOParamsVals;
struct TIEProgressInfo;

// Writes `bitmap` as one TIFF page and returns the number of pages in the
// file afterwards, or 0 on failure (the progress record's abort flag is then
// set; a short write anywhere counts as failure).
//
// insert off: a new file begins at the stream's position.
// insert on: the stream (readable and writable) holds a little-endian TIFF
//   file from its position; the page is linked in as page TiffImageIndex
//   (appended when that is past the last page or negative) and written at the
//   stream's end. A damaged directory chain ends where the reader would stop.
// Offsets in the file count from the position at entry.
// bitmap null: a directory of the descriptive tags only (resolution,
//   description, orientation, metadata), as an EXIF block carries.
// The caller's bitmap is never changed.
int32_t EncodeTIFF(TStream& stream, bool insert, TIEBitmap* bitmap, TIEProgressInfo& progress,
                   TIOParamsVals& params);

// The numerator and denominator a TIFF RATIONAL stores for x: the
// continued-fraction convergent that meets a tolerance of 5e-9, or the last
// one whose terms stay within `limit` (0xFFFFFFFF for RATIONAL, 0x7FFFFFFF for
// SRATIONAL). The numerator carries the sign of x.
struct TIEFraction {
    int64_t Numerator = 0;
    int64_t Denominator = 1;
};
TIEFraction ApproximateFraction(double x, int64_t limit = 0xFFFFFFFF);

// Whether JPEG compression (TiffCompression 6 and 7) can be written in this
// build. Without it such a request fails and writes nothing.
bool TIFFWriterHasJpeg();

// The save of the TIFF row: a new file with the bitmap as its one page.
struct TIECodecContext;
void SaveTIFF(TIECodecContext& ctx);

}  // namespace velmora
