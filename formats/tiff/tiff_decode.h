// Inside the TIFF reader: the per-image record the reader fills from a
// directory, and the pixel decoding of strips and tiles that it calls.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "formats/tiff/lzw.h"
#include "image/pixel_layout.h"

namespace velmora {

class TIEBitmap;
class TIEMask;
class TIOParamsVals;
class TStream;
class TTIFFDirectory;
struct TIEProgressInfo;

constexpr int32_t kMaxExtraSamples = 10;
// Separate planes are decoded side by side, each with its own state.
constexpr int32_t kMaxPlanes = 10;

struct TTIFFVars {
    int64_t Width = 0, Length = 0;
    int32_t SamplesPerPixel = 1;
    int32_t BitsPerSample = 1;
    int64_t RowsPerStrip = 0;
    int64_t TileWidth = -1, TileLength = -1;
    uint16_t Photometric = 2, PlanarConfig = 1, Orientation = 1, Compression = 1;
    std::vector<uint32_t> StripOffsets, StripByteCounts, TileOffsets, TileByteCounts;
    std::vector<TRGB> ColorMap;  // blue, green, red
    int32_t ResolutionUnit = 2;
    double XResolution = 0, YResolution = 0;
    int32_t Predictor = 1;
    std::vector<uint8_t> JPEGTables;
    uint32_t T4Options = 0;
    int32_t FillOrder = 1;
    double XPosition = 0, YPosition = 0;
    std::string DocumentName, ImageDescription, PageName;
    int32_t PageNumber = 0, PageTotal = 0;
    std::string Software;
    int32_t ExtraSample = 0;  // first ExtraSamples value
    std::string Artist;
    int32_t YCbCrSubsampling[2] = {2, 2};
    int32_t JPEGProc = 0;
    uint32_t JPEGInterchangeFormat = 0, JPEGInterchangeFormatLength = 0;
    // Old-style JPEG without interchange data: the restart interval and the
    // offsets of the quantisation, DC and AC Huffman tables, one per component.
    int32_t JPEGRestartInterval = 0;
    std::vector<uint32_t> JPEGQTables, JPEGDCTables, JPEGACTables;
    // YCbCr code ranges (black and white of Y, Cb, Cr); JPEG's full range
    // unless the file says otherwise.
    double ReferenceBlackWhite[6] = {0, 255, 128, 255, 128, 255};
    TTiffLZWDecoder LZWDecoder = nullptr;
    bool LittleEndian = true;
    TIOParamsVals* Params = nullptr;
    TIEMask* Mask = nullptr;
    bool IgnoreAlpha = false;
    int32_t ExtraSampleCount = 0;
    int32_t ExtraSamples[kMaxExtraSamples] = {};
    int32_t TileIndex = -1;  // the single tile to read, or -1
};

// How the pixel decoding reads an image's samples (all compressions but the
// JPEG ones, which bring their own colour handling).
enum class TTIFFPixelKind : uint8_t {
    Unsupported,
    Bilevel,  // 1 sample of 1 bit, white-is-zero or black-is-zero
    Gray,
    Palette,
    RGB,
    RGB555,  // one 16-bit sample holding 5-5-5 red, green, blue
    CMYK,
    CIELab,
    YCbCr,
};

TTIFFPixelKind ClassifyTIFFPixels(const TTIFFVars& v);
// The sample that carries transparency, or -1; `associated` tells whether
// the colours were multiplied by it.
int32_t TIFFAlphaSample(const TTIFFVars& v, bool& associated);
// True for the compressions the pixel decoding reads itself.
bool TIFFCompressionSupported(uint16_t compression);

// Decode into the bitmap the reader allocated; failure sets the abort flag.
void ReadTIFFStrips(const TTIFFDirectory& dir, const TTIFFVars& v, TIEBitmap& bitmap,
                    TIEProgressInfo& progress);
// Tiles, or strips used as tiles when the tile arrays are given so.
void ReadTIFFTiles(const TTIFFDirectory& dir, const TTIFFVars& v, const std::vector<uint32_t>& offsets,
                   const std::vector<uint32_t>& byteCounts, TIEBitmap& bitmap, TIEProgressInfo& progress);
// With `maxSide` above 0 (the thumbnail of an EXIF block), a datastream
// naming a wider or taller picture is refused before it is decoded.
void ReadOldJpegTIFF(const TTIFFDirectory& dir, const TTIFFVars& v, TIEBitmap& bitmap,
                     TIEProgressInfo& progress, int32_t maxSide = 0);

// The JPEG codec as TIFF calls it (tiff_jpeg.cpp), with the arguments of the
// JPEG binding's decode entry. Returns the rows decoded.
int32_t DecodeJPEGForTIFF(TStream& stream, TStream* tables, TIEBitmap& bitmap, bool nativeLayout,
                          int32_t rowLimit, bool readICC, bool invertCMYK, bool readMetadata,
                          bool keepComponents, bool headerOnly, TIEProgressInfo& progress,
                          TIOParamsVals& params);
// Bytes from the stream position through the end of its JPEG datastream (or
// of the stream); the position is restored.
int64_t JPEGStreamLengthForTIFF(TStream& stream);

}  // namespace velmora
