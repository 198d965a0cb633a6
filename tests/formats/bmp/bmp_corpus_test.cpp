// Every BMP of the shared corpus against an independent decoder.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "formats/params.h"
#include "image/bitmap.h"
#include "io/image_io.h"
#include "tests/support/test_support.h"

namespace velmora {
namespace {

enum class Expect {
    Match,    // same pixels as the oracle's decode
    Refused,  // the load sets Aborted
    // Indexes beyond the colour table: no independent decoder reads the file;
    // compared with its own 8-bit indexes looked up in its table, black beyond.
    BlackBeyondTable,
    // The file ends inside the pixel data: a load that warns it was truncated,
    // whose bottom `rowsPresent` rows (stored first) match the oracle's.
    Truncated,
};

struct CorpusCase {
    const char* file;
    Expect expect;
    const char* why = "";
    // Oracle: ImageMagick on this file, or on `reference` when ImageMagick
    // misreads or refuses the file but the picture is the same as another's.
    const char* reference = nullptr;
    bool bmptopnm = false;    // netpbm instead of ImageMagick
    int significantBits = 8;  // samples compared on their top bits (16-bit pixels keep low bits 0)
    int undefinedPixels = 0;  // pixels no run-length code reaches: the format leaves them undefined
    int tolerance = 0;        // largest sample difference allowed (fields rescaled by the oracle)
    int rowsPresent = 0;      // Truncated: picture rows the file holds
};

const CorpusCase kCases[] = {
    {"bmp/bad-header-size.bmp", Expect::Refused, "header size 66 exists in no BMP variant"},
    {"bmp/bad-rle.bmp", Expect::Match, "runs past the row end are clipped", nullptr, false, 8, 4},
    {"bmp/icc-profile-embedded.bmp", Expect::Match},
    {"bmp/jpeg-compressed.bmp", Expect::Refused, "embedded JPEG data is not decoded"},
    {"bmp/os2-core-1bit.bmp", Expect::Match},
    {"bmp/os2-money-16.bmp", Expect::Match},
    {"bmp/pal1-bg.bmp", Expect::Match, "a 1-bit picture keeps its two colours"},
    {"bmp/pal1-wb.bmp", Expect::Match},
    {"bmp/pal1.bmp", Expect::Match},
    {"bmp/pal2.bmp", Expect::Match, "2-bit: ImageMagick refuses the depth", nullptr, true},
    {"bmp/pal4-rle-delta-transparent.bmp", Expect::Match},
    {"bmp/pal4-rle4.bmp", Expect::Match},
    {"bmp/pal4.bmp", Expect::Match},
    {"bmp/pal8-bad-index.bmp", Expect::BlackBeyondTable, "indexes beyond the table read black"},
    {"bmp/pal8-clrused0.bmp", Expect::Match},
    {"bmp/pal8-nonsquare-127x32.bmp", Expect::Match},
    {"bmp/pal8-os2-sp.bmp", Expect::Match},
    {"bmp/pal8-os2-v1.bmp", Expect::Match},
    {"bmp/pal8-os2-v2.bmp", Expect::Match, "ImageMagick turns this header upside down", "bmp/pal8.bmp"},
    {"bmp/pal8-oversize-palette.bmp", Expect::Match, "ImageMagick refuses 300 colours", "bmp/pal8.bmp"},
    {"bmp/pal8-rle-delta-transparent.bmp", Expect::Match},
    {"bmp/pal8-rle8.bmp", Expect::Match},
    {"bmp/pal8-topdown.bmp", Expect::Match},
    {"bmp/pal8-v4header.bmp", Expect::Match},
    {"bmp/pal8-v5header.bmp", Expect::Match},
    {"bmp/pal8-width124.bmp", Expect::Match},
    {"bmp/pal8.bmp", Expect::Match},
    {"bmp/png-compressed.bmp", Expect::Refused, "embedded PNG data is not decoded"},
    {"bmp/rgb16-555.bmp", Expect::Match, "", nullptr, false, 5},
    {"bmp/rgb16-565-bitfields.bmp", Expect::Match, "", nullptr, false, 5},
    {"bmp/rgb16-565-with-palette.bmp", Expect::Match, "", nullptr, false, 5},
    {"bmp/rgb24-with-palette.bmp", Expect::Match},
    {"bmp/rgb24.bmp", Expect::Match},
    // ImageMagick rescales each 11- or 10-bit field to 0..255; we keep its top
    // 8 bits, which differ from that by at most 1.
    {"bmp/rgb32-111110.bmp", Expect::Match, "fields wider than 8 bits keep their top bits", nullptr, false, 8,
     0, 1},
    {"bmp/rgb32-bitfields.bmp", Expect::Match},
    {"bmp/rgb32.bmp", Expect::Match},
    {"bmp/rgba16-4444.bmp", Expect::Match, "", nullptr, false, 4},
    {"bmp/rgba32-alpha-bi-alphabitfields.bmp", Expect::Refused, "compression 6 is not decoded"},
    {"bmp/rgba32-alpha-bitfields.bmp", Expect::Match},
    {"bmp/rle4-delta-xy.bmp", Expect::Match},
    {"bmp/rle4-real-photo.rle", Expect::Match, "ImageMagick fills delta gaps with index 1, we with 0",
     nullptr, false, 8, 143},
    // ImageMagick refuses the file; it is pal1.bmp cut after 13 rows.
    {"bmp/short-file.bmp", Expect::Truncated, "the rows the file holds are kept", "bmp/pal1.bmp", false, 8, 0,
     0, 13},
    {"bmp/v3-a4r4g4b4.bmp", Expect::Match, "", nullptr, false, 4},
    {"bmp/v5-header-small.bmp", Expect::Match},
};

test::PixelImage Masked(test::PixelImage img, int bits) {
    const auto keep = uint16_t(0xFF << (8 - bits) & 0xFF);
    for (auto& s : img.samples) s &= keep;
    return img;
}

bool DecodeWithBmptopnm(const std::string& file, test::PixelImage& out) {
    if (!test::HaveTool("bmptopnm") || !test::HaveTool("pnmtopnm")) return false;
    test::TempDir tmp;
    const std::string ppm = (tmp / "ref.ppm").string();
    if (test::Run("bmptopnm " + test::Quote(file) + " 2>/dev/null | pnmtopnm -plain 2>/dev/null >" +
                  test::Quote(ppm)) != 0)
        return false;
    test::PixelImage grey;
    if (!test::ReadPNM(ppm, grey)) return false;
    if (grey.channels == 3) {
        out = grey;
        return true;
    }
    out = grey;  // a grey picture as RGB
    out.channels = 3;
    out.samples.clear();
    for (uint16_t v : grey.samples) out.samples.insert(out.samples.end(), {v, v, v});
    return true;
}

// An uncompressed bottom-up 8-bit file read directly from its bytes.
test::PixelImage Plain8BitReference(const test::fs::path& file) {
    const std::vector<uint8_t> f = test::ReadFileBytes(file);
    const auto u32 = [&](size_t at) {
        return uint32_t(f[at] | f[at + 1] << 8 | f[at + 2] << 16 | f[at + 3] << 24);
    };
    test::PixelImage img;
    img.width = int(u32(18));
    img.height = int(u32(22));
    img.channels = 3;
    const uint32_t colors = u32(46), data = u32(10);
    const size_t table = 14 + u32(14), row = (size_t(img.width) + 3) / 4 * 4;
    for (int y = 0; y < img.height; ++y)
        for (int x = 0; x < img.width; ++x) {
            const uint8_t i = f[data + size_t(img.height - 1 - y) * row + size_t(x)];
            for (int c = 2; c >= 0; --c)
                img.samples.push_back(i < colors ? f[table + 4 * size_t(i) + size_t(c)] : 0);
        }
    return img;
}

test::PixelImage BottomRows(const test::PixelImage& img, int rows) {
    test::PixelImage out = img;
    out.height = std::min(rows, img.height);
    const size_t rowSamples = size_t(img.width) * size_t(img.channels);
    out.samples.assign(img.samples.end() - std::ptrdiff_t(rowSamples * size_t(out.height)),
                       img.samples.end());
    return out;
}

int CountDifferentPixels(const test::PixelImage& a, const test::PixelImage& b) {
    int n = 0;
    for (size_t i = 0; i + 2 < a.samples.size(); i += 3)
        if (a.samples[i] != b.samples[i] || a.samples[i + 1] != b.samples[i + 1] ||
            a.samples[i + 2] != b.samples[i + 2])
            ++n;
    return n;
}

TEST(BmpCorpus, EveryFileDecodesLikeAnIndependentDecoderOrIsRefused) {
    VELMORA_REQUIRE_CORPUS();
    if (test::ImageMagickConvert().empty()) GTEST_SKIP() << "ImageMagick (convert-im6.q16) not installed";
    std::set<std::string> listed;
    for (const CorpusCase& c : kCases) {
        SCOPED_TRACE(std::string(c.file) + " " + c.why);
        listed.insert(c.file);
        const test::fs::path path = test::CorpusDir() / c.file;
        TIEImageIO io;
        io.AutoAdjustDPI = false;
        io.LoadImageFileOfKind(path.string(), fkBMP);
        if (c.expect == Expect::Refused) {
            EXPECT_TRUE(io.Aborted());
            continue;
        }
        ASSERT_FALSE(io.Aborted());
        EXPECT_EQ(io.LastResult().Code,
                  c.expect == Expect::Truncated ? TIEResultCode::Truncated : TIEResultCode::Ok);
        test::PixelImage ref;
        if (c.expect == Expect::BlackBeyondTable) {
            ref = Plain8BitReference(path);
        } else if (c.bmptopnm) {
            if (!DecodeWithBmptopnm(path.string(), ref)) {
                std::cout << "bmptopnm not available: " << c.file << " not compared\n";
                continue;
            }
        } else {
            ASSERT_TRUE(
                test::DecodeWithImageMagick(test::CorpusDir() / (c.reference ? c.reference : c.file), ref));
        }
        test::PixelImage ours = test::BitmapToRGB(*io.Bitmap());
        if (c.expect == Expect::Truncated) {
            ours = BottomRows(ours, c.rowsPresent);
            ref = BottomRows(ref, c.rowsPresent);
        }
        const test::PixelImage a = Masked(ours, c.significantBits), b = Masked(ref, c.significantBits);
        ASSERT_EQ(test::MaxDifference(a, b) < 0, false) << "sizes differ";
        if (c.tolerance > 0)
            EXPECT_LE(test::MaxDifference(a, b), c.tolerance);
        else
            EXPECT_EQ(CountDifferentPixels(a, b), c.undefinedPixels);
    }
    // Every BMP in the corpus has its line here, corrupt ones included.
    for (const auto& e : test::CorpusFiles("bmp"))
        EXPECT_TRUE(listed.count(e.file)) << e.file << " not covered";
}

TEST(BmpCorpus, CorruptFilesFailCleanlyOrDecodeAsTheFaultRulesSay) {
    VELMORA_REQUIRE_CORPUS();
    // bad-rle: runs past the row end are clipped; pal8-bad-index: indexes
    // beyond the table read black; short-file: the rows it holds are kept,
    // with a warning. These are loads; the other corrupt files are refused.
    const std::map<std::string, bool> loads = {
        {"bmp/bad-rle.bmp", true}, {"bmp/pal8-bad-index.bmp", true}, {"bmp/short-file.bmp", true}};
    for (const auto& e : test::CorpusFiles("bmp")) {
        if (!e.Corrupt()) continue;
        TIEImageIO io;
        io.LoadImageFileOfKind(e.Path().string(), fkBMP);
        EXPECT_EQ(!io.Aborted(), loads.count(e.file) > 0) << e.file;
        io.ProbeFileParams(e.Path().string());
        EXPECT_EQ(io.Params().FileType == fkBMP, loads.count(e.file) > 0) << e.file;
    }
}

}  // namespace
}  // namespace velmora
