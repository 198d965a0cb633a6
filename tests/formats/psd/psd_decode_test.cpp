// The PSD reader: the corpus and ImageMagick-made fixtures against
// ImageMagick's decode of the merged image, crafted files for every refusal,
// the resources, and the edge cases of indexed, bilevel and run-length data.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <set>

#include "formats/params.h"
#include "formats/psd/psd.h"
#include "image/bitmap.h"
#include "io/image_io.h"
#include "io/stream.h"
#include "tests/formats/psd/psd_builder.h"
#include "tests/support/test_support.h"

namespace velmora {
namespace {

using psdtest::Append;
using psdtest::BE16;
using psdtest::BE32;
using psdtest::BuildPsd;
using psdtest::Bytes;
using psdtest::LoadPsd;
using psdtest::PsdFixture;
using psdtest::Resource;
using test::PixelImage;
namespace fs = std::filesystem;

struct TLoaded {
    bool aborted = true;
    TIEResult result;
    PixelImage rgb, alpha;
    bool hasAlpha = false;
};

TLoaded LoadFile(const fs::path& file, bool native = false) {
    TIEImageIO io;
    io.AutoAdjustDPI = false;
    io.SetNativePixelFormat(native);
    io.LoadImageFileOfKind(file.string(), fkPSD);
    TLoaded l;
    l.aborted = io.Aborted();
    l.result = io.LastResult();
    if (!io.Bitmap()->IsEmpty()) {
        l.rgb = test::BitmapToRGB(*io.Bitmap());
        l.hasAlpha = io.Bitmap()->HasAlphaChannel();
        if (l.hasAlpha) l.alpha = test::BitmapAlpha(*io.Bitmap());
    }
    return l;
}

// ImageMagick's decode of `input` (a PSD's merged image "x.psd[0]", or the
// source of a fixture), with `args` before the output.
bool Magick(const std::string& input, const std::string& args, const std::string& out,
            const test::TempDir& dir, PixelImage& image) {
    const fs::path target = dir / out;
    const std::string cmd = test::ImageMagickConvert() + " " + input + " " + args + " " +
                            test::Quote(out.substr(out.rfind('.') + 1) + ":" + target.string()) +
                            " 2>/dev/null";
    return test::Run(cmd) == 0 && test::ReadPNM(target, image);
}

// The samples of our native 16-bit decode, as PNM samples.
PixelImage Native16(const TIEBitmap& b) {
    const bool gray = b.Layout() == ieGray16;
    PixelImage p{b.Width(), b.Height(), gray ? 1 : 3, 65535, {}};
    for (int y = 0; y < b.Height(); ++y)
        for (int x = 0; x < b.Width() * p.channels; ++x) p.samples.push_back(LoadLE16(b.Scanline(y) + 2 * x));
    return p;
}

int HeaderField(const Bytes& file, size_t offset) { return LoadBE16(&file[offset]); }

// The inks of a CMYK PSD in our native layout (complemented) against
// ImageMagick's raw CMYK samples.
void CompareInks(const fs::path& file, const std::string& input, const test::TempDir& dir) {
    TIEImageIO io;
    io.AutoAdjustDPI = false;
    io.SetNativePixelFormat(true);
    io.LoadImageFileOfKind(file.string(), fkPSD);
    ASSERT_FALSE(io.Aborted());
    const TIEBitmap& b = *io.Bitmap();
    ASSERT_EQ(b.Layout(), ieCMYK);
    const fs::path raw = dir / "inks.cmyk";
    ASSERT_EQ(test::Run(test::ImageMagickConvert() + " " + input + " -depth 8 " +
                        test::Quote("cmyk:" + raw.string()) + " 2>/dev/null"),
              0);
    const Bytes inks = test::ReadFileBytes(raw);
    ASSERT_EQ(inks.size(), size_t(b.Width()) * b.Height() * 4);
    int worst = 0;
    for (int y = 0; y < b.Height(); ++y)
        for (int x = 0; x < 4 * b.Width(); ++x)
            worst = std::max(worst, std::abs(255 - inks[size_t(y) * b.Width() * 4 + x] - b.Scanline(y)[x]));
    EXPECT_EQ(worst, 0);
}

// Checks one PSD (good) against ImageMagick's decode of `input`: 8-bit
// colour exactly, 16-bit samples exactly, CMYK by its inks, Lab within the
// rounding of two different L*a*b* to sRGB formulas; the alpha channel
// exactly where ImageMagick reads one.
void CompareWithImageMagick(const fs::path& file, const std::string& input) {
    test::TempDir dir;
    const Bytes bytes = test::ReadFileBytes(file);
    const int depth = HeaderField(bytes, 22), mode = HeaderField(bytes, 24);
    if (mode == psdCMYK) return CompareInks(file, input, dir);
    if (depth == 16 && mode != psdLab) {
        TIEImageIO io;
        io.AutoAdjustDPI = false;
        io.SetNativePixelFormat(true);
        io.LoadImageFileOfKind(file.string(), fkPSD);
        ASSERT_FALSE(io.Aborted());
        PixelImage ref;
        ASSERT_TRUE(Magick(input, "-depth 16", mode == psdRGB ? "ref.ppm" : "ref.pgm", dir, ref));
        EXPECT_EQ(test::MaxDifference(Native16(*io.Bitmap()), ref), 0);
        return;
    }
    const TLoaded ours = LoadFile(file);
    ASSERT_FALSE(ours.aborted) << ours.result.Message;
    PixelImage ref;
    ASSERT_TRUE(Magick(input, "-depth 8", "ref.ppm", dir, ref));
    // ImageMagick takes a white matte out of partly transparent merged
    // pixels, which moves their colour by a rounding step; we keep the
    // colour as stored.
    const bool partlyTransparent =
        ours.hasAlpha && std::any_of(ours.alpha.samples.begin(), ours.alpha.samples.end(),
                                     [](uint16_t a) { return a > 0 && a < 255; });
    EXPECT_LE(test::MaxDifference(ours.rgb, ref), mode == psdLab ? 6 : partlyTransparent ? 1 : 0);
    // The alpha as ImageMagick reads it from the file (it takes a fourth
    // channel as alpha only in some files).
    const std::string merged = test::Quote(file.string() + "[0]");
    std::string channels;
    test::Run(test::ImageMagickConvert() + " " + merged + " -format %A info:", &channels);
    if (ours.hasAlpha && channels.find("True") != std::string::npos) {
        PixelImage alpha;
        ASSERT_TRUE(Magick(merged, "-alpha extract -depth 8", "alpha.pgm", dir, alpha));
        EXPECT_EQ(test::MaxDifference(ours.alpha, alpha), 0);
    }
}

std::string MergedImage(const fs::path& file) { return test::Quote(file.string() + "[0]"); }

TEST(PsdCorpus, GoodFilesMatchImageMagickAndCorruptOnesFail) {
    VELMORA_REQUIRE_CORPUS();
    if (test::ImageMagickConvert().empty()) GTEST_SKIP() << "needs ImageMagick";
    // Its damage lies in the layer records, which the merged image never uses.
    const std::set<std::string> layersOnlyDamaged = {"psd/oob-write.psd"};
    int compared = 0;
    for (const auto& e : test::CorpusFiles("psd")) {
        SCOPED_TRACE(e.file);
        if (e.Corrupt() && !layersOnlyDamaged.count(e.file)) {
            const TLoaded l = LoadFile(e.Path());
            EXPECT_TRUE(l.aborted);
            EXPECT_FALSE(l.result.Message.empty());
            continue;
        }
        // ImageMagick refuses indexed files; they have a test of their own.
        if (HeaderField(test::ReadFileBytes(e.Path()), 24) == psdIndexed) continue;
        CompareWithImageMagick(e.Path(), MergedImage(e.Path()));
        ++compared;
    }
    EXPECT_GE(compared, 15);
}

TEST(PsdCorpus, IndexedFilesHoldThePictureOfTheirRgbTwin) {
    VELMORA_REQUIRE_CORPUS();
    // The 4 x 4 colour-mode files hold one picture; its few colours fit a palette exactly.
    const TLoaded indexed = LoadFile(test::CorpusDir() / "psd/indexed-8bit.psd");
    const TLoaded rgb = LoadFile(test::CorpusDir() / "psd/rgb-8bit-raw.psd");
    ASSERT_FALSE(indexed.aborted) << indexed.result.Message;
    ASSERT_FALSE(rgb.aborted);
    // Photoshop's indexed conversion moves some colours by one step.
    EXPECT_LE(test::MaxDifference(indexed.rgb, rgb.rgb), 1);

    TIEImageIO io;
    io.AutoAdjustDPI = false;
    io.SetNativePixelFormat(true);
    io.LoadImageFileOfKind((test::CorpusDir() / "psd/indexed-kde.psd").string(), fkPSD);
    ASSERT_FALSE(io.Aborted()) << io.LastResult().Message;
    EXPECT_EQ(io.Bitmap()->Layout(), iePal8);
    EXPECT_EQ(io.Bitmap()->Width(), 300);
    EXPECT_EQ(io.Params().ColorMapCount(), 256);
}

// Fixtures ImageMagick writes, with metadata that exiftool adds.
TEST(PsdFixtures, ImageMagickFilesDecodeAsImageMagickReadsThem) {
    if (test::ImageMagickConvert().empty()) GTEST_SKIP() << "needs ImageMagick";
    test::TempDir dir;
    const std::pair<const char*, const char*> fixtures[] = {
        {"rgb8.psd", ""},
        {"rgb16.psd", "-depth 16"},
        {"gray16.psd", "-colorspace Gray -depth 16"},
        {"gray8.psd", "-colorspace Gray"},
        {"cmyk.psd", "-colorspace CMYK"},
        {"bilevel.psd", "-type Bilevel"},
        {"rgba.psd", "-alpha set -channel A -fx 'i/w' +channel"},
        {"graya.psd", "-colorspace Gray -alpha set -channel A -fx 'j/h' +channel"},
        {"rgba16.psd", "-depth 16 -alpha set -channel A -fx 'i/w' +channel"},
    };
    for (const auto& [name, args] : fixtures) {
        SCOPED_TRACE(name);
        const fs::path file = dir / name;
        ASSERT_EQ(test::Run(test::ImageMagickConvert() + " rose: " + args + " " + test::Quote(file.string())),
                  0);
        // ImageMagick reads back the merged image of a file with alpha as if
        // its colours were matted with white, which its writer never did:
        // those are checked against the picture they were made from.
        const bool alpha = std::string(args).find("alpha") != std::string::npos;
        CompareWithImageMagick(file, alpha ? "rose: " + std::string(args) : MergedImage(file));
    }
}

TEST(PsdFixtures, PaletteFixtureMatchesImageMagicksOwnQuantization) {
    if (test::ImageMagickConvert().empty()) GTEST_SKIP() << "needs ImageMagick";
    test::TempDir dir;
    // ImageMagick writes indexed PSDs it cannot read back; the same
    // quantization written as PPM is the picture the file must hold.
    ASSERT_EQ(test::Run(test::ImageMagickConvert() + " rose: -type Palette " +
                        test::Quote((dir / "p.psd").string()) + " && " + test::ImageMagickConvert() +
                        " rose: -type Palette -depth 8 " + test::Quote("ppm:" + (dir / "p.ppm").string())),
              0);
    PixelImage ref;
    ASSERT_TRUE(test::ReadPNM(dir / "p.ppm", ref));
    const TLoaded ours = LoadFile(dir / "p.psd");
    ASSERT_FALSE(ours.aborted) << ours.result.Message;
    // Its palette holds 16-bit colours, which the PSD palette and the PPM
    // output round to 8 bits differently.
    EXPECT_LE(test::MaxDifference(ours.rgb, ref), 1);
}

TEST(PsdFixtures, ExiftoolMetadataIsRead) {
    if (test::ImageMagickConvert().empty() || !test::HaveTool("exiftool"))
        GTEST_SKIP() << "needs ImageMagick, exiftool";
    test::TempDir dir;
    const fs::path file = dir / "meta.psd";
    ASSERT_EQ(test::Run(test::ImageMagickConvert() + " rose: -density 300 -units PixelsPerInch " +
                        test::Quote(file.string())),
              0);
    ASSERT_EQ(test::Run("exiftool -q -overwrite_original -IPTC:Keywords=velvet -XMP-dc:Title=Rosebud " +
                        test::Quote(file.string())),
              0);
    TIEImageIO io;
    io.ProbeFileParams(file.string());
    ASSERT_EQ(io.Params().FileType, fkPSD);
    EXPECT_EQ(io.Params().DpiX, 300);
    EXPECT_EQ(io.Params().DpiY, 300);
    bool keyword = false;
    for (const auto& r : io.Params().IptcInfo.Items())
        keyword |= r.Record == 2 && r.Dataset == 25 && std::string(r.Data.begin(), r.Data.end()) == "velvet";
    EXPECT_TRUE(keyword);
    EXPECT_NE(io.Params().XmpText.find("Rosebud"), std::string::npos);
}

// --- crafted files -----------------------------------------------------------------

TEST(PsdDecode, RefusesWhatItCannotReadWithAReason) {
    struct Case {
        const char* name;
        PsdFixture fixture;
        TIEResultCode code;
    };
    auto fixture = [](auto change) {
        PsdFixture s;
        change(s);
        return s;
    };
    const Case cases[] = {
        {"depth 32", fixture([](PsdFixture& s) { s.depth = 32; }), TIEResultCode::Unsupported},
        {"depth 4", fixture([](PsdFixture& s) { s.depth = 4; }), TIEResultCode::Unsupported},
        {"1-bit RGB", fixture([](PsdFixture& s) { s.depth = 1; }), TIEResultCode::Unsupported},
        {"16-bit indexed", fixture([](PsdFixture& s) { s.depth = 16, s.mode = psdIndexed, s.channels = 1; }),
         TIEResultCode::Unsupported},
        {"RGB with 2 channels", fixture([](PsdFixture& s) { s.channels = 2; }), TIEResultCode::Invalid},
        {"CMYK with 3 channels", fixture([](PsdFixture& s) { s.mode = psdCMYK; }), TIEResultCode::Invalid},
        {"ZIP data", fixture([](PsdFixture& s) { s.compression = 2, s.image = Bytes(64, 0); }),
         TIEResultCode::Unsupported},
        {"ZIP with prediction", fixture([](PsdFixture& s) { s.compression = 3, s.image = Bytes(64, 0); }),
         TIEResultCode::Unsupported},
        {"compression 9", fixture([](PsdFixture& s) { s.compression = 9, s.image = Bytes(64, 0); }),
         TIEResultCode::Invalid},
        {"width 30001", fixture([](PsdFixture& s) { s.width = 30001, s.height = 1, s.channels = 3; }),
         TIEResultCode::Invalid},
        {"height 0", fixture([](PsdFixture& s) { s.height = 0; }), TIEResultCode::Invalid},
        {"raw data cut short", fixture([](PsdFixture& s) { s.image = Bytes(10, 1), s.compression = 0; }),
         TIEResultCode::Truncated},
        {"PackBits data cut short", fixture([](PsdFixture& s) {
             s.compression = 1;
             for (int i = 0; i < 6; ++i) Append(s.image, BE16(2));
             Append(s.image, {0xFE, 9, 0xFE});  // the second row's data is missing
         }),
         TIEResultCode::Truncated},
        {"PackBits row too short", fixture([](PsdFixture& s) {
             s.compression = 1;
             for (int i = 0; i < 6; ++i) Append(s.image, BE16(2));
             for (int i = 0; i < 6; ++i) Append(s.image, {0xFF, 9});  // 2 bytes for a row of 3
         }),
         TIEResultCode::Invalid},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TIEImageIO io;
        const Bytes file = BuildPsd(c.fixture);
        LoadPsd(io, file);
        EXPECT_TRUE(io.Aborted());
        EXPECT_EQ(io.LastResult().Code, c.code) << io.LastResult().Message;
        EXPECT_FALSE(io.LastResult().Message.empty());
    }
}

TEST(PsdDecode, SectionLengthsAreCheckedAgainstTheFile) {
    for (size_t field : {26u, 30u, 34u}) {  // colour data, resources, layers (all empty)
        SCOPED_TRACE(field);
        Bytes file = BuildPsd(PsdFixture{});
        StoreBE32(&file[field], 0x7FFFFFF0);
        TIEImageIO io;
        LoadPsd(io, file);
        EXPECT_TRUE(io.Aborted());
        EXPECT_EQ(io.LastResult().Code, TIEResultCode::Truncated);
    }
}

TEST(PsdDecode, SizeIsVettedAgainstThePixelLimitBeforeAllocation) {
    const int64_t old = TIEBitmapSettings::PixelLimit();
    TIEBitmapSettings::SetPixelLimit(1 << 20);
    PsdFixture s;
    s.width = s.height = 30000;
    s.compression = 1;
    s.image = Bytes(16, 0);
    TIEImageIO io;
    LoadPsd(io, BuildPsd(s));
    TIEBitmapSettings::SetPixelLimit(old);
    EXPECT_TRUE(io.Aborted());
    EXPECT_EQ(io.LastResult().Code, TIEResultCode::OverLimit);
}

TEST(PsdDecode, LayersOnRequestFailCleanly) {
    TIEImageIO io;
    io.Params().PsdLoadLayers = true;
    LoadPsd(io, BuildPsd(PsdFixture{}));
    EXPECT_TRUE(io.Aborted());
    EXPECT_EQ(io.LastResult().Code, TIEResultCode::Unsupported);
}

TEST(PsdDecode, ResourceSizesAreCheckedAgainstTheirSection) {
    // An XMP block that claims more bytes than its section holds, though the
    // file has that many after the section: the walk stops there and the
    // image still decodes.
    PsdFixture s;
    s.resources = Resource(1060, {'<', 'x', '>', ' '}, 40);
    TIEImageIO io;
    LoadPsd(io, BuildPsd(s), true);
    ASSERT_FALSE(io.Aborted()) << io.LastResult().Message;
    EXPECT_TRUE(io.Params().XmpText.empty());
    EXPECT_EQ(io.Bitmap()->Scanline(1)[0], 7);

    // Well-formed blocks after an unknown one with an odd size and a name.
    Bytes named = {'8', 'B', 'I', 'M', 0x03, 0xE8, 3, 'a', 'b', 'c'};
    Append(named, BE32(3));
    Append(named, {1, 2, 3, 0});
    s.resources = named;
    Append(s.resources, Resource(1005, psdtest::Resolution(300)));
    Append(s.resources, Resource(1060, {'<', 'x', '/', '>'}));
    TIEImageIO io2;
    LoadPsd(io2, BuildPsd(s));
    ASSERT_FALSE(io2.Aborted());
    EXPECT_EQ(io2.Params().DpiX, 300);
    EXPECT_EQ(io2.Params().DpiY, 300);
    EXPECT_EQ(io2.Params().XmpText, "<x/>");

    TIEImageIO io3;
    LoadPsd(io3, BuildPsd(PsdFixture{}));
    EXPECT_EQ(io3.Params().DpiX, 96);  // no resolution resource
}

TEST(PsdDecode, IndexedPaletteAndTransparentIndex) {
    PsdFixture s;
    s.channels = 1, s.mode = psdIndexed, s.width = 3, s.height = 1;
    s.image = {0, 5, 9};
    TIEImageIO noPalette;
    LoadPsd(noPalette, BuildPsd(s), true);
    ASSERT_FALSE(noPalette.Aborted());
    ASSERT_EQ(noPalette.Bitmap()->PaletteCount(), 256);
    for (int i = 0; i < 256; ++i) EXPECT_EQ(noPalette.Bitmap()->Palette()[i], TRGB{}) << i;

    s.colorData.assign(768, 0);
    for (int i = 0; i < 256; ++i) s.colorData[size_t(i)] = uint8_t(i), s.colorData[size_t(512 + i)] = 200;
    s.resources = Resource(1047, {0, 5});
    TIEImageIO io;
    LoadPsd(io, BuildPsd(s));
    ASSERT_FALSE(io.Aborted());
    const TIEBitmap& b = *io.Bitmap();
    ASSERT_EQ(b.Layout(), ieRGB24);
    EXPECT_EQ(b.ReadPixelAsColor(1, 0), (TRGB{200, 0, 5}));
    ASSERT_TRUE(b.HasAlphaChannel());
    EXPECT_EQ(b.ExistingAlphaChannel()->PixelByte(0, 0), 255);
    EXPECT_EQ(b.ExistingAlphaChannel()->PixelByte(1, 0), 0);
    EXPECT_EQ(b.ExistingAlphaChannel()->PixelByte(2, 0), 255);
}

TEST(PsdDecode, BilevelRowsOfWidthTenAndRunLengthLimits) {
    PsdFixture s;
    s.channels = 1, s.mode = psdBitmap, s.depth = 1, s.width = 10, s.height = 2, s.compression = 1;
    Append(s.image, BE16(3));
    Append(s.image, BE16(4));
    Append(s.image, {1, 0x80, 0x40});           // black at 0 and 9
    Append(s.image, {0xF0, 0xFF, 0xFF, 0x00});  // a run of 17 for a row of 2 bytes, then junk
    TIEImageIO io;
    LoadPsd(io, BuildPsd(s));
    ASSERT_FALSE(io.Aborted()) << io.LastResult().Message;
    const TIEBitmap& b = *io.Bitmap();
    ASSERT_EQ(b.Layout(), ieBW1);
    for (int x = 0; x < 10; ++x) {
        EXPECT_EQ(b.PixelBit(x, 0), !(x == 0 || x == 9)) << x;
        EXPECT_FALSE(b.PixelBit(x, 1)) << x;
    }
}

TEST(PsdDecode, FourthRgbChannelIsAlpha) {
    PsdFixture s;
    s.channels = 5, s.width = 2, s.height = 1;  // a fifth channel is skipped
    s.image = {10, 11, 20, 21, 30, 31, 128, 0, 99, 99};
    TIEImageIO io;
    LoadPsd(io, BuildPsd(s), true);
    ASSERT_FALSE(io.Aborted());
    const TIEBitmap& b = *io.Bitmap();
    EXPECT_EQ(b.ReadPixelAsColor(1, 0), (TRGB{31, 21, 11}));
    ASSERT_TRUE(b.HasAlphaChannel());
    EXPECT_EQ(b.ExistingAlphaChannel()->PixelByte(0, 0), 128);
    EXPECT_EQ(b.ExistingAlphaChannel()->PixelByte(1, 0), 0);
}

TEST(PsdDecode, ProbeAndDetection) {
    const Bytes good = BuildPsd(PsdFixture{});
    TIEMemStream m(good.data(), int64_t(good.size()));
    EXPECT_TRUE(ProbePSD(m));
    EXPECT_EQ(m.Position(), 0);
    for (auto [offset, value] : {std::pair{4, 2}, {12, 25}, {12, 0}, {22, 17}, {24, 10}}) {
        Bytes bad = good;
        StoreBE16(&bad[size_t(offset)], uint16_t(value));
        TIEMemStream b(bad.data(), int64_t(bad.size()));
        EXPECT_FALSE(ProbePSD(b)) << offset;
    }
    TIEImageIO io;
    io.LoadImageBuffer(good.data(), int64_t(good.size()));
    EXPECT_FALSE(io.Aborted());
    EXPECT_EQ(io.Params().FileType, fkPSD);
}

TEST(PsdPackBits, UnpackStopsAtTheRowAndAtTheData) {
    const uint8_t data[] = {0x80, 0xFD, 7, 2, 1, 2, 3};
    uint8_t out[8] = {};
    EXPECT_EQ(UnpackBitsRow(data, sizeof data, out, 8), 7u);  // -128 skipped, 4 x 7, then 1 2 3
    EXPECT_EQ(Bytes(out, out + 7), (Bytes{7, 7, 7, 7, 1, 2, 3}));
    EXPECT_EQ(UnpackBitsRow(data, sizeof data, out, 5), 5u);
    const uint8_t cut[] = {5, 1, 2};  // a literal run of 6 with 2 bytes left
    EXPECT_EQ(UnpackBitsRow(cut, sizeof cut, out, 8), 2u);
}

}  // namespace
}  // namespace velmora
