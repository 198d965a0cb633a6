// EXIF data as a TIFF structure: the EXIF group read from the directories
// the TIFF reader loaded, and the EXIF block of JPEG APP1 (and of PSD and HD
// Photo) read and built through the TIFF reader and writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace velmora {

class TIOParamsVals;
class TStream;
class TTIFFDirectory;

// Fills the EXIF group from IFD 0 (`main`) and the EXIF and GPS
// sub-directories (either may be null). Every value is read through the
// directory's checked accessors; a value that does not fit is left at its
// default.
void ReadExifDirectories(const TTIFFDirectory& main, const TTIFFDirectory* exif, const TTIFFDirectory* gps,
                         TIOParamsVals& params);

// Reads an APP1 payload ("Exif", two zero bytes, TIFF structure) into the
// EXIF group of `params` and its EXIF thumbnail (turned upright). False when
// the payload has no "Exif" mark or no readable TIFF structure.
bool ReadExifBlock(const uint8_t* payload, size_t length, TIOParamsVals& params);

// Reads the TIFF-structured EXIF block that starts at the stream position
// into the EXIF group; the position is restored. Always true.
bool ReadExifStream(TStream& stream, TIOParamsVals& params);

// The EXIF group (and its thumbnail, as a JPEG in directory 1) as a TIFF
// structure, after "Exif" and two zero bytes when `withHeader` is set.
// Empty when the group cannot be written.
std::vector<uint8_t> BuildExifBlock(const TIOParamsVals& params, bool withHeader);

// Largest payload of a JPEG APP segment (65,535 minus the length field).
constexpr size_t kMaxApp1Payload = 65533;

// BuildExifBlock with the header, brought under `limit` bytes: the
// thumbnail is dropped first, then the maker note; empty when even the bare
// fields do not fit.
std::vector<uint8_t> BuildExifBlockWithin(const TIOParamsVals& params, size_t limit);

}  // namespace velmora
