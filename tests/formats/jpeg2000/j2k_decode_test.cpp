// JPEG 2000 decoding: every good corpus file against opj_decompress (its
// samples reduced to their top 8 bits as ours are), extra precisions made with
// opj_compress, the component checks and the failures with their reasons.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "formats/jpeg2000/j2k.h"
#include "formats/params.h"
#include "image/bitmap.h"
#include "io/image_io.h"
#include "io/progress.h"
#include "io/stream.h"
#include "tests/formats/jpeg2000/j2k_test_util.h"
#include "tests/support/test_support.h"

namespace velmora {
namespace {

using test::PixelImage;

// The top 8 bits of a sample of `maxval` (2^p - 1), lower precisions shifted up.
uint16_t Top8(uint16_t v, int maxval) {
    int p = 0;
    while ((1 << p) <= maxval) ++p;
    return uint16_t(p >= 8 ? v >> (p - 8) : (v << (8 - p)) & 0xFF);
}

// Which oracle channels make our R, G, B: grey (and grey + alpha) repeat
// channel 0.
int Channel(const PixelImage& oracle, int c) { return oracle.channels >= 3 ? c : 0; }

// The image origin and the first component's steps on the reference grid.
struct TGrid {
    int x0 = 0, y0 = 0, dx = 1, dy = 1;
};
TGrid GridOf(const test::fs::path& file) {
    const std::string dump = j2k_test::OpjDump(file);
    TGrid g;
    std::sscanf(dump.c_str() + dump.find("x0="), "x0=%d, y0=%d", &g.x0, &g.y0);
    std::sscanf(dump.c_str() + dump.find("dx="), "dx=%d, dy=%d", &g.dx, &g.dy);
    return g;
}

// The oracle's sample under pixel x: the component sample at or left of the
// pixel's grid position (0 before the component's first sample).
int Under(int x, int origin, int step, int count) {
    const int k = (origin + x) / step - (origin + step - 1) / step;
    return k >= 0 && k < count ? k : 0;
}

// Largest difference between our pixels and the oracle's reduced samples. A
// single subsampled component is written by the oracle at its own size; each
// of its samples then covers several of our pixels.
int Compare(const PixelImage& ours, const PixelImage& oracle, const TGrid& grid) {
    const bool own = oracle.width != ours.width || oracle.height != ours.height;
    if (own && (oracle.channels != 1 || grid.dx * oracle.width < ours.width)) return -1;
    int worst = 0;
    for (int y = 0; y < ours.height; ++y)
        for (int x = 0; x < ours.width; ++x) {
            const int ox = own ? Under(x, grid.x0, grid.dx, oracle.width) : x;
            const int oy = own ? Under(y, grid.y0, grid.dy, oracle.height) : y;
            for (int c = 0; c < 3; ++c) {
                const int want = Top8(oracle.At(ox, oy, Channel(oracle, c)), oracle.maxval);
                worst = std::max(worst, std::abs(int(ours.At(x, y, c)) - want));
            }
        }
    return worst;
}

TEST(J2kDecode, CorpusMatchesOpjDecompress) {
    VELMORA_REQUIRE_CORPUS();
    if (!test::HaveTool("opj_decompress")) GTEST_SKIP() << "opj_decompress not installed";
    int checked = 0;
    for (const auto& entry : test::CorpusFiles("jpeg2000")) {
        if (entry.Corrupt()) continue;
        SCOPED_TRACE(entry.file);
        PixelImage oracle;
        ASSERT_TRUE(j2k_test::OpjDecode(entry.Path(), oracle));
        TIEImageIO io;
        io.LoadImageFileAuto(entry.Path().string());
        ASSERT_FALSE(io.Aborted()) << io.LastResult().Message;
        EXPECT_EQ(io.Params().DpiX, 300);
        // The oracle turns sYCC into RGB at full precision and truncates; we
        // reduce to 8 bits first and round through the tables.
        const bool ycc = entry.file.find("ycc") != std::string::npos;
        const int diff = Compare(test::BitmapToRGB(*io.Bitmap()), oracle, GridOf(entry.Path()));
        EXPECT_GE(diff, 0) << "size differs";
        EXPECT_LE(diff, ycc ? 2 : 0);
        ++checked;
    }
    EXPECT_GE(checked, 14);
}

TEST(J2kDecode, HeaderPassReportsTheImage) {
    VELMORA_REQUIRE_CORPUS();
    const struct {
        const char* file;
        int width, height, bits, samples;
    } cases[] = {
        {"jpeg2000/jp2-conformance-file3-ycc.jp2", 480, 640, 8, 3},
        {"jpeg2000/j2k-16bit.j2k", 64, 64, 16, 1},
        {"jpeg2000/j2k-profile0-p0_03-4bit.j2k", 256, 256, 4, 1},
        {"jpeg2000/jp2-gray-alpha-1x32.jp2", 32, 32, 8, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        TIEImageIO io;
        io.ProbeFileParams((test::CorpusDir() / c.file).string());
        ASSERT_FALSE(io.Aborted()) << io.LastResult().Message;
        EXPECT_EQ(io.Params().Width, c.width);
        EXPECT_EQ(io.Params().Height, c.height);
        EXPECT_EQ(io.Params().BitsPerSample, c.bits);
        EXPECT_EQ(io.Params().SamplesPerPixel, c.samples);
        EXPECT_EQ(io.Params().ImageCount, 1);
        EXPECT_EQ(io.Params().DpiY, 300);
        EXPECT_TRUE(io.Bitmap()->IsEmpty());
    }
}

// Precisions the corpus lacks, made by opj_compress from PNM: 12-bit grey
// keeps its top 8 bits; 1-bit grey becomes a bilevel bitmap.
TEST(J2kDecode, TwelveBitAndBilevelFromOpjCompress) {
    if (!test::HaveTool("opj_compress")) GTEST_SKIP() << "opj_compress not installed";
    test::TempDir dir;
    const int w = 38, h = 22;  // opj_compress reads raw files of an even size only
    for (const int maxval : {4095, 1}) {
        SCOPED_TRACE(maxval);
        PixelImage src;
        src.width = w;
        src.height = h;
        src.channels = 1;
        src.maxval = maxval;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                src.samples.push_back(uint16_t((x * 977 + y * 131 + x * y * 7) % (maxval + 1)));
        // opj_compress reads any PNM at 8 bits or more: one-bit samples go in
        // as raw bytes with their depth given.
        const auto j2k = dir / "out.j2k";
        test::fs::path in = dir / "src.pgm";
        std::string format;
        if (maxval == 1) {
            in = dir / "src.raw";
            test::WriteFileBytes(in, std::vector<uint8_t>(src.samples.begin(), src.samples.end()));
            format = " -F " + std::to_string(w) + "," + std::to_string(h) + ",1,1,u";
        } else {
            j2k_test::WritePGM(in, src);
        }
        ASSERT_EQ(test::Run("opj_compress -i " + test::Quote(in.string()) + format + " -n 4 -o " +
                            test::Quote(j2k.string()) + " >/dev/null 2>&1"),
                  0);
        TIEImageIO io;
        io.LoadImageFileAuto(j2k.string());
        ASSERT_FALSE(io.Aborted()) << io.LastResult().Message;
        EXPECT_EQ(io.Bitmap()->Layout(), maxval == 1 ? ieBW1 : ieRGB24);
        const PixelImage ours = test::BitmapToRGB(*io.Bitmap());
        int worst = 0;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const int v = src.At(x, y, 0);
                const int want = maxval == 1 ? (v ? 255 : 0) : v >> 4;
                worst = std::max(worst, std::abs(int(ours.At(x, y, 0)) - want));
            }
        EXPECT_EQ(worst, 0);
    }
}

TEST(J2kDecode, CorruptAndForeignDataFailWithAReason) {
    VELMORA_REQUIRE_CORPUS();
    for (const auto& entry : test::CorpusFiles("jpeg2000")) {
        if (!entry.Corrupt()) continue;
        SCOPED_TRACE(entry.file);
        TIEImageIO io;
        io.LoadImageFileOfKind(entry.Path().string(), fkJP2);
        EXPECT_TRUE(io.Aborted());
        EXPECT_NE(io.LastResult().Code, TIEResultCode::Ok);
        // The library's own words are part of the reason.
        EXPECT_NE(io.LastResult().Message.find("box"), std::string::npos) << io.LastResult().Message;
    }
    // Cut short inside the header, and bytes that are no JPEG 2000 at all.
    const std::vector<uint8_t> valid = j2k_test::EncodeGray(40, 30, TIEJ2kContainer::CodeStream);
    ASSERT_GT(valid.size(), 60u);
    const std::vector<std::vector<uint8_t>> cases = {
        {valid.begin(), valid.begin() + 20},
        {'n', 'o', 't', ' ', 'j', 'p', 'e', 'g', '2', '0', '0', '0'},
        {},
    };
    for (const auto& bytes : cases) {
        const j2k_test::TDecoded d = j2k_test::Decode(bytes);
        EXPECT_TRUE(d.aborted);
        EXPECT_FALSE(d.result.Message.empty());
    }
}

// A code stream cut in its tile data decodes what it holds or fails; either
// way it never reads past the data.
TEST(J2kDecode, TruncatedTileDataIsSurvivedOrRefused) {
    const std::vector<uint8_t> valid = j2k_test::EncodeGray(64, 64, TIEJ2kContainer::JP2);
    for (const size_t keep : {valid.size() / 2, valid.size() - 3}) {
        const j2k_test::TDecoded d = j2k_test::Decode({valid.begin(), valid.begin() + keep});
        EXPECT_FALSE(d.result.Message.empty());
        if (!d.aborted) EXPECT_EQ(d.bitmap->Width(), 64);
    }
}

// Precision comes from SIZ as Ssiz + 1; 32 bits is more than the reduction
// takes and is refused in the header pass.
TEST(J2kDecode, PrecisionAbove31IsRefused) {
    std::vector<uint8_t> bytes = j2k_test::EncodeGray(8, 8, TIEJ2kContainer::CodeStream);
    // SOC (2), SIZ marker and length (4), Rsiz .. YTOsiz (34), Csiz (2), Ssiz.
    ASSERT_EQ(bytes[2], 0xFF);
    ASSERT_EQ(bytes[3], 0x51);
    ASSERT_EQ(bytes[42], 7);
    bytes[42] = 31;
    const j2k_test::TDecoded d = j2k_test::Decode(bytes, true);
    EXPECT_TRUE(d.aborted);
    EXPECT_NE(d.result.Message.find("prec"), std::string::npos) << d.result.Message;
}

// A colr box whose enumerated colour space is patched: CMYK and e-sYCC are
// refused with a reason; sRGB over a single component reads as grey.
TEST(J2kDecode, ColourSpacesFromTheColrBox) {
    const std::vector<uint8_t> rgb = j2k_test::EncodeRGB(16, 8, TIEJ2kContainer::JP2);
    const std::vector<uint8_t> gray = j2k_test::EncodeGray(16, 8, TIEJ2kContainer::JP2);
    for (const uint32_t cs : {12u, 24u}) {
        std::vector<uint8_t> bytes = rgb;
        ASSERT_TRUE(j2k_test::SetEnumeratedColourSpace(bytes, cs));
        const j2k_test::TDecoded d = j2k_test::Decode(bytes);
        EXPECT_TRUE(d.aborted);
        EXPECT_EQ(d.result.Code, TIEResultCode::Unsupported);
        EXPECT_NE(d.result.Message.find(cs == 12 ? "CMYK" : "e-sYCC"), std::string::npos) << d.result.Message;
    }
    std::vector<uint8_t> bytes = gray;
    ASSERT_TRUE(j2k_test::SetEnumeratedColourSpace(bytes, 16));
    const j2k_test::TDecoded d = j2k_test::Decode(bytes);
    ASSERT_FALSE(d.aborted) << d.result.Message;
    EXPECT_EQ(d.params.SamplesPerPixel, 1);
    EXPECT_EQ(test::MaxDifference(test::BitmapToRGB(*d.bitmap), j2k_test::GrayPicture(16, 8)), 0);
}

}  // namespace
}  // namespace velmora
