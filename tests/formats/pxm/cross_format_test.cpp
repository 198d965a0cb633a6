// Conversions among PCX, DCX, Targa, the anymaps, WBMP, BMP and PSD through the
// conversion entry and the command-line tool: every pair keeps the pixels
// where both formats can hold them.
#include <gtest/gtest.h>

#include "entry/convert.h"
#include "image/bitmap.h"
#include "io/format_table.h"
#include "io/image_io.h"
#include "tests/formats/pxm/raster_test_util.h"

namespace velmora {
namespace {

using test::PixelImage;
namespace fs = std::filesystem;

// Extensions of the formats under test; BMP and PSD join when their codecs
// are built in.
std::vector<std::string> Extensions(bool colour) {
    // Colour runs use PPM and bilevel runs use PBM. WBMP joins only the bilevel list, so no colour
    // pair ever goes through it.
    std::vector<std::string> exts = {".pcx", ".dcx", ".tga", colour ? ".ppm" : ".pbm"};
    if (!colour) exts.push_back(".wbmp");
    if (test::HasCodec(fkBMP)) exts.push_back(".bmp");
    if (test::HasCodec(fkPSD)) exts.push_back(".psd");
    return exts;
}

// Writes the picture in every format as a conversion source.
void WriteSources(const test::TempDir& dir, TIEPixelLayout layout, int colors, PixelImage& picture,
                  bool colour) {
    // Each pass redraws the picture with the same arguments into a fresh reader. The RGB of the
    // last one drawn becomes the reference that every converted file is compared with.
    for (const auto& ext : Extensions(colour)) {
        TIEImageIO io;
        test::MakePicture(*io.Bitmap(), 33, 17, layout, colors);
        picture = test::BitmapToRGB(*io.Bitmap());
        io.SaveImageFile((dir / ("source" + ext)).string());
        ASSERT_FALSE(io.Aborted()) << ext;
    }
}

// Uses EXPECT rather than ASSERT because gtest's fatal assertions need a void function, and this
// helper returns the decoded pixels.
PixelImage Decoded(const fs::path& file) {
    TIEImageIO io;
    io.LoadImageFileAuto(file.string());
    EXPECT_FALSE(io.Aborted()) << file;
    return test::BitmapToRGB(*io.Bitmap());
}

// Picks how one pair is converted: the in-process conversion entry, the command-line tool, or a
// host program that loads the shared library.
enum class TRoute { Entry, Tool, Export };

void CheckAllPairs(bool colour, TRoute route) {
    test::TempDir dir;
    PixelImage picture;
    // Colour sources are drawn in ieRGB24 with 57 colours, and bilevel ones in ieBW1 with 2.
    WriteSources(dir, colour ? ieRGB24 : ieBW1, colour ? 57 : 2, picture, colour);
    const auto exts = Extensions(colour);
    // Every ordered pair is run, same-format pairs included, so n extensions make n×n conversions.
    for (const auto& from : exts) {
        for (const auto& to : exts) {
            SCOPED_TRACE(from + " -> " + to);
            const fs::path in = dir / ("source" + from);
            // The name joins the source extension without its dot to the target extension. For
            // example, .pcx to .tga gives outpcx.tga, so each pair writes its own file and the
            // target extension picks the output format.
            const fs::path out = dir / ("out" + from.substr(1) + to);
            if (route == TRoute::Tool) {
                const std::string cmd = test::Quote(test::VelmoraCli().string()) + " convert " +
                                        test::Quote(in.string()) + " " + test::Quote(out.string());
                // Output is discarded; only a zero exit status counts.
                ASSERT_EQ(test::Run(cmd + " >/dev/null 2>&1"), 0);
            } else if (route == TRoute::Export) {
                // ConvertImage itself, called by a host that loads the library.
                const std::string cmd = test::Quote(test::VelmoraHost().string()) + " " +
                                        test::Quote(test::VelmoraSharedLib().string()) + " " +
                                        test::Quote(in.string()) + " " + test::Quote(out.string());
                ASSERT_EQ(test::Run(cmd + " >/dev/null 2>&1"), 0);
                // Besides a zero exit status, the output file must exist before it is decoded.
                ASSERT_TRUE(fs::exists(out));
            } else {
                TIEConvertRequest request;
                request.InputFile = in.string();
                request.OutputFile = out.string();
                request.ShowMissingMessage = false;
                const TIEConvertResult result = RunConversion(request);
                ASSERT_EQ(result.Status, TIEConvertStatus::Ok) << result.Message;
            }
            // A maximum difference of zero means every pair must reproduce the reference pixels
            // exactly, not merely closely.
            EXPECT_EQ(test::MaxDifference(Decoded(out), picture), 0);
        }
    }
}

TEST(CrossFormat, BilevelPicturesThroughTheConversionEntry) { CheckAllPairs(false, TRoute::Entry); }

TEST(CrossFormat, ColourPicturesThroughTheConversionEntry) { CheckAllPairs(true, TRoute::Entry); }

TEST(CrossFormat, ColourPicturesThroughTheCommandLineTool) {
    // The test is skipped rather than failed when the tool binary is absent.
    if (!fs::exists(test::VelmoraCli())) GTEST_SKIP() << "command-line tool not built";
    CheckAllPairs(true, TRoute::Tool);
}

TEST(CrossFormat, BilevelPicturesThroughTheExportedFunction) {
    if (!fs::exists(test::VelmoraHost()) || !fs::exists(test::VelmoraSharedLib()))
        GTEST_SKIP() << "shared library or host not built";
    CheckAllPairs(false, TRoute::Export);
}

TEST(CrossFormat, BmpPairsKeepThePixels) {
    if (!test::HasCodec(fkBMP)) GTEST_SKIP() << "no BMP codec in this build";
    test::TempDir dir;
    PixelImage picture;
    // The BMP pairs use a 200-colour picture, more colours than the all-pairs colour run draws.
    WriteSources(dir, ieRGB24, 200, picture, true);
    // Each of these four formats is converted both from the BMP source and into BMP. For example,
    // source.bmp becomes pairbmp.pcx and source.pcx becomes pairpcx.bmp.
    for (const auto& ext : {".pcx", ".tga", ".ppm", ".dcx"}) {
        SCOPED_TRACE(ext);
        for (const auto& [from, to] : {std::pair{std::string(".bmp"), std::string(ext)},
                                       std::pair{std::string(ext), std::string(".bmp")}}) {
            TIEConvertRequest request;
            request.InputFile = (dir / ("source" + from)).string();
            request.OutputFile = (dir / ("pair" + from.substr(1) + to)).string();
            request.ShowMissingMessage = false;
            ASSERT_EQ(RunConversion(request).Status, TIEConvertStatus::Ok);
            EXPECT_EQ(test::MaxDifference(Decoded(request.OutputFile), picture), 0);
        }
    }
}

}  // namespace
}  // namespace velmora
