// HD Photo (JPEG XR in its TIFF-like container) through jxrlib.
//
// The container is read and checked here before jxrlib sees any of it: jxrlib
// trusts the directory's offsets and counts, asserts on values it does not
// expect and follows metadata directories without end. Only a container that
// passed the check reaches the decoder.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace velmora {

class TStream;
class TIEBitmap;
class TIOParamsVals;
struct TIEProgressInfo;

// What the container's first directory says of the image.
struct THDPContainer {
    uint32_t Width = 0, Height = 0;
    uint8_t PixelFormat[16] = {};  // the pixel format GUID as stored
    bool HasResolution = false;    // both resolution tags present and usable
    double DpiX = 0, DpiY = 0;
    uint32_t ImageOffset = 0, ImageBytes = 0;
    uint32_t AlphaOffset = 0, AlphaBytes = 0;
    uint32_t Transformation = 0;
};

// Reads and checks the container at the stream position (restored): every
// offset and count lies inside the stream, the values jxrlib insists on are
// there and in range, the metadata directories form a tree. False with the
// reason in `why`.
bool CheckHDPContainer(TStream& stream, THDPContainer& out, std::string& why);

// The last byte of the pixel format GUID names the format; the other fifteen
// are the same for every format jxrlib knows.
bool IsKnownPixelFormatFamily(const uint8_t guid[16]);

// Decodes the first image of the stream (or, with headerOnly, fills the
// parameters). Failures go through the progress record.
void DecodeHDP(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, bool headerOnly,
               TIEProgressInfo& progress);
// Encodes the bitmap (ieBW1, ieGray8, ieGray16, ieRGB24, ieCMYK, ieRGB48)
// with the parameters' quality and EXIF group; nothing reaches the stream
// unless the whole file was made.
void EncodeHDP(TStream& stream, TIEBitmap& bitmap, const TIOParamsVals& params, TIEProgressInfo& progress);

// Copies the EXIF group's main-directory tags and its EXIF and GPS
// directories into the first directory of the HD Photo file in `file`,
// rewritten with new offsets. False (file unchanged) when either cannot be
// read or the result cannot be written.
bool MergeExifIntoHDP(std::vector<uint8_t>& file, const TIOParamsVals& params);

// The name of a pixel format, for `info` ("24bppRGB"), or empty.
std::string HDPPixelFormatName(const uint8_t guid[16]);

}  // namespace velmora
