// Camera raw files: the corpus (header stubs that must fail with a reason, a
// headerless sensor dump that converts as dcraw_emu renders it), a DNG made
// here from a photo with our TIFF writer (PSNR against the photo, exact
// against dcraw_emu, orientation), detection, the header pass against
// exiftool, the preview, and the limits.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "formats/params.h"
#include "formats/raw/camera_raw.h"
#include "formats/tiff/tiff_writer.h"
#include "image/bitmap.h"
#include "io/detect.h"
#include "io/image_io.h"
#include "io/progress.h"
#include "io/stream.h"
#include "io/stream_util.h"
#include "tests/support/test_support.h"

namespace velmora {
namespace {

using test::PixelImage;
namespace fs = std::filesystem;

constexpr const char* kDcrawOptions = "-w -o 1 -W -g 2.4 12.92";  // our development's choices

// --- a DNG made from a photo ---------------------------------------------------

double SrgbToLinear(double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); }

// One IFD entry as the DNG builder adds it (little-endian values).
struct Tag {
    uint16_t tag, type;
    uint32_t count;
    std::vector<uint8_t> value;
};

std::vector<uint8_t> Shorts(std::initializer_list<uint16_t> v) {
    std::vector<uint8_t> out;
    for (uint16_t s : v) out.insert(out.end(), {uint8_t(s), uint8_t(s >> 8)});
    return out;
}

std::vector<uint8_t> Rationals(std::initializer_list<double> v) {
    std::vector<uint8_t> out;
    for (double d : v) {
        const int32_t n = int32_t(std::lround(d * 1000000)), den = 1000000;
        for (int32_t x : {n, den})
            for (int i = 0; i < 4; ++i) out.push_back(uint8_t(uint32_t(x) >> (8 * i)));
    }
    return out;
}

// Adds (or replaces) entries of the first directory of a little-endian TIFF
// file: the new directory goes at the end, the header points to it, and the
// values of the old entries stay where they were.
std::vector<uint8_t> WithTags(std::vector<uint8_t> file, const std::vector<Tag>& tags) {
    const uint32_t ifd = LoadLE32(&file[4]);
    const uint16_t n = LoadLE16(&file[ifd]);
    std::map<uint16_t, std::vector<uint8_t>> entries;  // tag -> 12 bytes
    for (uint16_t i = 0; i < n; ++i) {
        const uint8_t* e = &file[ifd + 2 + 12 * i];
        entries[LoadLE16(e)] = std::vector<uint8_t>(e, e + 12);
    }
    for (const Tag& t : tags) {
        std::vector<uint8_t> e(12, 0);
        StoreLE16(&e[0], t.tag);
        StoreLE16(&e[2], t.type);
        StoreLE32(&e[4], t.count);
        if (t.value.size() <= 4) {
            std::copy(t.value.begin(), t.value.end(), e.begin() + 8);
        } else {
            if (file.size() & 1) file.push_back(0);
            StoreLE32(&e[8], uint32_t(file.size()));
            file.insert(file.end(), t.value.begin(), t.value.end());
        }
        entries[t.tag] = e;
    }
    if (file.size() & 1) file.push_back(0);
    StoreLE32(&file[4], uint32_t(file.size()));
    std::vector<uint8_t> dir(2 + 12 * entries.size() + 4, 0);
    StoreLE16(&dir[0], uint16_t(entries.size()));
    size_t at = 2;
    for (const auto& [tag, e] : entries) {
        std::copy(e.begin(), e.end(), dir.begin() + ptrdiff_t(at));
        at += 12;
    }
    file.insert(file.end(), dir.begin(), dir.end());
    return file;
}

std::vector<uint8_t> Long(uint32_t v) {
    return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
}

// The offset of the first strip of the first directory.
uint32_t FirstStripOffset(const std::vector<uint8_t>& file) {
    const uint32_t ifd = LoadLE32(&file[4]);
    for (uint16_t i = 0; i < LoadLE16(&file[ifd]); ++i) {
        const uint8_t* e = &file[ifd + 2 + 12 * i];
        if (LoadLE16(e) != 273) continue;
        const bool shorts = LoadLE16(e + 2) == 3;
        const uint32_t count = LoadLE32(e + 4);
        const uint8_t* v = count * (shorts ? 2 : 4) <= 4 ? e + 8 : &file[LoadLE32(e + 8)];
        return shorts ? LoadLE16(v) : LoadLE32(v);
    }
    return 0;
}

// The photo's linear light through an RGGB filter, as 16-bit photosites, in
// a DNG whose camera space is linear sRGB (ColorMatrix1 maps XYZ to it) and
// whose white balance is neutral. Our writer's strips lie one after the
// other, so the DNG names them as one. `cut`: the strip starts so close to
// the end of the file that it runs past it.
std::vector<uint8_t> MakeDng(const TIEBitmap& photo, int orientation, bool cut = false) {
    const int32_t w = photo.Width() & ~1, h = photo.Height() & ~1;
    TIEBitmap mosaic(w, h, ieGray16);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            const TRGB c = photo.PixelRGB(x, y);
            const int site = (y & 1) * 2 + (x & 1);  // 0 R, 1 and 2 G, 3 B
            const uint8_t v = site == 0 ? c.r : site == 3 ? c.b : c.g;
            mosaic.SetPixelWord(x, y, uint16_t(std::lround(SrgbToLinear(v / 255.0) * 65535)));
        }
    TIOParamsVals params;
    params.TiffCompression = tfcNone;
    params.TiffPhotometric = tfpBlackIsZero;
    params.BitsPerSample = 16;
    params.SamplesPerPixel = 1;
    TMemoryStream out;
    bool aborted = false;
    TIEProgressInfo progress;
    progress.AbortFlag = &aborted;
    EXPECT_GT(EncodeTIFF(out, false, &mosaic, progress, params), 0);
    std::vector<uint8_t> file(out.Data(), out.Data() + out.Size());
    const uint32_t strip = cut ? uint32_t(file.size() - 64) : FirstStripOffset(file);
    const std::string model = "Synthetic RGGB";
    const std::vector<uint8_t> modelText(model.c_str(), model.c_str() + model.size() + 1);
    return WithTags(file, {
                              {262, 3, 1, Shorts({32803})},  // colour filter array
                              {271, 2, 8, {'V', 'e', 'l', 'm', 'o', 'r', 'a', 0}},
                              {272, 2, uint32_t(modelText.size()), modelText},
                              {273, 4, 1, Long(strip)},
                              {274, 3, 1, Shorts({uint16_t(orientation)})},
                              {278, 4, 1, Long(uint32_t(h))},
                              {279, 4, 1, Long(uint32_t(w) * uint32_t(h) * 2)},
                              {33421, 3, 2, Shorts({2, 2})},  // CFARepeatPatternDim
                              {33422, 1, 4, {0, 1, 1, 2}},    // CFAPattern: R G / G B
                              {33434, 5, 1, Rationals({1.0 / 125})},
                              {33437, 5, 1, Rationals({5.6})},
                              {37386, 5, 1, Rationals({35})},
                              {50706, 1, 4, {1, 4, 0, 0}},  // DNGVersion
                              {50707, 1, 4, {1, 1, 0, 0}},
                              {50708, 2, uint32_t(modelText.size()), modelText},
                              {50717, 3, 1, Shorts({65535})},  // WhiteLevel
                              {50721, 10, 9,                   // ColorMatrix1: XYZ (D65) to linear sRGB
                               Rationals({3.2404542, -1.5371385, -0.4985314, -0.9692660, 1.8760108, 0.0415560,
                                          0.0556434, -0.2040259, 1.0572252})},
                              {50728, 5, 3, Rationals({1, 1, 1})},  // AsShotNeutral
                              {50778, 3, 1, Shorts({21})},          // CalibrationIlluminant1: D65
                          });
}

TIEBitmap& Photo() {
    static TIEBitmap photo;
    if (photo.IsEmpty()) {
        TIEImageIO io;
        io.LoadImageFile((test::CorpusDir() / "jpeg/xmp-photoshop.jpg").string());
        EXPECT_FALSE(io.Aborted()) << io.LastResult().Message;
        photo.Assign(*io.Bitmap());
        photo.ChangeLayout(ieRGB24);
    }
    return photo;
}

// The photo turned a quarter clockwise (what orientation 6 asks for).
PixelImage RotatedClockwise(const PixelImage& in) {
    PixelImage out = in;
    out.width = in.height;
    out.height = in.width;
    for (int y = 0; y < out.height; ++y)
        for (int x = 0; x < out.width; ++x)
            for (int c = 0; c < in.channels; ++c)
                out.samples[(size_t(y) * out.width + x) * in.channels + c] = in.At(y, in.height - 1 - x, c);
    return out;
}

PixelImage Cropped(const PixelImage& in, int w, int h) {
    PixelImage out = in;
    out.width = w;
    out.height = h;
    out.samples.clear();
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < in.channels; ++c) out.samples.push_back(in.At(x, y, c));
    return out;
}

bool LoadRawFile(TIEImageIO& io, const fs::path& file) {
    io.AutoAdjustDPI = false;
    io.LoadImageFileOfKind(file.string(), fkRAW);
    return !io.Aborted();
}

bool Dcraw(const fs::path& file, PixelImage& out) {
    const std::string cmd = std::string("dcraw_emu ") + kDcrawOptions + " -Z - " + test::Quote(file.string());
    std::string ppm;
    if (test::Run(cmd + " 2>/dev/null", &ppm) != 0 || ppm.empty()) return false;
    test::TempDir dir;
    test::WriteFileBytes(dir / "out.ppm", std::vector<uint8_t>(ppm.begin(), ppm.end()));
    return test::ReadPNM(dir / "out.ppm", out);
}

TEST(CameraRawDng, DevelopsLikeDcrawEmuAndCloseToThePhoto) {
    VELMORA_REQUIRE_CORPUS();
    const PixelImage photo = test::BitmapToRGB(Photo());
    const PixelImage even = Cropped(photo, photo.width & ~1, photo.height & ~1);
    test::TempDir dir;
    for (int orientation : {1, 6}) {
        SCOPED_TRACE(orientation);
        const fs::path file = dir / ("synthetic-" + std::to_string(orientation) + ".dng");
        test::WriteFileBytes(file, MakeDng(Photo(), orientation));
        EXPECT_EQ(DetectFileKind(file.string(), false), fkRAW);
        TIEImageIO io;
        ASSERT_TRUE(LoadRawFile(io, file)) << io.LastResult().Message;
        ASSERT_EQ(io.Bitmap()->Layout(), ieRGB24);
        const PixelImage ours = test::BitmapToRGB(*io.Bitmap());
        const PixelImage expected = orientation == 6 ? RotatedClockwise(even) : even;
        ASSERT_EQ(ours.width, expected.width);
        ASSERT_EQ(ours.height, expected.height);
        EXPECT_GT(test::PSNR(ours, expected), 30.0);
        EXPECT_EQ(io.Params().Width, ours.width);
        EXPECT_EQ(io.Params().ExifMake, "Velmora");
        EXPECT_EQ(io.Params().ExifModel, "Synthetic RGGB");
        EXPECT_NEAR(io.Params().ExifField(33434), 1.0 / 125, 1e-6);
        EXPECT_NEAR(io.Params().ExifField(33437), 5.6, 1e-4);
        EXPECT_NEAR(io.Params().ExifField(37386), 35, 1e-4);
        if (!test::HaveTool("dcraw_emu")) continue;
        PixelImage oracle;
        ASSERT_TRUE(Dcraw(file, oracle));
        EXPECT_EQ(test::MaxDifference(ours, oracle), 0);
    }
}

TEST(CameraRawDng, SixteenBitsWhenTheNativeFormatIsAsked) {
    VELMORA_REQUIRE_CORPUS();
    test::TempDir dir;
    test::WriteFileBytes(dir / "a.dng", MakeDng(Photo(), 1));
    TIEImageIO eight, sixteen;
    ASSERT_TRUE(LoadRawFile(eight, dir / "a.dng"));
    sixteen.SetNativePixelFormat(true);
    ASSERT_TRUE(LoadRawFile(sixteen, dir / "a.dng")) << sixteen.LastResult().Message;
    ASSERT_EQ(sixteen.Bitmap()->Layout(), ieRGB48);
    EXPECT_EQ(sixteen.Params().BitsPerSample, 16);
    // The same development at 16 bits, red first: its high bytes are the
    // 8-bit picture within rounding.
    EXPECT_LE(test::MaxDifference(test::BitmapToRGB(*sixteen.Bitmap()), test::BitmapToRGB(*eight.Bitmap())),
              1);
}

TEST(CameraRawDng, CutShortOrDamagedFailsWithLibRawsReason) {
    VELMORA_REQUIRE_CORPUS();
    const std::vector<uint8_t> cut = MakeDng(Photo(), 1, true);
    TIEImageIO io;
    io.AutoAdjustDPI = false;
    io.LoadImageBuffer(cut.data(), int64_t(cut.size()), fkRAW);
    EXPECT_TRUE(io.Aborted());
    EXPECT_NE(io.LastResult().Code, TIEResultCode::Ok);
    EXPECT_NE(io.LastResult().Message.find("camera raw"), std::string::npos) << io.LastResult().Message;

    TIEImageIO garbage;
    const std::string text = "not a raw file at all, just some text that is long enough";
    garbage.LoadImageBuffer(text.data(), int64_t(text.size()), fkRAW);
    EXPECT_TRUE(garbage.Aborted());
    EXPECT_NE(garbage.LastResult().Code, TIEResultCode::Ok);
    EXPECT_NE(garbage.LastResult().Message.find("camera raw"), std::string::npos);
}

TEST(CameraRawDng, AskingForAPreviewThatIsNotThereFails) {
    VELMORA_REQUIRE_CORPUS();
    const std::vector<uint8_t> dng = MakeDng(Photo(), 1);
    TIEImageIO io;
    io.Params().SetLoadExifThumbnail(true);
    io.LoadImageBuffer(dng.data(), int64_t(dng.size()), fkRAW);
    EXPECT_TRUE(io.Aborted());
    EXPECT_NE(io.LastResult().Message.find("preview"), std::string::npos) << io.LastResult().Message;
}

// The camera and the exposure travel on to the EXIF block of a JPEG output,
// with the orientation already applied ("normal").
TEST(CameraRawDng, ExifReachesAJpegOutput) {
    VELMORA_REQUIRE_CORPUS();
    if (!test::HaveTool("exiftool")) GTEST_SKIP() << "needs exiftool";
    test::TempDir dir;
    test::WriteFileBytes(dir / "shot.raw", MakeDng(Photo(), 6));
    const std::string cli = test::Quote(test::VelmoraCli().string());
    ASSERT_EQ(test::Run(cli + " convert " + test::Quote((dir / "shot.raw").string()) + " " +
                        test::Quote((dir / "shot.jpg").string())),
              0);
    std::string out;
    test::Run("exiftool -s -s -s -Make -Model -ExposureTime -FNumber -FocalLength -Orientation -n " +
                  test::Quote((dir / "shot.jpg").string()),
              &out);
    EXPECT_EQ(out, "Velmora\nSynthetic RGGB\n0.008\n5.6\n35\n1\n");
}

// --- the corpus -------------------------------------------------------------------

fs::path KodakDump() { return test::CorpusDir() / "raw/kodak-c330-headerless.raw"; }

TEST(CameraRawCorpus, HeaderlessKodakDumpConvertsAsDcrawEmuRendersIt) {
    VELMORA_REQUIRE_CORPUS();
    EXPECT_EQ(DetectFileKind(KodakDump().string(), true), fkRAW);
    TIEImageIO io;
    ASSERT_TRUE(LoadRawFile(io, KodakDump())) << io.LastResult().Message;
    EXPECT_EQ(io.Bitmap()->Width(), 1216);
    EXPECT_EQ(io.Bitmap()->Height(), 912);
    if (!test::HaveTool("dcraw_emu")) GTEST_SKIP() << "needs dcraw_emu";
    PixelImage oracle;
    ASSERT_TRUE(Dcraw(KodakDump(), oracle));
    EXPECT_EQ(test::MaxDifference(test::BitmapToRGB(*io.Bitmap()), oracle), 0);
}

TEST(CameraRawCorpus, StubsFailWithAReason) {
    VELMORA_REQUIRE_CORPUS();
    int stubs = 0;
    for (const auto& entry : test::CorpusFiles("raw")) {
        if (entry.Path() == KodakDump()) continue;
        SCOPED_TRACE(entry.file);
        TIEImageIO io;
        io.LoadImageFile(entry.Path().string());  // by extension, as the tool does
        EXPECT_TRUE(io.Aborted());
        EXPECT_NE(io.LastResult().Code, TIEResultCode::Ok);
        EXPECT_FALSE(io.LastResult().Message.empty());
        ++stubs;
    }
    EXPECT_GE(stubs, 6);
}

// Make, Model, ISO and ImageSize as exiftool prints them, one a line.
std::vector<std::string> Exiftool(const fs::path& file) {
    std::string out;
    test::Run("exiftool -s -s -s -Make -Model -ISO -ImageSize " + test::Quote(file.string()), &out);
    std::vector<std::string> lines;
    for (size_t start = 0, end; (end = out.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(out.substr(start, end - start));
    lines.resize(4);
    return lines;
}

// The header pass names the camera as the file's own tags do; for a CRW,
// whose directories are not TIFF's, LibRaw gives only its own name of the
// model (the Digital Rebel is the "EOS 300D" there). The size is that of the
// developed image, which differs from the sensor size exiftool reports by the
// margins LibRaw crops; for the files LibRaw cannot develop (a CR2 without
// its sensor directory, an X3F) it is the size their headers record.
TEST(CameraRawCorpus, HeaderPassReadsTheCameraAsExiftoolDoes) {
    VELMORA_REQUIRE_CORPUS();
    if (!test::HaveTool("exiftool")) GTEST_SKIP() << "needs exiftool";
    int described = 0;
    for (const auto& entry : test::CorpusFiles("raw")) {
        if (entry.Path() == KodakDump()) continue;
        SCOPED_TRACE(entry.file);
        TIEImageIO io;
        io.ProbeFileParams(entry.Path().string());
        ASSERT_EQ(io.Params().FileType, fkRAW) << io.LastResult().Message;
        const std::vector<std::string> oracle = Exiftool(entry.Path());
        EXPECT_EQ(io.Params().ExifMake, oracle[0]);
        if (entry.Path().extension() != ".crw") {
            EXPECT_EQ(io.Params().ExifModel, oracle[1]);
        }
        EXPECT_EQ(io.Params().ExifISOSpeedRatings[0], std::stoi(oracle[2]));
        EXPECT_GT(io.Params().Width, 0);
        EXPECT_GT(io.Params().Height, 0);
        if (entry.Path().extension() == ".cr2" || entry.Path().extension() == ".x3f") {
            EXPECT_EQ(std::to_string(io.Params().Width) + "x" + std::to_string(io.Params().Height),
                      oracle[3]);
        }
        ++described;
    }
    EXPECT_GE(described, 6);
}

TEST(CameraRawCorpus, EmbeddedPreviewWhenAsked) {
    VELMORA_REQUIRE_CORPUS();
    const fs::path raf = test::CorpusDir() / "raw/fuji-raf-s5pro-stub.raf";
    TIEImageIO io;
    io.AutoAdjustDPI = false;
    io.Params().SetLoadExifThumbnail(true);
    io.LoadImageFile(raf.string());
    ASSERT_FALSE(io.Aborted()) << io.LastResult().Message;
    EXPECT_EQ(io.Bitmap()->Width(), 160);
    EXPECT_EQ(io.Bitmap()->Height(), 120);
    if (!test::HaveTool("exiftool") || test::ImageMagickConvert().empty()) return;
    test::TempDir dir;
    ASSERT_EQ(test::Run("exiftool -b -ThumbnailImage " + test::Quote(raf.string()) + " > " +
                        test::Quote((dir / "thumb.jpg").string())),
              0);
    PixelImage oracle;
    ASSERT_TRUE(test::DecodeWithImageMagick(dir / "thumb.jpg", oracle));
    EXPECT_GT(test::PSNR(test::BitmapToRGB(*io.Bitmap()), oracle), 35.0);
}

// The sensor data are checked against the pixel limit before LibRaw unpacks
// them: at half size the developed image would fit, the sensor plane not.
TEST(CameraRawCorpus, SensorDataBeyondThePixelLimitAreRefused) {
    VELMORA_REQUIRE_CORPUS();
    const int64_t saved = TIEBitmapSettings::PixelLimit();
    TIEBitmapSettings::SetPixelLimit(1 << 20);
    TIEImageIO io;
    io.Params().RawHalfSize = true;
    const bool ok = LoadRawFile(io, KodakDump());
    TIEBitmapSettings::SetPixelLimit(saved);
    EXPECT_FALSE(ok);
    EXPECT_EQ(io.LastResult().Code, TIEResultCode::OverLimit);
    EXPECT_NE(io.LastResult().Message.find("pixel limit"), std::string::npos) << io.LastResult().Message;
}

// Detection: LibRaw's test runs last, so other kinds keep their place, and
// bytes LibRaw does not know stay unknown.
TEST(CameraRawDetect, LastInTheChain) {
    const std::vector<uint8_t> noise(5000, 0x5A);
    TIEMemStream unknown(noise.data(), int64_t(noise.size()));
    EXPECT_EQ(DetectStreamKind(unknown), fkUnknown);
    EXPECT_EQ(unknown.Position(), 0);
    VELMORA_REQUIRE_CORPUS();
    const std::vector<uint8_t> kodak = test::ReadFileBytes(KodakDump());
    TIEMemStream dump(kodak.data(), int64_t(kodak.size()));
    EXPECT_EQ(DetectStreamKind(dump), fkRAW);
    EXPECT_EQ(dump.Position(), 0);
}

}  // namespace
}  // namespace velmora
