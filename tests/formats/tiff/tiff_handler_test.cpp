// The directory editor: whole files loaded and written back, entries copied
// between handlers, and files that point where they should not.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "formats/params.h"
#include "formats/tiff/exif.h"
#include "formats/tiff/tiff_handler.h"
#include "formats/tiff/tiff_tags.h"
#include "io/image_io.h"
#include "io/stream.h"
#include "io/stream_util.h"
#include "tests/support/test_support.h"

namespace velmora {
namespace {

using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

// tiffdump's listing with what may differ after rewriting taken out: the
// directory offsets, and the values of the tags that hold offsets.
std::string DumpWithoutOffsets(const fs::path& file) {
    std::string out;
    test::Run("tiffdump " + test::Quote(file.string()), &out);
    std::istringstream in(out);
    std::string line, result;
    std::getline(in, line);  // the file name
    const std::regex directory("^(Directory [0-9]+):.*");
    const std::regex offsets("^(\\w+ \\((273|324|513|34665|34853|40965|0x8769|0x8825|0xa005)\\)).*");
    while (std::getline(in, line)) {
        line = std::regex_replace(line, directory, "$1");
        line = std::regex_replace(line, offsets, "$1");
        result += line + "\n";
    }
    return result;
}

TEST(TiffHandler, RoundTripKeepsTagsValuesAndPixels) {
    VELMORA_REQUIRE_CORPUS();
    if (!test::HaveTool("tiffdump") || !test::HaveTool("tiffcmp"))
        GTEST_SKIP() << "libtiff tools not installed";
    test::TempDir dir;
    int files = 0;
    for (const char* name :
         {"ccitt-g4-multipage.tiff", "exif-gps-custom-directories.tiff", "adobe-deflate.tif",
          "ycbcr-uncompressed-exif.tif", "cmyk-8bit-contig.tif", "icc-profile.tif"}) {
        SCOPED_TRACE(name);
        const fs::path in = test::CorpusDir() / "tiff" / name;
        const fs::path out = dir / name;
        TIETIFFHandler handler(in.string());
        ASSERT_GT(handler.DirectoryCount(), 0);
        ASSERT_TRUE(handler.SaveToFile(out.string()));
        EXPECT_EQ(DumpWithoutOffsets(out), DumpWithoutOffsets(in));
        // Same pixels on every page (tiffcmp exits 0 when the images agree).
        EXPECT_EQ(test::Run("tiffcmp " + test::Quote(in.string()) + " " + test::Quote(out.string()) +
                            " >/dev/null 2>&1"),
                  0);
        // The sub-directories came along: exiftool finds the same EXIF and GPS values.
        if (test::HaveTool("exiftool")) {
            std::string before, after;
            const std::string cmd = "exiftool -m -n -s -ExifIFD:all -GPS:all -InteropIFD:all ";
            test::Run(cmd + test::Quote(in.string()), &before);
            test::Run(cmd + test::Quote(out.string()), &after);
            EXPECT_EQ(after, before);
        }
        ++files;
    }
    EXPECT_EQ(files, 6);
}

TEST(TiffHandler, CopiedExifDirectoryCarriesItsValues) {
    // The EXIF block (a TIFF structure) gives its main-directory tags and
    // its EXIF and GPS directories to a file of our own.
    TIOParamsVals exif;
    exif.ExifPresent = true;
    exif.ExifMake = "Maker";
    exif.SetExifField(tgExposureBiasValue, -1.0 / 3);
    exif.ExifGPSVersionID = "2.2.0.0";
    exif.ExifGPSLatitudeRef = "N";
    exif.ExifGPSLatitude[0] = 48;
    const Bytes block = BuildExifBlock(exif, false);
    TMemoryStream blockStream(block);
    TIETIFFHandler source(blockStream);
    ASSERT_EQ(source.DirectoryCount(), 1);

    test::TempDir dir;
    const fs::path file = dir / "page.tif";
    {
        TIEImageIO io;
        ASSERT_TRUE(io.Bitmap()->Allocate(3, 2, ieRGB24));
        io.SaveImageFile(file.string());
        ASSERT_FALSE(io.Aborted());
    }
    TIETIFFHandler target(file.string());
    ASSERT_EQ(target.DirectoryCount(), 1);
    for (uint16_t tag : {uint16_t(tgMake), uint16_t(tgExifIFD), uint16_t(tgGPSIFD)}) {
        const int32_t i = source.FindTag(0, tag);
        ASSERT_GE(i, 0) << tag;
        EXPECT_TRUE(target.CopyEntry(source, 0, i, 0));
    }
    ASSERT_TRUE(target.SaveToFile(file.string()));

    TIEImageIO back;
    back.LoadImageFile(file.string());
    ASSERT_FALSE(back.Aborted());
    EXPECT_EQ(back.Params().ExifMake, "Maker");
    EXPECT_NEAR(back.Params().ExifExposureBiasValue, -1.0 / 3, 5e-9);
    EXPECT_EQ(back.Params().ExifGPSLatitude[0], 48);
    EXPECT_EQ(back.Bitmap()->Width(), 3);

    // Handlers of different byte order do not exchange entries.
    Bytes big = {'M', 'M', 0, 42, 0, 0, 0, 8, 0, 1, 1, 0, 0, 3, 0, 0, 0, 1, 0, 5, 0, 0, 0, 0, 0, 0};
    TMemoryStream bigStream(big);
    TIETIFFHandler other(bigStream);
    ASSERT_EQ(other.DirectoryCount(), 1);
    EXPECT_FALSE(target.CopyEntry(other, 0, 0, 0));
}

// A little-endian TIFF built by hand: one directory at 8 with `entries`
// (tag, type, count, value), next offset `next`.
Bytes HandMade(const std::vector<std::array<uint32_t, 4>>& entries, uint32_t next, size_t tail = 0) {
    Bytes b = {'I', 'I', 42, 0, 8, 0, 0, 0};
    b.resize(8 + 2 + 12 * entries.size() + 4 + tail, 0xAB);
    StoreLE16(&b[8], uint16_t(entries.size()));
    for (size_t i = 0; i < entries.size(); ++i) {
        uint8_t* p = &b[10 + 12 * i];
        StoreLE16(p, uint16_t(entries[i][0]));
        StoreLE16(p + 2, uint16_t(entries[i][1]));
        StoreLE32(p + 4, entries[i][2]);
        StoreLE32(p + 8, entries[i][3]);
    }
    StoreLE32(&b[10 + 12 * entries.size()], next);
    return b;
}

TEST(TiffHandler, HostileOffsetsAndLoops) {
    struct Case {
        const char* Name;
        Bytes File;
        int32_t Directories;
        std::vector<uint16_t> Kept;     // tags that survive the load
        std::vector<uint16_t> Dropped;  // tags that do not
    };
    const Case cases[] = {
        // The EXIF pointer and the next offset both point back at the directory.
        {"self reference",
         HandMade({{256, 3, 1, 4}, {34665, 4, 1, 8}, {34853, 4, 1, 8}}, 8),
         1,
         {256},
         {34665, 34853}},
        // Values larger than the file, or past its end.
        {"oversized values",
         HandMade({{256, 3, 1, 4}, {270, 2, 0xFFFFFFFF, 16}, {305, 2, 40, 0x7FFFFFF0}}, 0),
         1,
         {256},
         {270, 305}},
        // Strips outside the file: the offsets cannot be written back.
        {"strips outside",
         HandMade({{256, 3, 1, 4}, {273, 4, 1, 0xFFFFFF00}, {279, 4, 1, 100}}, 0),
         1,
         {256, 279},
         {273}},
        // Many strips naming the same bytes: the load stays bounded.
        {"repeated strips",
         HandMade({{256, 3, 1, 4}, {273, 4, 60000, 8}, {279, 3, 1, 0xFFFF}}, 0, 0x10000),
         1,
         {256},
         {273}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TMemoryStream s(c.File);
        TIETIFFHandler h(s);
        ASSERT_EQ(h.DirectoryCount(), c.Directories);
        for (uint16_t tag : c.Kept) EXPECT_GE(h.FindTag(0, tag), 0) << tag;
        for (uint16_t tag : c.Dropped) EXPECT_EQ(h.FindTag(0, tag), -1) << tag;
        TMemoryStream out;
        EXPECT_TRUE(h.SaveToStream(out));
        TIETIFFHandler again(out);
        out.SetPosition(0);
        EXPECT_TRUE(again.LoadFromStream(out));
    }
    // Not a TIFF header: nothing.
    TMemoryStream junk(Bytes{'X', 'X', 42, 0, 8, 0, 0, 0});
    EXPECT_EQ(TIETIFFHandler(junk).DirectoryCount(), 0);
    EXPECT_EQ(TIETIFFHandler(std::string("/nonexistent/file.tif")).DirectoryCount(), 0);
}

}  // namespace
}  // namespace velmora
