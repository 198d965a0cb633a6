// Photoshop documents (PSD, version 1): the merged image with the resources
// that carry metadata on reading; the image as one layer and a merged copy,
// with resolution, IPTC, ICC, thumbnail and XMP resources, on writing.
//
// Every operation reports failure through the progress record (a code and a
// reason) and returns normally.
#pragma once

#include <cstdint>
#include <vector>

namespace velmora {

class TStream;
class TIEBitmap;
class TIOParamsVals;
struct TIEProgressInfo;

// Colour modes of the header.
enum TPsdColorMode : uint16_t {
    psdBitmap = 0,
    psdGrayscale = 1,
    psdIndexed = 2,
    psdRGB = 3,
    psdCMYK = 4,
    psdMultichannel = 7,
    psdDuotone = 8,
    psdLab = 9,
};

// The largest width or height the format allows (version 1 files).
constexpr int32_t kPsdMaxSide = 30000;

// True when the 26-byte header at the stream's position has the signature,
// version 1, 1 to 24 channels, a depth of 1 to 16 and a known colour mode
// number; the position is restored.
bool ProbePSD(TStream& stream);

// Decodes the merged image at the stream's position into `bitmap` (an extra
// channel becomes its alpha channel) and the resources into the parameter
// set. With headerOnly only the parameters are filled. Unless the parameter
// set asks for the native layout, everything but 1-bit images ends as ieRGB24.
void DecodePSD(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, bool headerOnly,
               TIEProgressInfo& progress);

// Writes `bitmap` as a PSD document at the stream's position. Layouts without
// a Photoshop colour mode (ieNone, ie32f) and sides above kPsdMaxSide fail;
// so does any short write.
void EncodePSD(TStream& stream, TIOParamsVals& params, TIEBitmap& bitmap, TIEProgressInfo& progress);

// PackBits compression of one row as the writer stores it: literal runs of 1
// to 128 bytes, repeat runs of 4 to 128 bytes (shorter repeats stay literal).
void PackBitsRow(const uint8_t* row, size_t n, std::vector<uint8_t>& out);

// Expands PackBits data into exactly `n` bytes of `out`; a control byte of
// -128 is skipped. Returns the bytes produced (less than n when the data
// ends first); output past n is dropped.
size_t UnpackBitsRow(const uint8_t* data, size_t size, uint8_t* out, size_t n);

}  // namespace velmora
