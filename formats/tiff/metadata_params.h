// The EXIF group of the parameter set (main-directory, EXIF and GPS fields,
// user comment, maker note, thumbnail), with the XMP packet and the ICC
// profiles. The reset clears everything a file contributed.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "formats/tiff/metadata.h"
#include "formats/tiff/tags_handler.h"
#include "image/bitmap.h"
#include "io/owned.h"

namespace velmora {

// Every EXIF field with its default. Copying this struct copies the whole
// group: fields, present-tags list, user comment, maker note and thumbnail.
struct TIEExifFields {
    bool ExifPresent = false;  // an EXIF directory was read or is to be written

    // Main directory.
    std::string ExifImageDescription, ExifMake, ExifModel;
    int32_t ExifOrientation = 0;
    double ExifXResolution = 0, ExifYResolution = 0;  // dots per inch
    int32_t ExifResolutionUnit = 0;
    std::string ExifSoftware, ExifArtist, ExifDateTime;
    double ExifWhitePoint[2] = {-1, -1};
    double ExifPrimaryChromaticities[6] = {-1, -1, -1, -1, -1, -1};
    double ExifYCbCrCoefficients[3] = {-1, -1, -1};
    int32_t ExifYCbCrPositioning = 0;
    double ExifReferenceBlackWhite[6] = {-1, -1, -1, -1, -1, -1};
    std::string ExifCopyright;
    int32_t ExifRating = -1;
    std::u16string ExifXPTitle, ExifXPComment, ExifXPAuthor, ExifXPKeywords, ExifXPSubject;

    // EXIF sub-directory. The fields whose tag is tracked in the present-tags
    // list are written only when set through SetExifField (or read).
    double ExifExposureTime = 0, ExifFNumber = 0;
    int32_t ExifExposureProgram = 0;
    int32_t ExifISOSpeedRatings[2] = {0, 0};
    std::string ExifVersion, ExifDateTimeOriginal, ExifDateTimeDigitized;
    double ExifCompressedBitsPerPixel = 0, ExifShutterSpeedValue = 0, ExifApertureValue = 0,
           ExifBrightnessValue = 0, ExifExposureBiasValue = 0, ExifMaxApertureValue = 0,
           ExifSubjectDistance = 0;
    int32_t ExifMeteringMode = 0, ExifLightSource = 0, ExifFlash = 0;
    double ExifFocalLength = 0;
    std::string ExifUserCommentCode;  // 8 bytes: "UNICODE\0", "ASCII\0\0\0", ...
    std::u16string ExifUserComment;
    TIETagsHandler ExifMakerNote;  // tag 37500
    std::string ExifSubsecTime, ExifSubsecTimeOriginal, ExifSubsecTimeDigitized;
    std::string ExifFlashPixVersion;
    int32_t ExifColorSpace = 0, ExifPixelXDimension = 0, ExifPixelYDimension = 0;
    std::string ExifRelatedSoundFile;
    double ExifFocalPlaneXResolution = 0, ExifFocalPlaneYResolution = 0;
    int32_t ExifFocalPlaneResolutionUnit = 0;
    double ExifExposureIndex = 0;
    int32_t ExifSensingMethod = 0;
    uint8_t ExifFileSource = 0, ExifSceneType = 0;
    int32_t ExifExposureMode = -1, ExifWhiteBalance = -1;
    double ExifDigitalZoomRatio = -1;
    int32_t ExifFocalLengthIn35mmFilm = -1, ExifSceneCaptureType = -1, ExifGainControl = -1,
            ExifContrast = -1, ExifSaturation = -1, ExifSharpness = -1, ExifSubjectDistanceRange = -1;
    std::string ExifImageUniqueID;

    // GPS sub-directory; written when ExifGPSVersionID is not empty.
    std::string ExifGPSVersionID;  // "2.2.0.0"
    std::string ExifGPSLatitudeRef;
    double ExifGPSLatitude[3] = {0, 0, 0};
    std::string ExifGPSLongitudeRef;
    double ExifGPSLongitude[3] = {0, 0, 0};
    std::string ExifGPSAltitudeRef;  // the byte's decimal text
    double ExifGPSAltitude = 0;
    double ExifGPSTimeStamp[3] = {0, 0, 0};
    std::string ExifGPSSatellites, ExifGPSStatus, ExifGPSMeasureMode;
    double ExifGPSDOP = 0;
    std::string ExifGPSSpeedRef;
    double ExifGPSSpeed = 0;
    std::string ExifGPSTrackRef;
    double ExifGPSTrack = 0;
    std::string ExifGPSImgDirectionRef;
    double ExifGPSImgDirection = 0;
    std::string ExifGPSMapDatum, ExifGPSDestLatitudeRef;
    double ExifGPSDestLatitude[3] = {0, 0, 0};
    std::string ExifGPSDestLongitudeRef;
    double ExifGPSDestLongitude[3] = {0, 0, 0};
    std::string ExifGPSDestBearingRef;
    double ExifGPSDestBearing = 0;
    std::string ExifGPSDestDistanceRef;
    double ExifGPSDestDistance = 0;
    std::string ExifGPSDateStamp;

    // Tags of the tracked EXIF fields that hold a value, in the order set.
    std::vector<uint16_t> ExifPresentTags;
    // The GPS tags a file gave: a GPS number that is 0 is written only when
    // it was read (or is set non-zero), so that none is made up.
    std::vector<uint16_t> ExifGPSReadTags;
    // The small image of directory 1 of an EXIF block (absent by default).
    TIEOwned<TIEBitmap> ExifThumbnail;

    // Sets a tracked EXIF-directory field (33434 ExposureTime, 37380
    // ExposureBiasValue, ...) and adds its tag to the present-tags list.
    // Integer fields take the value rounded; false for any other tag.
    bool SetExifField(uint16_t tag, double value);
    bool ExifTagPresent(uint16_t tag) const;
    // The value of a tracked field (0 for any other tag).
    double ExifField(uint16_t tag) const;
    // Copies the whole group from another record.
    void AssignExif(const TIEExifFields& source) { *this = source; }
};

// The tracked (present-list) EXIF-directory fields, for the reader, the
// writer and their tests.
struct TIEExifTrackedField {
    uint16_t Tag;
    enum TKind : uint8_t { Rational, SignedRational, Short, Byte } Kind;
    double TIEExifFields::*Real;      // rational kinds
    int32_t TIEExifFields::*Integer;  // Short
    uint8_t TIEExifFields::*Small;    // Byte
};
const std::vector<TIEExifTrackedField>& ExifTrackedFields();

// The text fields of the EXIF data that are stored as they are: those of the
// main directory that every TIFF page may carry (kept also without an EXIF
// directory), those of the EXIF sub-directory, and the UTF-16 XP fields of
// the main directory. The reader and the writer both walk these lists.
struct TIEExifTextField {
    uint16_t Tag;
    std::string TIEExifFields::*Text;
};
struct TIEExifWideTextField {
    uint16_t Tag;
    std::u16string TIEExifFields::*Text;
};
std::span<const TIEExifTextField> ExifMainTextFields();
std::span<const TIEExifTextField> ExifSubDirectoryTextFields();
std::span<const TIEExifWideTextField> ExifWideTextFields();

struct TIEMetadataParams : TIEExifFields {
    std::string XmpText;        // the XMP packet's bytes
    TIEOwned<TIEICC> InputICC;  // profile read from the file
    TIEOwned<TIEICC> DefaultICC;
    TIEOwned<TIEICC> OutputICC;

    // Clears the EXIF group.
    void ResetExif() { static_cast<TIEExifFields&>(*this) = TIEExifFields{}; }
    void OnDpiX(double v) { ExifXResolution = v; }
    void OnDpiY(double v) { ExifYResolution = v; }
    void OnOrientation(int32_t v) { ExifOrientation = v; }
    void SetGroupDefaults() {
        ResetExif();
        XmpText.clear();
        InputICC.Free();
        DefaultICC.Free();
        OutputICC.Free();
    }
    void ResetGroupInfo() {
        ResetExif();
        XmpText.clear();
        InputICC.Free();
    }
    void AssignGroupCompression(const TIEMetadataParams&) {}
};

// The name of an EXIF, GPS or TIFF tag ("ExposureTime"), or null.
const char* ExifTagName(uint16_t tag);

}  // namespace velmora
