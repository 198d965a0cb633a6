// Every icon and cursor of the shared corpus, entry by entry, against icotool
// (or ImageMagick where icotool refuses the file).
#include <gtest/gtest.h>

#include <cstring>

#include "io/image_io.h"
#include "io/multi_io.h"
#include "io/views.h"
#include "tests/formats/ico/ico_fixtures.h"

namespace velmora {
namespace {

// One directory entry: its position in the directory and its raw width and height bytes, where 0
// stands for a 256-pixel side, as the entry loop below treats it.
struct CorpusEntry {
    int index;
    int width, height;  // directory bytes
};

// Reads the directory without trusting its count: the count is the little-endian 16-bit value at
// offset 4, and 16-byte entries start at offset 6. The loop stops at the first entry that would
// run past the file. For example, a 38-byte file claiming 3 entries yields two, since entry 2
// would end at 54. Files under 6 bytes yield none.
std::vector<CorpusEntry> ReadEntries(const std::vector<uint8_t>& f) {
    std::vector<CorpusEntry> out;
    if (f.size() < 6) return out;
    const int count = LoadLE16(&f[4]);
    for (int i = 0; i < count && 6 + 16 * size_t(i) + 16 <= f.size(); ++i) {
        const uint8_t* e = &f[6 + 16 * size_t(i)];
        out.push_back({i, e[0], e[1]});
    }
    return out;
}

// icotool's picture of entry `index`, as RGBA; false when icotool refuses.
bool DecodeWithIcotool(const test::fs::path& file, int index, bool cursor, test::PixelImage& out) {
    // A missing tool counts as a refusal, so the caller falls back to ImageMagick.
    if (!test::HaveTool("icotool")) return false;
    test::TempDir dir;
    // icotool numbers entries from 1, hence index + 1; stderr is discarded because a refusal shows
    // only as no PNG being written.
    test::Run(std::string("icotool -x ") + (cursor ? "--cursor" : "--icon") + " -i " +
              std::to_string(index + 1) + " -o " + test::Quote(dir.Path().string()) + " " +
              test::Quote(file.string()) + " 2>/dev/null");
    // The temporary directory starts empty, so the first PNG found is this entry's picture.
    for (const auto& p : test::fs::directory_iterator(dir.Path()))
        if (p.path().extension() == ".png") return test::DecodeRGBAWithImageMagick(p.path().string(), out);
    return false;
}

// Compares a decode with an RGBA reference: alpha everywhere, colours where opaque.
void ExpectSamePicture(const test::Decoded& d, const test::PixelImage& rgba, const char* oracle) {
    test::PixelImage rgb, alpha;
    test::SplitAlpha(rgba, rgb, alpha);
    const test::PixelImage ours = test::BitmapToRGB(d.bitmap);
    // These sizes are asserted so the pixel loop below never reads past either image.
    ASSERT_EQ(ours.width, rgb.width) << oracle;
    ASSERT_EQ(ours.height, rgb.height) << oracle;
    // Alpha must match exactly everywhere, including pixels whose colour is ignored.
    EXPECT_EQ(test::MaxDifference(test::MaskImage(d), alpha), 0) << oracle << " alpha";
    int differing = 0;
    // Colours are compared only where the reference is fully opaque; each differing channel adds
    // one, so a pixel wrong in all three channels counts 3.
    for (int y = 0; y < rgb.height; ++y)
        for (int x = 0; x < rgb.width; ++x)
            if (alpha.At(x, y, 0) == 255)
                for (int c = 0; c < 3; ++c) differing += ours.At(x, y, c) != rgb.At(x, y, c);
    EXPECT_EQ(differing, 0) << oracle << " colours";
}

TEST(IcoCorpus, EveryEntryDecodesLikeIcotoolOrImageMagick) {
    VELMORA_REQUIRE_CORPUS();
    // The test is skipped only when both references are unavailable; each entry needs at least
    // one.
    if (!test::HaveTool("icotool") && test::ImageMagickConvert().empty())
        GTEST_SKIP() << "neither icotool nor ImageMagick is installed";
    int compared = 0;
    for (const char* folder : {"ico", "cur"}) {
        // The folder decides both the decoder's cursor mode and icotool's --cursor or --icon
        // switch.
        const bool cursor = std::string(folder) == "cur";
        for (const auto& file : test::CorpusFiles(folder)) {
            const auto bytes = test::ReadFileBytes(file.Path());
            const auto entries = ReadEntries(bytes);
            // Files marked corrupt must make the decoder abort; their entries are never compared.
            if (file.Corrupt()) {
                EXPECT_TRUE(test::DecodeIconBytes(bytes, test::IconDecodeOptions{.cursor = cursor})->aborted)
                    << file.file;
                continue;
            }
            ASSERT_FALSE(entries.empty()) << file.file;
            for (const CorpusEntry& e : entries) {
                // Entries of 256 pixels are reached by index only when they are the only one.
                if ((e.width == 0 || e.height == 0) && entries.size() > 1) continue;
                SCOPED_TRACE(file.file + " entry " + std::to_string(e.index));
                auto d =
                    test::DecodeIconBytes(bytes, test::IconDecodeOptions{.cursor = cursor, .index = e.index});
                // Aborting here ends this file's entries, since ASSERT returns from the test.
                ASSERT_FALSE(d->aborted);
                test::PixelImage ref;
                if (DecodeWithIcotool(file.Path(), e.index, cursor, ref)) {
                    ExpectSamePicture(*d, ref, "icotool");
                } else {
                    // ImageMagick's [n] suffix counts from 0, so the index is passed unchanged.
                    const std::string input = file.Path().string() + "[" + std::to_string(e.index) + "]";
                    ASSERT_TRUE(test::DecodeRGBAWithImageMagick(input, ref)) << "no oracle reads it";
                    ExpectSamePicture(*d, ref, "ImageMagick");
                }
                ++compared;
            }
        }
    }
    // The floor keeps the test from passing when skips or refusals leave almost nothing compared.
    EXPECT_GE(compared, 25);
}

TEST(IcoCorpus, LoadsThroughTheImageIO) {
    VELMORA_REQUIRE_CORPUS();
    // The I/O layer turns the decoder's mask into the alpha channel.
    TIEImageIO io;
    // The expected alpha of 0 at the corner comes from this file's 32-bit entry.
    io.LoadImageFile((test::CorpusDir() / "ico/bmp-32bpp-alpha.ico").string());
    ASSERT_FALSE(io.Aborted());
    EXPECT_EQ(io.Params().FileType, fkICO);
    ASSERT_TRUE(io.Bitmap()->HasAlphaChannel());
    EXPECT_EQ(io.Bitmap()->Alpha(0, 0), 0);
    // The same TIEImageIO is reused, so each load or probe replaces the previous parameters.
    io.LoadImageFile((test::CorpusDir() / "cur/hand.cur").string());
    ASSERT_FALSE(io.Aborted());
    EXPECT_EQ(io.Params().FileType, fkCUR);
    EXPECT_EQ(io.Params().CurHotSpotX, 15);
    // Probes find the kind and the size without pixels.
    io.ProbeFileParams((test::CorpusDir() / "ico/multiple-bit-depths.ico").string());
    EXPECT_EQ(io.Params().FileType, fkICO);
    EXPECT_EQ(io.Params().Width, 32);
    EXPECT_EQ(io.Params().ImageCount, 9);
    // A cursor file without entries must not be recognised as any type.
    io.ProbeFileParams((test::CorpusDir() / "cur/no-cursors.cur").string());
    EXPECT_EQ(io.Params().FileType, fkUnknown);
}

TEST(IcoCorpus, MultiImageLoadingReadsEveryEntry) {
    VELMORA_REQUIRE_CORPUS();
    TIEMultiView pages;
    TIEMultiIO multi;
    // The view is attached before loading, so every page lands in it.
    multi.SetAttachedMView(&pages);
    multi.LoadPagesFromFile((test::CorpusDir() / "ico/multiple-bit-depths.ico").string());
    ASSERT_FALSE(multi.Aborted);
    ASSERT_EQ(pages.ImageCount(), 9);
    // Expected widths, in the file's directory order.
    const int sizes[9] = {32, 16, 48, 32, 16, 48, 32, 24, 16};
    for (int i = 0; i < 9; ++i) {
        EXPECT_EQ(pages.GetBitmap(i)->Width(), sizes[i]) << i;
        EXPECT_EQ(multi.PageParams(i)->FileType, fkICO) << i;
    }
    EXPECT_TRUE(pages.GetBitmap(8)->HasAlphaChannel());  // 32-bit entries keep their alpha
}

}  // namespace
}  // namespace velmora
