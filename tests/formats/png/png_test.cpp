// PNG codec: decoding against pngtopnm on the corpus, the native layouts,
// the parameters read from chunks, the encoder's choice of colour type with
// exact round trips checked by pngcheck, and the failure paths.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "entry/convert.h"
#include "formats/params.h"
#include "formats/png/png.h"
#include "image/bitmap.h"
#include "image/layout_conversion.h"
#include "image/mask.h"
#include "io/image_io.h"
#include "io/progress.h"
#include "io/stream.h"
#include "io/stream_util.h"
#include "io/views.h"
#include "tests/support/test_support.h"

namespace velmora {
namespace {

using test::PixelImage;

// Holds everything one decode produces. The bitmap sits behind a unique_ptr so that returning the
// struct by value does not move the pixel object. `aborted` and `result` are filled only through
// the pointers DecodeBytes gives to the progress record.
struct TDecoded {
    std::unique_ptr<TIEBitmap> bitmap = std::make_unique<TIEBitmap>();
    TIOParamsVals params;
    bool aborted = false;
    TIEResult result;  // the failure's or the warning's reason
};

// Decodes from memory. The progress record's AbortFlag and Result point into the returned struct,
// so a refusal or warning ends up in `d` and not in a local. `native` asks for the file's own
// layouts instead of RGB, and `headerOnly` asks for parameters only. The progress record is not
// used after DecodePNG returns, so returning `d` is fine.
TDecoded DecodeBytes(const std::vector<uint8_t>& bytes, bool native = false, bool headerOnly = false) {
    TDecoded d;
    d.params.NativePixelFormat = native;
    TIEMemStream s(bytes.data(), int64_t(bytes.size()));
    TIEProgressInfo progress;
    progress.AbortFlag = &d.aborted;
    progress.Result = &d.result;
    DecodePNG(s, *d.bitmap, d.params, headerOnly, progress);
    return d;
}

TDecoded DecodeFile(const test::fs::path& path, bool native = false) {
    return DecodeBytes(test::ReadFileBytes(path), native);
}

// Encodes into memory and returns whatever bytes were written, even after an abort. The abort flag
// is local and copied out only when the caller passes somewhere to put it. No Result pointer is
// set, so reasons for failure are not collected here.
std::vector<uint8_t> Encode(TIEBitmap& bmp, TIOParamsVals& params, const TIEMask* mask = nullptr,
                            bool* aborted = nullptr) {
    TMemoryStream out;
    bool flag = false;
    TIEProgressInfo progress;
    progress.AbortFlag = &flag;
    EncodePNG(out, bmp, params, mask, progress);
    if (aborted) *aborted = flag;
    return out.Bytes();
}

// The opacity plane of a bitmap as the save path hands it to the encoder.
TIEMask MaskOf(TIEBitmap& bmp) {
    TIEMask m;
    bmp.AlphaChannel()->MaskFromImage(m);
    return m;
}

// IHDR bit depth and colour type.
std::pair<int, int> Header(const std::vector<uint8_t>& png) {
    // Bit depth and colour type sit at offsets 24 and 25. That is the 8-byte signature, plus 4
    // bytes of length, 4 of type, and the 4-byte width and 4-byte height. A file shorter than 33
    // bytes (8 plus a whole 25-byte IHDR chunk) gives {-1, -1}, which no expected pair matches.
    if (png.size() < 33) return {-1, -1};
    return {png[24], png[25]};
}

// The chunk types in file order.
std::vector<std::string> Chunks(const std::vector<uint8_t>& png) {
    std::vector<std::string> out;
    // Each chunk takes 12 + len bytes: 4 for length, 4 for type, the data, and 4 for CRC. Scanning
    // starts after the signature and stops once fewer than 12 bytes are left.
    for (size_t p = 8; p + 12 <= png.size();) {
        const uint32_t len = LoadBE32(&png[p]);
        out.emplace_back(reinterpret_cast<const char*>(&png[p + 4]), 4);
        p += 12 + size_t(len);
    }
    return out;
}

std::vector<uint8_t> ChunkData(const std::vector<uint8_t>& png, const std::string& type) {
    std::vector<uint8_t> out;
    for (size_t p = 8; p + 12 <= png.size();) {
        const uint32_t len = LoadBE32(&png[p]);
        // Data from every chunk of the given type is joined in file order. Split IDAT chunks
        // therefore form one zlib stream, and several tEXt chunks become one byte string.
        if (std::memcmp(&png[p + 4], type.data(), 4) == 0)
            out.insert(out.end(), png.begin() + ptrdiff_t(p + 8), png.begin() + ptrdiff_t(p + 8 + len));
        p += 12 + size_t(len);
    }
    return out;
}

// Scales a reference picture's samples to 8 bits the way the decoder does:
// 16-bit samples keep their high byte, low depths are replicated.
PixelImage To8Bit(PixelImage img) {
    // This mirrors the decoder's scaling. For example, 0x1234 at maxval 65535 becomes 0x12. A
    // 4-bit 7 at maxval 15 becomes 7*255/15 = 119 = 0x77, and a 1-bit 1 becomes 255.
    for (auto& v : img.samples) {
        if (img.maxval == 65535)
            v = uint16_t(v >> 8);
        else if (img.maxval != 255)
            v = uint16_t(v * 255 / img.maxval);
    }
    img.maxval = 255;
    return img;
}

PixelImage Gray(const PixelImage& img) {
    // Grey references are widened to three equal samples so they can be compared with BitmapToRGB.
    // Images with any other channel count pass through unchanged.
    if (img.channels != 1) return img;
    PixelImage rgb = img;
    rgb.channels = 3;
    rgb.samples.clear();
    for (uint16_t v : img.samples) rgb.samples.insert(rgb.samples.end(), {v, v, v});
    return rgb;
}

// The colours of the pixels that show: fully transparent ones read as black,
// since a palette keeps one colour for all of them.
PixelImage VisibleRGB(const TIEBitmap& bmp) {
    PixelImage rgb = test::BitmapToRGB(bmp);
    const PixelImage a = test::BitmapAlpha(bmp);
    // A palette keeps only one colour for all fully transparent pixels, so the colour of alpha-0
    // pixels is not compared.
    for (size_t i = 0; i < a.samples.size(); ++i)
        if (a.samples[i] == 0) rgb.samples[3 * i] = rgb.samples[3 * i + 1] = rgb.samples[3 * i + 2] = 0;
    return rgb;
}

bool PngCheckPasses(const std::vector<uint8_t>& png, std::string* log = nullptr) {
    test::TempDir tmp;
    const auto path = tmp / "out.png";
    test::WriteFileBytes(path, png);
    std::string out;
    // stderr is merged into the log so pngcheck's complaints show in the failure message. Only the
    // exit status decides the result.
    const int rc = test::Run("pngcheck -v " + test::Quote(path.string()) + " 2>&1", &out);
    if (log) *log = out;
    return rc == 0;
}

// --- decoding ---------------------------------------------------------------------

// The colours of a PNG file as pngtopnm gives them, or ImageMagick when
// pngtopnm reduces the samples to the bits an sBIT chunk calls significant.
bool ReferenceColours(const test::fs::path& file, const test::TempDir& tmp, PixelImage& out) {
    const auto pnm = tmp / "ref.pnm", log = tmp / "log.txt";
    // Verbose output goes to a log file so it can be searched for the significant-bits notice. If
    // the tool fails, the function returns false and the caller's ASSERT stops on that file.
    if (test::Run("pngtopnm -verbose " + test::Quote(file.string()) + " > " + test::Quote(pnm.string()) +
                  " 2> " + test::Quote(log.string())) != 0)
        return false;
    const auto bytes = test::ReadFileBytes(log);
    const std::string text(bytes.begin(), bytes.end());
    // The samples as stored: no conversion of a linear-gamma file to sRGB.
    if (text.find("fewer significant bits") != std::string::npos)
        return test::DecodeWithImageMagick(file, out, "-set colorspace sRGB");
    return test::ReadPNM(pnm, out);
}

// The opacity as libvips gives it (its last band when it has alpha): pngtopnm
// and ImageMagick 6 both miss a truecolour tRNS key.
bool ReferenceAlpha(const test::fs::path& file, const test::TempDir& tmp, int width, int height,
                    PixelImage& out) {
    std::string bands;
    // The band count tells whether there is an alpha band. With 1 or 3 bands the reference is a
    // fully opaque 8-bit plane at the decoded size, because the file has no alpha.
    if (test::Run("vipsheader -f bands " + test::Quote(file.string()), &bands) != 0) return false;
    const int n = std::stoi(bands);
    if (n == 1 || n == 3) {
        out = PixelImage{width, height, 1, 255, std::vector<uint16_t>(size_t(width) * height, 255)};
        return true;
    }
    const auto pgm = tmp / "alpha.pgm";
    // The last band index is n - 1, so band 3 of an RGBA file or band 1 of a grey+alpha file. A
    // 16-bit band is brought to 8 bits by To8Bit in the caller.
    return test::Run("vips extract_band " + test::Quote(file.string()) + " " + test::Quote(pgm.string()) +
                     " " + std::to_string(n - 1)) == 0 &&
           test::ReadPNM(pgm, out);
}

TEST(PngDecode, CorpusMatchesTheOracles) {
    // Every corpus file must either match both references exactly or, if it is marked corrupt,
    // carry a failing result with a message.
    VELMORA_REQUIRE_CORPUS();
    if (!test::HaveTool("pngtopnm") || !test::HaveTool("vips"))
        GTEST_SKIP() << "pngtopnm or vips not installed";
    test::TempDir tmp;
    int checked = 0;
    for (const auto& e : test::CorpusFiles("png")) {
        SCOPED_TRACE(e.file);
        TDecoded d = DecodeFile(e.Path());
        if (e.Corrupt()) {
            // Refused, or kept with a warning that says what is wrong.
            EXPECT_FALSE(d.result.IsOk());
            EXPECT_FALSE(d.result.Message.empty());
            continue;
        }
        ASSERT_FALSE(d.aborted);
        PixelImage ref, alpha;
        ASSERT_TRUE(ReferenceColours(e.Path(), tmp, ref));
        // The reference is scaled to 8 bits and widened from grey before the exact comparison,
        // because the default decode gives 8-bit RGB.
        EXPECT_EQ(test::MaxDifference(test::BitmapToRGB(*d.bitmap), Gray(To8Bit(ref))), 0);
        ASSERT_TRUE(ReferenceAlpha(e.Path(), tmp, d.bitmap->Width(), d.bitmap->Height(), alpha));
        EXPECT_EQ(test::MaxDifference(test::BitmapAlpha(*d.bitmap), To8Bit(alpha)), 0);
        ++checked;
    }
    // The minimum count keeps a corpus with few usable files, or one where most files are marked
    // corrupt, from passing with little checked.
    EXPECT_GE(checked, 40);
}

TEST(PngDecode, LayoutsFollowDepthColourTypeAndNativeSetting) {
    VELMORA_REQUIRE_CORPUS();
    // Each row is a file, whether native layouts were asked for, and the expected layout and
    // alpha. Palettes become RGB24 unless native was asked for. 1-bit grey is ieBW1 either way.
    // Native 16-bit grey is ieGray16, but native 4-bit grey and native 16-bit RGBA still come out
    // as ieRGB24.
    const struct {
        const char* file;
        bool native;
        TIEPixelLayout layout;
        bool alpha;
    } cases[] = {
        {"gray-1bit.png", false, ieBW1, false},        {"palette-1bit.png", false, ieRGB24, false},
        {"palette-4bit.png", false, ieRGB24, false},   {"palette-8bit.png", true, iePal8, false},
        {"palette-8bit.png", false, ieRGB24, false},   {"trns-palette-bkgd.png", false, ieRGB24, true},
        {"trns-palette-bkgd.png", true, iePal8, true}, {"gray-16bit.png", true, ieGray16, false},
        {"gray-16bit.png", false, ieRGB24, false},     {"gray-8bit.png", true, ieGray8, false},
        {"gray-4bit.png", true, ieRGB24, false},       {"rgba-16bit.png", true, ieRGB24, true},
        {"gray-alpha-8bit.png", false, ieRGB24, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.file) + (c.native ? " native" : ""));
        TDecoded d = DecodeFile(test::CorpusDir() / "png" / c.file, c.native);
        ASSERT_FALSE(d.aborted);
        EXPECT_EQ(d.bitmap->Layout(), c.layout);
        EXPECT_EQ(d.bitmap->HasAlphaChannel(), c.alpha);
        // A native palette bitmap is expected to report 256 entries, whatever the length of the
        // file's PLTE.
        if (c.layout == iePal8) {
            EXPECT_EQ(d.bitmap->PaletteColors(), 256);
        }
    }
}

TEST(PngDecode, NativeLayoutsKeepTheFileSamples) {
    VELMORA_REQUIRE_CORPUS();
    if (!test::HaveTool("pngtopnm")) GTEST_SKIP() << "pngtopnm not installed";
    test::TempDir tmp;
    // 16-bit grey: every sample as a little-endian word.
    const auto gray16 = test::CorpusDir() / "png" / "gray-16bit.png";
    TDecoded d = DecodeFile(gray16, true);
    ASSERT_EQ(d.bitmap->Layout(), ieGray16);
    PixelImage ref;
    ASSERT_EQ(
        test::Run("pngtopnm " + test::Quote(gray16.string()) + " > " + test::Quote((tmp / "g.pgm").string())),
        0);
    ASSERT_TRUE(test::ReadPNM(tmp / "g.pgm", ref));
    ASSERT_EQ(ref.maxval, 65535);
    int mismatches = 0;
    for (int y = 0; y < ref.height; ++y)
        for (int x = 0; x < ref.width; ++x) mismatches += d.bitmap->PixelWord(x, y) != ref.At(x, y, 0);
    EXPECT_EQ(mismatches, 0);

    // A document's platform raster holds 16-bit grey as 8-bit: the high bytes.
    TIEImageView doc;
    // Native loading through a view still yields ieGray8 here. The check is that each byte equals
    // the reference's high byte, so 0x1234 is held as 0x12.
    doc.IO().SetNativePixelFormat(true);
    doc.IO().LoadImageFile(gray16.string());
    ASSERT_FALSE(doc.IO().Aborted());
    ASSERT_EQ(doc.Bitmap().Layout(), ieGray8);
    mismatches = 0;
    for (int y = 0; y < ref.height; ++y)
        for (int x = 0; x < ref.width; ++x)
            mismatches += doc.Bitmap().PixelByte(x, y) != ref.At(x, y, 0) >> 8;
    EXPECT_EQ(mismatches, 0);

    // 8-bit palette: indexes and palette; tRNS gives the alpha of each index.
    TDecoded p = DecodeFile(test::CorpusDir() / "png" / "trns-palette-bkgd.png", true);
    TDecoded rgb = DecodeFile(test::CorpusDir() / "png" / "trns-palette-bkgd.png", false);
    ASSERT_EQ(p.bitmap->Layout(), iePal8);
    // Native palette decoding and RGB decoding of the same file must give the same colours and the
    // same alpha per pixel. That shows tRNS is applied per palette index.
    EXPECT_EQ(test::MaxDifference(test::BitmapToRGB(*p.bitmap), test::BitmapToRGB(*rgb.bitmap)), 0);
    EXPECT_EQ(test::MaxDifference(test::BitmapAlpha(*p.bitmap), test::BitmapAlpha(*rgb.bitmap)), 0);
}

TEST(PngDecode, ParametersFromTheChunks) {
    VELMORA_REQUIRE_CORPUS();
    const auto dir = test::CorpusDir() / "png";
    TDecoded phys = DecodeFile(dir / "phys-chunk.png");
    // 1000 pixels per metre is 1000 * 0.0254 = 25.4 dpi, kept as 25.
    EXPECT_EQ(phys.params.DpiX, 25);  // 1000 pixels per metre
    EXPECT_EQ(phys.params.DpiY, 25);
    TDecoded none = DecodeFile(dir / "rgb-8bit.png");
    // With no pHYs chunk the resolution falls back to 300.
    EXPECT_EQ(none.params.DpiX, 300);
    EXPECT_EQ(none.params.SamplesPerPixel, 3);
    EXPECT_EQ(none.params.BitsPerSample, 8);
    EXPECT_EQ(none.params.ImageCount, 1);

    TDecoded pal = DecodeFile(dir / "palette-4bit.png");
    // A palette file reports one 4-bit sample per pixel, and its palette shows up as a non-empty
    // colour map.
    EXPECT_EQ(pal.params.SamplesPerPixel, 1);
    EXPECT_EQ(pal.params.BitsPerSample, 4);
    EXPECT_GT(pal.params.ColorMapCount(), 0);
    EXPECT_TRUE(DecodeFile(dir / "interlaced-rgb-8bit.png").params.PngInterlaced);
    EXPECT_EQ(DecodeFile(dir / "gray-alpha-16bit.png").params.SamplesPerPixel, 2);

    // bKGD at the file's depth: an 8-bit red and a palette index.
    EXPECT_EQ(DecodeFile(dir / "trns-rgb.png").params.PngBackground, (TRGB{0, 0, 255}));
    TDecoded idx = DecodeFile(dir / "trns-palette-bkgd.png");
    // A palette file's bKGD holds an index. The background is the colour-map entry at that index,
    // 245 in this file.
    EXPECT_EQ(idx.params.PngBackground, idx.params.ColorMap.at(245));
    EXPECT_EQ(DecodeFile(dir / "trns-gray16.png").params.PngBackground, (TRGB{255, 255, 255}));
}

TEST(PngDecode, TextChunksOfEveryKind) {
    VELMORA_REQUIRE_CORPUS();
    const auto dir = test::CorpusDir() / "png";
    TDecoded t = DecodeFile(dir / "text-chunk.png");
    // Key and value lists are kept in parallel. The first key is expected to be Title.
    ASSERT_EQ(t.params.PngTextKeys.size(), 6u);
    EXPECT_EQ(t.params.PngTextKeys[0], "Title");
    EXPECT_EQ(t.params.PngTextKeys.size(), t.params.PngTextValues.size());
    TDecoded z = DecodeFile(dir / "ztxt-chunk.png");
    EXPECT_EQ(z.params.PngTextKeys.size(), 6u);  // 2 tEXt and 4 zTXt
    // Values from zTXt chunks are expected to be decompressed, so none is empty.
    for (const auto& v : z.params.PngTextValues) EXPECT_FALSE(v.empty());
    TDecoded i = DecodeFile(dir / "itxt-chunk.png");
    EXPECT_EQ(i.params.PngTextKeys.size(), 6u);
    // Chunks after the image data are read too; the header-only read sees
    // only those before it.
    const auto after = test::ReadFileBytes(dir / "photo-rgb-text-chunks.png");
    // This file has three text chunks after its image data. A full decode reads all of them, while
    // a header-only read stops before them and sees none.
    EXPECT_EQ(DecodeBytes(after).params.PngTextKeys.size(), 3u);
    EXPECT_EQ(DecodeBytes(after, false, true).params.PngTextKeys.size(), 0u);
}

TEST(PngDecode, HeaderOnlyFillsParametersWithoutPixels) {
    VELMORA_REQUIRE_CORPUS();
    TDecoded d = DecodeBytes(test::ReadFileBytes(test::CorpusDir() / "png" / "itxt-chunks-2400x2000.png"),
                             false, true);
    EXPECT_FALSE(d.aborted);
    // A header-only read leaves the bitmap unallocated but still fills in the IHDR size.
    EXPECT_TRUE(d.bitmap->IsEmpty());
    EXPECT_EQ(d.params.Width, 2400);
    EXPECT_EQ(d.params.Height, 2000);
}

TEST(PngDecode, TruncatedDataKeepsTheRowsBeforeTheDamage) {
    VELMORA_REQUIRE_CORPUS();
    TDecoded d = DecodeFile(test::CorpusDir() / "png" / "truncated-image.png");
    // Truncation is reported as a warning, not an abort. The message names the last row decoded,
    // the full width is allocated, and some decoded rows are non-zero.
    EXPECT_FALSE(d.aborted);
    EXPECT_EQ(d.result.Code, TIEResultCode::Truncated);
    EXPECT_NE(d.result.Message.find("after row"), std::string::npos) << d.result.Message;
    ASSERT_EQ(d.bitmap->Width(), 640);
    EXPECT_FALSE(d.bitmap->IsAllZero());
}

void AppendChunk(std::vector<uint8_t>& png, const char* type, const std::vector<uint8_t>& data) {
    uint8_t len[4];
    // The length is big-endian and excludes type and CRC. The CRC covers the type and data,
    // starting at `at`, but not the length bytes.
    StoreBE32(len, uint32_t(data.size()));
    png.insert(png.end(), len, len + 4);
    const size_t at = png.size();
    png.insert(png.end(), type, type + 4);
    png.insert(png.end(), data.begin(), data.end());
    uint8_t crc[4];
    StoreBE32(crc, uint32_t(crc32(0, &png[at], uInt(4 + data.size()))));
    png.insert(png.end(), crc, crc + 4);
}

// A PNG datastream from its parts; `rows` are the filtered rows (filter byte first).
std::vector<uint8_t> MakePng(uint32_t w, uint32_t h, uint8_t depth, uint8_t colourType,
                             const std::vector<uint8_t>& plte, const std::vector<uint8_t>& trns,
                             const std::vector<uint8_t>& rows) {
    // The PNG signature, then IHDR, optional PLTE and tRNS, one IDAT holding the whole zlib
    // stream, and an empty IEND. The compression, filter and interlace bytes of IHDR stay 0.
    std::vector<uint8_t> png = {137, 80, 78, 71, 13, 10, 26, 10};
    std::vector<uint8_t> ihdr(13, 0);
    StoreBE32(&ihdr[0], w);
    StoreBE32(&ihdr[4], h);
    ihdr[8] = depth;
    ihdr[9] = colourType;
    AppendChunk(png, "IHDR", ihdr);
    if (!plte.empty()) AppendChunk(png, "PLTE", plte);
    if (!trns.empty()) AppendChunk(png, "tRNS", trns);
    std::vector<uint8_t> z(compressBound(uLong(rows.size())));
    uLongf zlen = uLongf(z.size());
    compress(z.data(), &zlen, rows.data(), uLong(rows.size()));
    z.resize(zlen);
    AppendChunk(png, "IDAT", z);
    AppendChunk(png, "IEND", {});
    return png;
}

TEST(PngDecode, ShortPaletteGivesBlackForMissingEntries) {
    // Two pixels of an 8-bit palette image whose PLTE has one entry; the
    // second pixel points past it.
    const auto png = MakePng(2, 1, 8, 3, {30, 20, 10}, {}, {0, 0, 1});
    for (bool native : {false, true}) {
        SCOPED_TRACE(native);
        TDecoded d = DecodeBytes(png, native);
        ASSERT_FALSE(d.aborted);
        EXPECT_EQ(d.bitmap->ReadPixelAsColor(0, 0), (TRGB{10, 20, 30}));
        EXPECT_EQ(d.bitmap->ReadPixelAsColor(1, 0), (TRGB{0, 0, 0}));
        EXPECT_EQ(d.params.ColorMapCount(), 1);
    }
}

TEST(PngDecode, TransparencyOfBilevelGrey) {
    // 1-bit grey with white (1) transparent: ieBW1 and an alpha channel.
    const auto png = MakePng(10, 1, 1, 0, {}, {0, 1}, {0, 0xA5, 0x40});
    TDecoded d = DecodeBytes(png);
    ASSERT_FALSE(d.aborted);
    ASSERT_EQ(d.bitmap->Layout(), ieBW1);
    ASSERT_TRUE(d.bitmap->HasAlphaChannel());
    const uint8_t bits[10] = {1, 0, 1, 0, 0, 1, 0, 1, 0, 1};
    for (int x = 0; x < 10; ++x) {
        EXPECT_EQ(d.bitmap->PixelBit(x, 0), bits[x] == 1) << x;
        EXPECT_EQ(d.bitmap->ExistingAlphaChannel()->PixelByte(x, 0), bits[x] ? 0 : 255) << x;
    }
}

TEST(PngDecode, AbortFromTheProgressHandlerStopsTheRows) {
    VELMORA_REQUIRE_CORPUS();
    const auto bytes = test::ReadFileBytes(test::CorpusDir() / "png" / "itxt-chunks-2400x2000.png");
    TIEBitmap bmp;
    TIOParamsVals params;
    bool aborted = false;
    int calls = 0;
    struct TState {
        bool* flag;
        int* calls;
    } state{&aborted, &calls};
    TIEProgressInfo progress;
    progress.AbortFlag = &aborted;
    progress.ProgressData = &state;
    // The handler counts its calls and sets the shared abort flag once the reported percentage
    // reaches 10. Fewer than 15 calls proves the decoder checks the flag between rows instead of
    // running to the end.
    progress.ProgressProc = [](void* data, void*, int percent) {
        auto* s = static_cast<TState*>(data);
        ++*s->calls;
        if (percent >= 10) *s->flag = true;
    };
    TIEMemStream s(bytes.data(), int64_t(bytes.size()));
    DecodePNG(s, bmp, params, false, progress);
    EXPECT_TRUE(aborted);
    EXPECT_LT(calls, 15);
}

TEST(PngDecode, EmbeddedDatastreamForIconEntries) {
    TIEBitmap src;
    ASSERT_TRUE(src.Allocate(3, 2, ieBW1));
    src.SetPixelBit(1, 0, true);
    src.AlphaChannel()->SetPixelByte(2, 1, 0);
    TIOParamsVals params;
    params.SamplesPerPixel = 3;
    // A 3x2 bilevel image with one white pixel and one transparent pixel, written as RGB with its
    // mask. It is then placed after 5 filler bytes, the way a container holds an entry.
    TIEMask mask = MaskOf(src);
    std::vector<uint8_t> png = Encode(src, params, &mask);
    std::vector<uint8_t> framed(5 + png.size(), 0xAB);
    std::copy(png.begin(), png.end(), framed.begin() + 5);
    TIEMemStream s(framed.data(), int64_t(framed.size()));
    // DecodePNGImage starts at the stream's current position, so the filler is skipped by
    // positioning the stream and not by copying.
    s.SetPosition(5);
    TIEBitmap out;
    ASSERT_TRUE(DecodePNGImage(s, out));
    EXPECT_EQ(out.Layout(), ieRGB24);
    EXPECT_EQ(out.ReadPixelAsColor(1, 0), (TRGB{255, 255, 255}));
    ASSERT_TRUE(out.HasAlphaChannel());
    EXPECT_EQ(out.ExistingAlphaChannel()->PixelByte(2, 1), 0);
    EXPECT_EQ(out.ExistingAlphaChannel()->PixelByte(0, 0), 255);
    // Five filler bytes with no PNG after them must be refused.
    TIEMemStream junk(framed.data(), 5);
    EXPECT_FALSE(DecodePNGImage(junk, out));
}

// --- encoding -------------------------------------------------------------------

// A picture with many colours, a gradient and some noise.
void Paint(TIEBitmap& bmp, int32_t w, int32_t h, bool gray = false) {
    ASSERT_TRUE(bmp.Allocate(w, h, ieRGB24));
    // A fixed-seed linear congruential generator makes the noise the same on every run. The top
    // byte of the state is the noise value. uint8_t wraps the gradient, so at x = 60, 60*7 = 420
    // becomes 164.
    uint32_t seed = 12345;
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            seed = seed * 1103515245 + 12345;
            const auto n = uint8_t(seed >> 24);
            const auto r = uint8_t(x * 7 + n % 13), g = uint8_t(y * 5 + n % 7), b = uint8_t((x ^ y) + n % 3);
            // TRGB takes blue first, so {b, g, r} places r in red. The grey variant repeats r in
            // all three.
            bmp.SetPixelRGB(x, y, gray ? TRGB{r, r, r} : TRGB{b, g, r});
        }
}

void PaintFewColours(TIEBitmap& bmp, int32_t w, int32_t h, int colours) {
    ASSERT_TRUE(bmp.Allocate(w, h, ieRGB24));
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            // The colour index cycles through (3x + 5y) mod `colours`. Multiplying by 37, an odd
            // number, keeps the blue values distinct for up to 256 indexes, so each index gives
            // its own colour. With 2 colours the pixels alternate between blue 0, green 0, red 7
            // and blue 37, green 91, red 20.
            const int c = (x * 3 + y * 5) % colours;
            bmp.SetPixelRGB(x, y, TRGB{uint8_t(c * 37), uint8_t(c * 91), uint8_t(c * 13 + 7)});
        }
}

void PunchHoles(TIEBitmap& bmp, bool partial) {
    TIEBitmap* a = bmp.AlphaChannel();
    for (int32_t y = 0; y < bmp.Height(); ++y)
        for (int32_t x = 0; x < bmp.Width(); ++x)
            if ((x + y) % 5 == 0) a->SetPixelByte(x, y, partial ? uint8_t(x * 9 % 255) : 0);
    // This marks the alpha plane as no longer fully opaque once holes are punched.
    a->SetAlphaFull(false);
}

TEST(PngEncode, ColourTypesRoundTripExactly) {
    if (!test::HaveTool("pngcheck")) GTEST_SKIP() << "pngcheck not installed";
    enum TPicture { Colourful, GrayLooking, FewColours, BlackWhite, TwoColours };
    // spp and bps are what the caller asks for; depth and colourType are what IHDR must show. A
    // 16-bit request on 8-bit colour data stays at 8 bits. Partial opacity rules out a palette,
    // while plain holes fit a palette's transparent entry. Two colours that are not black and
    // white keep a 1-bit palette.
    const struct {
        const char* name;
        TPicture paint;
        int spp, bps;
        int alpha;  // 0 none, 1 holes, 2 partial opacity
        bool interlace;
        int depth, colourType;
    } cases[] = {
        {"truecolour", Colourful, 3, 8, 0, false, 8, 2},
        {"truecolour interlaced", Colourful, 3, 8, 0, true, 8, 2},
        {"truecolour from 16-bit file", Colourful, 3, 16, 0, false, 8, 2},
        {"truecolour alpha", Colourful, 3, 8, 2, false, 8, 6},
        {"truecolour alpha interlaced", Colourful, 4, 8, 1, true, 8, 6},
        {"grey", GrayLooking, 1, 8, 0, false, 8, 0},
        {"grey 16", GrayLooking, 1, 16, 0, false, 16, 0},
        {"grey with holes", GrayLooking, 1, 8, 1, false, 8, 4},
        {"palette", FewColours, 1, 8, 0, false, 8, 3},
        {"palette interlaced", FewColours, 1, 8, 0, true, 8, 3},
        {"palette capped at 8 bits", FewColours, 1, 16, 0, false, 8, 3},
        {"palette with transparent entry", FewColours, 1, 8, 1, false, 8, 3},
        {"partial alpha leaves the palette", FewColours, 1, 8, 2, false, 8, 6},
        {"bilevel", BlackWhite, 1, 1, 0, false, 1, 0},
        {"two colours keep their palette", TwoColours, 1, 1, 0, false, 1, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TIEBitmap bmp;
        switch (c.paint) {
            case Colourful: Paint(bmp, 61, 37); break;
            case GrayLooking: Paint(bmp, 61, 37, true); break;
            case FewColours: PaintFewColours(bmp, 61, 37, 40); break;
            case BlackWhite:
                PaintFewColours(bmp, 61, 37, 2);
                // The two-colour picture is made truly black and white so it can be written as
                // 1-bit grey.
                bmp.ChangeLayout(ieBW1);
                break;
            case TwoColours: PaintFewColours(bmp, 61, 37, 2); break;
        }
        if (c.alpha) PunchHoles(bmp, c.alpha == 2);
        TIOParamsVals params;
        params.SamplesPerPixel = c.spp;
        params.BitsPerSample = c.bps;
        params.PngInterlaced = c.interlace;
        TIEMask mask;
        if (c.alpha) mask = MaskOf(bmp);
        std::vector<uint8_t> png = Encode(bmp, params, c.alpha ? &mask : nullptr);
        EXPECT_EQ(Header(png), std::make_pair(c.depth, c.colourType));
        std::string log;
        EXPECT_TRUE(PngCheckPasses(png, &log)) << log;
        TDecoded back = DecodeBytes(png);
        ASSERT_FALSE(back.aborted);
        // Round trips must be exact in visible colour and alpha, and must keep the interlace flag.
        EXPECT_EQ(test::MaxDifference(VisibleRGB(*back.bitmap), VisibleRGB(bmp)), 0);
        EXPECT_EQ(test::MaxDifference(test::BitmapAlpha(*back.bitmap), test::BitmapAlpha(bmp)), 0);
        EXPECT_EQ(back.params.PngInterlaced, c.interlace);
    }
}

TEST(PngEncode, PaletteWithAlphaReservesEntryZero) {
    TIEBitmap bmp;
    // The 64x64 noisy picture has far more colours than a palette holds. It is quantized to 255 so
    // that entry 0 stays free for the transparent pixels.
    Paint(bmp, 64, 64);  // thousands of colours: quantized to 255
    PunchHoles(bmp, false);
    TIOParamsVals params;
    params.SamplesPerPixel = 1;
    params.PngBackground = TRGB{1, 2, 3};
    TIEMask mask = MaskOf(bmp);
    std::vector<uint8_t> png = Encode(bmp, params, &mask);
    ASSERT_EQ(Header(png), std::make_pair(8, 3));
    const auto plte = ChunkData(png, "PLTE");
    ASSERT_EQ(plte.size(), 256u * 3);
    // The background (1, 2, 3), with blue stored first, becomes entry 0 as red 3, green 2, blue 1.
    EXPECT_EQ(plte[0], 3);  // entry 0 is the background colour (red, green, blue)
    EXPECT_EQ(plte[2], 1);
    // A one-byte tRNS makes entry 0 the only transparent entry; the later entries stay opaque by
    // default. bKGD points at that same entry.
    EXPECT_EQ(ChunkData(png, "tRNS"), std::vector<uint8_t>{0});
    EXPECT_EQ(ChunkData(png, "bKGD"), std::vector<uint8_t>{0});
    TDecoded back = DecodeBytes(png, true);
    ASSERT_EQ(back.bitmap->Layout(), iePal8);
    // Index 0 must appear exactly at the punched holes and nowhere else.
    for (int32_t y = 0; y < 64; ++y)
        for (int32_t x = 0; x < 64; ++x)
            ASSERT_EQ(back.bitmap->PixelByte(x, y) == 0, (x + y) % 5 == 0) << x << "," << y;
}

TEST(PngEncode, SampleDepthsAreNormalised) {
    TIEBitmap bmp;
    PaintFewColours(bmp, 9, 9, 5);
    TIOParamsVals params;
    params.SamplesPerPixel = 1;
    params.BitsPerSample = 4;
    Encode(bmp, params);
    // The encoder writes the depth it actually used back into the caller's params, here 4 raised
    // to 8 for a five-colour picture.
    EXPECT_EQ(params.BitsPerSample, 8);
}

TEST(PngEncode, Gray16KeepsFullSamples) {
    TIEBitmap bmp;
    ASSERT_TRUE(bmp.Allocate(4, 2, ieGray16));
    const uint16_t values[8] = {0, 1, 0x1234, 0xFFFF, 0x8001, 0x00FF, 0xFF00, 0x7F7F};
    for (int i = 0; i < 8; ++i) bmp.SetPixelWord(i % 4, i / 4, values[i]);
    TIOParamsVals params;
    params.SamplesPerPixel = 1;
    params.BitsPerSample = 16;
    std::vector<uint8_t> png = Encode(bmp, params);
    ASSERT_EQ(Header(png), std::make_pair(16, 0));
    TDecoded back = DecodeBytes(png, true);
    ASSERT_EQ(back.bitmap->Layout(), ieGray16);
    // Native 16-bit grey must survive as full words, including 1, 0x00FF and 0x8001, which would
    // lose their low bytes at 8 bits.
    for (int i = 0; i < 8; ++i) EXPECT_EQ(back.bitmap->PixelWord(i % 4, i / 4), values[i]);
    // An 8-bit grey written at 16 bits keeps white white.
    TIEBitmap g8;
    ASSERT_TRUE(g8.Allocate(2, 1, ieGray8));
    g8.SetPixelByte(0, 0, 255);
    g8.SetPixelByte(1, 0, 0x12);
    TDecoded w = DecodeBytes(Encode(g8, params), true);
    // 8-bit samples are widened by repeating the byte: 0x12 becomes 0x1212 and 255 becomes 0xFFFF,
    // so white stays white.
    EXPECT_EQ(w.bitmap->PixelWord(0, 0), 0xFFFF);
    EXPECT_EQ(w.bitmap->PixelWord(1, 0), 0x1212);
}

TEST(PngEncode, UnlistedLayoutsAreWrittenAsTheirColours) {
    for (TIEPixelLayout layout : {ieCMYK, ieRGB48, ieRGB32, ieCIELab, ie32f}) {
        SCOPED_TRACE(LayoutName(layout));
        TIEBitmap rgb, bmp;
        Paint(rgb, 13, 7);
        ASSERT_TRUE(bmp.Allocate(13, 7, layout));
        // The painted RGB is converted into each layout. The written colours are then compared
        // with the RGB view of that converted bitmap, not with the original paint.
        bmp.CopyAndConvert(rgb);
        TIOParamsVals params;
        TDecoded back = DecodeBytes(Encode(bmp, params));
        ASSERT_FALSE(back.aborted);
        EXPECT_EQ(test::MaxDifference(test::BitmapToRGB(*back.bitmap), test::BitmapToRGB(bmp)), 0);
        EXPECT_EQ(bmp.Layout(), layout);  // the caller's image is left as it was
    }
}

TEST(PngEncode, DefaultsWriteUnfilteredRowsAtLevelFive) {
    TIEBitmap bmp;
    Paint(bmp, 40, 20);
    TIOParamsVals params;
    std::vector<uint8_t> png = Encode(bmp, params);
    const auto idat = ChunkData(png, "IDAT");
    ASSERT_GE(idat.size(), 2u);
    // In the zlib header, the top two bits of the second byte are the level class. Class 1 means
    // levels 2 to 5.
    EXPECT_EQ(idat[1] >> 6, 1);  // zlib FLEVEL 1: levels 2 to 5
    // Each decompressed row is 1 filter byte plus 40*3 samples, 121 bytes. Twenty rows make 2420
    // bytes, which is also the buffer limit for uncompress.
    std::vector<uint8_t> raw(size_t(40 * 3 + 1) * 20);
    uLongf len = uLongf(raw.size());
    ASSERT_EQ(uncompress(raw.data(), &len, idat.data(), uLong(idat.size())), Z_OK);
    for (int y = 0; y < 20; ++y) EXPECT_EQ(raw[size_t(y) * (40 * 3 + 1)], 0) << "row " << y;
    // Paeth on request.
    params.PngFilter = 2;
    const auto paeth = ChunkData(Encode(bmp, params), "IDAT");
    len = uLongf(raw.size());
    ASSERT_EQ(uncompress(raw.data(), &len, paeth.data(), uLong(paeth.size())), Z_OK);
    EXPECT_EQ(raw[size_t(5) * (40 * 3 + 1)], 4);
}

TEST(PngEncode, ResolutionBackgroundAndTexts) {
    TIEBitmap bmp;
    Paint(bmp, 8, 8);
    TIOParamsVals params;
    params.SetDpiX(72);
    params.SetDpiY(150);
    params.PngBackground = TRGB{30, 20, 10};
    // Keys that are empty, start with a space, or are 80 characters long break the PNG keyword
    // rules, and they are expected to be dropped together with their values. That leaves Title,
    // Author and Comment.
    params.PngTextKeys = {"Title", "", " lead", std::string(80, 'k'), "Author", "Comment"};
    params.PngTextValues = {"plain",    "no key",      "bad key",
                            "too long", "caf\xC3\xA9", "\xE6\x97\xA5\xE6\x9C\xAC"};
    std::vector<uint8_t> png = Encode(bmp, params);
    std::string log;
    EXPECT_TRUE(PngCheckPasses(png, &log)) << log;
    const auto bkgd = ChunkData(png, "bKGD");
    // bKGD for truecolour is three 16-bit big-endian samples in red, green, blue order. TRGB{30,
    // 20, 10} stores blue first, so the samples are 10, 20, 30.
    EXPECT_EQ(bkgd, (std::vector<uint8_t>{0, 10, 0, 20, 0, 30}));
    const auto chunks = Chunks(png);
    // Values that fit Latin-1 go into tEXt. The Comment value does not fit, so it goes into iTXt.
    EXPECT_EQ(std::count(chunks.begin(), chunks.end(), "tEXt"), 2);
    EXPECT_EQ(std::count(chunks.begin(), chunks.end(), "iTXt"), 1);
    // Latin-1 in the file, UTF-8 in the parameters.
    const auto text = ChunkData(png, "tEXt");
    EXPECT_NE(std::string(text.begin(), text.end()).find("Author\0caf\xE9"), std::string::npos);
    TDecoded back = DecodeBytes(png);
    EXPECT_EQ(back.params.DpiX, 72);
    EXPECT_EQ(back.params.DpiY, 150);
    EXPECT_EQ(back.params.PngBackground, (TRGB{30, 20, 10}));
    // Only the three kept keys come back, and the values are UTF-8 again after decoding.
    EXPECT_EQ(back.params.PngTextKeys, (std::vector<std::string>{"Title", "Author", "Comment"}));
    EXPECT_EQ(back.params.PngTextValues,
              (std::vector<std::string>{"plain", "caf\xC3\xA9", "\xE6\x97\xA5\xE6\x9C\xAC"}));
}

TEST(PngEncode, BackgroundAtTheImageDepth) {
    if (!test::HaveTool("pngcheck")) GTEST_SKIP() << "pngcheck not installed";
    TIEBitmap gray;
    Paint(gray, 8, 8, true);
    TIOParamsVals params;
    params.SamplesPerPixel = 1;
    params.PngBackground = TRGB{200, 200, 200};
    std::vector<uint8_t> png = Encode(gray, params);
    // Grey bKGD is one 16-bit sample, so 200 at 8 bits is written as {0, 200}. At 16 bits it is
    // 200 repeated, 0xC8C8.
    EXPECT_EQ(ChunkData(png, "bKGD"), (std::vector<uint8_t>{0, 200}));
    EXPECT_EQ(DecodeBytes(png).params.PngBackground, (TRGB{200, 200, 200}));
    params.BitsPerSample = 16;
    EXPECT_EQ(ChunkData(Encode(gray, params), "bKGD"), (std::vector<uint8_t>{200, 200}));
    TIEBitmap few;
    PaintFewColours(few, 8, 8, 4);  // colours (7,0,0), (20,91,37), ...
    params.BitsPerSample = 8;
    // The background matches index 1's colour (blue 37, green 91, red 20), so bKGD must hold the
    // index of the palette entry whose red and green are 20 and 91.
    params.PngBackground = TRGB{37, 91, 20};
    std::vector<uint8_t> pal = Encode(few, params);
    ASSERT_EQ(Header(pal).second, 3);
    const auto idx = ChunkData(pal, "bKGD");
    ASSERT_EQ(idx.size(), 1u);
    const auto plte = ChunkData(pal, "PLTE");
    EXPECT_EQ(plte[idx[0] * 3], 20);
    EXPECT_EQ(plte[idx[0] * 3 + 1], 91);
    std::string log;
    EXPECT_TRUE(PngCheckPasses(pal, &log)) << log;
}

// Accepts `limit` bytes, then nothing.
class TShortStream : public TMemoryStream {
public:
    // The stream accepts at most `m_limit` bytes in total. After that, Write returns a short count
    // and never a negative room.
    explicit TShortStream(int64_t limit) : m_limit(limit) {}
    int64_t Write(const void* p, int64_t n) override {
        const int64_t room = std::max<int64_t>(0, m_limit - Size());
        return TMemoryStream::Write(p, std::min(n, room));
    }

private:
    int64_t m_limit;
};

TEST(PngEncode, ShortWriteSetsAbortAndLibraryRefusalRaises) {
    TIEBitmap bmp;
    // A 200x200 noisy picture cannot compress into 500 bytes, so a write must fall short partway
    // through.
    Paint(bmp, 200, 200);
    TIOParamsVals params;
    TShortStream out(500);
    bool aborted = false;
    TIEProgressInfo progress;
    progress.AbortFlag = &aborted;
    // A short write must set the abort flag and must not throw. The stream holds exactly the 500
    // bytes that fit.
    EXPECT_NO_THROW(EncodePNG(out, bmp, params, nullptr, progress));
    EXPECT_TRUE(aborted);
    EXPECT_EQ(out.Size(), 500);

    // Wider than the library's limit of 1000000 columns.
    TIEBitmap wide;
    ASSERT_TRUE(wide.Allocate(1000001, 1, ieRGB24));
    TMemoryStream sink;
    aborted = false;
    try {
        // The width is one column over the library's limit. This case must raise EInvalidGraphic
        // with the fixed message instead of setting the abort flag.
        EncodePNG(sink, wide, params, nullptr, progress);
        ADD_FAILURE() << "no exception";
    } catch (const EInvalidGraphic& e) {
        EXPECT_STREQ(e.what(), "Error on creating PNG");
    }
}

TEST(PngEncode, ProbeLooksAtTheSignature) {
    TIEBitmap bmp;
    Paint(bmp, 2, 2);
    TIOParamsVals params;
    std::vector<uint8_t> png = Encode(bmp, params);
    TIEMemStream s(png.data(), int64_t(png.size()));
    // Probing checks the signature and rewinds, so a loader can read from position 0 afterwards.
    // An 8-byte GIF header is refused.
    EXPECT_TRUE(ProbePNG(s));
    EXPECT_EQ(s.Position(), 0);
    const uint8_t gif[8] = {'G', 'I', 'F', '8', '9', 'a', 0, 0};
    TIEMemStream g(gif, 8);
    EXPECT_FALSE(ProbePNG(g));
}

// --- through the I/O layer -------------------------------------------------------

TEST(PngConversion, AlphaSurvivesPngToPng) {
    VELMORA_REQUIRE_CORPUS();
    test::TempDir tmp;
    // Each file is converted to PNG and loaded again. Its visible colours and alpha must match a
    // plain load of the original. Palette with tRNS, grey with tRNS, 16-bit interlaced RGBA and
    // grey+alpha each have to keep an alpha channel.
    for (const char* name : {"rgba-8bit.png", "trns-palette-bkgd.png", "trns-gray-pillow.png",
                             "interlaced-rgba-16bit.png", "gray-alpha-8bit.png"}) {
        SCOPED_TRACE(name);
        const auto in = test::CorpusDir() / "png" / name;
        const auto out = tmp / name;
        TIEConvertRequest rq;
        rq.InputFile = in.string();
        rq.OutputFile = out.string();
        ASSERT_EQ(RunConversion(rq).Status, TIEConvertStatus::Ok);
        TIEImageIO a, b;
        a.LoadImageFile(in.string());
        b.LoadImageFile(out.string());
        ASSERT_FALSE(b.Aborted());
        EXPECT_EQ(test::MaxDifference(VisibleRGB(*a.Bitmap()), VisibleRGB(*b.Bitmap())), 0);
        EXPECT_EQ(test::MaxDifference(test::BitmapAlpha(*a.Bitmap()), test::BitmapAlpha(*b.Bitmap())), 0);
        EXPECT_TRUE(b.Bitmap()->HasAlphaChannel());
    }
}

TEST(PngConversion, BackgroundTravelsWithTheIOObject) {
    VELMORA_REQUIRE_CORPUS();
    TIEImageIO io;
    // With no bKGD in the file, the parameters take the IO object's background. A file that has
    // bKGD sets the IO object's background from the file instead.
    io.SetBackground(0x123456);
    io.LoadImageFile((test::CorpusDir() / "png" / "rgb-8bit.png").string());  // no bKGD
    EXPECT_EQ(io.Params().PngBackground, ColorToRGB(0x123456));
    io.LoadImageFile((test::CorpusDir() / "png" / "trns-rgb.png").string());
    EXPECT_EQ(io.Background(), 0xFF0000u);
}

}  // namespace
}  // namespace velmora
