/*
 * Reads and writes the EXIF group of the image parameters as a TIFF structure. Tables that pair
 * tags with member pointers drive the generic SetExifField and ExifField accessors and the
 * sub-directory reader. ReadExifDirectories fills the group from directories that are already
 * loaded. ReadExifBlock and ReadExifStream run the TIFF decoder on a temporary parameter set and
 * copy back only its EXIF group. Building goes the other way: a temporary set holding just the
 * EXIF group is encoded as TIFF, and a JPEG thumbnail may be linked in as directory 1.
 * BuildExifBlockWithin rebuilds with fewer parts until the block fits a size limit.
 */
#include "formats/tiff/exif.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>

#include "formats/jpeg/jpeg.h"
#include "formats/jpeg/jpeg_exif.h"
#include "formats/params.h"
#include "formats/tiff/tiff.h"
#include "formats/tiff/tiff_directory.h"
#include "formats/tiff/tiff_tags.h"
#include "formats/tiff/tiff_writer.h"
#include "image/mask.h"
#include "io/progress.h"
#include "io/stream.h"
#include "io/stream_util.h"

namespace velmora {

// --- the tracked fields --------------------------------------------------------

const std::vector<TIEExifTrackedField>& ExifTrackedFields() {
    using F = TIEExifFields;
    using K = TIEExifTrackedField;
    // Each entry sets exactly one of the three member pointers. SetExifField and ExifField test
    // Real, then Integer, and otherwise dereference Small, so the kind of field follows from which
    // pointer is non-null.
    auto real = [](uint16_t tag, double F::*m, bool isSigned = false) {
        return K{tag, isSigned ? K::SignedRational : K::Rational, m, nullptr, nullptr};
    };
    auto shortField = [](uint16_t tag, int32_t F::*m) { return K{tag, K::Short, nullptr, m, nullptr}; };
    auto byteField = [](uint16_t tag, uint8_t F::*m) { return K{tag, K::Byte, nullptr, nullptr, m}; };
    // The static local is built once, on the first call. Its order is the order in which
    // ReadExifSubDirectory visits the tags, and so the order in which they are appended to
    // ExifPresentTags.
    static const std::vector<K> fields = {
        real(tgExposureTime, &F::ExifExposureTime),
        real(tgFNumber, &F::ExifFNumber),
        shortField(tgExposureProgram, &F::ExifExposureProgram),
        real(tgCompressedBitsPerPixel, &F::ExifCompressedBitsPerPixel),
        real(tgShutterSpeedValue, &F::ExifShutterSpeedValue, true),
        real(tgApertureValue, &F::ExifApertureValue),
        real(tgBrightnessValue, &F::ExifBrightnessValue, true),
        real(tgExposureBiasValue, &F::ExifExposureBiasValue, true),
        real(tgMaxApertureValue, &F::ExifMaxApertureValue),
        real(tgSubjectDistance, &F::ExifSubjectDistance),
        shortField(tgMeteringMode, &F::ExifMeteringMode),
        shortField(tgLightSource, &F::ExifLightSource),
        shortField(tgFlash, &F::ExifFlash),
        real(tgFocalLength, &F::ExifFocalLength),
        shortField(tgColorSpace, &F::ExifColorSpace),
        shortField(tgPixelXDimension, &F::ExifPixelXDimension),
        shortField(tgPixelYDimension, &F::ExifPixelYDimension),
        real(tgFocalPlaneXResolution, &F::ExifFocalPlaneXResolution),
        real(tgFocalPlaneYResolution, &F::ExifFocalPlaneYResolution),
        shortField(tgFocalPlaneResolutionUnit, &F::ExifFocalPlaneResolutionUnit),
        real(tgExposureIndex, &F::ExifExposureIndex),
        shortField(tgSensingMethod, &F::ExifSensingMethod),
        byteField(tgFileSource, &F::ExifFileSource),
        byteField(tgSceneType, &F::ExifSceneType),
    };
    return fields;
}

// These IFD 0 text tags are read with ReadText in ReadExifDirectories.
std::span<const TIEExifTextField> ExifMainTextFields() {
    using F = TIEExifFields;
    static const TIEExifTextField fields[] = {
        {tgSoftware, &F::ExifSoftware}, {tgArtist, &F::ExifArtist},     {tgMake, &F::ExifMake},
        {tgModel, &F::ExifModel},       {tgDateTime, &F::ExifDateTime}, {tgCopyright, &F::ExifCopyright},
    };
    return fields;
}

// These text tags live in the EXIF sub-directory, not in IFD 0, and are read by
// ReadExifSubDirectory.
std::span<const TIEExifTextField> ExifSubDirectoryTextFields() {
    using F = TIEExifFields;
    static const TIEExifTextField fields[] = {
        {tgDateTimeOriginal, &F::ExifDateTimeOriginal},
        {tgDateTimeDigitized, &F::ExifDateTimeDigitized},
        {tgSubsecTime, &F::ExifSubsecTime},
        {tgSubsecTimeOriginal, &F::ExifSubsecTimeOriginal},
        {tgSubsecTimeDigitized, &F::ExifSubsecTimeDigitized},
        {tgRelatedSoundFile, &F::ExifRelatedSoundFile},
        {tgImageUniqueID, &F::ExifImageUniqueID},
    };
    return fields;
}

// These tags hold wide text and are read with ReadWideText rather than ReadText.
std::span<const TIEExifWideTextField> ExifWideTextFields() {
    using F = TIEExifFields;
    static const TIEExifWideTextField fields[] = {
        {tgXPTitle, &F::ExifXPTitle},       {tgXPComment, &F::ExifXPComment}, {tgXPAuthor, &F::ExifXPAuthor},
        {tgXPKeywords, &F::ExifXPKeywords}, {tgXPSubject, &F::ExifXPSubject},
    };
    return fields;
}

namespace {

// A linear search that returns the first entry with the tag, or nullptr when the tag is not
// tracked.
const TIEExifTrackedField* FindTracked(uint16_t tag) {
    for (const auto& f : ExifTrackedFields())
        if (f.Tag == tag) return &f;
    return nullptr;
}

}  // namespace

// Converts the value to the field's kind and marks the tag present. Non-finite values become 0,
// and integers are rounded with nearbyint and then clamped. For example, 300.0 into a byte field
// stores 255, and -1e12 into a Short field stores INT32_MIN. An untracked tag returns false and
// changes nothing.
bool TIEExifFields::SetExifField(uint16_t tag, double value) {
    const TIEExifTrackedField* f = FindTracked(tag);
    if (!f) return false;
    if (f->Real) {
        this->*(f->Real) = value;
    } else {
        const double v = std::isfinite(value) ? std::nearbyint(value) : 0.0;
        if (f->Integer)
            this->*(f->Integer) = int32_t(std::clamp(v, double(INT32_MIN), double(INT32_MAX)));
        else
            this->*(f->Small) = uint8_t(std::clamp(v, 0.0, 255.0));
    }
    // Keeps ExifPresentTags free of duplicates, in the order in which each tag was first set.
    if (!ExifTagPresent(tag)) ExifPresentTags.push_back(tag);
    return true;
}

bool TIEExifFields::ExifTagPresent(uint16_t tag) const {
    return std::find(ExifPresentTags.begin(), ExifPresentTags.end(), tag) != ExifPresentTags.end();
}

// An untracked tag gives 0, the same as a stored zero; ExifTagPresent tells the two apart.
double TIEExifFields::ExifField(uint16_t tag) const {
    const TIEExifTrackedField* f = FindTracked(tag);
    if (!f) return 0;
    if (f->Real) return this->*(f->Real);
    if (f->Integer) return this->*(f->Integer);
    return this->*(f->Small);
}

// --- reading the directories -----------------------------------------------------

namespace {

// Saturates instead of wrapping: 3,000,000,000 becomes 2,147,483,647.
int32_t ClampToInt(int64_t v) { return int32_t(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); }

// N comes from the size of the destination array. The default is passed for every index, so an
// absent tag fills the whole array with it, for example -1 for WhitePoint.
template <size_t N>
void ReadRationals(const TTIFFDirectory& d, uint16_t tag, double (&out)[N], double def) {
    for (size_t i = 0; i < N; ++i) out[i] = d.ReadRational(tag, uint32_t(i), def);
}

// The user comment: an 8-byte character code, then the text in that code.
void ReadUserComment(const TTIFFDirectory& d, TIEExifFields& x) {
    const std::vector<uint8_t> raw = d.ReadRaw(tgUserComment);
    x.ExifUserComment.clear();
    if (raw.empty()) {
        // With no comment at all, the code is set to "UNICODE" plus a zero byte and the text stays
        // empty.
        x.ExifUserCommentCode.assign("UNICODE\0", 8);
        return;
    }
    if (raw.size() < 9) {
        // Too short for a character code: text in an undefined code (eight
        // zero bytes), so that it is neither lost nor misread.
        x.ExifUserCommentCode.assign(8, '\0');
        x.ExifUserComment.assign(raw.begin(), raw.end());
        while (!x.ExifUserComment.empty() && x.ExifUserComment.back() == 0) x.ExifUserComment.pop_back();
        return;
    }
    // The first 8 bytes are the code, kept as they stand, embedded zeros included.
    x.ExifUserCommentCode.assign(reinterpret_cast<const char*>(raw.data()), 8);
    if (x.ExifUserCommentCode == std::string("UNICODE\0", 8)) {
        // In the byte order of the TIFF structure that holds it.
        const size_t n = (raw.size() - 8) / 2;
        x.ExifUserComment.resize(n);
        for (size_t i = 0; i < n; ++i) {
            const uint8_t* p = &raw[8 + 2 * i];
            x.ExifUserComment[i] = char16_t(d.LittleEndian ? LoadLE16(p) : LoadBE16(p));
        }
    } else {
        // Other codes keep their bytes unconverted, one char16_t per byte.
        x.ExifUserComment.assign(raw.begin() + 8, raw.end());
    }
    while (!x.ExifUserComment.empty() && x.ExifUserComment.back() == 0) x.ExifUserComment.pop_back();
}

// Tracked tags go through SetExifField, so only tags whose entry has a nonzero count are marked
// present. Tracked fields without an entry keep their current values.
void ReadExifSubDirectory(const TTIFFDirectory& e, TIEExifFields& x) {
    for (const TIEExifTrackedField& f : ExifTrackedFields()) {
        const TTIFFEntry* entry = e.Find(f.Tag);
        if (!entry || entry->Count == 0) continue;
        double v = 0;
        // Rationals take element 0. Shorts are read as integers and clamped into int32 before
        // SetExifField sees them.
        if (f.Real)
            v = e.ReadRational(f.Tag, 0, 0.0);
        else if (f.Small)
            v = entry->Raw[0];  // UNDEFINED, count 1: the byte in the entry
        else
            v = double(ClampToInt(e.ReadInteger(f.Tag, 0)));
        x.SetExifField(f.Tag, v);
    }
    // Only the first two elements are kept; a missing element reads as 0.
    x.ExifISOSpeedRatings[0] = ClampToInt(e.ReadElement(tgISOSpeedRatings, 0, 0));
    x.ExifISOSpeedRatings[1] = ClampToInt(e.ReadElement(tgISOSpeedRatings, 1, 0));
    x.ExifVersion = e.ReadShortRaw(tgExifVersion);
    x.ExifFlashPixVersion = e.ReadShortRaw(tgFlashPixVersion);
    for (const auto& f : ExifSubDirectoryTextFields()) x.*f.Text = e.ReadText(f.Tag);
    // These fields fall back to -1 when their tag is absent, so "absent" stays distinct from a
    // stored 0.
    const std::pair<uint16_t, int32_t TIEExifFields::*> minusOne[] = {
        {tgExposureMode, &TIEExifFields::ExifExposureMode},
        {tgWhiteBalance, &TIEExifFields::ExifWhiteBalance},
        {tgFocalLengthIn35mmFilm, &TIEExifFields::ExifFocalLengthIn35mmFilm},
        {tgSceneCaptureType, &TIEExifFields::ExifSceneCaptureType},
        {tgGainControl, &TIEExifFields::ExifGainControl},
        {tgContrast, &TIEExifFields::ExifContrast},
        {tgSaturation, &TIEExifFields::ExifSaturation},
        {tgSharpness, &TIEExifFields::ExifSharpness},
        {tgSubjectDistanceRange, &TIEExifFields::ExifSubjectDistanceRange},
    };
    for (const auto& [tag, field] : minusOne) x.*field = ClampToInt(e.ReadInteger(tag, -1));
    // A default of -1 marks the zoom ratio as absent.
    x.ExifDigitalZoomRatio = e.ReadRational(tgDigitalZoomRatio, 0, -1);
    ReadUserComment(e, x);
    // The note is cleared first, so a directory without a maker note leaves it empty rather than
    // holding the previous one.
    x.ExifMakerNote.Clear();
    if (const TTIFFEntry* m = e.Find(tgMakerNote); m && m->Count > 0) {
        // DataOffset is relative to Base; a negative result means there is no usable offset and
        // the note stays empty.
        const int64_t at = e.DataOffset(*m);
        if (at >= 0) {
            // Load reads from the current stream position, so the seek to Base plus the offset
            // must come first.
            e.Stream->SetPosition(e.Base + at);
            x.ExifMakerNote.Load(*e.Stream, m->Count, e.LittleEndian, at);
        }
    }
}

void ReadGpsSubDirectory(const TTIFFDirectory& g, TIEExifFields& x) {
    const std::vector<uint8_t> version = g.ReadRaw(tgGPSVersionID);
    if (version.size() == 4) {
        x.ExifGPSVersionID = std::to_string(version[0]) + "." + std::to_string(version[1]) + "." +
                             std::to_string(version[2]) + "." + std::to_string(version[3]);
    } else {
        // A GPS directory without a version still holds a position; without
        // a version the writer would drop it.
        x.ExifGPSVersionID = "2.2.0.0";
    }
    const std::pair<uint16_t, std::string TIEExifFields::*> refs[] = {
        {tgGPSLatitudeRef, &TIEExifFields::ExifGPSLatitudeRef},
        {tgGPSLongitudeRef, &TIEExifFields::ExifGPSLongitudeRef},
        {tgGPSStatus, &TIEExifFields::ExifGPSStatus},
        {tgGPSMeasureMode, &TIEExifFields::ExifGPSMeasureMode},
        {tgGPSSpeedRef, &TIEExifFields::ExifGPSSpeedRef},
        {tgGPSTrackRef, &TIEExifFields::ExifGPSTrackRef},
        {tgGPSImgDirectionRef, &TIEExifFields::ExifGPSImgDirectionRef},
        {tgGPSDestLatitudeRef, &TIEExifFields::ExifGPSDestLatitudeRef},
        {tgGPSDestLongitudeRef, &TIEExifFields::ExifGPSDestLongitudeRef},
        {tgGPSDestBearingRef, &TIEExifFields::ExifGPSDestBearingRef},
        {tgGPSDestDistanceRef, &TIEExifFields::ExifGPSDestDistanceRef},
    };
    // The reference letters are kept raw through ReadShortRaw, not parsed as text.
    for (const auto& [tag, field] : refs) x.*field = g.ReadShortRaw(tag);
    // Stored as a decimal string, and only when the tag exists; otherwise the current value is
    // kept.
    if (g.Has(tgGPSAltitudeRef)) x.ExifGPSAltitudeRef = std::to_string(g.ReadInteger(tgGPSAltitudeRef, 0));
    x.ExifGPSSatellites = g.ReadText(tgGPSSatellites);
    x.ExifGPSMapDatum = g.ReadText(tgGPSMapDatum);
    x.ExifGPSDateStamp = g.ReadText(tgGPSDateStamp);
    // Missing coordinate elements read as 0, for example degrees, minutes and seconds when there
    // are three elements.
    ReadRationals(g, tgGPSLatitude, x.ExifGPSLatitude, 0);
    ReadRationals(g, tgGPSLongitude, x.ExifGPSLongitude, 0);
    ReadRationals(g, tgGPSTimeStamp, x.ExifGPSTimeStamp, 0);
    ReadRationals(g, tgGPSDestLatitude, x.ExifGPSDestLatitude, 0);
    ReadRationals(g, tgGPSDestLongitude, x.ExifGPSDestLongitude, 0);
    const std::pair<uint16_t, double TIEExifFields::*> reals[] = {
        {tgGPSAltitude, &TIEExifFields::ExifGPSAltitude},
        {tgGPSDOP, &TIEExifFields::ExifGPSDOP},
        {tgGPSSpeed, &TIEExifFields::ExifGPSSpeed},
        {tgGPSTrack, &TIEExifFields::ExifGPSTrack},
        {tgGPSImgDirection, &TIEExifFields::ExifGPSImgDirection},
        {tgGPSDestBearing, &TIEExifFields::ExifGPSDestBearing},
        {tgGPSDestDistance, &TIEExifFields::ExifGPSDestDistance},
    };
    for (const auto& [tag, field] : reals) x.*field = g.ReadRational(tag, 0, 0);
    // Records every tag of the GPS directory in entry order, including tags this file does not
    // read.
    x.ExifGPSReadTags.clear();
    for (const TTIFFEntry& e : g.Entries) x.ExifGPSReadTags.push_back(e.Tag);
}

}  // namespace

// IFD 0 fields are read in every case. ExifPresentTags is cleared just before the EXIF
// sub-directory is read, so with exif null it stays empty. With gps null the GPS members keep
// their current values.
void ReadExifDirectories(const TTIFFDirectory& d, const TTIFFDirectory* exif, const TTIFFDirectory* gps,
                         TIOParamsVals& params) {
    // Binds to the TIEExifFields part of params, which the table member pointers address.
    TIEExifFields& x = params;
    x.ExifImageDescription = d.ReadText(tgImageDescription);
    x.ExifResolutionUnit = ClampToInt(d.ReadInteger(tgResolutionUnit, 0));
    ReadRationals(d, tgWhitePoint, x.ExifWhitePoint, -1);
    ReadRationals(d, tgPrimaryChromaticities, x.ExifPrimaryChromaticities, -1);
    ReadRationals(d, tgYCbCrCoefficients, x.ExifYCbCrCoefficients, -1);
    x.ExifYCbCrPositioning = ClampToInt(d.ReadInteger(tgYCbCrPositioning, 0));
    ReadRationals(d, tgReferenceBlackWhite, x.ExifReferenceBlackWhite, -1);
    for (const auto& f : ExifMainTextFields()) x.*f.Text = d.ReadText(f.Tag);
    // A rating of -1 means the tag is absent.
    x.ExifRating = ClampToInt(d.ReadInteger(tgRating, -1));
    for (const auto& f : ExifWideTextFields()) x.*f.Text = d.ReadWideText(f.Tag);
    x.ExifPresentTags.clear();
    if (exif) ReadExifSubDirectory(*exif, x);
    if (gps) ReadGpsSubDirectory(*gps, x);
}

// --- the EXIF block -------------------------------------------------------------

namespace {

// The six bytes that precede the TIFF header in an APP1 payload.
constexpr uint8_t kExifMark[6] = {'E', 'x', 'i', 'f', 0, 0};
// Thumbnails larger than 400 pixels on either side, or JPEG streams over 64 KiB, are rejected.
constexpr int32_t kThumbnailMaxSide = 400;
constexpr int64_t kMaxThumbnailBytes = 65536;

// The small image of directory 1: a JPEG stream (compression 6 with its
// interchange format tags), or uncompressed strips read by the TIFF reader.
void ReadThumbnail(TStream& stream, int64_t base, TIEBitmap& thumb) {
    // A private directory over the same stream, so the caller's decoder state is not touched.
    TTIFFDirectory dir;
    dir.Stream = &stream;
    dir.Base = base;
    uint8_t h[8];
    stream.SetPosition(base);
    if (stream.Read(h, 8) != 8) return;
    // Any first byte other than 'I' is taken as big-endian.
    dir.LittleEndian = h[0] == 'I';
    // Header bytes 4 to 7 hold the offset of the first directory; it is passed on to
    // LoadTIFFDirectory.
    const uint32_t first = dir.LittleEndian ? LoadLE32(h + 4) : LoadBE32(h + 4);
    int32_t count = 0;
    if (!LoadTIFFDirectory(dir, first, 1, count)) return;
    // Each decode checks this local flag afterwards, and a set flag discards the result.
    bool ownFlag = false;
    TIEProgressInfo progress;
    progress.AbortFlag = &ownFlag;
    const int64_t at = dir.ReadInteger(tgJPEGInterchangeFormat, 0);
    const int64_t length = dir.ReadInteger(tgJPEGInterchangeFormatLength, 0);
    // Compression 259 equal to 6 selects the JPEG path, as does the presence of both positive
    // interchange tags. A JPEG thumbnail that fails the checks below never falls back to strips.
    if (dir.ReadInteger(259, 1) == 6 || (at > 0 && length > 0)) {
        if (at <= 0 || length <= 0 || length > kMaxThumbnailBytes) return;
        std::vector<uint8_t> bytes(static_cast<size_t>(length));
        if (!dir.ReadAt(at, bytes.data(), length)) return;
        TMemoryStream jpeg(std::move(bytes));
        TIOParamsVals p;
        TIEBitmap image;
        // The size first: a thumbnail is small, whatever its header claims.
        DecodeJPEG(jpeg, nullptr, image, false, -1, false, false, false, false, true, progress, p);
        // A header claiming 640 by 480 stops here, before the full decode is run.
        if (ownFlag || p.Width <= 0 || p.Height <= 0 || p.Width > kThumbnailMaxSide ||
            p.Height > kThumbnailMaxSide)
            return;
        // The second, full decode must start from the beginning of the stream again.
        jpeg.SetPosition(0);
        DecodeJPEG(jpeg, nullptr, image, false, -1, false, false, false, false, false, progress, p);
        // The decoded bitmap is checked again, because its size may differ from what the header
        // claimed.
        if (ownFlag || image.IsEmpty() || image.Width() > kThumbnailMaxSide ||
            image.Height() > kThumbnailMaxSide)
            return;
        thumb.Assign(image);
        return;
    }
    // The strip path decodes image index 1 of the structure that starts at base.
    TIOParamsVals p;
    p.SetImageIndex(1);
    TIEBitmap image;
    int32_t pages = 0;
    std::unique_ptr<TIEMask> mask;
    stream.SetPosition(base);
    DecodeTIFF(image, stream, pages, true, true, true, mask, false, progress, &p);
    if (!ownFlag && !image.IsEmpty()) thumb.Assign(image);
}

// The whole structure is decoded into temp, with no bitmap target, under the owner of params. Only
// the EXIF group, the orientation and ExifPresent reach params, so its other members stay as they
// were.
void ReadTiffStructure(TStream& stream, TIOParamsVals& params, bool withThumbnail) {
    const int64_t base = stream.Position();
    TIOParamsVals temp(params.Owner());
    bool ownFlag = false;
    TIEProgressInfo progress;
    progress.AbortFlag = &ownFlag;
    TIEBitmap none;
    int32_t pages = 0;
    std::unique_ptr<TIEMask> mask;
    DecodeTIFF(none, stream, pages, false, true, true, mask, true, progress, &temp);
    // Drops any thumbnail the decoder left in temp, so only one produced by ReadThumbnail is kept.
    temp.ExifThumbnail.Free();
    if (withThumbnail) {
        auto thumb = std::make_unique<TIEBitmap>();
        ReadThumbnail(stream, base, *thumb);
        if (!thumb->IsEmpty()) {
            // The thumbnail is turned using the orientation of the same structure before it is
            // stored.
            TurnUpright(*thumb, temp.TiffOrientation);
            temp.ExifThumbnail.Reset(std::move(thumb));
        }
    }
    params.AssignExif(temp);
    params.SetOrientation(temp.TiffOrientation);
    params.ExifPresent = true;
}

}  // namespace

// Only "Exif" is compared; the two bytes that follow it are skipped without being checked. The
// payload must hold at least 6 plus 8 header bytes, so 13 bytes are rejected. True only means the
// byte-order mark was valid.
bool ReadExifBlock(const uint8_t* payload, size_t length, TIOParamsVals& params) {
    if (!payload || length < 4 || std::memcmp(payload, "Exif", 4) != 0) return false;
    if (length < sizeof kExifMark + 8) return false;
    const uint8_t* tiff = payload + sizeof kExifMark;
    if (!((tiff[0] == 'I' && tiff[1] == 'I') || (tiff[0] == 'M' && tiff[1] == 'M'))) return false;
    TMemoryStream stream(std::vector<uint8_t>(tiff, payload + length));
    ReadTiffStructure(stream, params, true);
    return true;
}

bool ReadExifStream(TStream& stream, TIOParamsVals& params) {
    // The guard puts the stream back at its starting position; no thumbnail is read on this path.
    TStreamPositionGuard guard(stream);
    ReadTiffStructure(stream, params, false);
    return true;
}

namespace {

// Appends the thumbnail as directory 1 (compression 6, the JPEG stream
// named by its interchange format tags) and links it after directory 0.
bool AppendThumbnail(TMemoryStream& out, const TIEBitmap& thumbnail) {
    // The header and IFD 0 are read as little-endian, so the output of EncodeTIFF is taken to be
    // in II order.
    std::vector<uint8_t>& b = out.Bytes();
    if (b.size() < 8) return false;
    TMemoryStream jpeg;
    {
        TIOParamsVals p;
        p.JpegQuality = 80;
        TIEBitmap copy;
        copy.Assign(thumbnail);
        bool ownFlag = false;
        TIEProgressInfo progress;
        progress.AbortFlag = &ownFlag;
        // Any exception from the encoder returns false with out unchanged.
        try {
            EncodeJPEG(jpeg, copy, p, progress);
        } catch (...) {
            return false;
        }
        if (ownFlag || jpeg.Bytes().empty()) return false;
    }
    const uint32_t ifd0 = LoadLE32(&b[4]);
    if (int64_t(ifd0) + 2 > int64_t(b.size())) return false;
    const uint16_t n0 = LoadLE16(&b[ifd0]);
    // The next-directory link follows the entries: IFD 0 at 8 with 10 entries puts it at 8 + 2 +
    // 120 = 130.
    const size_t link = size_t(ifd0) + 2 + size_t(n0) * 12;
    if (link + 4 > b.size()) return false;

    // Pads to an even offset before the JPEG data and again before the rationals.
    if (b.size() & 1) b.push_back(0);
    const size_t data = b.size();
    b.insert(b.end(), jpeg.Bytes().begin(), jpeg.Bytes().end());
    if (b.size() & 1) b.push_back(0);
    const size_t rational = b.size();
    // 72 dots per inch, once for each axis (two values may not share bytes).
    const uint8_t seventyTwo[8] = {72, 0, 0, 0, 1, 0, 0, 0};
    b.insert(b.end(), seventyTwo, seventyTwo + 8);
    b.insert(b.end(), seventyTwo, seventyTwo + 8);
    // The entries are compression 6, X and Y resolution pointing at the two rationals, resolution
    // unit 2 (inches), and the JPEG offset and length.
    const size_t ifd1 = b.size();
    struct E {
        uint16_t tag, type;
        uint32_t count, value;
    } const entries[] = {
        {259, 3, 1, 6},
        {282, 5, 1, uint32_t(rational)},
        {283, 5, 1, uint32_t(rational + 8)},
        {296, 3, 1, 2},
        {tgJPEGInterchangeFormat, 4, 1, uint32_t(data)},
        {tgJPEGInterchangeFormatLength, 4, 1, uint32_t(jpeg.Bytes().size())},
    };
    // 2 + 12 × 6 + 4 = 78 bytes; the final four zero bytes end the directory chain.
    std::vector<uint8_t> d(2 + 12 * std::size(entries) + 4, 0);
    StoreLE16(&d[0], uint16_t(std::size(entries)));
    for (size_t i = 0; i < std::size(entries); ++i) {
        uint8_t* p = &d[2 + 12 * i];
        StoreLE16(p, entries[i].tag);
        StoreLE16(p + 2, entries[i].type);
        StoreLE32(p + 4, entries[i].count);
        // SHORT values fill the first two bytes of the value field, and the other two stay zero.
        if (entries[i].type == 3)
            StoreLE16(p + 8, uint16_t(entries[i].value));
        else
            StoreLE32(p + 8, entries[i].value);
    }
    b.insert(b.end(), d.begin(), d.end());
    // The link is patched last, after all bytes are in place, so every earlier false return leaves
    // out unchanged.
    StoreLE32(&b[link], uint32_t(ifd1));
    return true;
}

std::vector<uint8_t> Build(const TIOParamsVals& params, bool withHeader, bool thumbnail, bool makerNote) {
    // Only the EXIF group goes into the block: no IPTC, XMP, annotations or
    // profile of the page.
    TIOParamsVals temp;
    temp.AssignExif(params);
    temp.ExifPresent = true;
    temp.TiffOrientation = params.TiffOrientation;
    // The TIFF description wins; the EXIF one is used only when it is empty.
    temp.TiffImageDescription =
        params.TiffImageDescription.empty() ? params.ExifImageDescription : params.TiffImageDescription;
    if (!makerNote) temp.ExifMakerNote.Clear();
    TMemoryStream out;
    bool ownFlag = false;
    TIEProgressInfo progress;
    progress.AbortFlag = &ownFlag;
    // Failed encoding, or a set abort flag, yields an empty block.
    if (EncodeTIFF(out, false, nullptr, progress, temp) == 0 || ownFlag) return {};
    const TIEBitmap* thumb = params.ExifThumbnail.Peek();
    // A thumbnail that cannot be appended is skipped silently, and the block is returned without
    // it.
    if (thumbnail && thumb && !thumb->IsEmpty()) AppendThumbnail(out, *thumb);
    std::vector<uint8_t> result;
    if (withHeader) result.assign(kExifMark, kExifMark + sizeof kExifMark);
    result.insert(result.end(), out.Bytes().begin(), out.Bytes().end());
    return result;
}

}  // namespace

std::vector<uint8_t> BuildExifBlock(const TIOParamsVals& params, bool withHeader) {
    return Build(params, withHeader, true, true);
}

// Each step re-encodes from scratch. A block of 70,000 bytes against the 65,533 limit is rebuilt
// without the thumbnail, then without the maker note, and is cleared if it is still too big.
std::vector<uint8_t> BuildExifBlockWithin(const TIOParamsVals& params, size_t limit) {
    std::vector<uint8_t> block = Build(params, true, true, true);
    if (block.size() > limit) block = Build(params, true, false, true);
    if (block.size() > limit) block = Build(params, true, false, false);
    if (block.size() > limit) block.clear();
    return block;
}

}  // namespace velmora
