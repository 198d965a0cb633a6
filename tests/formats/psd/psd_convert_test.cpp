// PSD in and out of the conversion entry and the command-line tool: pixels
// to and from the lossless formats, and IPTC, ICC and XMP carried between
// PSD and JPEG or TIFF in both directions.
#include <gtest/gtest.h>

#include "entry/convert.h"
#include "formats/params.h"
#include "image/bitmap.h"
#include "io/image_io.h"
#include "tests/formats/pxm/raster_test_util.h"

namespace velmora {
namespace {

using test::PixelImage;
namespace fs = std::filesystem;

// Runs one conversion with the missing-message prompt turned off and fails on any status other
// than Ok, naming both paths and the conversion's message. Being a void helper, its ASSERT only
// leaves this function, so the calling test goes on after a failed conversion.
void Convert(const fs::path& in, const fs::path& out) {
    TIEConvertRequest request;
    request.InputFile = in.string();
    request.OutputFile = out.string();
    request.ShowMissingMessage = false;
    const TIEConvertResult result = RunConversion(request);
    ASSERT_EQ(result.Status, TIEConvertStatus::Ok) << in << " -> " << out << ": " << result.Message;
}

// Loads with format detection and checks that the detected kind equals the kind the extension maps
// to, so a file written in the wrong format fails even if its pixels decode. The pixels come back
// as 8-bit RGB samples for MaxDifference.
PixelImage Decoded(const fs::path& file) {
    TIEImageIO io;
    io.LoadImageFileAuto(file.string());
    EXPECT_FALSE(io.Aborted()) << file << ": " << io.LastResult().Message;
    EXPECT_EQ(io.Params().FileType, TIEImageIO::SaveKindOf(file.string())) << file;
    return test::BitmapToRGB(*io.Bitmap());
}

// A 33 x 17 picture goes PSD -> each lossless format -> PSD, and every step must decode to exactly
// the original samples.
TEST(PsdConvert, PixelsThroughTheConversionTable) {
    test::TempDir dir;
    PixelImage picture;
    {
        TIEImageIO io;
        test::MakePicture(*io.Bitmap(), 33, 17, ieRGB24, 200);
        picture = test::BitmapToRGB(*io.Bitmap());
        io.SaveImageFile((dir / "source.psd").string());
        ASSERT_FALSE(io.Aborted()) << io.LastResult().Message;
    }
    for (const char* ext : {".tif", ".png", ".bmp", ".tga", ".ppm", ".pcx"}) {
        SCOPED_TRACE(ext);
        // SaveKindOf needs a file name, so the extension is given a one-letter stem; formats whose
        // codec is not built are skipped rather than failed.
        if (!test::HasCodec(TIEImageIO::SaveKindOf(std::string("x") + ext))) continue;
        const fs::path out = dir / (std::string("out") + ext),
                       again = dir / (std::string("again") + ext + ".psd");
        Convert(dir / "source.psd", out);
        EXPECT_EQ(test::MaxDifference(Decoded(out), picture), 0);
        Convert(out, again);
        EXPECT_EQ(test::MaxDifference(Decoded(again), picture), 0);
    }
    // JPEG is lossy: what it decodes to is what the PSD made from it holds.
    Convert(dir / "source.psd", dir / "out.jpg");
    // The JPEG is the only lossy step, so back.psd is compared with the decoded JPEG rather than
    // with the original picture.
    Convert(dir / "out.jpg", dir / "back.psd");
    EXPECT_EQ(test::MaxDifference(Decoded(dir / "back.psd"), Decoded(dir / "out.jpg")), 0);
}

TEST(PsdConvert, CommandLineToolReadsAndWritesPsd) {
    // The tool is run as a separate program, so the test is skipped when its binary is absent
    // instead of failing.
    if (!fs::exists(test::VelmoraCli())) GTEST_SKIP() << "command-line tool not built";
    test::TempDir dir;
    TIEImageIO io;
    test::MakePicture(*io.Bitmap(), 20, 10, ieRGB24, 50);
    const PixelImage picture = test::BitmapToRGB(*io.Bitmap());
    io.SaveImageFile((dir / "a.psd").string());
    ASSERT_FALSE(io.Aborted());
    const std::string cli = test::Quote(test::VelmoraCli().string());
    // Output is discarded and only the exit status is checked; the pixel comparison below is what
    // proves the round trip.
    ASSERT_EQ(test::Run(cli + " convert " + test::Quote((dir / "a.psd").string()) + " " +
                        test::Quote((dir / "b.tif").string()) + " >/dev/null 2>&1"),
              0);
    ASSERT_EQ(test::Run(cli + " convert " + test::Quote((dir / "b.tif").string()) + " " +
                        test::Quote((dir / "c.psd").string()) + " >/dev/null 2>&1"),
              0);
    EXPECT_EQ(test::MaxDifference(Decoded(dir / "c.psd"), picture), 0);
    std::string info;
    // The info command's text must name the format and PackBits, the compression the PSD writer
    // chose for c.psd.
    ASSERT_EQ(test::Run(cli + " info " + test::Quote((dir / "c.psd").string()), &info), 0);
    EXPECT_NE(info.find("PSD"), std::string::npos) << info;
    EXPECT_NE(info.find("PackBits"), std::string::npos) << info;
}

// Writes a picture with IPTC, ICC and XMP metadata in the file's format.
void WriteWithMetadata(const fs::path& file, const std::vector<uint8_t>& profile) {
    // The keyword is stored as IPTC record 2, dataset 25, and ExpectMetadata looks for exactly
    // that record and text.
    TIEImageIO io;
    test::MakePicture(*io.Bitmap(), 24, 16, ieRGB24, 30);
    TIOParamsVals& p = io.Params();
    const std::string keyword = "carried";
    p.IptcInfo.Add(2, 25, keyword.data(), int32_t(keyword.size()));
    p.InputICC.Get().LoadFromBuffer(profile.data(), int64_t(profile.size()));
    p.XmpText = "<x:xmpmeta xmlns:x='adobe:ns:meta/'><!-- velmora-carried --></x:xmpmeta>";
    io.SaveImageFile(file.string());
    ASSERT_FALSE(io.Aborted()) << file << ": " << io.LastResult().Message;
}

// Reads a file back and checks that all three kinds of metadata from WriteWithMetadata are
// present: the keyword, the byte-identical ICC profile and the XMP marker text.
void ExpectMetadata(const fs::path& file, const std::vector<uint8_t>& profile) {
    TIEImageIO io;
    io.LoadImageFileAuto(file.string());
    ASSERT_FALSE(io.Aborted()) << file;
    const TIOParamsVals& p = io.Params();
    bool keyword = false;
    // The keyword may sit among other IPTC records (a writer can add a record version first), so
    // every record is scanned and any match counts.
    for (const auto& r : p.IptcInfo.Items())
        keyword |= r.Record == 2 && r.Dataset == 25 && std::string(r.Data.begin(), r.Data.end()) == "carried";
    EXPECT_TRUE(keyword) << file;
    ASSERT_TRUE(p.InputICC.Exists()) << file;
    EXPECT_EQ(p.InputICC.Peek()->Raw(), profile) << file;
    EXPECT_NE(p.XmpText.find("velmora-carried"), std::string::npos) << file;
}

// Skipped when the system sRGB profile is missing, since the ICC check compares against its bytes.
TEST(PsdConvert, MetadataTravelsBetweenPsdAndJpegOrTiff) {
    const fs::path icc = "/usr/share/color/icc/ghostscript/srgb.icc";
    if (!fs::exists(icc)) GTEST_SKIP() << "no ICC profile at " << icc;
    const std::vector<uint8_t> profile = test::ReadFileBytes(icc);
    test::TempDir dir;
    for (const char* ext : {".jpg", ".tif"}) {
        SCOPED_TRACE(ext);
        // Each extension gets its own file names, so the PSD-to-other and other-to-PSD legs never
        // overwrite each other's files.
        const fs::path psd = dir / (std::string("src") + ext + ".psd"),
                       other = dir / (std::string("src") + ext);
        WriteWithMetadata(psd, profile);
        const fs::path fromPsd = dir / (std::string("from-psd") + ext);
        Convert(psd, fromPsd);
        ExpectMetadata(fromPsd, profile);

        WriteWithMetadata(other, profile);
        const fs::path toPsd = dir / (std::string("to-psd") + ext + ".psd");
        Convert(other, toPsd);
        ExpectMetadata(toPsd, profile);
    }
}

}  // namespace
}  // namespace velmora
