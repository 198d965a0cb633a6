// Headers that claim far more than their file holds: each conversion must fail
// at once with a reason, exit 4, write nothing and allocate little.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <fstream>

#include "tests/support/test_support.h"

namespace velmora {
namespace {

using Bytes = std::vector<uint8_t>;

void Put16LE(Bytes& b, uint32_t v) { b.insert(b.end(), {uint8_t(v), uint8_t(v >> 8)}); }
void Put32LE(Bytes& b, uint32_t v) {
    b.insert(b.end(), {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)});
}
void Put32BE(Bytes& b, uint32_t v) {
    b.insert(b.end(), {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)});
}

// A little-endian TIFF with one directory of 8-bit grey, one uncompressed
// strip at offset 8 of `stripBytes` bytes, and `tail` bytes after the directory.
Bytes GreyTiff(uint32_t width, uint32_t height, uint32_t stripBytes, size_t tail) {
    const uint16_t tags[][2] = {{256, 4}, {257, 4}, {258, 3}, {259, 3}, {262, 3},
                                {273, 4}, {277, 3}, {278, 4}, {279, 4}};
    const uint32_t values[] = {width, height, 8, 1, 1, 8, 1, height, stripBytes};
    Bytes b = {'I', 'I', 42, 0};
    Put32LE(b, 8);
    Put16LE(b, 9);
    for (int i = 0; i < 9; ++i) {
        Put16LE(b, tags[i][0]);
        Put16LE(b, tags[i][1]);
        Put32LE(b, 1);
        Put32LE(b, values[i]);  // a SHORT sits in the low half, little-endian
    }
    Put32LE(b, 0);
    b.resize(b.size() + tail, 0x80);
    return b;
}

Bytes HugePng() {
    Bytes b = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    Bytes ihdr = {'I', 'H', 'D', 'R'};
    Put32BE(ihdr, 0x7FFFFFFF);
    Put32BE(ihdr, 0x7FFFFFFF);
    ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});  // 8-bit RGB
    Put32BE(b, 13);
    b.insert(b.end(), ihdr.begin(), ihdr.end());
    Put32BE(b, uint32_t(crc32(0, ihdr.data(), uInt(ihdr.size()))));
    b.resize(b.size() + 64, 0);
    return b;
}

Bytes HugeGif() {
    Bytes b = {'G', 'I', 'F', '8', '9', 'a'};
    Put16LE(b, 65535);
    Put16LE(b, 65535);
    b.insert(b.end(), {0x80, 0, 0, 0, 0, 0, 255, 255, 255});  // 2-colour global table
    b.push_back(',');
    Put16LE(b, 0);
    Put16LE(b, 0);
    Put16LE(b, 65535);
    Put16LE(b, 65535);
    b.insert(b.end(), {0, 2, 2, 0x4C, 0x01, 0, ';'});
    return b;
}

Bytes HugeBmp() {
    Bytes b = {'B', 'M'};
    Put32LE(b, 200);
    Put32LE(b, 0);
    Put32LE(b, 54);
    Put32LE(b, 40);
    Put32LE(b, 0x7FFFFFFF);  // width
    Put32LE(b, 0x7FFFFFFF);  // height
    Put16LE(b, 1);
    Put16LE(b, 24);
    for (int i = 0; i < 6; ++i) Put32LE(b, 0);
    b.resize(200, 0x40);
    return b;
}

Bytes HugePcx() {
    Bytes b = {10, 5, 1, 8};
    Put16LE(b, 0);
    Put16LE(b, 0);
    Put16LE(b, 65535);  // xmax
    Put16LE(b, 65535);  // ymax
    Put16LE(b, 72);
    Put16LE(b, 72);
    b.resize(65, 0);
    b.push_back(3);     // planes
    Put16LE(b, 65534);  // bytes per line
    b.resize(128, 0);
    b.resize(256, 0xC1);  // a few run bytes
    return b;
}

Bytes HugeTga() {
    Bytes b = {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    Put16LE(b, 65535);
    Put16LE(b, 65535);
    b.insert(b.end(), {24, 0x20});
    b.resize(b.size() + 300, 0x11);
    return b;
}

// A progressive JPEG header of 26000 x 26000 colour pixels (4 GB of
// coefficients while decoding) with a first scan and no data.
Bytes HugeProgressiveJpeg() {
    auto segment = [](Bytes& b, uint8_t marker, const Bytes& body) {
        b.insert(b.end(), {0xFF, marker, uint8_t((body.size() + 2) >> 8), uint8_t(body.size() + 2)});
        b.insert(b.end(), body.begin(), body.end());
    };
    Bytes b = {0xFF, 0xD8};
    Bytes dqt = {0};
    dqt.resize(65, 1);
    segment(b, 0xDB, dqt);
    segment(b, 0xC2, {8, 0x65, 0x90, 0x65, 0x90, 3, 1, 0x11, 0, 2, 0x11, 0, 3, 0x11, 0});
    Bytes dht = {0, 1};  // one 1-bit code, for category 0
    dht.resize(17, 0);
    dht.push_back(0);
    segment(b, 0xC4, dht);
    segment(b, 0xDA, {3, 1, 0, 2, 0, 3, 0, 0, 0, 0});
    b.resize(b.size() + 200, 0);
    b.insert(b.end(), {0xFF, 0xD9});
    return b;
}

struct HostileCase {
    const char* name;
    Bytes (*make)();
};

const HostileCase kCases[] = {
    {"tiny.tif", [] { return GreyTiff(20000, 20000, 400000000, 0); }},
    {"strips.tif", [] { return GreyTiff(5000, 5000, 25000000, 300); }},
    {"huge.png", HugePng},
    {"huge.gif", HugeGif},
    {"huge.bmp", HugeBmp},
    {"huge.pcx", HugePcx},
    {"huge.tga", HugeTga},
    {"huge.jpg", HugeProgressiveJpeg},
};

// Peak resident size of a child process in KiB via /usr/bin/time, or -1.
long PeakKiB(const std::string& command, int& status, std::string& err) {
    test::TempDir dir;
    const std::string rss = (dir / "rss").string(), errFile = (dir / "err").string();
    const bool timed = std::filesystem::exists("/usr/bin/time");
    const std::string cmd = (timed ? "/usr/bin/time -o " + test::Quote(rss) + " -f %M " : std::string()) +
                            command + " 2>" + test::Quote(errFile);
    status = test::Run(cmd);
    const Bytes e = test::ReadFileBytes(errFile);
    err.assign(e.begin(), e.end());
    if (!timed) return -1;
    const Bytes r = test::ReadFileBytes(rss);
    return std::atol(std::string(r.begin(), r.end()).c_str());
}

TEST(HostileHeaders, FailAtOnceWithAReasonAndLittleMemory) {
    test::TempDir dir;
    for (const HostileCase& c : kCases) {
        SCOPED_TRACE(c.name);
        const auto input = dir / c.name;
        test::WriteFileBytes(input, c.make());
        const auto output = dir / (std::string(c.name) + ".png");
        int status = 0;
        std::string err;
        const long kib = PeakKiB(test::Quote(test::VelmoraCli().string()) + " convert " +
                                     test::Quote(input.string()) + " " + test::Quote(output.string()),
                                 status, err);
        EXPECT_EQ(status, 4) << err;
        // One line naming the file and saying why, not just that it failed.
        EXPECT_NE(err.find(std::string("cannot read \"") + input.string() + "\": "), std::string::npos)
            << err;
        EXPECT_GT(err.size(), input.string().size() + 40) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        EXPECT_FALSE(std::filesystem::exists(output));
        // The refusal comes before any allocation of the claimed picture
        // (gigabytes); the bound leaves room for a sanitizer's own memory.
        if (kib >= 0) {
            EXPECT_LT(kib, 256 * 1024) << err;
        }
    }
}

TEST(HostileHeaders, ThePixelLimitCanBeRaisedAndItsMessageSaysHow) {
    test::TempDir dir;
    // 3000 x 3000 grey with all its data: refused under a 4 MB limit, read when raised.
    const auto input = dir / "big.tif";
    test::WriteFileBytes(input, GreyTiff(3000, 3000, 9000000, 9000000));
    const auto output = dir / "big.bmp";
    const std::string cli = test::Quote(test::VelmoraCli().string());
    const std::string args = " convert " + test::Quote(input.string()) + " " + test::Quote(output.string());
    std::string out;
    int status = test::Run(cli + args + " --pixel-limit 4M 2>&1", &out);
    EXPECT_EQ(status, 4) << out;
    EXPECT_NE(out.find("--pixel-limit"), std::string::npos) << out;
    status = test::Run("VELMORA_PIXEL_LIMIT=4M " + cli + args + " 2>&1", &out);
    EXPECT_EQ(status, 4) << out;
    status = test::Run(cli + args + " --pixel-limit 64M 2>&1", &out);
    EXPECT_EQ(status, 0) << out;
    EXPECT_TRUE(std::filesystem::exists(output));
}

TEST(HostileHeaders, ProgressiveCoefficientsCountAgainstThePixelLimit) {
    // A progressive JPEG keeps two bytes per sample until its last scan:
    // 1000 x 1000 colour pixels (3 MB) hold 6 MB of coefficients.
    if (!test::HaveTool("cjpeg")) GTEST_SKIP() << "cjpeg not found";
    test::TempDir dir;
    {
        std::ofstream ppm(dir / "in.ppm", std::ios::binary);
        ppm << "P6\n1000 1000\n255\n";
        for (int i = 0; i < 1000 * 1000 * 3; ++i) ppm.put(char(i * 7));
    }
    const std::string jpg = (dir / "in.jpg").string();
    ASSERT_EQ(test::Run("cjpeg -progressive -sample 1x1 -outfile " + test::Quote(jpg) + " " +
                        test::Quote((dir / "in.ppm").string())),
              0);
    const std::string convert = test::Quote(test::VelmoraCli().string()) + " convert " + test::Quote(jpg) +
                                " " + test::Quote((dir / "out.png").string());
    std::string out;
    EXPECT_EQ(test::Run(convert + " --pixel-limit 4M 2>&1", &out), 4) << out;
    EXPECT_NE(out.find("of coefficients while it decodes, above the pixel limit"), std::string::npos) << out;
    EXPECT_FALSE(std::filesystem::exists(dir / "out.png"));
    EXPECT_EQ(test::Run(convert + " --pixel-limit 8M 2>&1", &out), 0) << out;
}

// What the C libraries and the decoders say about damage reaches the error
// or warning line.
TEST(DamagedFiles, TheLibrarysTextReachesTheUser) {
    VELMORA_REQUIRE_CORPUS();
    test::TempDir dir;
    // A Huffman table whose code counts add up to more than 256 codes.
    Bytes jpeg = test::ReadFileBytes(test::CorpusDir() / "jpeg/baseline-420-testorig.jpg");
    for (size_t i = 2; i + 21 < jpeg.size(); ++i) {
        if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC4) {
            std::fill(jpeg.begin() + long(i) + 5, jpeg.begin() + long(i) + 21, uint8_t(0xFF));
            break;
        }
    }
    // One strip, placed far beyond the file's end.
    Bytes tiff = GreyTiff(100, 100, 10000, 0);
    const uint32_t pastEnd = 99999;
    for (size_t e = 10; e + 12 <= tiff.size(); e += 12)
        if (tiff[e] == 0x11 && tiff[e + 1] == 0x01)
            std::memcpy(&tiff[e + 8], &pastEnd, 4);  // StripOffsets (LE host)
    const struct {
        const char* name;
        Bytes bytes;
        int status;
        const char* says;
    } cases[] = {
        {"huffman.jpg", jpeg, 4, "libjpeg: Bogus Huffman table definition"},
        {"strip.tif", tiff, 4, "strip 0 lies past the end of the file (offset 99999, file size 122)"},
        {"truncated.png", test::ReadFileBytes(test::CorpusDir() / "png/truncated-image.png"), 0,
         "libpng: unexpected end of file after row"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto input = dir / c.name;
        test::WriteFileBytes(input, c.bytes);
        std::string out;
        const int status =
            test::Run(test::Quote(test::VelmoraCli().string()) + " convert " + test::Quote(input.string()) +
                          " " + test::Quote((dir / "out.bmp").string()) + " 2>&1",
                      &out);
        EXPECT_EQ(status, c.status) << out;
        EXPECT_NE(out.find(c.says), std::string::npos) << out;
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
        std::filesystem::remove(dir / "out.bmp");
    }
}

}  // namespace
}  // namespace velmora
