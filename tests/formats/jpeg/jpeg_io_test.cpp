// The JPEG kind through the I/O object and the conversion, checked with
// jpeginfo and exiftool.
#include <gtest/gtest.h>

#include <sstream>

#include "entry/convert.h"
#include "io/image_io.h"
#include "tests/formats/jpeg/jpeg_test_util.h"

namespace velmora {
namespace {

using namespace jpegtest;

const char* kCMYKProfile = "/usr/share/color/icc/ghostscript/default_cmyk.icc";

bool JpeginfoOK(const test::fs::path& file) {
    std::string out;
    // A file counts as valid only when jpeginfo exits with 0 and its report contains " OK".
    return test::Run("jpeginfo -c " + test::Quote(file.string()), &out) == 0 &&
           out.find(" OK") != std::string::npos;
}

// The APPn and COM segments in file order as exiftool lists them.
std::vector<std::string> ExiftoolMarkers(const test::fs::path& file) {
    std::string out;
    test::Run("exiftool -v1 " + test::Quote(file.string()), &out);
    std::vector<std::string> markers;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("JPEG APP", 0) == 0 || line.rfind("JPEG COM", 0) == 0)
            markers.push_back(line.substr(5, line.find(' ', 5) - 5));
    return markers;
}

std::string Exiftool(const test::fs::path& file, const std::string& tags) {
    std::string out;
    test::Run("exiftool -S " + tags + " " + test::Quote(file.string()), &out);
    return out;
}

// Both command-line tools are needed because one test checks file validity and the marker list
// together.
bool HaveOracles() { return test::HaveTool("jpeginfo") && test::HaveTool("exiftool"); }

// A loaded photo saved again keeps EXIF, XMP, ICC and IPTC, in code order,
// without the old Adobe marker.
TEST(JpegIO, SavedFileCarriesTheLoadedMetadata) {
    VELMORA_REQUIRE_CORPUS();
    if (!HaveOracles()) GTEST_SKIP() << "jpeginfo or exiftool not installed";
    test::TempDir dir;
    const auto in = test::CorpusDir() / "jpeg" / "xmp-photoshop.jpg";
    const auto out = dir / "out.jpg";
    TIEImageIO io;
    io.LoadImageFile(in.string());
    ASSERT_FALSE(io.Aborted());
    io.SaveImageFile(out.string());
    ASSERT_FALSE(io.Aborted());
    EXPECT_TRUE(JpeginfoOK(out));
    // The source's Adobe APP14 must not reappear. Two APP1s hold EXIF and XMP, APP2 holds ICC and
    // APP13 holds IPTC.
    EXPECT_EQ(ExiftoolMarkers(out), (std::vector<std::string>{"APP0", "APP1", "APP1", "APP2", "APP13"}));
    const std::string tags =
        "-IPTC:all -XMP:all -ICC_Profile:ProfileDescription -EXIF:Make -EXIF:Orientation";
    const std::string before = Exiftool(in, tags), after = Exiftool(out, tags);
    // These two checks confirm the source actually has a profile and IPTC keywords. Otherwise the
    // final equality would pass trivially on empty output.
    EXPECT_NE(before.find("ProfileDescription"), std::string::npos);
    EXPECT_NE(before.find("Keywords"), std::string::npos);
    EXPECT_EQ(after, before);
}

// Metadata set on the parameter set of an image that never was a JPEG.
TEST(JpegIO, IptcXmpAndAMultiChunkProfileAreWritten) {
    if (!HaveOracles()) GTEST_SKIP() << "jpeginfo or exiftool not installed";
    if (!test::fs::exists(kCMYKProfile)) GTEST_SKIP() << "no large ICC profile at hand";
    test::TempDir dir;
    const auto out = dir / "meta.jpg";
    TIEImageIO io;
    FillPicture(*io.Bitmap(), 64, 48);
    TIOParamsVals& p = io.Params();
    // Record 2 dataset 25 is IPTC Keywords and dataset 120 is Caption-Abstract. Exiftool reports
    // them under those names below.
    p.IptcInfo.Add(2, 25, "velmora", 7);
    p.IptcInfo.Add(2, 120, "a caption", 9);
    p.XmpText =
        "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF "
        "xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>"
        "<rdf:Description xmlns:dc='http://purl.org/dc/elements/1.1/'><dc:format>image/jpeg</dc:format>"
        "</rdf:Description></rdf:RDF></x:xmpmeta>";
    const Bytes profile = test::ReadFileBytes(kCMYKProfile);
    // An ICC chunk carries at most 65519 profile bytes, which is 65533 minus the 14-byte signature
    // and sequence header. A profile larger than two chunks therefore needs at least three APP2
    // segments. The list below expects exactly three, so it also assumes the profile fits in
    // three.
    ASSERT_GT(profile.size(), 2u * 65519);
    p.InputICC.Get().LoadFromBuffer(profile.data(), int64_t(profile.size()));
    p.JpegMarkers.AddMarker(0xFE, "kept comment", 12);
    io.SaveImageFile(out.string());
    ASSERT_FALSE(io.Aborted());
    EXPECT_TRUE(JpeginfoOK(out));
    EXPECT_EQ(ExiftoolMarkers(out),
              (std::vector<std::string>{"APP0", "APP1", "APP2", "APP2", "APP2", "APP13", "COM"}));
    const std::string tags =
        Exiftool(out, "-Keywords -Caption-Abstract -XMP-dc:Format -ProfileClass -Comment");
    EXPECT_NE(tags.find("Keywords: velmora"), std::string::npos) << tags;
    EXPECT_NE(tags.find("Caption-Abstract: a caption"), std::string::npos) << tags;
    EXPECT_NE(tags.find("Format: image/jpeg"), std::string::npos) << tags;
    EXPECT_NE(tags.find("ProfileClass: Output Device Profile"), std::string::npos) << tags;
    EXPECT_NE(tags.find("Comment: kept comment"), std::string::npos) << tags;

    // Our own reader gets the same back.
    TIEImageIO back;
    back.LoadImageFile(out.string());
    ASSERT_FALSE(back.Aborted());
    // The reader must reassemble the chunks into the exact original profile bytes and return the
    // XMP text unchanged.
    EXPECT_EQ(back.Params().InputICC.Peek()->Raw(), profile);
    EXPECT_EQ(back.Params().XmpText, p.XmpText);
    ASSERT_EQ(back.Params().IptcInfo.Count(), 2);
    EXPECT_EQ(back.Params().IptcInfo.Item(0).Data, Text("velmora"));
}

TEST(JpegIO, QualityAndColourSpacesThroughTheSave) {
    if (!test::HaveTool("jpeginfo")) GTEST_SKIP() << "jpeginfo not installed";
    VELMORA_REQUIRE_CORPUS();
    test::TempDir dir;
    TIEImageIO io;
    io.LoadImageFile((test::CorpusDir() / "jpeg" / "exif-orientation-6.jpg").string());
    ASSERT_FALSE(io.Aborted());
    // Each save reuses the loaded parameter set, changing only quality and colour space, and
    // returns the written file's size.
    auto save = [&](const std::string& name, int quality, int colorSpace) {
        io.Params().JpegQuality = quality;
        io.Params().JpegColorSpace = uint8_t(colorSpace);
        io.SaveImageFile((dir / name).string());
        EXPECT_FALSE(io.Aborted()) << name;
        return test::fs::file_size(dir / name);
    };
    const auto q75 = save("q75.jpg", 75, 2), q95 = save("q95.jpg", 95, 2);
    // The q95 file must be more than 1.5 times the q75 file.
    EXPECT_LT(q75 * 3 / 2, q95);  // a clear difference, not noise
    for (int cs : {0, 1, 2}) {
        const std::string name = "cs" + std::to_string(cs) + ".jpg";
        save(name, 85, cs);
        EXPECT_TRUE(JpeginfoOK(dir / name)) << name;
    }
}

TEST(JpegIO, RotateFourTurnsByExifAndClearsTheOrientation) {
    VELMORA_REQUIRE_CORPUS();
    test::TempDir dir;
    TIEConvertRequest rq;
    rq.InputFile = (test::CorpusDir() / "jpeg" / "exif-orientation-6.jpg").string();
    rq.OutputFile = (dir / "upright.jpg").string();
    // Rotation 4 turns by the EXIF orientation. The stored 450 x 600 picture is expected to come
    // back as 600 x 450 with the EXIF block kept but its orientation reset to 1.
    rq.Rotation = 4;
    rq.ShowMissingMessage = false;
    const TIEConvertResult r = RunConversion(rq);
    ASSERT_EQ(r.Status, TIEConvertStatus::Ok) << r.Message;
    TIEImageIO io;
    io.LoadImageFile(rq.OutputFile);
    ASSERT_FALSE(io.Aborted());
    EXPECT_EQ(io.Bitmap()->Width(), 600);
    EXPECT_EQ(io.Bitmap()->Height(), 450);
    EXPECT_TRUE(io.Params().ExifPresent);
    EXPECT_EQ(io.Params().ExifOrientation, 1);
    if (test::HaveTool("exiftool")) {
        EXPECT_NE(Exiftool(rq.OutputFile, "-Orientation").find("Horizontal (normal)"), std::string::npos);
    }
}

// A large downscale decodes at a reduced DCT size first; the result keeps
// the asked size and stays close to a resize of the full picture.
TEST(JpegIO, ConversionDownscaleUsesTheReducedDecode) {
    VELMORA_REQUIRE_CORPUS();
    test::TempDir dir;
    TIEConvertRequest rq;
    rq.InputFile = (test::CorpusDir() / "jpeg" / "exif-orientation-6.jpg").string();  // 450 x 600
    rq.OutputFile = (dir / "small.jpg").string();
    rq.NewWidth = 100;
    // A height of 0 leaves the other dimension to be derived. Each rotation's expected size is
    // checked just below.
    rq.NewHeight = 0;
    rq.Quality = 95;
    rq.ShowMissingMessage = false;
    for (int rotation : {0, 1}) {
        rq.Rotation = rotation;
        ASSERT_EQ(RunConversion(rq).Status, TIEConvertStatus::Ok);
        Decoded small;
        DecodeInto(test::ReadFileBytes(rq.OutputFile), small);
        EXPECT_EQ(small.bitmap.Width(), rotation ? 100 : 75);
        EXPECT_EQ(small.bitmap.Height(), rotation ? 75 : 100);
        // Only the unrotated result is compared with the reference, and only when ImageMagick is
        // available. "75x100!" forces that exact size.
        if (rotation || test::ImageMagickConvert().empty()) continue;
        test::PixelImage ref;
        ASSERT_TRUE(test::DecodeWithImageMagick(rq.InputFile, ref, "-filter Triangle -resize 75x100!"));
        EXPECT_GE(test::PSNR(test::BitmapToRGB(small.bitmap), ref), 30.0);
    }
}

TEST(JpegIO, StreamHeaderBlockIsWrittenAndSkipped) {
    TIEImageIO io;
    FillPicture(*io.Bitmap(), 20, 10);
    io.StreamHeaders = true;
    TMemoryStream stream;
    // "lead" and "tail" surround the saved image, so the test can see whether the load starts and
    // stops exactly at the block's boundaries.
    stream.WriteBuffer("lead", 4);
    io.SaveImageStream(stream, fkJPEG);
    ASSERT_FALSE(io.Aborted());
    stream.WriteBuffer("tail", 4);
    const uint8_t* block = stream.Data() + 4;
    // With StreamHeaders set, the save writes a block whose first 4 bytes are "JFIF" ahead of the
    // image, right after "lead".
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(block), 4), "JFIF");
    // Loaded with or without StreamHeaders, the JPEG load skips the block and
    // leaves the stream right after the image.
    for (bool headers : {true, false}) {
        TIEImageIO back;
        back.StreamHeaders = headers;
        stream.SetPosition(4);
        back.LoadImageStream(stream);
        ASSERT_FALSE(back.Aborted());
        EXPECT_EQ(back.Bitmap()->Width(), 20);
        EXPECT_EQ(back.Params().FileType, fkJPEG);
        char tail[4] = {};
        // Reading "tail" next proves each load left the stream position exactly at the end of the
        // image data.
        stream.ReadBuffer(tail, 4);
        EXPECT_EQ(std::string(tail, 4), "tail");
    }
}

}  // namespace
}  // namespace velmora
