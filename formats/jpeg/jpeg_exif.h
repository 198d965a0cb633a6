// Where the JPEG codec meets the EXIF group of the parameter set.
//
// The EXIF APP1 block is a TIFF structure, read and built by the TIFF
// reader and writer (formats/tiff/exif.h); these are the calls the JPEG code
// makes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace velmora {

class TIEBitmap;
class TIOParamsVals;

// Reads an APP1 payload that starts with "Exif" into the EXIF group and the
// EXIF thumbnail. False for anything else.
bool JpegReadExifBlock(const uint8_t* payload, size_t length, TIOParamsVals& params);

// The APP1 payload ("Exif", two zero bytes, TIFF structure) to write for the
// EXIF group, within one segment (thumbnail, then maker note dropped when
// it would not fit), or empty when none can be built. `carried` is the EXIF
// payload the marker list holds, or null.
std::vector<uint8_t> JpegBuildExifBlock(const TIOParamsVals& params, const std::vector<uint8_t>* carried);

// The EXIF thumbnail the last EXIF read produced, or null.
TIEBitmap* JpegExifThumbnail(TIOParamsVals& params);

// Turns an image upright by a TIFF/EXIF orientation value (2..8; other
// values leave it alone): mirrors and quarter turns as the orientation says.
void TurnUpright(TIEBitmap& bitmap, int32_t orientation);

}  // namespace velmora
