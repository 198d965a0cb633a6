// TIFF reading: the structure (directory chain, tags, parameters, layout
// choice) and the detection tests that the content detection chain runs.
// The pixel data of strips and tiles is decoded by tiff_decode.cpp.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "formats/tiff/tiff_directory.h"

namespace velmora {

class TIEBitmap;
class TIEMask;
class TIOParamsVals;
class TStream;
struct TIEProgressInfo;

// Reads one page of the TIFF structure at the stream's position into
// `bitmap` (allocated here) and `params`.
// - pageCount: the number of directories in the main chain (0 when the
//   header is bad), also when the page itself fails;
// - thumbnailOnly: the small image of an EXIF block: width and height may be
//   missing (old-style JPEG), a side above 400 pixels fails, the bitmap is
//   cleared before decoding;
// - ignoreAlpha: extra samples are never delivered as transparency;
// - relativeOffsets: offsets count from the stream position at entry;
// - mask: receives the transparency (created when needed); its Full flag
//   stays set when no transparency was written;
// - paramsOnly: fill the parameters, decode no pixels;
// - params: the page read is params->TiffImageIndex (or its TiffSubIndex
//   sub-directory); may be null for a walk that only counts pages.
// - chain: the directory offsets a TIFFChain call found, so that the page is
//   read without walking the chain again (params->TiffImageIndex indexes it).
// Failure sets the progress record's abort flag.
void DecodeTIFF(TIEBitmap& bitmap, TStream& stream, int32_t& pageCount, bool thumbnailOnly, bool ignoreAlpha,
                bool relativeOffsets, std::unique_ptr<TIEMask>& mask, bool paramsOnly,
                TIEProgressInfo& progress, TIOParamsVals* params,
                const std::vector<int64_t>* chain = nullptr);

// The offsets of the directories of the TIFF structure at the stream's
// position (relative to it), in chain order; empty when it has none. The
// stream position is restored.
std::vector<int64_t> TIFFChain(TStream& stream);

// Detection tests; each restores the stream position and never raises.
bool ProbeTIFF(TStream& stream);
bool ProbeCameraRawTIFF(TStream& stream);
bool ProbeHDP(TStream& stream);

// One entry of a directory as `velmora info` lists it.
struct TTIFFTagListing {
    uint16_t Tag = 0;
    std::string Name;  // empty for a tag this library does not know
    uint16_t Type = 0;
    std::string TypeName;  // "SHORT", "LONG"... or the number
    uint32_t Count = 0;
};
// The entries of directory `index` of the TIFF structure at the stream's
// position, in file order; empty when that directory cannot be read. The
// stream position is restored.
std::vector<TTIFFTagListing> ListTIFFTags(TStream& stream, int32_t index = 0);
// The name of a TIFF (or EXIF/GPS pointer) tag, or null.
const char* TIFFTagName(uint16_t tag);

}  // namespace velmora
