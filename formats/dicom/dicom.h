// DICOM files (PS3.10, with or without the 128-byte preamble): the data set is
// walked element by element into the parameter set's tag list, and one frame
// of the pixel data is decoded: native pixels in either byte order, baseline
// JPEG through the JPEG codec, lossless JPEG and RLE here. One-sample images go
// through the value pipeline (rescale, window or stretch, MONOCHROME1).
//
// Every operation reports failure through the progress record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace velmora {

class TStream;
class TIEBitmap;
class TIOParamsVals;
struct TIEProgressInfo;

// True when the four bytes at offset 128 are "DICM"; the position is restored.
bool ProbeDICOM(TStream& stream);

// Walks the data set at the stream's position into `params` (DicomTags, the
// size and depth, ImageCount) and, unless `headerOnly`, decodes frame
// ImageIndex (limited to the frame count; the index used is written back).
void DecodeDICOM(TStream& stream, TIOParamsVals& params, TIEBitmap& bitmap, bool headerOnly,
                 TIEProgressInfo& progress);

// The number of frames from a header pass; 0 when the walk fails. The position
// is restored.
int32_t DicomFrameCount(TStream& stream);

// The data dictionary: the value representation of a tag ("xs" when it depends
// on the context or the tag is unknown, "!!" for items and delimiters), and
// its keyword (empty when unknown).
const char* DicomDictionaryVR(uint16_t group, uint16_t element);
const char* DicomTagName(uint16_t group, uint16_t element);

// The transfer syntaxes the reader knows.
namespace dicom_syntax {
constexpr const char* kImplicitLittle = "1.2.840.10008.1.2";
constexpr const char* kExplicitLittle = "1.2.840.10008.1.2.1";
constexpr const char* kExplicitBig = "1.2.840.10008.1.2.2";
constexpr const char* kJPEGBaseline = "1.2.840.10008.1.2.4.50";
constexpr const char* kJPEGLossless = "1.2.840.10008.1.2.4.57";
constexpr const char* kJPEGLosslessSV1 = "1.2.840.10008.1.2.4.70";
constexpr const char* kJPEG2000Lossless = "1.2.840.10008.1.2.4.90";
constexpr const char* kJPEG2000 = "1.2.840.10008.1.2.4.91";
constexpr const char* kRLE = "1.2.840.10008.1.2.5";
}  // namespace dicom_syntax
// A short name for a transfer syntax UID ("JPEG Lossless SV1"), or the UID.
std::string DicomSyntaxName(const std::string& uid);

// A decoded lossless JPEG image: samples top-down, components interleaved,
// each at full precision (point transform applied).
struct TLosslessJPEGImage {
    int32_t Width = 0, Height = 0, Components = 0, Precision = 0;
    int32_t Predictor = 0, PointTransform = 0, RestartInterval = 0;
    std::vector<uint16_t> Samples;
};

// Decodes one lossless JPEG datastream (T.81 process 14, SOF3) of `size`
// bytes. Returns false with a reason in `error` when the data is not one it
// reads or is damaged; `out` then holds the rows decoded so far.
bool DecodeLosslessJPEG(const uint8_t* data, size_t size, TLosslessJPEGImage& out, std::string& error,
                        TIEProgressInfo* progress = nullptr);

}  // namespace velmora
