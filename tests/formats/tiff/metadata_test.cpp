// EXIF, GPS, IPTC, XMP and ICC: read from real files and compared with
// exiftool, written by us and checked by exiftool, and carried from file to
// file.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <iomanip>
#include <sstream>

#include "formats/params.h"
#include "formats/tiff/exif.h"
#include "formats/tiff/tiff_tags.h"
#include "image/bitmap.h"
#include "io/image_io.h"
#include "io/stream.h"
#include "tests/support/test_support.h"

namespace velmora {
namespace {

using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;
using test::TempDir;

// Encodes each UTF-16 unit on its own as 1 to 3 UTF-8 bytes. For example, U+00E9 becomes C3 A9 and
// U+20AC becomes E2 82 AC.
std::string Utf8(const std::u16string& s) {
    std::string out;
    for (char16_t c : s) {
        if (c < 0x80) {
            out.push_back(char(c));
        } else if (c < 0x800) {
            // For 0xE9: 0xE9 >> 6 = 3, giving 0xC3, and 0xE9 & 0x3F = 0x29, giving 0xA9.
            out.push_back(char(0xC0 | c >> 6));
            out.push_back(char(0x80 | (c & 0x3F)));
        } else {
            out.push_back(char(0xE0 | c >> 12));
            out.push_back(char(0x80 | (c >> 6 & 0x3F)));
            out.push_back(char(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

// Removes every NUL, wherever it sits, and then the trailing spaces. Fields padded with NULs or
// blanks then match trimmed text: "Make\0\0  " becomes "Make".
std::string NoZeros(std::string s) {
    s.erase(std::remove(s.begin(), s.end(), '\0'), s.end());
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

// Degrees, minutes and seconds to decimal degrees: 33, 51, 21.6 gives 33 + 0.85 + 0.006 = 33.856.
double Degrees(const double (&v)[3]) { return v[0] + v[1] / 60 + v[2] / 3600; }

// One tag as exiftool names it (printed with -n), and our value for it: a
// number, or text when `text` is set.
struct TagCheck {
    // The tag as passed to exiftool (group:name). Its position in Checks() is also its column in
    // exiftool's -T output.
    const char* ExifTool;
    // Chooses the text comparison in SameValue over the numeric one.
    bool Text;
    // Extracts our value as text. The IPTC entries that ExpectCarried appends leave it null, and
    // that function never calls it.
    std::function<std::string(const TIOParamsVals&)> Ours;
};

// Seventeen significant digits let a double go through text without losing bits; SameValue then
// applies the tolerance.
std::string Num(double v) {
    std::ostringstream s;
    s.precision(17);
    s << v;
    return s.str();
}

// The table is built once. Its order matters because CompareWithExifTool pairs entry i with column
// i of exiftool's answer. `num` wraps a double getter in Num, so every entry yields a string.
const std::vector<TagCheck>& Checks() {
    using P = const TIOParamsVals&;
    auto text = [](const char* name, std::string (*f)(P)) { return TagCheck{name, true, f}; };
    auto num = [](const char* name, double (*f)(P)) {
        return TagCheck{name, false, [f](P p) { return Num(f(p)); }};
    };
    // ShutterSpeedValue and the two aperture values are compared as 2^-v and 2^(v/2). A stored
    // -1.5 is compared as 2^1.5 ≈ 2.83, and 4.97 as about 5.6.
    static const std::vector<TagCheck> checks = {
        text("IFD0:Make", [](P p) { return p.ExifMake; }),
        text("IFD0:Model", [](P p) { return p.ExifModel; }),
        text("IFD0:Software", [](P p) { return p.ExifSoftware; }),
        text("IFD0:Artist", [](P p) { return p.ExifArtist; }),
        text("IFD0:ModifyDate", [](P p) { return p.ExifDateTime; }),
        text("IFD0:Copyright", [](P p) { return p.ExifCopyright; }),
        num("IFD0:Orientation", [](P p) { return double(p.ExifOrientation); }),
        num("IFD0:YCbCrPositioning", [](P p) { return double(p.ExifYCbCrPositioning); }),
        num("ExifIFD:ExposureTime", [](P p) { return p.ExifExposureTime; }),
        num("ExifIFD:FNumber", [](P p) { return p.ExifFNumber; }),
        num("ExifIFD:ExposureProgram", [](P p) { return double(p.ExifExposureProgram); }),
        num("ExifIFD:ShutterSpeedValue", [](P p) { return std::pow(2.0, -p.ExifShutterSpeedValue); }),
        num("ExifIFD:ApertureValue", [](P p) { return std::pow(2.0, p.ExifApertureValue / 2); }),
        num("ExifIFD:BrightnessValue", [](P p) { return p.ExifBrightnessValue; }),
        num("ExifIFD:ExposureCompensation", [](P p) { return p.ExifExposureBiasValue; }),
        num("ExifIFD:MaxApertureValue", [](P p) { return std::pow(2.0, p.ExifMaxApertureValue / 2); }),
        num("ExifIFD:SubjectDistance", [](P p) { return p.ExifSubjectDistance; }),
        num("ExifIFD:MeteringMode", [](P p) { return double(p.ExifMeteringMode); }),
        num("ExifIFD:LightSource", [](P p) { return double(p.ExifLightSource); }),
        num("ExifIFD:Flash", [](P p) { return double(p.ExifFlash); }),
        num("ExifIFD:FocalLength", [](P p) { return p.ExifFocalLength; }),
        num("ExifIFD:CompressedBitsPerPixel", [](P p) { return p.ExifCompressedBitsPerPixel; }),
        num("ExifIFD:ColorSpace", [](P p) { return double(p.ExifColorSpace); }),
        num("ExifIFD:ExifImageWidth", [](P p) { return double(p.ExifPixelXDimension); }),
        num("ExifIFD:ExifImageHeight", [](P p) { return double(p.ExifPixelYDimension); }),
        num("ExifIFD:FocalPlaneXResolution", [](P p) { return p.ExifFocalPlaneXResolution; }),
        num("ExifIFD:FocalPlaneYResolution", [](P p) { return p.ExifFocalPlaneYResolution; }),
        num("ExifIFD:FocalPlaneResolutionUnit", [](P p) { return double(p.ExifFocalPlaneResolutionUnit); }),
        num("ExifIFD:ExposureIndex", [](P p) { return p.ExifExposureIndex; }),
        num("ExifIFD:SensingMethod", [](P p) { return double(p.ExifSensingMethod); }),
        num("ExifIFD:FileSource", [](P p) { return double(p.ExifFileSource); }),
        num("ExifIFD:SceneType", [](P p) { return double(p.ExifSceneType); }),
        num("ExifIFD:ExposureMode", [](P p) { return double(p.ExifExposureMode); }),
        num("ExifIFD:WhiteBalance", [](P p) { return double(p.ExifWhiteBalance); }),
        num("ExifIFD:DigitalZoomRatio", [](P p) { return p.ExifDigitalZoomRatio; }),
        num("ExifIFD:FocalLengthIn35mmFormat", [](P p) { return double(p.ExifFocalLengthIn35mmFilm); }),
        num("ExifIFD:SceneCaptureType", [](P p) { return double(p.ExifSceneCaptureType); }),
        num("ExifIFD:Contrast", [](P p) { return double(p.ExifContrast); }),
        num("ExifIFD:Saturation", [](P p) { return double(p.ExifSaturation); }),
        num("ExifIFD:Sharpness", [](P p) { return double(p.ExifSharpness); }),
        num("ExifIFD:SubjectDistanceRange", [](P p) { return double(p.ExifSubjectDistanceRange); }),
        text("ExifIFD:ExifVersion", [](P p) { return p.ExifVersion; }),
        text("ExifIFD:DateTimeOriginal", [](P p) { return p.ExifDateTimeOriginal; }),
        text("ExifIFD:CreateDate", [](P p) { return p.ExifDateTimeDigitized; }),
        text("ExifIFD:SubSecTime", [](P p) { return p.ExifSubsecTime; }),
        text("ExifIFD:SubSecTimeOriginal", [](P p) { return p.ExifSubsecTimeOriginal; }),
        text("ExifIFD:ImageUniqueID", [](P p) { return p.ExifImageUniqueID; }),
        text("ExifIFD:UserComment", [](P p) { return Utf8(p.ExifUserComment); }),
        text("GPS:GPSVersionID",
             [](P p) {
                 std::string s = p.ExifGPSVersionID;
                 std::replace(s.begin(), s.end(), '.', ' ');
                 return s;
             }),
        text("GPS:GPSLatitudeRef", [](P p) { return p.ExifGPSLatitudeRef; }),
        num("GPS:GPSLatitude", [](P p) { return Degrees(p.ExifGPSLatitude); }),
        text("GPS:GPSLongitudeRef", [](P p) { return p.ExifGPSLongitudeRef; }),
        num("GPS:GPSLongitude", [](P p) { return Degrees(p.ExifGPSLongitude); }),
        num("GPS:GPSAltitudeRef", [](P p) { return std::atof(p.ExifGPSAltitudeRef.c_str()); }),
        num("GPS:GPSAltitude", [](P p) { return p.ExifGPSAltitude; }),
        num("GPS:GPSImgDirection", [](P p) { return p.ExifGPSImgDirection; }),
        num("GPS:GPSSpeed", [](P p) { return p.ExifGPSSpeed; }),
        text("GPS:GPSMapDatum", [](P p) { return p.ExifGPSMapDatum; }),
        text("GPS:GPSDateStamp", [](P p) { return p.ExifGPSDateStamp; }),
        text("GPS:GPSSatellites", [](P p) { return p.ExifGPSSatellites; }),
    };
    return checks;
}

// exiftool's values (printed with -n) for the tags, "-" where it has none.
std::vector<std::string> ExifToolValues(const fs::path& file, const std::vector<std::string>& tags) {
    // -T prints one tab-separated line with "-" for a missing tag, -n prints raw numbers, -m lets
    // minor errors pass, and the charset option reads EXIF text as Latin-1.
    std::string cmd = "exiftool -m -n -T -charset exif=latin1";
    for (const auto& t : tags) cmd += " -" + t;
    std::string out;
    test::Run(cmd + " " + test::Quote(file.string()) + " 2>/dev/null", &out);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    std::vector<std::string> values;
    std::string cell;
    std::istringstream in(out);
    while (std::getline(in, cell, '\t')) values.push_back(cell);
    return values;
}

// For text, NUL and trailing-space padding is ignored, and our line breaks become full stops.
// Numbers pass within a relative 1e-6, never below an absolute 1e-6: 0.004 allows a difference of
// 1e-6, and 70000 allows 0.07.
bool SameValue(const TagCheck& c, const std::string& theirs, const std::string& ours) {
    if (c.Text) {
        std::string o = NoZeros(ours);
        std::replace(o.begin(), o.end(), '\n', '.');  // -T prints line breaks as full stops
        return NoZeros(theirs) == o;
    }
    char* end = nullptr;
    const double a = std::strtod(theirs.c_str(), &end), b = std::strtod(ours.c_str(), nullptr);
    // A cell exiftool printed that does not parse as a number counts as a mismatch.
    if (end == theirs.c_str()) return false;
    // Both values must be infinite; their signs are not compared.
    if (std::isinf(a) || std::isinf(b)) return std::isinf(a) && std::isinf(b);
    return std::fabs(a - b) <= 1e-6 * std::max(1.0, std::fabs(a));
}

// Compares every tag of the table exiftool reports for `file` with our
// parameters; returns how many were compared.
int CompareWithExifTool(const fs::path& file, const TIOParamsVals& params) {
    // Builds one exiftool call for the whole table and checks each reported column against our
    // getter. Cells printed as "-" are neither checked nor counted.
    std::vector<std::string> tags;
    for (const auto& c : Checks()) tags.push_back(c.ExifTool);
    const std::vector<std::string> theirs = ExifToolValues(file, tags);
    EXPECT_EQ(theirs.size(), tags.size()) << file;
    int compared = 0;
    // The loop is bounded by both sizes, so a short answer cannot index past the table.
    for (size_t i = 0; i < theirs.size() && i < tags.size(); ++i) {
        if (theirs[i] == "-") continue;
        const std::string ours = Checks()[i].Ours(params);
        EXPECT_TRUE(SameValue(Checks()[i], theirs[i], ours))
            << file.filename() << " " << tags[i] << ": exiftool " << theirs[i] << ", ours " << ours;
        ++compared;
    }
    return compared;
}

bool HaveExifTool() { return test::HaveTool("exiftool"); }

// GTEST_SKIP returns from the calling function, so the macro must sit directly in the test body.
// The do/while makes it a single statement.
#define REQUIRE_EXIFTOOL()                                             \
    do {                                                               \
        if (!HaveExifTool()) GTEST_SKIP() << "exiftool not installed"; \
    } while (0)

// The caller owns the returned object. The check is an EXPECT, so a failed load still returns the
// object.
std::unique_ptr<TIEImageIO> Load(const fs::path& file) {
    auto io = std::make_unique<TIEImageIO>();
    io->LoadImageFile(file.string());
    EXPECT_FALSE(io->Aborted()) << file;
    return io;
}

// exiftool's binary dump of one tag (-b), empty when it has none.
Bytes ExifToolBinary(const fs::path& file, const std::string& tag, const TempDir& dir) {
    const fs::path out = dir / (tag + ".bin");
    test::Run("exiftool -m -b -" + tag + " " + test::Quote(file.string()) + " > " +
              test::Quote(out.string()) + " 2>/dev/null");
    return test::ReadFileBytes(out);
}

// Joins every record 2 dataset with this number using ", ", so a repeated dataset such as Keywords
// is compared as one text.
std::string IptcText(const TIOParamsVals& p, uint8_t dataset) {
    std::string s;
    for (const auto& r : p.IptcInfo.Items()) {
        if (r.Record != 2 || r.Dataset != dataset) continue;
        if (!s.empty()) s += ", ";
        s.append(r.Data.begin(), r.Data.end());
    }
    return s;
}

// IPTC datasets exiftool names, with their record 2 numbers.
const std::pair<const char*, uint8_t> kIptcTags[] = {
    {"IPTC:ObjectName", 5},
    {"IPTC:Keywords", 25},
    {"IPTC:By-line", 80},
    {"IPTC:City", 90},
    {"IPTC:Country-PrimaryLocationName", 101},
    {"IPTC:Headline", 105},
    {"IPTC:Credit", 110},
    {"IPTC:CopyrightNotice", 116},
    {"IPTC:Caption-Abstract", 120},
};

// Everything this library carries, compared with what exiftool reports
// for the same file.
void CompareAll(const fs::path& file, const TIOParamsVals& p, int& exifTags, int& iptcTags, int& blobs) {
    // Adds to the caller's counters rather than resetting them, so one set of totals spans all
    // files.
    exifTags += CompareWithExifTool(file, p);
    std::vector<std::string> names;
    for (const auto& t : kIptcTags) names.push_back(t.first);
    const std::vector<std::string> iptc = ExifToolValues(file, names);
    // Bounded by both sizes, for the same reason as in CompareWithExifTool.
    for (size_t i = 0; i < iptc.size() && i < std::size(kIptcTags); ++i) {
        if (iptc[i] == "-") continue;
        EXPECT_EQ(NoZeros(IptcText(p, kIptcTags[i].second)), NoZeros(iptc[i])) << file << " " << names[i];
        ++iptcTags;
    }
    TempDir dir;
    // The profile must match byte for byte. No profile on either side compares empty with empty,
    // and only a profile exiftool found adds to `blobs`.
    const Bytes icc = ExifToolBinary(file, "ICC_Profile", dir);
    const TIEICC* ours = p.InputICC.Peek();
    EXPECT_EQ(icc, ours ? ours->Raw() : Bytes()) << file << " ICC";
    blobs += !icc.empty();
    const Bytes xmp = ExifToolBinary(file, "XMP", dir);
    // Only as many of our XMP bytes are compared as exiftool returned.
    if (!xmp.empty()) {
        // exiftool leaves out the padding after the packet's end.
        EXPECT_EQ(std::string(xmp.begin(), xmp.end()), p.XmpText.substr(0, xmp.size())) << file << " XMP";
        ++blobs;
    }
}

// Walks the tiff and jpeg corpus folders, skipping files marked corrupt and files this build
// cannot load. The lower bounds on the totals stop the test from passing when nearly everything is
// skipped.
TEST(MetadataCorpus, MatchesExifTool) {
    VELMORA_REQUIRE_CORPUS();
    REQUIRE_EXIFTOOL();
    int exifTags = 0, iptcTags = 0, blobs = 0, files = 0;
    for (const char* folder : {"tiff", "jpeg"}) {
        for (const auto& e : test::CorpusFiles(folder)) {
            if (e.Corrupt()) continue;
            TIEImageIO io;
            io.LoadImageFile(e.Path().string());
            if (io.Aborted()) continue;  // a file this build cannot decode
            SCOPED_TRACE(e.file);
            CompareAll(e.Path(), io.Params(), exifTags, iptcTags, blobs);
            ++files;
        }
    }
    // These values go into gtest's XML report.
    RecordProperty("files", files);
    RecordProperty("exif_tags", exifTags);
    RecordProperty("iptc_tags", iptcTags);
    RecordProperty("xmp_icc_blocks", blobs);
    EXPECT_GT(files, 20);
    EXPECT_GT(exifTags, 150);
    EXPECT_GT(iptcTags, 5);
    EXPECT_GT(blobs, 5);
}

// A record with a value in every kind of field: signed rationals below
// zero, GPS, a UTF-16 user comment, XP texts, a rating.
void FillSample(TIOParamsVals& p) {
    p.ExifPresent = true;
    p.SetOrientation(1);
    p.ExifMake = "Velmora Test";
    p.ExifModel = "Bench 1";
    p.ExifSoftware = "velmora";
    p.ExifArtist = "A. Person";
    p.ExifDateTime = "2024:02:29 12:34:56";
    p.ExifCopyright = "(c) nobody";
    p.ExifRating = 4;
    p.ExifXPTitle = u"Title \u00e9";
    p.ExifYCbCrPositioning = 1;
    p.SetExifField(tgExposureTime, 1.0 / 250);
    p.SetExifField(tgFNumber, 5.6);
    p.SetExifField(tgExposureProgram, 2);
    // The negative values here and in the next lines need signed rationals, which
    // ExifToolValidatesAndReadsBackOurTiff checks in exiftool's type dump.
    p.SetExifField(tgShutterSpeedValue, -1.5);
    p.SetExifField(tgApertureValue, 4.97);
    p.SetExifField(tgBrightnessValue, -2.25);
    p.SetExifField(tgExposureBiasValue, -2.0 / 3);
    p.SetExifField(tgMeteringMode, 5);
    p.SetExifField(tgFlash, 16);
    p.SetExifField(tgFocalLength, 35);
    p.SetExifField(tgColorSpace, 1);
    // 70000 does not fit in 16 bits.
    p.SetExifField(tgPixelXDimension, 70000);
    p.SetExifField(tgFileSource, 3);
    p.SetExifField(tgSceneType, 1);
    p.ExifISOSpeedRatings[0] = 400;
    p.ExifVersion = "0230";
    p.ExifDateTimeOriginal = "2024:02:29 12:34:56";
    p.ExifSubsecTime = "042";
    p.ExifExposureMode = 0;
    p.ExifWhiteBalance = 1;
    p.ExifDigitalZoomRatio = 1.5;
    // assign with length 8 keeps the embedded NUL that a C-string assignment would cut off.
    p.ExifUserCommentCode.assign("UNICODE\0", 8);
    p.ExifUserComment = u"caf\u00e9 \u20ac";
    p.ExifGPSVersionID = "2.2.0.0";
    p.ExifGPSLatitudeRef = "S";
    p.ExifGPSLatitude[0] = 33, p.ExifGPSLatitude[1] = 51, p.ExifGPSLatitude[2] = 21.6;
    p.ExifGPSLongitudeRef = "E";
    p.ExifGPSLongitude[0] = 151, p.ExifGPSLongitude[1] = 12, p.ExifGPSLongitude[2] = 36.5;
    // The altitude reference is text; the table compares it through atof.
    p.ExifGPSAltitudeRef = "1";
    p.ExifGPSAltitude = 12.25;
    p.ExifGPSMapDatum = "WGS-84";
    p.ExifGPSDateStamp = "2024:02:29";
}

// Writes an 8 x 6 TIFF from the sample record and checks three things: exiftool's validation
// reports no "Error", at least 30 table tags read back, and the three signed tags are typed as
// signed rationals.
TEST(MetadataWrite, ExifToolValidatesAndReadsBackOurTiff) {
    REQUIRE_EXIFTOOL();
    TempDir dir;
    const fs::path file = dir / "meta.tif";
    TIEImageIO io;
    ASSERT_TRUE(io.Bitmap()->Allocate(8, 6, ieRGB24));
    FillSample(io.Params());
    io.Params().IptcInfo.Add(2, 5, "Name", 4);
    io.SaveImageFile(file.string());
    ASSERT_FALSE(io.Aborted());

    std::string report;
    // 2>&1 puts messages written to stderr into the report as well.
    test::Run("exiftool -validate -warning -a " + test::Quote(file.string()) + " 2>&1", &report);
    EXPECT_EQ(report.find("Error"), std::string::npos) << report;
    // Warnings exiftool may give are listed in the log, not hidden.
    std::cout << "exiftool -validate:\n" << report;

    // exiftool reads back what was set: every tag of the table it reports.
    EXPECT_GE(CompareWithExifTool(file, io.Params()), 30);
    std::string types;
    test::Run("exiftool -m -v3 " + test::Quote(file.string()) +
                  " 2>/dev/null | grep -E 'ExposureCompensation|BrightnessValue|ShutterSpeedValue'",
              &types);
    // Exactly one line per signed tag is expected.
    EXPECT_EQ(std::count(types.begin(), types.end(), '\n'), 3) << types;
    EXPECT_EQ(types.find("rational64u"), std::string::npos) << types;  // SRATIONAL is "rational64s"
}

// Fields of two records that the block must carry, as text.
std::string Describe(const TIOParamsVals& p) {
    std::ostringstream s;
    s.precision(12);
    // Numbers to 7 digits: rationals come back within the approximation's
    // tolerance, not bit for bit.
    for (const auto& c : Checks()) {
        s << c.ExifTool << '=';
        if (c.Text)
            s << NoZeros(c.Ours(p));
        else
            s << std::setprecision(7) << std::stod(c.Ours(p));
        s << '\n';
    }
    // The code is printed only when there is a comment, so an unset code beside an empty comment
    // makes no difference.
    s << "XP=" << Utf8(p.ExifXPTitle) << " rating=" << p.ExifRating
      << " code=" << (p.ExifUserComment.empty() ? "" : NoZeros(p.ExifUserCommentCode))
      << " iso=" << p.ExifISOSpeedRatings[0] << " present=" << p.ExifPresentTags.size();
    return s.str();
}

// Both an 8-byte UNICODE code and an ASCII code are built and read back. Describe must match, and
// the signed and GPS rationals must come back within 5e-9.
TEST(ExifBlock, BuildThenReadKeepsEveryField) {
    TIOParamsVals source;
    FillSample(source);
    for (const char* code : {"UNICODE\0", "ASCII\0\0\0"}) {
        source.ExifUserCommentCode.assign(code, 8);
        source.ExifUserComment = u"plain text";
        // With true, the block starts with the six-byte "Exif\0\0" prefix that ReadExifBlock
        // takes.
        const Bytes block = BuildExifBlock(source, true);
        ASSERT_GT(block.size(), 6u);
        EXPECT_EQ(std::memcmp(block.data(), "Exif\0\0", 6), 0);
        TIOParamsVals back;
        ASSERT_TRUE(ReadExifBlock(block.data(), block.size(), back));
        EXPECT_TRUE(back.ExifPresent);
        EXPECT_EQ(Describe(back), Describe(source));
        EXPECT_NEAR(back.ExifExposureBiasValue, -2.0 / 3, 5e-9);
        EXPECT_NEAR(back.ExifGPSLatitude[2], 21.6, 5e-9);
        EXPECT_EQ(back.ExifUserComment, u"plain text");
    }
    // A tracked field never set is not written, though it holds 0.
    TIOParamsVals bare;
    bare.ExifPresent = true;
    // A plain assignment does not mark the tag, so nothing is written for it.
    bare.ExifExposureTime = 0;
    const Bytes block = BuildExifBlock(bare, false);
    TIOParamsVals back;
    TMemoryStream stream(block);
    ReadExifStream(stream, back);
    EXPECT_FALSE(back.ExifTagPresent(tgExposureTime));
    EXPECT_TRUE(back.ExifPresentTags.empty());
    EXPECT_EQ(back.ExifVersion, "0220");  // every EXIF directory names its version
    // A block that does not start with the EXIF prefix is rejected.
    EXPECT_FALSE(ReadExifBlock(reinterpret_cast<const uint8_t*>("JFIF\0\0II*\0\0\0\0\0"), 14, back));
}

// A maker note of one UNDEFINED entry with `bytes` bytes of data, as a
// camera without a signature writes it (offsets from the TIFF header).
Bytes PlainMakerNote(uint32_t bytes, uint32_t noteOffset) {
    Bytes note(2 + 12 + 4, 0);
    note[0] = 1;
    note[2] = 0x01, note[3] = 0x00;  // tag 1
    note[4] = 7;                     // UNDEFINED
    std::memcpy(&note[6], &bytes, 4);
    const uint32_t at = noteOffset + uint32_t(note.size());
    std::memcpy(&note[10], &at, 4);
    for (uint32_t i = 0; i < bytes; ++i) note.push_back(uint8_t(i * 7));
    return note;
}

// The handler gets the note's length, byte order and the offset at which the note sits.
void LoadMakerNote(TIETagsHandler& handler, const Bytes& note, int64_t noteOffset, bool little = true) {
    TMemoryStream s(note);
    handler.Load(s, int64_t(note.size()), little, noteOffset);
}

// A 160 x 120 thumbnail and a maker note of over 20000 bytes make a full block. The limits then
// step down: kMaxApp1Payload keeps everything, one byte less than the full block drops the
// thumbnail, 20000 drops the maker note too, and 100 leaves nothing.
TEST(ExifBlock, TooLargeForOneSegmentDropsThumbnailThenMakerNote) {
    TIOParamsVals p;
    FillSample(p);
    auto thumb = std::make_unique<TIEBitmap>();
    ASSERT_TRUE(thumb->Allocate(160, 120, ieRGB24));
    for (int32_t y = 0; y < 120; ++y)
        for (int32_t x = 0; x < 160 * 3; ++x) thumb->Scanline(y)[x] = uint8_t((x * 31 + y * 17) ^ (x * y));
    p.ExifThumbnail.Reset(std::move(thumb));
    LoadMakerNote(p.ExifMakerNote, PlainMakerNote(20000, 1000), 1000);
    // The rebuilt note exceeds 20000 bytes, so the 20000 limit below cannot hold it.
    ASSERT_GT(p.ExifMakerNote.Rebuilt().size(), 20000u);

    // Small enough: everything, and the thumbnail reads back.
    Bytes block = BuildExifBlockWithin(p, kMaxApp1Payload);
    TIOParamsVals back;
    ASSERT_TRUE(ReadExifBlock(block.data(), block.size(), back));
    ASSERT_NE(back.ExifThumbnail.Peek(), nullptr);
    EXPECT_EQ(back.ExifThumbnail.Peek()->Width(), 160);
    EXPECT_EQ(back.ExifMakerNote.Rebuilt(), p.ExifMakerNote.Rebuilt());

    const size_t full = block.size(), withoutThumb = BuildExifBlock(p, true).size() - 0;
    (void)withoutThumb;
    // A limit below the full block: the thumbnail goes first.
    block = BuildExifBlockWithin(p, full - 1);
    ASSERT_FALSE(block.empty());
    ASSERT_TRUE(ReadExifBlock(block.data(), block.size(), back));
    EXPECT_EQ(back.ExifThumbnail.Peek(), nullptr);
    EXPECT_FALSE(back.ExifMakerNote.Empty());
    // Then the maker note.
    block = BuildExifBlockWithin(p, 20000);
    ASSERT_FALSE(block.empty());
    ASSERT_TRUE(ReadExifBlock(block.data(), block.size(), back));
    EXPECT_TRUE(back.ExifMakerNote.Empty());
    EXPECT_NEAR(back.ExifExposureBiasValue, -2.0 / 3, 5e-9);
    // Then nothing: the fields alone do not fit.
    EXPECT_TRUE(BuildExifBlockWithin(p, 100).empty());
}

// Orientation 6 stores the picture turned a quarter: the 32 x 16 thumbnail with its left half
// black is expected back at 16 x 32. Row 4 (top) should be dark and row 27 (bottom) light at
// column 8, with thresholds that leave room for coding error.
TEST(ExifBlock, ThumbnailIsTurnedUprightByTheOrientation) {
    TIOParamsVals p;
    p.ExifPresent = true;
    p.SetOrientation(6);
    auto thumb = std::make_unique<TIEBitmap>();
    ASSERT_TRUE(thumb->Allocate(32, 16, ieRGB24));
    for (int32_t y = 0; y < 16; ++y)
        for (int32_t x = 0; x < 32; ++x) {
            uint8_t* px = thumb->Scanline(y) + 3 * x;
            px[0] = px[1] = px[2] = x < 16 ? 0 : 255;  // left half black
        }
    p.ExifThumbnail.Reset(std::move(thumb));
    const Bytes block = BuildExifBlock(p, true);
    TIOParamsVals back;
    ASSERT_TRUE(ReadExifBlock(block.data(), block.size(), back));
    EXPECT_EQ(back.TiffOrientation, 6);
    const TIEBitmap* t = back.ExifThumbnail.Peek();
    ASSERT_NE(t, nullptr);
    // Stored turned a quarter clockwise: upright it stands 16 x 32, the
    // stored left half now on top.
    ASSERT_EQ(t->Width(), 16);
    ASSERT_EQ(t->Height(), 32);
    EXPECT_LT(t->Scanline(4)[3 * 8], 60);
    EXPECT_GT(t->Scanline(27)[3 * 8], 200);
}

TEST(MakerNote, OwnHeaderOffsetsAndBoundsAreKept) {
    // "Nikon", 0, 2, 0x10, 0, 0, then a big-endian TIFF header; offsets count
    // from that header.
    Bytes note = {'N', 'i', 'k', 'o', 'n', 0, 2, 0x10, 0, 0, 'M', 'M', 0, 42, 0, 0, 0, 8};
    // The TIFF header starts at byte 10 of the note, and its directory at header + 8, byte 18. The
    // directory takes 2 + 24 + 4 = 30 bytes, so the text lands at byte 48, which is header + 38.
    // The second entry claims 4096 bytes from that same offset, far past the note's end.
    const Bytes entries = {0,    2,                                       // two entries
                           0x00, 0x01, 0, 2, 0, 0, 0,    8, 0, 0, 0, 38,  // ASCII, 8 bytes at 38
                           0x00, 0x02, 0, 7, 0, 0, 0x10, 0, 0, 0, 0, 38,  // 4096 bytes: outside
                           0,    0,    0, 0};
    note.insert(note.end(), entries.begin(), entries.end());
    const std::string text = "NIKONXY";
    note.insert(note.end(), text.begin(), text.end() + 1);
    TIETagsHandler h;
    LoadMakerNote(h, note, 500, true);
    ASSERT_FALSE(h.Empty());
    EXPECT_EQ(h.Device().OffsetMode, 1);
    // Expected size: 18 bytes of signature and header, 2 of count, 24 for two entries, 4 of next
    // offset and the 8 text bytes.
    const Bytes saved = h.Save(1234, true);
    // Same signature, own header (big-endian, directory at 8), two entries.
    ASSERT_EQ(saved.size(), 18u + 2 + 24 + 4 + 8);
    EXPECT_EQ(Bytes(saved.begin(), saved.begin() + 18), Bytes(note.begin(), note.begin() + 18));
    // Entry 1 starts at byte 20, so its big-endian value offset is bytes 28 to 31, counted from
    // the header at byte 10.
    const uint32_t offset = uint32_t(saved[28]) << 24 | saved[29] << 16 | saved[30] << 8 | saved[31];
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&saved[10 + offset]), 7), "NIKONXY");
    // The value outside the note was dropped (count 0), not read past.
    EXPECT_EQ((Bytes(saved.begin() + 36, saved.begin() + 40)), (Bytes{0, 0, 0, 0}));

    // Entry counts beyond the note's bytes clear the handler.
    Bytes bad = {0xFF, 0x00, 1, 2, 3};
    LoadMakerNote(h, bad, 0);
    EXPECT_TRUE(h.Empty());
}

TEST(IptcBuffer, PhotoshopSizeFieldHoldingTheDatasetMarker) {
    // Datasets of 0x1C00..0x1CFF bytes put 0x1C into the resource's size
    // field; the datasets must still come back as they were.
    TIEIPTCInfoList list;
    // The datasets total 5 + 7160 + 5 + 3 = 7173 = 0x1C05 bytes, so the third byte of the size
    // field at 22 is 0x1C.
    const std::string caption(0x1C05 - 5 - 3 - 5, 'x');
    list.Add(2, 120, caption.data(), int32_t(caption.size()));
    list.Add(2, 5, "abc", 3);
    const Bytes block = list.SaveToStandardBuffer(true);
    ASSERT_EQ(block[22 + 2], 0x1C);
    TIEIPTCInfoList back;
    ASSERT_TRUE(back.LoadFromStandardBuffer(block.data(), int64_t(block.size())));
    ASSERT_EQ(back.Count(), 2);
    EXPECT_EQ(back.Item(0).Data.size(), caption.size());
    EXPECT_EQ(back.Item(1).Data, (Bytes{'a', 'b', 'c'}));
    // A resource whose size runs past the block gives nothing.
    Bytes cut(block.begin(), block.begin() + 40);
    EXPECT_FALSE(back.LoadFromStandardBuffer(cut.data(), int64_t(cut.size())));
}

// What exiftool reports for the table's tags and the IPTC ones; a value of
// the input that the output lacks or changes is a loss. Returns the number
// of values compared.
int ExpectCarried(const fs::path& from, const fs::path& to) {
    std::vector<TagCheck> checks;
    for (const auto& c : Checks())
        if (std::string(c.ExifTool) != "IFD0:Orientation") checks.push_back(c);
    for (const auto& t : kIptcTags) checks.push_back({t.first, true, nullptr});
    std::vector<std::string> tags;
    for (const auto& c : checks) tags.push_back(c.ExifTool);
    const auto before = ExifToolValues(from, tags), after = ExifToolValues(to, tags);
    EXPECT_EQ(before.size(), after.size());
    int kept = 0;
    for (size_t i = 0; i < before.size() && i < after.size(); ++i) {
        // rfind(..., 0) == 0 is a prefix test that picks out the GPS tags.
        if (before[i] == "-" && tags[i].rfind("GPS:", 0) == 0) {
            // No GPS value is made up (a position at 0, 0 where there was none).
            EXPECT_EQ(after[i], "-") << from.filename() << " -> " << to.extension() << " " << tags[i];
            continue;
        }
        if (before[i] == "-" || before[i].empty()) continue;  // absent, or an empty text
        EXPECT_TRUE(SameValue(checks[i], before[i], after[i]))
            << from.filename() << " -> " << to.extension() << " " << tags[i] << ": " << before[i]
            << " became " << after[i];
        ++kept;
    }
    return kept;
}

// Each case loads a corpus file, saves it with the given extension and compares exiftool's reports
// on both files. It then reloads our output and checks the EXIF description, the IPTC datasets,
// XMP, ICC and maker note against the copy taken before saving.
TEST(MetadataCarry, TiffAndJpegKeepTheirMetadata) {
    VELMORA_REQUIRE_CORPUS();
    REQUIRE_EXIFTOOL();
    TempDir dir;
    const std::pair<const char*, const char*> cases[] = {
        {"tiff/exif-gps-custom-directories.tiff", ".tif"},
        {"tiff/icc-profile.tif", ".tif"},
        {"tiff/ycbcr-uncompressed-exif.tif", ".tif"},
        {"jpeg/exif-gps.jpg", ".jpg"},
        {"jpeg/exif-canon-40d.jpg", ".jpg"},
        {"jpeg/exif-canon-40d.jpg", ".tif"},
        {"jpeg/photoshop-exif-iptc-xmp-adobe.jpg", ".tif"},
        {"jpeg/iptc-app13.jpg", ".jpg"},
    };
    int carried = 0;
    for (const auto& [name, ext] : cases) {
        const fs::path in = test::CorpusDir() / name;
        const fs::path out = dir / (fs::path(name).stem().string() + ext);
        SCOPED_TRACE(std::string(name) + " -> " + ext);
        TIEImageIO io;
        io.LoadImageFile(in.string());
        ASSERT_FALSE(io.Aborted());
        // The reloaded file is compared against this copy, taken before saving.
        const TIOParamsVals original = io.Params();
        io.SaveImageFile(out.string());
        ASSERT_FALSE(io.Aborted());
        carried += ExpectCarried(in, out);
        // Our reader gets back the same group, IPTC, XMP and profile.
        TIEImageIO again;
        again.LoadImageFile(out.string());
        ASSERT_FALSE(again.Aborted());
        const TIOParamsVals& p = again.Params();
        TIOParamsVals expected = original;
        // Matches the reader's default, seen in BuildThenReadKeepsEveryField.
        if (expected.ExifPresent && expected.ExifVersion.empty())
            expected.ExifVersion = "0220";  // always written
        EXPECT_EQ(Describe(p), Describe(expected));
        // The reloaded list may hold more items than the original, never fewer.
        EXPECT_EQ(p.IptcInfo.Items().size() >= original.IptcInfo.Items().size(), true);
        for (uint8_t ds : {5, 25, 80, 90, 120}) EXPECT_EQ(IptcText(p, ds), IptcText(original, ds));
        EXPECT_EQ(p.XmpText, original.XmpText);
        const TIEICC* a = original.InputICC.Peek();
        const TIEICC* b = p.InputICC.Peek();
        EXPECT_EQ(a ? a->Raw() : Bytes(), b ? b->Raw() : Bytes());
        EXPECT_EQ(p.ExifMakerNote.Rebuilt(), original.ExifMakerNote.Rebuilt());
    }
    EXPECT_GT(carried, 100);
}

// Sets an annotation block with tag 32932 and a 64-byte plain maker note, saves a TIFF, and
// expects both back byte for byte with an unchanged EXIF description.
TEST(MetadataCarry, TiffKeepsAnnotationsAndMakerNotes) {
    TempDir dir;
    TIEImageIO io;
    ASSERT_TRUE(io.Bitmap()->Allocate(4, 4, ieRGB24));
    FillSample(io.Params());
    const Bytes annotation = {0, 0,   0,   0,   1,   0,   0,   0,   2, 0, 0, 0, 12, 0,   0,
                              0, 'O', 'i', 'G', 'r', 'o', 'u', 'p', 0, 2, 0, 0, 0,  '0', 0};
    io.Params().ImagingAnnotations().SetBlock(annotation);
    io.Params().TiffAnnotationTag = 32932;
    LoadMakerNote(io.Params().ExifMakerNote, PlainMakerNote(64, 0), 0);
    const Bytes rebuilt = io.Params().ExifMakerNote.Rebuilt();
    ASSERT_FALSE(rebuilt.empty());
    io.SaveImageFile((dir / "a.tif").string());
    ASSERT_FALSE(io.Aborted());
    TIEImageIO back;
    back.LoadImageFile((dir / "a.tif").string());
    ASSERT_FALSE(back.Aborted());
    EXPECT_EQ(back.Params().ImagingAnnotations().Block(), annotation);
    EXPECT_EQ(back.Params().ExifMakerNote.Rebuilt(), rebuilt);
    EXPECT_EQ(Describe(back.Params()), Describe(io.Params()));
}

// Our decoded thumbnail must match ImageMagick's decode of exiftool's extracted copy (PSNR above
// 35). After the image is saved as a new JPEG, the thumbnail exiftool extracts again is held to
// PSNR above 30, and the file must validate without "Error".
TEST(ExifThumbnail, ReadFromJpegAndWrittenAgain) {
    VELMORA_REQUIRE_CORPUS();
    REQUIRE_EXIFTOOL();
    const std::string im = test::ImageMagickConvert();
    if (im.empty()) GTEST_SKIP() << "ImageMagick not installed";
    TempDir dir;
    const fs::path in = test::CorpusDir() / "jpeg/exif-with-thumbnail.jpg";
    auto io = Load(in);
    const TIEBitmap* thumb = io->Params().ExifThumbnail.Peek();
    ASSERT_NE(thumb, nullptr);
    // The same picture as exiftool's copy of the thumbnail, decoded by ImageMagick.
    const fs::path extracted = dir / "thumb.jpg";
    test::WriteFileBytes(extracted, ExifToolBinary(in, "ThumbnailImage", dir));
    test::PixelImage reference;
    ASSERT_TRUE(test::DecodeWithImageMagick(extracted, reference));
    const test::PixelImage ours = test::BitmapToRGB(*thumb);
    ASSERT_EQ(ours.width, reference.width);
    ASSERT_EQ(ours.height, reference.height);
    EXPECT_GT(test::PSNR(ours, reference), 35);

    // Written again into the APP1 block of a new JPEG, in directory 1.
    const fs::path out = dir / "out.jpg";
    io->SaveImageFile(out.string());
    ASSERT_FALSE(io->Aborted());
    const fs::path again = dir / "again.jpg";
    test::WriteFileBytes(again, ExifToolBinary(out, "ThumbnailImage", dir));
    test::PixelImage written;
    ASSERT_TRUE(test::DecodeWithImageMagick(again, written));
    EXPECT_EQ(written.width, reference.width);
    EXPECT_GT(test::PSNR(written, reference), 30);
    std::string report;
    test::Run("exiftool -validate -warning -a " + test::Quote(out.string()), &report);
    EXPECT_EQ(report.find("Error"), std::string::npos) << report;
}

// Splits on '\n'; a final line without a break is kept.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// Every maker note line exiftool prints for our rebuilt block must appear verbatim among the
// original's lines. Lines found only in the original are allowed.
TEST(MakerNote, CameraNotesSurviveTheRebuild) {
    VELMORA_REQUIRE_CORPUS();
    REQUIRE_EXIFTOOL();
    TempDir dir;
    // Notes without a signature (offsets from the file's header), and
    // Nikon's with a TIFF header of its own. exiftool decodes each tag of the
    // note the same way in the original and in our rebuilt EXIF block; what
    // the notes point to outside themselves (Nikon's preview directory) is
    // not part of the rebuilt note.
    const std::pair<const char*, size_t> cases[] = {{"raw/canon-cr2-350d-stub.cr2", 139},
                                                    {"raw/nikon-nef-d70-stub.nef", 110}};
    for (const auto& [name, expected] : cases) {
        SCOPED_TRACE(name);
        const fs::path in = test::CorpusDir() / name;
        const Bytes file = test::ReadFileBytes(in);
        TMemoryStream stream(file);
        TIOParamsVals p;
        ReadExifStream(stream, p);
        ASSERT_FALSE(p.ExifMakerNote.Empty());
        const fs::path out = dir / (fs::path(name).stem().string() + ".tif");
        // The block without the EXIF prefix is written as a .tif file for exiftool to read.
        test::WriteFileBytes(out, BuildExifBlock(p, false));
        std::string theirs, ours;
        test::Run("exiftool -a -n -s -MakerNotes:all " + test::Quote(in.string()), &theirs);
        test::Run("exiftool -a -n -s -MakerNotes:all " + test::Quote(out.string()), &ours);
        const auto original = Lines(theirs);
        size_t same = 0;
        for (const std::string& line : Lines(ours)) {
            EXPECT_NE(std::find(original.begin(), original.end(), line), original.end()) << line;
            // Every line is counted, matched or not; a mismatch already fails through the EXPECT
            // above.
            ++same;
        }
        EXPECT_GE(same, expected);
    }
}

}  // namespace
}  // namespace velmora
