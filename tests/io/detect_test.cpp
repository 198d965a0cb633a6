#include <gtest/gtest.h>

#include <cstring>

#include "io/detect.h"
#include "io/image_io.h"
#include "io/stream.h"
#include "tests/support/test_support.h"

namespace velmora {
namespace {

TEST(Detect, CorpusFilesAreReportedAsTheirManifestKind) {
    VELMORA_REQUIRE_CORPUS();
    int checked = 0;
    for (const auto& e : test::CorpusManifest()) {
        const TIEFileKind expected = test::ManifestKind(e.format);
        if (e.Corrupt() || !test::DetectableInThisBuild(expected)) continue;
        // Files whose extension the registry does not list are refused by
        // the extension check; the content alone must still give the kind.
        TIEWideFileStream file(e.Path().string(), TIEWideFileStream::fmOpenRead);
        if (expected == fkRAW) {
            // The camera raw test ends the chain: a raw file whose first
            // directory is plain TIFF (CR2) or whose preview the JPEG search
            // finds (RAF) is camera raw by its extension.
            const TIEFileKind k = DetectStreamKind(file);
            EXPECT_TRUE(k == fkRAW || k == fkTIFF || k == fkJPEG) << e.file;
            EXPECT_EQ(DetectFileKind(e.Path().string(), true), fkRAW) << e.file;
        } else {
            EXPECT_EQ(DetectStreamKind(file), expected) << e.file;
        }
        EXPECT_EQ(file.Position(), 0) << e.file;
        ++checked;
    }
    EXPECT_GT(checked, 100);
}

TEST(Detect, ExtensionCheck) {
    VELMORA_REQUIRE_CORPUS();
    test::TempDir dir;
    const auto png = test::ReadFileBytes(test::CorpusDir() / "png/rgb-8bit.png");
    ASSERT_FALSE(png.empty());
    for (const char* name : {"a.dat", "a.jpg", "a.png"}) test::WriteFileBytes(dir / name, png);
    EXPECT_EQ(DetectFileKind((dir / "a.png").string(), true), fkPNG);
    EXPECT_EQ(DetectFileKind((dir / "a.jpg").string(), true), fkUnknown);  // content and name disagree
    EXPECT_EQ(DetectFileKind((dir / "a.jpg").string(), false), fkPNG);
    EXPECT_EQ(DetectFileKind((dir / "a.dat").string(), true), fkUnknown);  // unregistered extension
    EXPECT_EQ(DetectFileKind((dir / "missing.png").string(), true), fkUnknown);
    EXPECT_EQ(DetectFileKind(dir.Path().string(), false), fkUnknown);  // a folder
}

TEST(Detect, StreamHeaderBlocksAndShortStreams) {
    struct Case {
        std::vector<uint8_t> bytes;
        TIEFileKind kind;
    };
    auto block = [](const char* tag) {
        std::vector<uint8_t> b(40, 0);
        std::memcpy(b.data(), tag, 4);
        return b;
    };
    std::vector<uint8_t> pcx(200, 0);
    pcx[0] = 0x0A;
    pcx[1] = 5;
    std::vector<uint8_t> shortPcx(100, 0);
    shortPcx[0] = 0x0A;
    const Case cases[] = {
        {block("JFIF"), fkJPEG},
        {block("TIFF"), fkTIFF},
        {block("PCX2"), fkPCX},
        {pcx, fkPCX},
        {{'B', 'M', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, fkBMP},
        {{'B', 'M', 0, 0}, fkUnknown},  // too short to be a bitmap
        {{0, 0, 0, 12, 'j', 'P', ' ', ' ', 0x0D, 0x0A, 0x87, 0x0A, 0, 0}, fkJP2},
        {{0xFF, 0x4F, 0xFF, 0x51, 0, 0}, fkJ2K},
        {{}, fkUnknown},
    };
    for (const auto& c : cases) {
        TIEMemStream s(c.bytes.data(), int64_t(c.bytes.size()));
        EXPECT_EQ(DetectStreamKind(s), c.kind);
        EXPECT_EQ(s.Position(), 0);
    }
}

}  // namespace
}  // namespace velmora
