// JPEG inside TIFF: the corpus's JPEG and old-style JPEG files against
// libtiff's decode, and files we write with JPEG compression read back by
// libtiff and by our reader.
#include <gtest/gtest.h>

#include <cmath>

#include "formats/jpeg/jpeg.h"
#include "formats/params.h"
#include "formats/tiff/tiff.h"
#include "formats/tiff/tiff_params.h"
#include "formats/tiff/tiff_writer.h"
#include "image/bitmap.h"
#include "image/mask.h"
#include "io/image_io.h"
#include "io/progress.h"
#include "io/stream.h"
#include "tests/formats/tiff/tiff_file_reader.h"
#include "tests/formats/tiff/tiff_writer_test_util.h"
#include "tests/support/test_support.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using namespace tifftest;

bool HaveLibtiffTools() { return test::HaveTool("tiffcp") && test::HaveTool("tiff2rgba"); }

#define REQUIRE_LIBTIFF()                                                             \
    do {                                                                              \
        if (!HaveLibtiffTools()) GTEST_SKIP() << "libtiff's tools are not installed"; \
    } while (0)

// Our reader's picture of a file; `aborted` when the load failed.
struct TRead {
    bool aborted = true;
    TIEPixelLayout layout = ieNone;
    test::PixelImage rgb;
    std::vector<uint8_t> inks;  // native CMYK layout only, 4 bytes a pixel
};

TRead ReadOurs(const fs::path& path, bool native = false) {
    TIEImageIO io;
    io.AutoAdjustDPI = false;
    io.SetNativePixelFormat(native);
    io.LoadImageFileOfKind(path.string(), fkTIFF);
    TRead r;
    r.aborted = io.Aborted();
    const TIEBitmap& b = *io.Bitmap();
    r.layout = b.Layout();
    if (b.IsEmpty()) return r;
    r.rgb = test::BitmapToRGB(b);
    if (b.Layout() == ieCMYK)
        for (int32_t y = 0; y < b.Height(); ++y)
            r.inks.insert(r.inks.end(), b.Scanline(y), b.Scanline(y) + 4 * b.Width());
    return r;
}

// The stored samples of an 8-bit file after `tiffcp -c none` (libtiff's own
// JPEG decode), interleaved; false when libtiff refuses the file.
bool LibtiffSamples(const fs::path& file, const test::TempDir& dir, TTiffDirectory& d,
                    std::vector<uint8_t>& samples) {
    const fs::path out = dir / "raw.tif";
    if (TiffcpUncompressed(file, out) != 0) return false;
    TTiffFile t;
    if (!ParseTiffFile(out, t) || t.dirs.empty()) return false;
    d = t.dirs[0];
    samples = t.Chunks(0);
    return d.Value(258) == 8 && d.Value(284, 0, 1) == 1;
}

double MeanDifference(const test::PixelImage& a, const test::PixelImage& b) {
    if (a.width != b.width || a.height != b.height || a.channels != b.channels || a.samples.empty())
        return 1e9;
    double sum = 0;
    for (size_t i = 0; i < a.samples.size(); ++i) sum += std::abs(int(a.samples[i]) - int(b.samples[i]));
    return sum / double(a.samples.size());
}

// --- the corpus ------------------------------------------------------------------

enum class TOracle {
    Rendered,  // libtiff's RGBA rendering (tiff2rgba)
    Inks,      // separated data: our native inks against libtiff's stored samples
};

struct TCorpusCase {
    const char* file;
    TOracle oracle;
    int maxDifference;  // largest sample difference allowed
    double maxMean;     // and mean difference
};

// New-style JPEG goes through the same library as libtiff's and must match
// exactly. Old-style JPEG differs in chroma upsampling: libtiff takes the
// subsampled data raw and replicates chroma, the library interpolates it, so
// edges differ by a few tens while the picture agrees.
const TCorpusCase kCorpusCases[] = {
    {"tiff/jpeg-gray8.tif", TOracle::Rendered, 0, 0},
    {"tiff/jpeg-ycbcr-strips.tif", TOracle::Rendered, 0, 0},
    {"tiff/jpeg-ycbcr-2x2-strips.tif", TOracle::Rendered, 0, 0},
    {"tiff/jpeg-ycbcr-tiled.tiff", TOracle::Rendered, 0, 0},
    {"tiff/jpeg-ycbcr-1x1-tiled.tif", TOracle::Rendered, 0, 0},
    {"tiff/jpeg-cmyk-strips.tif", TOracle::Inks, 0, 0},
    {"tiff/ojpeg-ycbcr-smallliz.tif", TOracle::Rendered, 40, 2.0},
    {"tiff/ojpeg-ycbcr-subsamp21-multi-strip.tiff", TOracle::Rendered, 20, 1.0},
    // Tables in tags, studio-range YCbCr (ReferenceBlackWhite 16..235).
    {"tiff/ojpeg-ycbcr-subsamp22-tiled.tiff", TOracle::Rendered, 30, 1.5},
};

TEST(TiffJpegCorpus, DecodesLikeLibtiff) {
    VELMORA_REQUIRE_CORPUS();
    REQUIRE_LIBTIFF();
    for (const TCorpusCase& c : kCorpusCases) {
        SCOPED_TRACE(c.file);
        const fs::path path = test::CorpusDir() / c.file;
        if (!fs::exists(path)) {
            ADD_FAILURE() << "missing from the corpus";
            continue;
        }
        test::TempDir dir;
        if (c.oracle == TOracle::Inks) {
            const TRead ours = ReadOurs(path, true);
            ASSERT_FALSE(ours.aborted);
            ASSERT_EQ(ours.layout, ieCMYK);
            TTiffDirectory d;
            std::vector<uint8_t> raw;
            ASSERT_TRUE(LibtiffSamples(path, dir, d, raw));
            ASSERT_EQ(d.Value(277), 4u);
            ASSERT_EQ(raw.size(), ours.inks.size());
            int worst = 0;
            // Plain inks in the file, complemented ones in the bitmap.
            for (size_t i = 0; i < raw.size(); ++i)
                worst = std::max(worst, std::abs(255 - raw[i] - ours.inks[i]));
            EXPECT_LE(worst, c.maxDifference);
            continue;
        }
        const TRead ours = ReadOurs(path);
        ASSERT_FALSE(ours.aborted);
        std::vector<test::PixelImage> pages;
        ASSERT_TRUE(RenderWithLibtiff(path, pages));
        ASSERT_FALSE(pages.empty());
        const int worst = test::MaxDifference(ours.rgb, pages[0]);
        ASSERT_GE(worst, 0) << "sizes differ: " << ours.rgb.width << "x" << ours.rgb.height << " against "
                            << pages[0].width << "x" << pages[0].height;
        EXPECT_LE(worst, c.maxDifference);
        EXPECT_LE(MeanDifference(ours.rgb, pages[0]), c.maxMean);
        // The native layouts (grey kept as grey) hold the same picture.
        const TRead native = ReadOurs(path, true);
        ASSERT_FALSE(native.aborted);
        EXPECT_EQ(test::MaxDifference(native.rgb, ours.rgb), 0) << "native layout";
    }
}

// A CMYK JPEG strip holds plain inks: read into RGB it must give the colours
// the same inks give uncompressed.
TEST(TiffJpegCorpus, CmykStripsGiveTheColoursOfTheirInks) {
    VELMORA_REQUIRE_CORPUS();
    REQUIRE_LIBTIFF();
    const fs::path path = test::CorpusDir() / "tiff/jpeg-cmyk-strips.tif";
    test::TempDir dir;
    ASSERT_EQ(TiffcpUncompressed(path, dir / "plain.tif"), 0);
    const TRead jpeg = ReadOurs(path), plain = ReadOurs(dir / "plain.tif");
    ASSERT_FALSE(jpeg.aborted);
    ASSERT_FALSE(plain.aborted);
    EXPECT_EQ(test::MaxDifference(jpeg.rgb, plain.rgb), 0);
}

// libtiff refuses the directory chain of this file after the first page and
// its old-style data is damaged; whatever we make of it, the read ends.
TEST(TiffJpegCorpus, DamagedOldStyleFileEndsCleanly) {
    VELMORA_REQUIRE_CORPUS();
    const TRead r = ReadOurs(test::CorpusDir() / "tiff/corrupt-ojpeg-missing-photometric.tif");
    if (!r.aborted) {
        EXPECT_GT(r.rgb.width, 0);
    }
}

// Old-style JPEG whose tables live in tags: every table is read from the
// file, so a table out of place fails the read instead of reading outside.
TEST(TiffJpegCorpus, OldStyleTablesOutOfPlaceFailCleanly) {
    VELMORA_REQUIRE_CORPUS();
    const fs::path path = test::CorpusDir() / "tiff/ojpeg-ycbcr-subsamp22-tiled.tiff";
    const std::vector<uint8_t> original = test::ReadFileBytes(path);
    TTiffFile t;
    ASSERT_TRUE(ParseTiff(original, t));
    ASSERT_TRUE(t.bigEndian) << "the patches below write big-endian values";
    const TTiffDirectory& d = t.dirs[0];
    ASSERT_EQ(d.Count(519), 3u);
    ASSERT_EQ(d.Count(520), 3u);
    // Where a table array's first offset is stored (arrays of three LONGs
    // lie outside their entries).
    auto arrayAt = [&](uint16_t tag) { return size_t(d.fields.at(tag).valueField); };
    auto put32 = [](std::vector<uint8_t>& f, size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) f[at + size_t(i)] = uint8_t(v >> (24 - 8 * i));
    };
    struct TPatch {
        const char* what;
        uint16_t tag;
        uint32_t offset;  // new first table offset, 0: keep and overwrite the table
    };
    const TPatch patches[] = {
        {"quantisation table past the end", 519, 0xFFFFFF00u},
        {"DC table running past the end", 520, uint32_t(original.size() - 8)},
        {"DC table of more than 256 codes", 520, 0},
    };
    for (const TPatch& patch : patches) {
        SCOPED_TRACE(patch.what);
        std::vector<uint8_t> file = original;
        const size_t at = arrayAt(patch.tag);
        ASSERT_LT(at + 4, file.size());
        ASSERT_EQ(uint32_t(file[at] << 24 | file[at + 1] << 16 | file[at + 2] << 8 | file[at + 3]),
                  d.Value(patch.tag, 0));
        if (patch.offset) {
            put32(file, at, patch.offset);
        } else {
            const size_t table = size_t(d.Value(patch.tag, 0));
            ASSERT_LT(table + 16, file.size());
            std::fill_n(file.begin() + long(table), 16, 0xFF);
        }
        test::TempDir dir;
        test::WriteFileBytes(dir / "patched.tif", file);
        EXPECT_TRUE(ReadOurs(dir / "patched.tif").aborted);
    }
}

// --- writing ---------------------------------------------------------------------

// A smooth colour field with some detail, the kind of picture JPEG is for.
void MakePhoto(TIEBitmap& bmp, int32_t width, int32_t height) {
    bmp.Allocate(width, height, ieRGB24);
    for (int32_t y = 0; y < height; ++y) {
        uint8_t* p = bmp.Scanline(y);
        for (int32_t x = 0; x < width; ++x) {
            p[3 * x] = uint8_t(x * 255 / std::max(width - 1, 1));
            p[3 * x + 1] = uint8_t(y * 255 / std::max(height - 1, 1));
            p[3 * x + 2] = uint8_t(128 + 60 * std::sin(x / 9.0) * std::cos(y / 7.0));
        }
    }
}

// Grey as a JPEG encoder makes it from RGB (the luma weights of YCbCr).
test::PixelImage GrayOf(const test::PixelImage& rgb) {
    test::PixelImage g = rgb;
    for (size_t i = 0; i < g.samples.size(); i += 3) {
        const int v =
            int(std::lround(0.299 * g.samples[i] + 0.587 * g.samples[i + 1] + 0.114 * g.samples[i + 2]));
        g.samples[i] = g.samples[i + 1] = g.samples[i + 2] = uint16_t(v);
    }
    return g;
}

struct TWriteCase {
    const char* name;
    uint8_t jpegColorSpace;  // TiffJpegColorSpace
    uint16_t photometric;    // expected in the file
    uint16_t samples;
    int32_t width, height;
    double minPSNR;  // our reader and libtiff against the source
};

// A page is one JPEG strip, unless it is taller than a JPEG datastream can be.
const TWriteCase kWriteCases[] = {
    {"YCbCr", 2, 6, 3, 45, 29, 30},
    {"YCbCr, 900 x 700", 2, 6, 3, 900, 700, 30},
    {"RGB", 0, 2, 3, 45, 29, 30},
    {"RGB, 900 x 700", 0, 2, 3, 900, 700, 30},
    {"RGB asked as YCbCrK", 4, 2, 3, 64, 40, 30},
    {"grey", 1, 1, 1, 45, 29, 30},
    {"grey, taller than one JPEG", 1, 1, 1, 16, 65600, 30},
    {"CMYK", 3, 5, 4, 64, 40, 30},
};

TEST(TiffJpegWriter, LibtiffAndOurReaderDecodeWhatWeWrite) {
    REQUIRE_LIBTIFF();
    ASSERT_TRUE(TIFFWriterHasJpeg());
    for (const TWriteCase& c : kWriteCases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        TIEBitmap bmp;
        MakePhoto(bmp, c.width, c.height);
        TIOParamsVals p;
        p.BitsPerSample = 8;
        p.SamplesPerPixel = 3;
        p.TiffCompression = tfcJpeg;
        p.TiffJpegColorSpace = c.jpegColorSpace;
        p.TiffJpegQuality = 90;
        const fs::path file = dir / "out.tif";
        ASSERT_TRUE(SaveTIFF(bmp, p, file));
        EXPECT_EQ(p.TiffCompression, tfcJpeg);

        TTiffFile t;
        ASSERT_TRUE(ParseTiffFile(file, t));
        ASSERT_EQ(t.dirs.size(), 1u);
        const TTiffDirectory& d = t.dirs[0];
        EXPECT_EQ(d.Value(259), 7u);
        EXPECT_EQ(d.Value(262), c.photometric);
        EXPECT_EQ(d.Value(277), c.samples);
        EXPECT_FALSE(d.Has(347)) << "strips carry their own tables";
        const uint64_t rps = d.Value(278);
        const uint64_t strips = (uint64_t(c.height) + rps - 1) / rps;
        EXPECT_EQ(d.Count(273), strips);
        EXPECT_EQ(d.Count(279), strips);
        if (strips > 1) {
            EXPECT_EQ(rps % 16, 0u) << "a strip ends inside an MCU row";
        }
        if (c.photometric == 6) {
            EXPECT_EQ(d.Value(530, 0), 2u);
            EXPECT_EQ(d.Value(530, 1), 2u);
        }
        EXPECT_EQ(strips, c.height > 65535 ? 2u : 1u);

        test::PixelImage source = test::BitmapToRGB(bmp);
        if (c.photometric == 1) source = GrayOf(source);
        if (c.photometric == 5) {
            // RGB to inks and back is not lossless by itself: measure the
            // JPEG against the same inks stored uncompressed.
            TIOParamsVals plain = p;
            plain.TiffCompression = tfcNone;
            plain.TiffPhotometric = tfpCMYK;
            plain.SamplesPerPixel = 4;
            ASSERT_TRUE(SaveTIFF(bmp, plain, dir / "inks.tif"));
            const TRead inks = ReadOurs(dir / "inks.tif");
            ASSERT_FALSE(inks.aborted);
            source = inks.rgb;
        }

        std::string messages;
        ASSERT_EQ(TiffcpUncompressed(file, dir / "plain.tif", &messages), 0) << messages;
        const TRead ours = ReadOurs(file);
        ASSERT_FALSE(ours.aborted);
        EXPECT_GE(test::PSNR(ours.rgb, source), c.minPSNR) << "our reader";
        if (c.photometric == 5) {
            // libtiff hands back the stored inks: plain ones, the same our
            // reader finds.
            const TRead inks = ReadOurs(file, true);
            TTiffDirectory pd;
            std::vector<uint8_t> raw;
            ASSERT_TRUE(LibtiffSamples(file, dir, pd, raw));
            ASSERT_EQ(raw.size(), inks.inks.size());
            int worst = 0;
            for (size_t i = 0; i < raw.size(); ++i)
                worst = std::max(worst, std::abs(255 - raw[i] - inks.inks[i]));
            EXPECT_EQ(worst, 0);
        } else {
            std::vector<test::PixelImage> pages;
            ASSERT_TRUE(RenderWithLibtiff(file, pages));
            ASSERT_EQ(pages.size(), 1u);
            EXPECT_GE(test::PSNR(pages[0], source), c.minPSNR) << "libtiff";
            EXPECT_LE(test::MaxDifference(pages[0], ours.rgb), 1) << "libtiff and we disagree";
        }
    }
}

TEST(TiffJpegWriter, QualityComesFromTheTiffGroup) {
    TIEBitmap bmp;
    MakePhoto(bmp, 200, 120);
    std::vector<uint8_t> low, high;
    for (auto [quality, file] : {std::pair{30, &low}, std::pair{95, &high}}) {
        TIOParamsVals p;
        p.TiffCompression = tfcJpeg;
        p.TiffJpegQuality = quality;
        p.JpegQuality = 50;  // the JPEG file group plays no part
        ASSERT_EQ(EncodeToMemory(&bmp, p, *file), 1);
    }
    EXPECT_LT(low.size() * 3 / 2, high.size());
}

// Old-style JPEG, as read from such a file, is written as compression 7,
// which libtiff reads without calling it deprecated.
TEST(TiffJpegWriter, OldStyleRequestWritesCompressionSeven) {
    TIEBitmap bmp;
    MakePhoto(bmp, 64, 48);
    TIOParamsVals p;
    p.TiffCompression = tfcOldJpeg;
    test::TempDir dir;
    ASSERT_TRUE(SaveTIFF(bmp, p, dir / "old.tif"));
    EXPECT_EQ(p.TiffCompression, tfcJpeg);  // what was written is stored back
    std::vector<uint8_t> file = test::ReadFileBytes(dir / "old.tif");
    TTiffFile t;
    ASSERT_TRUE(ParseTiff(file, t));
    EXPECT_EQ(t.dirs[0].Value(259, 0), 7u);
    EXPECT_EQ(t.dirs[0].Count(513), 0u);  // no JPEGInterchangeFormat
    const TRead ours = ReadOurs(dir / "old.tif");
    ASSERT_FALSE(ours.aborted);
    EXPECT_GE(test::PSNR(ours.rgb, test::BitmapToRGB(bmp)), 30);
}

// A strip whose JPEG names a wider or taller picture than the strip is
// refused (libtiff refuses it too), not decoded at its own size.
TEST(TiffJpegWriter, StripLargerThanItsRowsIsRefused) {
    TIEBitmap bmp;
    MakePhoto(bmp, 16, 65600);  // too tall for one JPEG: two strips
    TIOParamsVals p;
    p.TiffCompression = tfcJpeg;
    std::vector<uint8_t> file;
    ASSERT_EQ(EncodeToMemory(&bmp, p, file), 1);
    TTiffFile t;
    ASSERT_TRUE(ParseTiff(file, t));
    ASSERT_GT(t.dirs[0].Count(273), 1u);
    const size_t strip = size_t(t.dirs[0].Value(273, 0));
    // The frame header of the first strip: FF C0, length, precision, height, width.
    size_t sof = strip;
    while (sof + 9 < file.size() && !(file[sof] == 0xFF && file[sof + 1] == 0xC0)) ++sof;
    ASSERT_LT(sof + 9, file.size());
    for (int field : {5, 7}) {  // height, then width
        SCOPED_TRACE(field == 5 ? "taller" : "wider");
        std::vector<uint8_t> patched = file;
        const uint32_t v = uint32_t(patched[sof + field] << 8 | patched[sof + field + 1]) + 8;
        patched[sof + field] = uint8_t(v >> 8);
        patched[sof + field + 1] = uint8_t(v);
        test::TempDir dir;
        test::WriteFileBytes(dir / "patched.tif", patched);
        EXPECT_TRUE(ReadOurs(dir / "patched.tif").aborted);
    }
    test::TempDir dir;
    test::WriteFileBytes(dir / "intact.tif", file);
    EXPECT_FALSE(ReadOurs(dir / "intact.tif").aborted);
}

// The thumbnail directory of an EXIF block: old-style JPEG that names no
// size of its own. A datastream for a picture above the thumbnail limit is
// refused before it is decoded; one within it decodes.
TEST(TiffJpegOldStyle, ThumbnailJpegAboveTheLimitIsRefused) {
    const struct {
        int32_t width, height;
        bool decodes;
    } cases[] = {{160, 120, true}, {401, 16, false}, {16, 1000, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        TIEBitmap picture;
        MakePhoto(picture, c.width, c.height);
        TMemoryStream jpeg;
        TIOParamsVals jp;
        bool failed = false;
        TIEProgressInfo progress;
        progress.AbortFlag = &failed;
        EncodeJPEG(jpeg, picture, jp, progress);
        ASSERT_FALSE(failed);
        // Header, one directory of three entries (Compression 6 and the
        // interchange format's place and length), then the datastream.
        const uint32_t at = 8 + 2 + 3 * 12 + 4;
        std::vector<uint8_t> file = {'I', 'I', 42, 0, 8, 0, 0, 0, 3, 0};
        auto entry = [&](uint16_t tag, uint16_t type, uint32_t value) {
            const uint8_t e[12] = {
                uint8_t(tag),        uint8_t(tag >> 8),    uint8_t(type),       0, 1, 0, 0, 0, uint8_t(value),
                uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
            file.insert(file.end(), e, e + 12);
        };
        entry(259, 3, 6);
        entry(513, 4, at);
        entry(514, 4, uint32_t(jpeg.Bytes().size()));
        file.insert(file.end(), 4, 0);
        ASSERT_EQ(file.size(), at);
        file.insert(file.end(), jpeg.Bytes().begin(), jpeg.Bytes().end());

        TIEMemStream stream(file.data(), int64_t(file.size()));
        TIEBitmap bmp;
        TIOParamsVals params;
        std::unique_ptr<TIEMask> mask;
        bool aborted = false;
        TIEProgressInfo read;
        read.AbortFlag = &aborted;
        int32_t pages = 0;
        DecodeTIFF(bmp, stream, pages, true, false, true, mask, false, read, &params);
        EXPECT_EQ(aborted, !c.decodes);
        if (c.decodes) {
            EXPECT_EQ(bmp.Width(), c.width);
            EXPECT_EQ(bmp.Height(), c.height);
        }
    }
}

// --- files libtiff writes ----------------------------------------------------------

// JPEG TIFFs as libtiff writes them, from an uncompressed file of ours: the
// forms the corpus lacks (RGB data with a JPEGTables stream, which arrives
// unconverted; tiles cut by the image's edge) decode as libtiff decodes them.
TEST(TiffJpegLibtiff, FilesLibtiffWritesDecodeAlike) {
    REQUIRE_LIBTIFF();
    TIEBitmap bmp;
    MakePhoto(bmp, 227, 149);
    TIOParamsVals p;
    p.TiffCompression = tfcNone;
    test::TempDir dir;
    const fs::path plain = dir / "plain.tif";
    ASSERT_TRUE(SaveTIFF(bmp, p, plain));
    const struct {
        const char* name;
        const char* args;
    } variants[] = {
        {"RGB with tables", "-c jpeg:r:90 -r 16"},
        {"YCbCr strips", "-c jpeg:90 -r 32"},
        {"YCbCr tiles cut by the edges", "-c jpeg:90 -t -w 64 -l 48"},
    };
    for (const auto& v : variants) {
        SCOPED_TRACE(v.name);
        const fs::path file = dir / "libtiff.tif";
        fs::remove(file);
        ASSERT_EQ(test::Run(std::string("tiffcp ") + v.args + " " + test::Quote(plain.string()) + " " +
                            test::Quote(file.string()) + " >/dev/null 2>&1"),
                  0);
        TTiffFile t;
        ASSERT_TRUE(ParseTiffFile(file, t));
        ASSERT_EQ(t.dirs[0].Value(259), 7u);
        EXPECT_TRUE(t.dirs[0].Has(347)) << "libtiff shares the tables";
        const TRead ours = ReadOurs(file);
        ASSERT_FALSE(ours.aborted);
        std::vector<test::PixelImage> pages;
        ASSERT_TRUE(RenderWithLibtiff(file, pages));
        EXPECT_EQ(test::MaxDifference(ours.rgb, pages[0]), 0);
        EXPECT_GE(test::PSNR(ours.rgb, test::BitmapToRGB(bmp)), 30);
    }
}

// --- the converter end to end ----------------------------------------------------

TEST(TiffJpegConvert, JpegTiffToJpegAndToJpegTiff) {
    VELMORA_REQUIRE_CORPUS();
    REQUIRE_LIBTIFF();
    const fs::path cli = test::VelmoraCli();
    if (!fs::exists(cli)) GTEST_SKIP() << "command-line program not built";
    const fs::path in = test::CorpusDir() / "tiff/jpeg-ycbcr-strips.tif";
    const TRead source = ReadOurs(in);
    ASSERT_FALSE(source.aborted);
    test::TempDir dir;

    const fs::path jpg = dir / "out.jpg";
    ASSERT_EQ(test::Run(test::Quote(cli.string()) + " convert " + test::Quote(in.string()) + " " +
                        test::Quote(jpg.string()) + " --quality 90"),
              0);
    test::PixelImage viaJpeg;
    ASSERT_TRUE(test::DecodeWithImageMagick(jpg, viaJpeg));
    EXPECT_GE(test::PSNR(viaJpeg, source.rgb), 30);

    const fs::path tif = dir / "out.tif";
    ASSERT_EQ(test::Run(test::Quote(cli.string()) + " convert " + test::Quote(in.string()) + " " +
                        test::Quote(tif.string()) + " --quality 7"),
              0);
    TTiffFile t;
    ASSERT_TRUE(ParseTiffFile(tif, t));
    ASSERT_FALSE(t.dirs.empty());
    EXPECT_EQ(t.dirs[0].Value(259), 7u);
    std::vector<test::PixelImage> pages;
    ASSERT_TRUE(RenderWithLibtiff(tif, pages));
    EXPECT_GE(test::PSNR(pages[0], source.rgb), 30);
}

}  // namespace
}  // namespace velmora
