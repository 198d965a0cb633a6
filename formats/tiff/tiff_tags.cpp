// Names of the TIFF tags, and the listing of a directory that `velmora info`
// prints.
#include <algorithm>
#include <string>

#include "formats/tiff/metadata_params.h"
#include "formats/tiff/tiff.h"
#include "io/stream.h"
#include "io/stream_util.h"

namespace velmora {

namespace {

// One entry of the tag-name table, pairing a tag number with its display name.
struct TTagName {
    uint16_t Tag;
    const char* Name;
};

// Sorted by tag.
constexpr TTagName kTagNames[] = {
    {254, "NewSubfileType"},
    {255, "SubfileType"},
    {256, "ImageWidth"},
    {257, "ImageLength"},
    {258, "BitsPerSample"},
    {259, "Compression"},
    {262, "PhotometricInterpretation"},
    {263, "Threshholding"},
    {264, "CellWidth"},
    {265, "CellLength"},
    {266, "FillOrder"},
    {269, "DocumentName"},
    {270, "ImageDescription"},
    {271, "Make"},
    {272, "Model"},
    {273, "StripOffsets"},
    {274, "Orientation"},
    {277, "SamplesPerPixel"},
    {278, "RowsPerStrip"},
    {279, "StripByteCounts"},
    {280, "MinSampleValue"},
    {281, "MaxSampleValue"},
    {282, "XResolution"},
    {283, "YResolution"},
    {284, "PlanarConfiguration"},
    {285, "PageName"},
    {286, "XPosition"},
    {287, "YPosition"},
    {288, "FreeOffsets"},
    {289, "FreeByteCounts"},
    {290, "GrayResponseUnit"},
    {291, "GrayResponseCurve"},
    {292, "T4Options"},
    {293, "T6Options"},
    {296, "ResolutionUnit"},
    {297, "PageNumber"},
    {301, "TransferFunction"},
    {305, "Software"},
    {306, "DateTime"},
    {315, "Artist"},
    {316, "HostComputer"},
    {317, "Predictor"},
    {318, "WhitePoint"},
    {319, "PrimaryChromaticities"},
    {320, "ColorMap"},
    {321, "HalftoneHints"},
    {322, "TileWidth"},
    {323, "TileLength"},
    {324, "TileOffsets"},
    {325, "TileByteCounts"},
    {330, "SubIFDs"},
    {332, "InkSet"},
    {333, "InkNames"},
    {334, "NumberOfInks"},
    {336, "DotRange"},
    {337, "TargetPrinter"},
    {338, "ExtraSamples"},
    {339, "SampleFormat"},
    {340, "SMinSampleValue"},
    {341, "SMaxSampleValue"},
    {342, "TransferRange"},
    {347, "JPEGTables"},
    {512, "JPEGProc"},
    {513, "JPEGInterchangeFormat"},
    {514, "JPEGInterchangeFormatLength"},
    {515, "JPEGRestartInterval"},
    {517, "JPEGLosslessPredictors"},
    {518, "JPEGPointTransforms"},
    {519, "JPEGQTables"},
    {520, "JPEGDCTables"},
    {521, "JPEGACTables"},
    {529, "YCbCrCoefficients"},
    {530, "YCbCrSubSampling"},
    {531, "YCbCrPositioning"},
    {532, "ReferenceBlackWhite"},
    {700, "XMP"},
    {18246, "Rating"},
    {32781, "ImageID"},
    {32932, "ImagingAnnotationsOld"},
    {32933, "ImagingAnnotations"},
    {32995, "Matteing"},
    {32996, "DataType"},
    {32997, "ImageDepth"},
    {32998, "TileDepth"},
    {33432, "Copyright"},
    {33434, "ExposureTime"},
    {33437, "FNumber"},
    {33723, "IPTC"},
    {34377, "Photoshop"},
    {34665, "ExifIFD"},
    {34675, "ICCProfile"},
    {34850, "ExposureProgram"},
    {34853, "GPSIFD"},
    {34855, "ISOSpeedRatings"},
    {36864, "ExifVersion"},
    {36867, "DateTimeOriginal"},
    {36868, "DateTimeDigitized"},
    {37122, "CompressedBitsPerPixel"},
    {37377, "ShutterSpeedValue"},
    {37378, "ApertureValue"},
    {37379, "BrightnessValue"},
    {37380, "ExposureBiasValue"},
    {37381, "MaxApertureValue"},
    {37382, "SubjectDistance"},
    {37383, "MeteringMode"},
    {37384, "LightSource"},
    {37385, "Flash"},
    {37386, "FocalLength"},
    {37398, "TIFFEPStandardID"},
    {37500, "MakerNote"},
    {37510, "UserComment"},
    {40091, "XPTitle"},
    {40092, "XPComment"},
    {40093, "XPAuthor"},
    {40094, "XPKeywords"},
    {40095, "XPSubject"},
    {40960, "FlashPixVersion"},
    {40961, "ColorSpace"},
    {40962, "PixelXDimension"},
    {40963, "PixelYDimension"},
    {41486, "FocalPlaneXResolution"},
    {41487, "FocalPlaneYResolution"},
    {41488, "FocalPlaneResolutionUnit"},
    {41493, "ExposureIndex"},
    {41495, "SensingMethod"},
    {41728, "FileSource"},
    {41729, "SceneType"},
    {50706, "DNGVersion"},
};

// Indexed by the entry's type code, so 5 gives "RATIONAL". Code 0 and codes past 13 give nullptr.
const char* TypeName(uint16_t type) {
    static const char* const names[] = {nullptr,     "BYTE",  "ASCII",     "SHORT",  "LONG",
                                        "RATIONAL",  "SBYTE", "UNDEFINED", "SSHORT", "SLONG",
                                        "SRATIONAL", "FLOAT", "DOUBLE",    "IFD"};
    return type < std::size(names) ? names[type] : nullptr;
}

}  // namespace

// EXIF tags share the TIFF table, so this is a plain lookup in it.
const char* ExifTagName(uint16_t tag) { return TIFFTagName(tag); }

// Binary search, which only works because kTagNames is sorted by tag. For example, 274 finds
// "Orientation", while 275 lands on 277 and returns nullptr.
const char* TIFFTagName(uint16_t tag) {
    const auto* end = std::end(kTagNames);
    const auto* it = std::lower_bound(std::begin(kTagNames), end, tag,
                                      [](const TTagName& n, uint16_t t) { return n.Tag < t; });
    return it != end && it->Tag == tag ? it->Name : nullptr;
}

// Reads the header at the current position, which also serves as the offset base, and loads
// directory `index`. It lists one item per entry, in directory order. A bad header or a missing
// directory gives an empty list.
std::vector<TTIFFTagListing> ListTIFFTags(TStream& stream, int32_t index) {
    std::vector<TTIFFTagListing> out;
    try {
        TStreamPositionGuard guard(stream);
        TTIFFDirectory dir;
        dir.Stream = &stream;
        dir.Base = stream.Position();
        uint8_t h[8];
        if (stream.Read(h, 8) != 8) return out;
        if (h[0] == 'I' && h[1] == 'I')
            dir.LittleEndian = true;
        else if (h[0] == 'M' && h[1] == 'M')
            dir.LittleEndian = false;
        else
            return out;
        const uint32_t first = dir.LittleEndian ? LoadLE32(h + 4) : LoadBE32(h + 4);
        int32_t count = 0;
        if (!LoadTIFFDirectory(dir, first, index, count)) return out;
        for (const TTIFFEntry& e : dir.Entries) {
            TTIFFTagListing l;
            l.Tag = e.Tag;
            // An unknown tag leaves the name empty.
            if (const char* n = TIFFTagName(e.Tag)) l.Name = n;
            l.Type = e.Type;
            const char* t = TypeName(e.Type);
            // An unknown type shows its number instead, so type 16 becomes "16".
            l.TypeName = t ? t : std::to_string(e.Type);
            l.Count = e.Count;
            out.push_back(std::move(l));
        }
    } catch (...) {
        // Any exception drops partial results, so callers get either the full listing or nothing.
        // The guard restores the stream position.
        out.clear();
    }
    return out;
}

}  // namespace velmora
