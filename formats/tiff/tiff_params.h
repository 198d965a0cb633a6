// The TIFF group of the parameter set.
#pragma once

#include <cstdint>
#include <string>

#include "formats/tiff/lzw.h"

namespace velmora {

// Compression kinds as the parameter set stores them. CompressionOf in the reader maps file codes
// onto them, splitting code 3 by T4Options bit 0, and sends any code it does not list to
// tfcUnknown.
enum TIETiffCompression : uint8_t {
    tfcNone = 0,
    tfcHuffman = 1,
    tfcFax3 = 2,
    tfcFax3TwoD = 3,
    tfcFax4 = 4,
    tfcLZW = 5,
    tfcOldJpeg = 6,
    tfcJpeg = 7,
    tfcPackBits = 8,
    tfcZip = 9,
    tfcDeflate = 10,
    tfcUnknown = 11,
};

// Photometric kinds. The reader copies file values 0 to 6 unchanged and maps file value 8 to
// tfpCIELab; any other file value leaves the stored one as it was.
enum TIETiffPhotometric : uint8_t {
    tfpWhiteIsZero = 0,
    tfpBlackIsZero = 1,
    tfpRGB = 2,
    tfpPalette = 3,
    tfpMask = 4,
    tfpCMYK = 5,
    tfpYCbCr = 6,
    tfpCIELab = 7,
};

struct TIETiffParams {
    uint8_t TiffCompression = tfcNone;
    int32_t TiffImageIndex = 0;
    // -1 reads the main directory. A value of 0 or more picks that element of the SubIFDs tag in
    // DecodeTIFF.
    int32_t TiffSubIndex = -1;
    uint8_t TiffPhotometric = tfpRGB;
    int32_t TiffPlanarConfig = 1;
    int32_t TiffXPos = 0, TiffYPos = 0;
    // -1 reads the whole image. ReadVars honours an index only when the directory has tile tags,
    // and then the image size becomes one tile.
    int32_t TiffTileIndex = -1;
    std::string TiffDocumentName, TiffImageDescription, TiffPageName;
    // The reader overwrites both from the PageNumber tag, where a missing tag gives 0 rather than
    // -1.
    int32_t TiffPageNumber = -1, TiffPageTotal = -1;
    int32_t TiffOrientation = 1;
    bool TiffAutoRotate = false;
    int32_t TiffJpegQuality = 80;
    uint8_t TiffJpegColorSpace = 2;
    int32_t TiffImageCount = 0;
    int32_t TiffFillOrder = 1;
    bool TiffLittleEndian = true;
    int32_t TiffAnnotationTag = 0;
    int32_t TiffZipLevel = 1;
    // The LZW routines this set reads and writes with; a reset copies the
    // module-wide pair (null: LZW images fail to read, the writer falls back
    // to no compression).
    TTiffLZWDecoder TiffLZWDecoder = nullptr;
    TTiffLZWEncoder TiffLZWEncoder = nullptr;

    void OnImageIndex(int32_t v) { TiffImageIndex = v; }
    void OnImageCount(int32_t v) { TiffImageCount = v; }
    void OnOrientation(int32_t v) { TiffOrientation = v; }
    void OnAutoRotate(bool v) { TiffAutoRotate = v; }
    // The whole-struct assignment also nulls the LZW pair, so the module defaults must be
    // installed after it, not before.
    void SetGroupDefaults() {
        *this = TIETiffParams{};
        TiffLZWDecoder = DefaultTiffLZWDecoder();
        TiffLZWEncoder = DefaultTiffLZWEncoder();
    }
    // Clears only the three text fields; the numeric page fields and the rest keep their values.
    void ResetGroupInfo() {
        TiffDocumentName.clear();
        TiffImageDescription.clear();
        TiffPageName.clear();
    }
    // Copies the encoding-related settings, AutoRotate and the LZW pair from `s`. Indices, names,
    // positions and page numbers are left untouched.
    void AssignGroupCompression(const TIETiffParams& s) {
        TiffCompression = s.TiffCompression;
        TiffPhotometric = s.TiffPhotometric;
        TiffPlanarConfig = s.TiffPlanarConfig;
        TiffFillOrder = s.TiffFillOrder;
        TiffZipLevel = s.TiffZipLevel;
        TiffAutoRotate = s.TiffAutoRotate;
        TiffJpegQuality = s.TiffJpegQuality;
        TiffJpegColorSpace = s.TiffJpegColorSpace;
        TiffLZWDecoder = s.TiffLZWDecoder;
        TiffLZWEncoder = s.TiffLZWEncoder;
    }
};

}  // namespace velmora
