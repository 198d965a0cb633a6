// GIF codec: frames against ImageMagick's coalesced frames, the LZW codec,
// the encoder's tables and blocks checked by giftext and ImageMagick, and the
// damaged and hostile files.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "entry/convert.h"
#include "formats/gif/gif.h"
#include "formats/gif/gif_lzw.h"
#include "formats/params.h"
#include "image/bitmap.h"
#include "image/mask.h"
#include "io/image_io.h"
#include "io/multi_io.h"
#include "io/progress.h"
#include "io/stream.h"
#include "io/stream_util.h"
#include "io/views.h"
#include "tests/support/test_support.h"

namespace velmora {
namespace {

using test::PixelImage;

// --- building GIF files ---------------------------------------------------------

struct TFrame {
    // Position and size of the frame on the logical screen, written as the image descriptor's
    // little-endian fields.
    int left = 0, top = 0, width = 1, height = 1;
    // One palette index per pixel, row by row, width*height of them; ImageData passes the pointer
    // straight to the encoder.
    std::vector<uint8_t> indexes;
    std::vector<TRGB> local;  // empty: none
    // Goes into the low three bits of the descriptor's packed byte, where a table of
    // 2^(localBits+1) entries is expected to follow.
    int localBits = 0;        // size field of the local table
    // When true, a graphic control extension with disposal, delay and transparency is written
    // before the descriptor; when false those fields are ignored.
    bool control = false;
    uint8_t disposal = 0, transparentIndex = 0;
    bool transparent = false;
    int delay = 0;
    bool interlaced = false;
    // Minimum LZW code size given to GifLZWEncode; the default 2 fits the four-entry tables used
    // here.
    int codeBits = 2;
};

// Encodes the frame's indexes into a memory stream and returns its bytes: the minimum code size
// byte, the data sub-blocks and the zero-length block that ends them.
std::vector<uint8_t> ImageData(const TFrame& f) {
    TMemoryStream s;
    GifLZWEncode(s, f.height, f.width, f.codeBits, f.indexes.data(), f.interlaced);
    return s.Bytes();
}

// Low byte first, as every 16-bit field in GIF is stored.
void Put16(std::vector<uint8_t>& v, int x) {
    v.push_back(uint8_t(x));
    v.push_back(uint8_t(x >> 8));
}

// Each entry goes out as three bytes in r, g, b order, with no padding up to a power of two.
void PutTable(std::vector<uint8_t>& v, const std::vector<TRGB>& t) {
    for (const TRGB& c : t) v.insert(v.end(), {c.r, c.g, c.b});
}

// `global` holds 2^(globalBits + 1) entries, or none.
std::vector<uint8_t> MakeGif(int screenW, int screenH, const std::vector<TRGB>& global, int globalBits,
                             uint8_t background, const std::vector<TFrame>& frames) {
    // The six-byte header and the seven-byte logical screen descriptor put the first byte after
    // them at offset 13, which the tests use when they patch bytes.
    std::vector<uint8_t> g = {'G', 'I', 'F', '8', '9', 'a'};
    Put16(g, screenW);
    Put16(g, screenH);
    // Bit 0x80 marks a global table and the low three bits give its size; the colour resolution
    // and sort bits stay zero.
    g.push_back(uint8_t(global.empty() ? 0 : 0x80 | globalBits));
    g.push_back(background);
    // Pixel aspect ratio byte; zero means none is given.
    g.push_back(0);
    PutTable(g, global);
    for (const TFrame& f : frames) {
        if (f.control) {
            // Extension introducer, graphic control label and block size 4; the packed byte has
            // the transparency flag in bit 0 and the disposal method shifted into bits 2-4.
            g.insert(g.end(), {0x21, 0xF9, 4, uint8_t((f.transparent ? 1 : 0) | f.disposal << 2)});
            Put16(g, f.delay);
            // Transparent index, then the zero block terminator.
            g.insert(g.end(), {f.transparentIndex, 0});
        }
        // Image separator; the ten-byte descriptor starts here, so its packed byte is 9 bytes on.
        g.push_back(0x2C);
        Put16(g, f.left);
        Put16(g, f.top);
        Put16(g, f.width);
        Put16(g, f.height);
        // Bit 0x40 marks interlacing, and ImageData is given the same flag so that the rows really
        // are stored in pass order.
        g.push_back(uint8_t((f.local.empty() ? 0 : 0x80 | f.localBits) | (f.interlaced ? 0x40 : 0)));
        PutTable(g, f.local);
        const auto data = ImageData(f);
        g.insert(g.end(), data.begin(), data.end());
    }
    // Trailer that ends the file.
    g.push_back(0x3B);
    return g;
}

// Four entries, the size globalBits 1 declares; tests read indexes 2 and 3 back through these
// values.
const std::vector<TRGB> kFour = {{0, 0, 0}, {255, 255, 255}, {0, 0, 255}, {255, 0, 0}};  // B,G,R

// --- decoding helpers -----------------------------------------------------------

struct TGifDecoded {
    TIEBitmap bitmap;
    // Tests expect it to be null when there is no graphic control extension or when no pixel uses
    // the transparent index.
    std::unique_ptr<TIEMask> mask;
    TIOParamsVals params;
    int32_t count = -1;
    // Set through progress.AbortFlag when the decoder gives up; this is how these tests see a
    // refused file.
    bool aborted = false;
};

// Loads image `index` from an in-memory copy of bytes. `native` asks for the palette layout
// instead of RGB; `paramsOnly` asks for the count and parameters and leaves the bitmap empty.
void Decode(const std::vector<uint8_t>& bytes, TGifDecoded& d, int index = 0, bool native = false,
            bool paramsOnly = false) {
    d.params.GifImageIndex = index;
    d.params.NativePixelFormat = native;
    TIEMemStream s(bytes.data(), int64_t(bytes.size()));
    TIEProgressInfo progress;
    progress.AbortFlag = &d.aborted;
    DecodeGIF(s, d.bitmap, d.count, false, d.mask, paramsOnly, progress, d.params);
}

// RGB of the pixels that show (transparent ones read as black) and alpha,
// side by side in four channels.
PixelImage Visible(const PixelImage& rgb, const PixelImage& alpha) {
    // Starts with no samples; four are appended for each pixel.
    PixelImage out{rgb.width, rgb.height, 4, 255, {}};
    for (size_t i = 0; i < size_t(rgb.width) * rgb.height; ++i) {
        const uint16_t a = alpha.samples[i];
        // Hiding the colour under alpha 0 lets two decoders that differ only in the RGB of
        // invisible pixels still compare equal.
        for (int c = 0; c < 3; ++c) out.samples.push_back(a ? rgb.samples[3 * i + size_t(c)] : 0);
        out.samples.push_back(a);
    }
    return out;
}

PixelImage Visible(const TIEBitmap& bmp) { return Visible(test::BitmapToRGB(bmp), test::BitmapAlpha(bmp)); }

// Frame `frame` of a file as ImageMagick composes it (-coalesce), or every
// frame when `frame` is negative (then `frames` gets them all).
bool ImageMagickFrames(const test::fs::path& file, int frame, std::vector<PixelImage>& frames) {
    const std::string convert = test::ImageMagickConvert();
    // Without ImageMagick there is nothing to compare against, so callers get false.
    if (convert.empty()) return false;
    test::TempDir tmp;
    // The [n] suffix selects a single frame; without it every frame is written, numbered through
    // the %03d pattern.
    const std::string input = frame >= 0 ? file.string() + "[" + std::to_string(frame) + "]" : file.string();
    // -alpha on forces a fourth channel, so each PAM holds RGBA as the split below expects.
    if (test::Run(convert + " " + test::Quote(input) + " -coalesce -alpha on -depth 8 " +
                  test::Quote("pam:" + (tmp / "f-%03d.pam").string()) + " 2>/dev/null") != 0)
        return false;
    frames.clear();
    // Reads f-000.pam, f-001.pam and so on, stopping at the first file that is missing or
    // unreadable.
    for (int k = 0;; ++k) {
        char name[32];
        std::snprintf(name, sizeof name, "f-%03d.pam", k);
        PixelImage img;
        if (!test::fs::exists(tmp / name) || !test::ReadPNM(tmp / name, img)) break;
        // Any other channel count means the output is not the RGBA the loop below assumes.
        if (img.channels != 4) return false;
        PixelImage rgb{img.width, img.height, 3, 255, {}}, alpha{img.width, img.height, 1, 255, {}};
        for (size_t i = 0; i < img.samples.size(); i += 4) {
            rgb.samples.insert(rgb.samples.end(), {img.samples[i], img.samples[i + 1], img.samples[i + 2]});
            alpha.samples.push_back(img.samples[i + 3]);
        }
        frames.push_back(Visible(rgb, alpha));
    }
    // Writing no frame at all counts as failure.
    return !frames.empty();
}

// --- decoding ----------------------------------------------------------------------

TEST(GifDecode, CorpusFrameZeroMatchesImageMagick) {
    VELMORA_REQUIRE_CORPUS();
    if (test::ImageMagickConvert().empty()) GTEST_SKIP() << "ImageMagick not installed";
    int checked = 0;
    for (const auto& e : test::CorpusFiles("gif")) {
        SCOPED_TRACE(e.file);
        TIEImageIO io;
        io.LoadImageFile(e.Path().string());
        // The corpus marks some files as corrupt; the loader must abort on those, and they are not
        // compared.
        if (e.Corrupt()) {
            EXPECT_TRUE(io.Aborted());
            continue;
        }
        ASSERT_FALSE(io.Aborted());
        std::vector<PixelImage> ref;
        ASSERT_TRUE(ImageMagickFrames(e.Path(), 0, ref));
        // Visible colour and alpha must match ImageMagick's frame 0 exactly.
        EXPECT_EQ(test::MaxDifference(Visible(*io.Bitmap()), ref[0]), 0);
        ++checked;
    }
    // Stops the test from passing while it checks almost nothing, for instance with an empty
    // corpus directory.
    EXPECT_GE(checked, 20);
}

TEST(GifDecode, EveryFrameOfAnimatedFilesMatchesImageMagick) {
    VELMORA_REQUIRE_CORPUS();
    if (test::ImageMagickConvert().empty()) GTEST_SKIP() << "ImageMagick not installed";
    // ImageMagick 6 is left out for restore-to-background: it paints parts of
    // the screen no frame has touched opaque black (see the next test).
    for (const char* name : {"animation-4-frames.gif", "dispose-none.gif", "dispose-restore-previous.gif",
                             "images-combine.gif", "animated-large-palette-changes.gif"}) {
        SCOPED_TRACE(name);
        const auto path = test::CorpusDir() / "gif" / name;
        std::vector<PixelImage> ref;
        ASSERT_TRUE(ImageMagickFrames(path, -1, ref));
        TIEMultiView view;
        TIEMultiIO multi;
        // The view receives every page that LoadPagesFromFile decodes.
        multi.SetAttachedMView(&view);
        multi.LoadPagesFromFile(path.string());
        EXPECT_FALSE(multi.Aborted);
        // One page for each coalesced ImageMagick frame.
        ASSERT_EQ(view.ImageCount(), int32_t(ref.size()));
        for (int32_t k = 0; k < view.ImageCount(); ++k) {
            SCOPED_TRACE(k);
            EXPECT_EQ(test::MaxDifference(Visible(*view.GetBitmap(k)), ref[size_t(k)]), 0);
            const TIOParamsVals& p = *multi.PageParams(k);
            EXPECT_EQ(p.FileType, fkGIF);
            EXPECT_EQ(p.ImageIndex, k);
            EXPECT_EQ(p.GifDisposal, 2);
            // A single frame loaded on its own is the same picture.
            if (k == int32_t(ref.size()) - 1 || k == 1) {
                TIEImageIO io;
                io.Params().SetImageIndex(k);
                io.LoadImageFile(path.string());
                ASSERT_FALSE(io.Aborted());
                EXPECT_EQ(test::MaxDifference(Visible(*io.Bitmap()), ref[size_t(k)]), 0);
            }
        }
    }
}

TEST(GifDecode, RestoreToBackgroundClearsToTransparent) {
    VELMORA_REQUIRE_CORPUS();
    // Four 1x1 white frames at (0,0), (1,0), (1,1), (0,1) on a 2x2 screen, each
    // removed (to the transparent background) before the next is drawn.
    const auto path = test::CorpusDir() / "gif" / "dispose-restore-background.gif";
    TIEMultiView view;
    TIEMultiIO multi;
    multi.SetAttachedMView(&view);
    multi.LoadPagesFromFile(path.string());
    ASSERT_EQ(view.ImageCount(), 4);
    // Screen position of the single lit pixel in each frame, in drawing order.
    const int at[4][2] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
    for (int k = 0; k < 4; ++k) {
        SCOPED_TRACE(k);
        TIEBitmap& bmp = *view.GetBitmap(k);
        ASSERT_EQ(bmp.Width(), 2);
        ASSERT_EQ(bmp.Height(), 2);
        for (int y = 0; y < 2; ++y)
            for (int x = 0; x < 2; ++x) {
                const bool lit = x == at[k][0] && y == at[k][1];
                // Every pixel except the lit one must be fully transparent, which shows that the
                // previous frame was cleared rather than painted opaque.
                EXPECT_EQ(bmp.Alpha(x, y), lit ? 255 : 0) << x << "," << y;
                if (lit) {
                    EXPECT_EQ(bmp.ReadPixelAsColor(x, y), (TRGB{255, 255, 255}));
                }
            }
    }
}

TEST(GifDecode, FrameDelaysAndInsertionPositions) {
    VELMORA_REQUIRE_CORPUS();
    const auto path = test::CorpusDir() / "gif" / "animation-4-frames.gif";
    TIEMultiView view;
    TIEMultiIO multi;
    multi.SetAttachedMView(&view);
    multi.LoadPagesFromFile(path.string());
    // A second load of the same file appends to the view, so it holds the four frames twice.
    multi.LoadPagesFromFile(path.string());
    ASSERT_EQ(view.ImageCount(), 8);
    // The view gives delays in milliseconds.
    EXPECT_EQ(view.ImageDelay(0), 500);  // 50 hundredths
    // Page 6 is the third frame of the second load; its parameters still report index 6 and the
    // file's path.
    EXPECT_EQ(multi.PageParams(6)->ImageIndex, 6);
    EXPECT_EQ(multi.PageParams(6)->FileName, path.string());
}

TEST(GifDecode, LayoutsAndMasks) {
    std::vector<TRGB> blackWhite = {{0, 0, 0}, {255, 255, 255}};
    TFrame f;
    f.width = 9;
    f.height = 2;
    f.indexes.assign(18, 1);
    TGifDecoded bw;
    // globalBits 0 declares a two-entry table, and every pixel uses index 1, which is white.
    Decode(MakeGif(9, 2, blackWhite, 0, 0, {f}), bw);
    ASSERT_FALSE(bw.aborted);
    // A palette of exactly black and white decodes to the one-bit layout.
    ASSERT_EQ(bw.bitmap.Layout(), ieBW1);
    for (int x = 0; x < 9; ++x) EXPECT_TRUE(bw.bitmap.PixelBit(x, 1)) << x;
    EXPECT_FALSE(bw.mask);  // no graphic control extension: no mask

    std::vector<TRGB> redBlue = {{0, 0, 255}, {255, 0, 0}};
    TGifDecoded rb, native;
    // Two colours other than black and white give RGB24 unless native is asked for, which keeps
    // the palette and the indexes.
    Decode(MakeGif(9, 2, redBlue, 0, 0, {f}), rb);
    EXPECT_EQ(rb.bitmap.Layout(), ieRGB24);
    EXPECT_EQ(rb.bitmap.ReadPixelAsColor(3, 0), (TRGB{255, 0, 0}));
    Decode(MakeGif(9, 2, redBlue, 0, 0, {f}), native, 0, true);
    EXPECT_EQ(native.bitmap.Layout(), iePal8);
    EXPECT_EQ(native.bitmap.PaletteColors(), 2);
    EXPECT_EQ(native.bitmap.PixelByte(3, 0), 1);

    // Transparent index 2 of a four-entry table.
    TFrame t;
    t.width = 2;
    t.height = 2;
    t.indexes = {0, 2, 3, 2};
    t.control = true;
    t.transparent = true;
    t.transparentIndex = 2;
    t.delay = 7;
    t.disposal = 1;
    TGifDecoded tr;
    // Background index 3 picks kFour[3]. globalBits 1 means four entries, so BitsPerSample comes
    // back as 2.
    Decode(MakeGif(2, 2, kFour, 1, 3, {t}), tr);
    ASSERT_TRUE(tr.mask);
    // Pixel (1,0) has the transparent index 2, while (0,1) has index 3 and stays opaque.
    EXPECT_EQ(tr.mask->GetPixel(1, 0), 0);
    EXPECT_EQ(tr.mask->GetPixel(0, 1), 255);
    EXPECT_TRUE(tr.params.GifTransparent);
    EXPECT_EQ(tr.params.GifTransparentColor, (TRGB{0, 0, 255}));
    EXPECT_EQ(tr.params.GifBackground, (TRGB{255, 0, 0}));
    EXPECT_EQ(tr.params.GifDelay, 7);
    EXPECT_EQ(tr.params.GifDisposal, 1);
    EXPECT_EQ(tr.params.BitsPerSample, 2);
    EXPECT_EQ(tr.params.ColorMapCount(), 4);
    // Transparency declared but unused: no mask.
    t.indexes = {0, 1, 3, 0};
    TGifDecoded unused;
    Decode(MakeGif(2, 2, kFour, 1, 3, {t}), unused);
    EXPECT_FALSE(unused.mask);
}

TEST(GifDecode, IndexesOutsideTheTableReadAsBlack) {
    // A two-entry table, pixels and the transparent and background indexes at 3.
    std::vector<TRGB> two = {{10, 20, 30}, {40, 50, 60}};
    TFrame f;
    f.width = 3;
    f.height = 1;
    f.indexes = {0, 3, 1};
    f.control = true;
    f.transparent = true;
    // Transparent index 7 and background index 9 both point past the two entries.
    f.transparentIndex = 7;
    TGifDecoded d;
    Decode(MakeGif(3, 1, two, 0, 9, {f}), d);
    ASSERT_FALSE(d.aborted);
    EXPECT_EQ(d.bitmap.ReadPixelAsColor(0, 0), (TRGB{10, 20, 30}));
    // Pixel index 3 lies outside the table and reads as black.
    EXPECT_EQ(d.bitmap.ReadPixelAsColor(1, 0), (TRGB{0, 0, 0}));
    EXPECT_EQ(d.params.GifBackground, (TRGB{0, 0, 0}));
    EXPECT_EQ(d.params.GifTransparentColor, (TRGB{0, 0, 0}));
    // No colour table at all: a grey ramp of the descriptor's size.
    TFrame g;
    g.width = 4;
    g.height = 1;
    g.indexes = {0, 1, 2, 3};
    g.localBits = 1;
    std::vector<uint8_t> gif = MakeGif(4, 1, {}, 0, 0, {g});
    // With no global table the descriptor starts at 13, and +9 is its packed byte: size field 1 is
    // kept and the table flag is dropped, so no table is present.
    gif[13 + 9] = 0x01;  // size field 1 without the table flag
    TGifDecoded ramp;
    Decode(gif, ramp);
    ASSERT_FALSE(ramp.aborted);
    // Size field 1 means four entries, so the ramp steps by 255/3 = 85: index 1 gives 85 and index
    // 3 gives 255.
    EXPECT_EQ(ramp.bitmap.ReadPixelAsColor(1, 0), (TRGB{85, 85, 85}));
    EXPECT_EQ(ramp.bitmap.ReadPixelAsColor(3, 0), (TRGB{255, 255, 255}));
}

TEST(GifDecode, CountingAndMissingImages) {
    TFrame f;
    f.indexes = {1};
    const auto gif = MakeGif(1, 1, kFour, 1, 0, {f, f});
    TGifDecoded probe;
    // paramsOnly finds the count without decoding pixels, so the bitmap stays empty.
    Decode(gif, probe, 0, false, true);
    EXPECT_FALSE(probe.aborted);
    EXPECT_TRUE(probe.bitmap.IsEmpty());
    EXPECT_EQ(probe.count, 2);
    TGifDecoded third;
    // Indexes count from 0, so index 3 is past both images.
    Decode(gif, third, 3);
    EXPECT_TRUE(third.aborted);  // there is no image 3 to load
    EXPECT_EQ(third.count, 2);
    EXPECT_EQ(third.params.ImageCount, 2);
    EXPECT_TRUE(third.bitmap.IsEmpty());
    TIEImageIO io;
    io.Params().SetImageIndex(3);
    // The same refusal through the I/O layer.
    io.LoadImageBuffer(gif.data(), int64_t(gif.size()), fkGIF);
    EXPECT_TRUE(io.Aborted());
}

TEST(GifDecode, FramesAreClippedToTheScreen) {
    // The second frame reaches past the 4x3 screen on the right and bottom.
    TFrame a, b;
    // The first frame covers the whole 4x3 screen in white (index 1).
    a.width = 4;
    a.height = 3;
    a.indexes.assign(12, 1);
    // The second frame starts at (2,1) and is 5x5 of index 3; only columns 2-3 of rows 1-2 fall on
    // the screen.
    b.left = 2;
    b.top = 1;
    b.width = 5;
    b.height = 5;
    b.indexes.assign(25, 3);
    const auto gif = MakeGif(4, 3, kFour, 1, 0, {a, b});
    TIEImageIO io;
    io.Params().SetImageIndex(1);
    io.LoadImageBuffer(gif.data(), int64_t(gif.size()), fkGIF);
    ASSERT_FALSE(io.Aborted());
    const TIEBitmap& bmp = *io.Bitmap();
    ASSERT_EQ(bmp.Width(), 4);
    ASSERT_EQ(bmp.Height(), 3);
    // (1,2) lies outside the second frame and keeps the first frame's white, while (3,2) is
    // covered by the second frame.
    EXPECT_EQ(bmp.ReadPixelAsColor(1, 2), (TRGB{255, 255, 255}));
    EXPECT_EQ(bmp.ReadPixelAsColor(3, 2), kFour[3]);
    EXPECT_FALSE(bmp.HasAlphaChannel());  // every pixel covered
    EXPECT_EQ(io.Params().GifLeft, 0);
    EXPECT_EQ(io.Params().GifDisposal, 2);
}

TEST(GifDecode, DamagedAndHostileData) {
    TFrame f;
    f.width = f.height = 4;
    f.indexes.assign(16, 2);
    const auto good = MakeGif(4, 4, kFour, 1, 0, {f});
    // The image data is the last part before the one-byte trailer, so this is the offset of its
    // minimum code size byte.
    const size_t codeSize = good.size() - 1 - ImageData(f).size();
    for (uint8_t bad : {uint8_t(0), uint8_t(1), uint8_t(10), uint8_t(200)}) {
        auto gif = good;
        // Each value is either refused as a code size or misreads the codes written at size 2;
        // either way the load must abort.
        gif[codeSize] = bad;
        TGifDecoded d;
        Decode(gif, d);
        EXPECT_TRUE(d.aborted) << int(bad);
    }
    // Data cut off: what is there decodes, the rest stays index 0.
    auto cut = good;
    // Keeps the code size byte, one length byte and two data bytes, and drops the rest of the
    // data, its terminator and the trailer.
    cut.resize(codeSize + 4);
    // The length byte now matches the two data bytes left.
    cut[codeSize + 1] = 2;
    TGifDecoded partial;
    Decode(cut, partial);
    EXPECT_FALSE(partial.aborted);
    // A 65535 x 65535 frame announced with a few bytes of data is refused
    // before anything is allocated for it.
    auto huge = good;
    // 13 + 12 skips the header, the screen descriptor and the four-entry global table; +5 and +7
    // are the descriptor's width and height.
    StoreLE16(&huge[13 + 12 + 5], 65535);
    StoreLE16(&huge[13 + 12 + 7], 65535);
    TGifDecoded h;
    Decode(huge, h);
    EXPECT_TRUE(h.aborted);
    TGifDecoded notGif;
    // A wrong signature must be refused.
    Decode({'G', 'I', 'X', '8', '9', 'a', 0, 0, 0, 0, 0, 0, 0, 0}, notGif);
    EXPECT_TRUE(notGif.aborted);
}

// --- LZW -------------------------------------------------------------------------------

TEST(GifLZW, RoundTripsAtEveryCodeSize) {
    // A fixed seed gives the same data on every run.
    std::mt19937 rng(7);
    for (int bits = 1; bits <= 8; ++bits) {
        for (bool interlaced : {false, true}) {
            SCOPED_TRACE(std::to_string(bits) + (interlaced ? " interlaced" : ""));
            const int w = 97, h = 61;
            std::vector<uint8_t> in(size_t(w) * h);
            // Runs and noise, so that the table fills and clears.
            for (size_t i = 0; i < in.size(); ++i)
                in[i] = uint8_t((i / 7 % 3 ? rng() : i / 5) % (1u << bits));
            TMemoryStream s;
            ASSERT_TRUE(GifLZWEncode(s, h, w, bits, in.data(), interlaced));
            s.SetPosition(0);
            // Filled with 0xEE so that pixels the decoder does not write are likely to differ from
            // the input.
            std::vector<uint8_t> out(in.size(), 0xEE);
            ASSERT_TRUE(GifLZWDecode(s, h, w, out.data(), interlaced));
            EXPECT_EQ(out, in);
            // The decoder consumes the stream exactly, up to and including its terminator.
            EXPECT_EQ(s.Position(), s.Size());
        }
    }
}

// The codes of an encoded stream, read back with the decoder's widths.
std::vector<int> Codes(const std::vector<uint8_t>& stream, std::vector<int>* blockSizes) {
    // The first byte is the minimum code size; sub-blocks follow, each a length byte and that many
    // bytes, until a zero length.
    const int minSize = stream[0];
    std::vector<uint8_t> data;
    for (size_t p = 1; p < stream.size() && stream[p] != 0; p += 1 + stream[p]) {
        // Block lengths are collected so callers can check how the encoder splits its data.
        blockSizes->push_back(stream[p]);
        data.insert(data.end(), stream.begin() + ptrdiff_t(p + 1),
                    stream.begin() + ptrdiff_t(p + 1 + stream[p]));
    }
    std::vector<int> codes;
    const int clear = 1 << minSize;
    // As in a GIF decoder, codes start one bit wider than the minimum size, and the first free
    // table slot is clear + 2, after the clear and end codes.
    int width = minSize + 1, next = clear + 2;
    uint32_t acc = 0;
    int bits = 0;
    size_t pos = 0;
    bool first = true;
    for (;;) {
        // Codes are packed least significant bit first, so each new byte goes above the bits still
        // held.
        while (bits < width && pos < data.size()) {
            acc |= uint32_t(data[pos++]) << bits;
            bits += 8;
        }
        // Running out of data in the middle of a code ends the read without an end code.
        if (bits < width) break;
        const int code = int(acc & ((1u << width) - 1));
        acc >>= width;
        bits -= width;
        codes.push_back(code);
        if (code == clear) {
            width = minSize + 1;
            next = clear + 2;
            first = true;
            continue;
        }
        if (code == clear + 1) break;
        // Each code after the first one following a clear adds a table entry. With minimum size 2
        // (clear 4, next 6, width 3), the second code makes next 7 and the third makes it 8 =
        // 1<<3, so the fourth code is read at 4 bits. Growth stops at 4096 entries and at 12 bits.
        if (!first && next < 4096 && ++next == (1 << width) && width < 12) ++width;
        first = false;
    }
    return codes;
}

TEST(GifLZW, EncoderStreamShape) {
    std::mt19937 rng(3);
    const int w = 300, h = 200;
    std::vector<uint8_t> in(size_t(w) * h);
    // Random bytes compress poorly, so the 4096-entry table fills up and clear codes must recur.
    for (auto& v : in) v = uint8_t(rng());
    TMemoryStream s;
    ASSERT_TRUE(GifLZWEncode(s, h, w, 8, in.data(), false));
    std::vector<int> blocks;
    const auto codes = Codes(s.Bytes(), &blocks);
    EXPECT_EQ(s.Bytes()[0], 8);
    // The last byte is the zero-length block that ends the data.
    EXPECT_EQ(s.Bytes().back(), 0);
    ASSERT_FALSE(codes.empty());
    EXPECT_EQ(codes.front(), 256);  // a clear code first
    EXPECT_EQ(codes.back(), 257);
    EXPECT_GT(std::count(codes.begin(), codes.end(), 256), 1);  // random data fills the table
    for (size_t i = 0; i + 1 < blocks.size(); ++i) EXPECT_EQ(blocks[i], 254);
    for (int c : codes) EXPECT_LT(c, 4096);
    // Deeper sources are written with 8-bit codes, shallower with 2.
    for (int bits : {16, 0}) {
        TMemoryStream t;
        GifLZWEncode(t, h, w, bits, in.data(), false);
        EXPECT_EQ(t.Bytes()[0], bits ? 8 : 2);
    }
}

TEST(GifLZW, InterlacedRowsGoInPassOrder) {
    const uint8_t rows[3] = {1, 2, 3};
    TMemoryStream s;
    // Three rows one pixel wide, written interlaced.
    ASSERT_TRUE(GifLZWEncode(s, 3, 1, 2, rows, true));
    s.SetPosition(0);
    uint8_t plain[3] = {};
    // Reading back without deinterlacing shows the stored order. Pass 1 holds row 0, pass 2 has no
    // row, pass 3 holds row 2 and pass 4 holds row 1, so the values come out 1, 3, 2.
    ASSERT_TRUE(GifLZWDecode(s, 3, 1, plain, false));
    EXPECT_EQ(plain[0], 1);
    EXPECT_EQ(plain[1], 3);
    EXPECT_EQ(plain[2], 2);
    int pass = 0;
    std::vector<int> order = {0};
    // GifNextRow returns the row after y in pass order and updates `pass`; a result of 11 or more
    // ends the walk. The passes start at rows 0, 4, 2 and 1 with steps of 8, 8, 4 and 2.
    for (int y = 0; (y = GifNextRow(y, 11, true, pass)) < 11;) order.push_back(y);
    EXPECT_EQ(order, (std::vector<int>{0, 8, 4, 2, 6, 10, 1, 3, 5, 7, 9}));
}

TEST(GifLZW, FailureLeavesTheStreamWhereItWas) {
    // Code size 2, then one block: clear, 0, and code 7 beyond the next free one (6).
    const std::vector<uint8_t> bad = {2, 2, 0xC4, 0x01, 0};
    TIEMemStream s(bad.data(), int64_t(bad.size()));
    uint8_t out[4] = {};
    EXPECT_FALSE(GifLZWDecode(s, 2, 2, out, false));
    // After the failed decode the stream is back where it started, not left partway through the
    // data.
    EXPECT_EQ(s.Position(), 0);
    // A code size followed at once by the terminator has no codes at all, which also fails.
    const std::vector<uint8_t> empty = {2, 0};
    TIEMemStream e(empty.data(), int64_t(empty.size()));
    EXPECT_FALSE(GifLZWDecode(e, 2, 2, out, false));
}

// --- encoding ----------------------------------------------------------------------

std::vector<uint8_t> EncodeToBytes(TIEBitmap& bmp, TIOParamsVals& params, bool* aborted = nullptr) {
    TMemoryStream out;
    // EncodeGIF signals failure through the abort flag; callers that pass `aborted` receive it.
    bool flag = false;
    TIEProgressInfo progress;
    progress.AbortFlag = &flag;
    EncodeGIF(out, bmp, params, progress);
    if (aborted) *aborted = flag;
    return out.Bytes();
}

void Paint(TIEBitmap& bmp, int w, int h, int colours) {
    ASSERT_TRUE(bmp.Allocate(w, h, ieRGB24));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // A colour index made from x, y and x*y, cycling through `colours` values.
            const int c = (x * 7 + y * 3 + (x * y) % 5) % colours;
            bmp.SetPixelRGB(x, y, TRGB{uint8_t(c * 29), uint8_t(255 - c * 3), uint8_t(c * 71)});
        }
}

bool GiftextPasses(const std::vector<uint8_t>& gif, std::string* out) {
    test::TempDir tmp;
    test::WriteFileBytes(tmp / "o.gif", gif);
    // Passes only when giftext exits with status 0 and prints its normal-end message; stderr is
    // merged into `out`.
    return test::Run("giftext " + test::Quote((tmp / "o.gif").string()) + " 2>&1", out) == 0 &&
           out->find("GIF file terminated normally") != std::string::npos;
}

TEST(GifEncode, OutputPassesGiftextAndDecodesAlikeInImageMagick) {
    if (!test::HaveTool("giftext") || test::ImageMagickConvert().empty()) GTEST_SKIP() << "oracles missing";
    const struct {
        const char* name;
        int colours, bits;
        bool alpha, interlaced;
    } cases[] = {
        {"few colours", 12, 8, false, false},      {"photo-like, quantized", 4000, 8, false, false},
        {"interlaced", 30, 5, false, true},        {"alpha", 40, 8, true, false},
        {"alpha, 1 bit asked", 3, 1, true, false}, {"16-bit source depth", 20, 16, false, false},
        {"bilevel colours", 2, 1, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TIEBitmap bmp;
        Paint(bmp, 37, 23, c.colours);
        // For the 4000-colour case the paint is replaced by a gradient that is distinct at each of
        // the 851 pixels, which forces quantization.
        if (c.colours > 255) {
            for (int y = 0; y < 23; ++y)
                for (int x = 0; x < 37; ++x)
                    bmp.SetPixelRGB(x, y, TRGB{uint8_t(x * 7), uint8_t(y * 11), uint8_t(x * y)});
        }
        if (c.alpha)
            for (int y = 0; y < 23; ++y)
                for (int x = 0; x < 37; ++x)
                    if ((x + 2 * y) % 7 == 0) bmp.SetAlpha(x, y, x % 3 ? 0 : 100);
        TIOParamsVals params;
        params.BitsPerSample = c.bits;
        params.GifInterlaced = c.interlaced;
        // An empty comment and one longer than a sub-block, to check how comments are written and
        // read back.
        params.GifComments = {"first", "", std::string(300, 'x')};
        bool aborted = true;
        const auto gif = EncodeToBytes(bmp, params, &aborted);
        ASSERT_FALSE(aborted);
        std::string log;
        EXPECT_TRUE(GiftextPasses(gif, &log)) << log;
        test::TempDir tmp;
        test::WriteFileBytes(tmp / "o.gif", gif);
        std::vector<PixelImage> ref;
        ASSERT_TRUE(ImageMagickFrames(tmp / "o.gif", 0, ref));
        TIEImageIO io;
        io.LoadImageFile((tmp / "o.gif").string());
        ASSERT_FALSE(io.Aborted());
        // The two decoders must agree exactly on what the encoder wrote.
        EXPECT_EQ(test::MaxDifference(Visible(*io.Bitmap()), ref[0]), 0);
        // Where the image has few enough colours, they are kept exactly; any
        // pixel that is not opaque becomes transparent.
        PixelImage want = Visible(bmp);
        // Alpha is sample 3 of each pixel; any pixel below 255 is zeroed in all four samples, the
        // way Visible shows a transparent pixel.
        for (size_t i = 3; i < want.samples.size(); i += 4)
            if (want.samples[i] != 255)
                want.samples[i] = want.samples[i - 1] = want.samples[i - 2] = want.samples[i - 3] = 0;
        // Exact colours are expected only below 255 colours; the quantized case is checked against
        // ImageMagick alone.
        if (c.colours < 255) {
            EXPECT_EQ(test::MaxDifference(Visible(*io.Bitmap()), want), 0);
        }
        // The empty comment is dropped, and the 300-character comment comes back as two comments
        // of 255 and 45, split at the sub-block limit.
        EXPECT_EQ(io.Params().GifComments,
                  (std::vector<std::string>{"first", std::string(255, 'x'), std::string(45, 'x')}));
    }
}

TEST(GifEncode, TablesAndBlocks) {
    TIEBitmap bmp;
    Paint(bmp, 16, 16, 300);
    // Row 3 is made fully transparent.
    for (int x = 0; x < 16; ++x) bmp.SetAlpha(x, 3, 0);
    TIOParamsVals params;
    params.GifComments = {"abc"};
    params.GifDelay = 12;
    const auto gif = EncodeToBytes(bmp, params);
    // Leaves room for the header, the screen descriptor, a 768-byte table and the extensions read
    // below.
    ASSERT_GT(gif.size(), 13u + 768 + 8 + 10);
    EXPECT_EQ(std::string(gif.begin(), gif.begin() + 6), "GIF89a");
    // 0xF7 packs the table flag, colour resolution 7 and size field 7, that is 2^(7+1) = 256
    // entries.
    EXPECT_EQ(gif[10], 0xF7);  // global table of 256 entries
    // The graphic control extension directly follows the 768-byte global table.
    const uint8_t* gce = &gif[13 + 768];
    EXPECT_EQ(gce[0], 0x21);
    EXPECT_EQ(gce[1], 0xF9);
    EXPECT_EQ(gce[3], 0x01 | 2 << 2);  // transparent, disposal 2
    EXPECT_EQ(LoadLE16(gce + 4), 12);
    EXPECT_EQ(gce[6], 255);  // the reserved index
    // Encoding also sets GifTransparent in the params passed in.
    EXPECT_TRUE(params.GifTransparent);
    const std::vector<uint8_t> comment = {0x21, 0xFE, 3, 'a', 'b', 'c', 0, 0x3B};
    // The comment extension comes last: introducer, comment label, one 3-byte sub-block and its
    // terminator, then the trailer.
    EXPECT_TRUE(std::equal(comment.begin(), comment.end(), gif.end() - 8));
    TGifDecoded d;
    Decode(gif, d);
    ASSERT_TRUE(d.mask);
    // Row 3 was made transparent, so its mask is 0; row 4 is opaque.
    for (int x = 0; x < 16; ++x) EXPECT_EQ(d.mask->GetPixel(x, 3), 0);
    EXPECT_EQ(d.mask->GetPixel(0, 4), 255);
    // Without comments there is no comment extension.
    params.GifComments = {""};
    const auto plain = EncodeToBytes(bmp, params);
    EXPECT_EQ(plain[plain.size() - 2], 0);  // the image data terminator, then the trailer
    EXPECT_NE(plain[plain.size() - 3], 0xFE);
}

TEST(GifEncode, TallUniformImageComesBack) {
    // Far taller than 65000 rows, and a few hundred bytes of data: honest.
    TIEBitmap bmp;
    ASSERT_TRUE(bmp.Allocate(1, 65500, ieRGB24));
    // Fill and ColorToRGB take the same packed value, so the bottom row must come back as the
    // filled colour.
    bmp.Fill(0x3366CC);
    TIOParamsVals params;
    const auto gif = EncodeToBytes(bmp, params);
    // One colour repeated lets the LZW strings grow with each run, so the file stays small despite
    // its height.
    EXPECT_LT(gif.size(), 2000u);
    TGifDecoded d;
    Decode(gif, d);
    ASSERT_FALSE(d.aborted);
    EXPECT_EQ(d.bitmap.Height(), 65500);
    EXPECT_EQ(d.bitmap.ReadPixelAsColor(0, 65499), ColorToRGB(0x3366CC));
}

TEST(GifEncode, PositionKeepsTheImageOnTheScreen) {
    TIEBitmap bmp;
    Paint(bmp, 5, 4, 3);
    TIOParamsVals params;
    params.GifLeft = 10;
    params.GifTop = 2;
    const auto gif = EncodeToBytes(bmp, params);
    // The logical screen is widened to left + width = 15 and top + height = 6 so that the image
    // fits on it.
    EXPECT_EQ(LoadLE16(&gif[6]), 15);
    EXPECT_EQ(LoadLE16(&gif[8]), 6);
    TGifDecoded d;
    Decode(gif, d);
    // The decoded frame keeps its offset of 10 and its own width of 5.
    EXPECT_EQ(d.params.GifLeft, 10);
    EXPECT_EQ(d.bitmap.Width(), 5);
}

// --- through the I/O layer -------------------------------------------------------

TEST(GifConversion, PngAlphaBecomesTransparencyAndAnimationsTheirCanvas) {
    VELMORA_REQUIRE_CORPUS();
    test::TempDir tmp;
    TIEConvertRequest rq;
    rq.InputFile = (test::CorpusDir() / "png" / "rgba-8bit.png").string();
    rq.OutputFile = (tmp / "a.gif").string();
    ASSERT_EQ(RunConversion(rq).Status, TIEConvertStatus::Ok);
    TIEImageIO png, gif;
    png.LoadImageFile(rq.InputFile);
    gif.LoadImageFile(rq.OutputFile);
    ASSERT_FALSE(gif.Aborted());
    const PixelImage a = test::BitmapAlpha(*png.Bitmap()), b = test::BitmapAlpha(*gif.Bitmap());
    ASSERT_EQ(a.samples.size(), b.samples.size());
    // Alpha is reduced to two levels: fully opaque stays 255 and anything else becomes 0.
    for (size_t i = 0; i < a.samples.size(); ++i) ASSERT_EQ(b.samples[i], a.samples[i] == 255 ? 255 : 0) << i;

    // GIF to GIF keeps the transparent pixels.
    rq.InputFile = (test::CorpusDir() / "gif" / "transparent.gif").string();
    rq.OutputFile = (tmp / "t.gif").string();
    ASSERT_EQ(RunConversion(rq).Status, TIEConvertStatus::Ok);
    TIEImageIO in, out;
    in.LoadImageFile(rq.InputFile);
    out.LoadImageFile(rq.OutputFile);
    // Visible colour and alpha must survive a decode, an encode and a second decode.
    EXPECT_EQ(test::MaxDifference(Visible(*in.Bitmap()), Visible(*out.Bitmap())), 0);

    // The first frame of an animation on the whole logical screen.
    rq.InputFile = (test::CorpusDir() / "gif" / "dispose-restore-background.gif").string();
    rq.OutputFile = (tmp / "d.png").string();
    ASSERT_EQ(RunConversion(rq).Status, TIEConvertStatus::Ok);
    TIEImageIO d;
    d.LoadImageFile(rq.OutputFile);
    // The output covers the 2x2 logical screen, not just the first frame's 1x1 image.
    EXPECT_EQ(d.Bitmap()->Width(), 2);
    EXPECT_EQ(d.Bitmap()->Height(), 2);
}

// Minimum code sizes up to 11 occur in valid files (codes stay within 12
// bits). Each stream here sends every pixel as a literal code behind a clear,
// written by hand rather than by our encoder; giftopnm, whose LZW reader is
// its own, reads such streams too. The decode must give exactly the indexes.
TEST(GifDecode, LargeMinimumCodeSizes) {
    struct Case {
        int minSize;
        // Says whether the decoder must return the exact indexes, or may refuse the stream.
        bool accepted;
    };
    const Case cases[] = {{2, true}, {8, true}, {10, true}, {11, true}, {12, false}, {1, false}};
    std::vector<TRGB> palette;
    // Sixteen colours, the table size the screen descriptor declares below.
    for (int i = 0; i < 16; ++i) palette.push_back(TRGB{uint8_t(16 * i), uint8_t(255 - 16 * i), uint8_t(i)});
    std::vector<uint8_t> indexes(100);
    // Values stay in 0-3, so each is a literal below the clear code from size 2 upward.
    for (size_t i = 0; i < indexes.size(); ++i) indexes[i] = uint8_t((i * 7 + i / 10) % 4);
    for (const Case& c : cases) {
        SCOPED_TRACE("minimum code size " + std::to_string(c.minSize));
        // Codes least significant bit first. After each literal but the first
        // the decoder adds a table entry; 99 of them never reach the next
        // width at sizes 10 and 11 (clear 2048: codes are 12 bits from the start).
        const int clear = 1 << c.minSize;
        // Same rules as the Codes helper: start one bit above the minimum size, with the first
        // free entry after the clear and end codes.
        int width = c.minSize + 1, next = clear + 2;
        std::vector<uint8_t> codes;
        uint32_t acc = 0;
        int bits = 0;
        // Appends a code at the current width, low bits first, and flushes every whole byte.
        auto put = [&](int code) {
            acc |= uint32_t(code) << bits;
            bits += width;
            while (bits >= 8) {
                codes.push_back(uint8_t(acc));
                acc >>= 8;
                bits -= 8;
            }
        };
        put(clear);
        for (size_t i = 0; i < indexes.size(); ++i) {
            put(indexes[i]);
            // Follows the decoder's table growth: each literal after the first adds an entry. At
            // size 2 the width reaches 4 after the third literal and 7 by the end, as next climbs
            // from 6 to 105; at size 8 next ends at 357 and the width stays 9.
            if (i > 0 && next < 4096 && ++next == (1 << width) && width < 12) ++width;
        }
        put(clear + 1);
        // Flushes the last partial byte.
        if (bits > 0) codes.push_back(uint8_t(acc));
        // Header and a 10x10 screen descriptor; 0x83 declares a global table of 2^(3+1) = 16
        // entries.
        std::vector<uint8_t> g = {'G', 'I', 'F', '8', '9', 'a', 10, 0, 10, 0, 0x83, 0, 0};
        PutTable(g, palette);
        // Image descriptor at (0,0), 10x10, with no local table and no interlacing, then the
        // minimum code size under test.
        g.insert(g.end(), {0x2C, 0, 0, 0, 0, 10, 0, 10, 0, 0, uint8_t(c.minSize)});
        // Splits the codes into sub-blocks of at most 255 bytes.
        for (size_t at = 0; at < codes.size(); at += 255) {
            const size_t n = std::min<size_t>(255, codes.size() - at);
            g.push_back(uint8_t(n));
            g.insert(g.end(), codes.begin() + long(at), codes.begin() + long(at + n));
        }
        // A zero-length block ends the data, and 0x3B ends the file.
        g.insert(g.end(), {0, 0x3B});
        TGifDecoded d;
        // Native layout lets the indexes be compared directly.
        Decode(g, d, 0, true);
        if (!c.accepted) {
            // A refused size may either abort or just yield no image.
            EXPECT_TRUE(d.aborted || d.bitmap.IsEmpty());
            continue;
        }
        ASSERT_FALSE(d.aborted);
        ASSERT_EQ(d.bitmap.Layout(), iePal8);
        for (int32_t y = 0; y < 10; ++y)
            for (int32_t x = 0; x < 10; ++x)
                ASSERT_EQ(d.bitmap.PixelByte(x, y), indexes[size_t(y * 10 + x)]) << x << "," << y;
        if (test::HaveTool("giftopnm")) {
            test::TempDir tmp;
            test::WriteFileBytes(tmp / "c.gif", g);
            PixelImage ref;
            ASSERT_EQ(test::Run("giftopnm " + test::Quote((tmp / "c.gif").string()) + " >" +
                                test::Quote((tmp / "c.ppm").string()) + " 2>/dev/null"),
                      0);
            ASSERT_TRUE(test::ReadPNM(tmp / "c.ppm", ref));
            // giftopnm writes a PPM, so the comparison goes through RGB.
            EXPECT_EQ(test::MaxDifference(test::BitmapToRGB(d.bitmap), ref), 0);
        }
    }
}

}  // namespace
}  // namespace velmora
