// The BMP codec: device-independent bitmaps of 1, 2, 4, 8, 16, 24 and 32 bits
// per pixel, RLE4 and RLE8, bit-field masks, top-down and bottom-up rows, and
// the core (12-byte), information (40-byte), extended (16..64-byte), V4 and V5
// headers.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace velmora {

class TStream;
class TIEBitmap;
class TIEMask;
class TIOParamsVals;
struct TIEProgressInfo;

// Decodes one BMP image from the stream position.
//  dataSize       bytes the image may occupy from the stream position (below 1: unknown)
//  skipAlpha      ignore the alpha of 32-bit (and bit-field) pixels
//  alphaMask      receives an 8-bit mask when the image carries usable alpha (a
//                 mask already there is reused); left alone otherwise
//  headerless     the stream starts at the information header (no file header)
//  parametersOnly read the headers and colour table into params only
// Failure (bad signature or header, unsupported combination, truncated data)
// sets the progress record's abort flag.
void DecodeBMP(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TIEProgressInfo& progress,
               int64_t dataSize, bool skipAlpha, std::unique_ptr<TIEMask>& alphaMask, bool headerless,
               bool parametersOnly);

// Writes the bitmap as one BMP file at the stream position: the depth from
// params (BitsPerSample, SamplesPerPixel, and withAlpha for 32 bits), the
// header from BmpVersion, run-length rows for 4 and 8 bits when BmpCompression
// is 1. Replaces params.ColorMap by the palette written.
void EncodeBMP(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, bool withAlpha,
               TIEProgressInfo& progress);

// One row of indexes (one per element, 8- or 4-bit values) as RLE8 / RLE4
// codes, ending with the end-of-line pair.
std::vector<uint8_t> EncodeRLE8Row(const uint8_t* indexes, int32_t count);
std::vector<uint8_t> EncodeRLE4Row(const uint8_t* indexes, int32_t count);

}  // namespace velmora
