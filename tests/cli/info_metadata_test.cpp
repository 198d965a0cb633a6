// `velmora info --json`: the metadata object against exiftool's reading of
// the same files.
#include <gtest/gtest.h>

#include <cmath>
#include <regex>

#include "tests/support/test_support.h"

namespace velmora {
namespace {

// The exit status is ignored. A failed run returns whatever it printed, so the find-based checks
// fail instead.
std::string InfoJson(const std::filesystem::path& file) {
    std::string out;
    test::Run(test::Quote(test::VelmoraCli().string()) + " info --json " + test::Quote(file.string()), &out);
    return out;
}

// -n gives numeric values, -s3 prints the bare value and -m ignores minor errors. Trailing
// newlines are stripped so the text can be pasted into a JSON string match or passed to stod. The
// result is empty when the tag is absent.
std::string ExifTool(const std::filesystem::path& file, const std::string& tag) {
    std::string out;
    test::Run("exiftool -m -n -s3 -" + tag + " " + test::Quote(file.string()), &out);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// The number after "key": in the JSON text (NaN when absent).
double JsonNumber(const std::string& json, const std::string& key) {
    std::smatch m;
    // The pattern needs exactly one space after the colon and takes the first match, so a key
    // repeated in the JSON yields its first value.
    if (!std::regex_search(json, m, std::regex("\"" + key + "\": (-?[0-9.eE+-]+)"))) return NAN;
    return std::stod(m[1]);
}

TEST(CliInfoMetadata, MatchesExifTool) {
    VELMORA_REQUIRE_CORPUS();
    if (!test::HaveTool("exiftool")) GTEST_SKIP() << "exiftool not installed";
    const auto dir = test::CorpusDir();

    // GPS position as signed decimal degrees.
    for (const char* name : {"tiff/exif-gps-custom-directories.tiff", "jpeg/exif-gps.jpg"}) {
        SCOPED_TRACE(name);
        const std::string json = InfoJson(dir / name);
        ASSERT_NE(json.find("\"gps\": {"), std::string::npos) << json;
        for (const auto& [key, tag] : {std::pair{"latitude", "Composite:GPSLatitude"},
                                       std::pair{"longitude", "Composite:GPSLongitude"}}) {
            const std::string theirs = ExifTool(dir / name, tag);
            // A composite tag exiftool cannot compute for this file is simply not compared.
            if (theirs.empty()) continue;
            // The tolerance is relative with a floor of 1e-6. For example, a longitude of -122.5
            // allows 1.225e-4.
            EXPECT_NEAR(JsonNumber(json, key), std::stod(theirs),
                        1e-6 * std::max(1.0, std::fabs(std::stod(theirs))))
                << key;
        }
    }

    // EXIF tags present, IPTC records and XMP length.
    const std::string canon = InfoJson(dir / "jpeg/exif-canon-40d.jpg");
    // Make and Model must open the exifTags list in that order.
    EXPECT_NE(canon.find("\"exifTags\": [\"Make\", \"Model\""), std::string::npos) << canon;
    EXPECT_NE(canon.find("\"ExposureBiasValue\""), std::string::npos) << canon;
    EXPECT_NE(canon.find("\"iccDescription\": \"" +
                         ExifTool(dir / "jpeg/exif-canon-40d.jpg", "ProfileDescription") + "\""),
              std::string::npos)
        << canon;

    const std::string iptc = InfoJson(dir / "jpeg/iptc-app13.jpg");
    EXPECT_NE(iptc.find("{\"record\": 2, \"dataset\": 90, \"value\": \"" +
                        ExifTool(dir / "jpeg/iptc-app13.jpg", "City") + "\"}"),
              std::string::npos)
        << iptc;

    const std::string xmp = InfoJson(dir / "jpeg/xmp-padded.jpg");
    std::string packet;
    // wc -c counts the raw packet bytes that exiftool extracts with -b.
    test::Run("exiftool -b -XMP " + test::Quote((dir / "jpeg/xmp-padded.jpg").string()) + " | wc -c",
              &packet);
    // Only a lower bound is checked, so a reported length larger than exiftool's packet still
    // passes.
    EXPECT_GE(JsonNumber(xmp, "xmpLength"), std::stod(packet)) << xmp;
    // This guards the bound above: if exiftool extracted nothing, the GE would pass against 0
    // trivially.
    EXPECT_GT(std::stod(packet), 0);
}

}  // namespace
}  // namespace velmora
