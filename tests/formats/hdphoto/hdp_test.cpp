// HD Photo: the corpus against JxrDecApp, the container checks in front of
// jxrlib, the writer's layouts, sizes and qualities read back by JxrDecApp,
// the EXIF merge read by exiftool, and the conversion in and out.
#include <gtest/gtest.h>

#include <cstring>

#include "entry/convert.h"
#include "formats/hdphoto/hdp.h"
#include "formats/params.h"
#include "image/bitmap.h"
#include "io/format_table.h"
#include "io/image_io.h"
#include "io/stream.h"
#include "io/stream_util.h"
#include "tests/formats/pxm/raster_test_util.h"

namespace velmora {
namespace {

using test::PixelImage;
namespace fs = std::filesystem;

// Skips the test, rather than failing it, when the format table has no HD Photo row, so builds
// without the codec still pass.
#define REQUIRE_HDP()                                                           \
    do {                                                                        \
        if (!FindFormatRow(fkHDP)) GTEST_SKIP() << "no HD Photo in this build"; \
    } while (0)
// Skips in the same way when the external decoder is not installed; only the tests that compare
// against it use this.
#define REQUIRE_JXRDEC()                                                                    \
    do {                                                                                    \
        if (!test::HaveTool("JxrDecApp")) GTEST_SKIP() << "needs JxrDecApp (libjxr-tools)"; \
    } while (0)

// JxrDecApp's decoding of `file`, written as TIFF and read back.
bool DecodeWithJxr(const fs::path& file, TIEImageIO& out) {
    // The TIFF is written into a temporary directory owned by this call, so it is read back into
    // out before the function returns.
    test::TempDir dir;
    const fs::path tif = dir / "oracle.tif";
    // The tool's output is discarded, and any nonzero exit status counts as a failed decode; out
    // is then never loaded.
    if (test::Run("JxrDecApp -i " + test::Quote(file.string()) + " -o " + test::Quote(tif.string()) +
                  " > /dev/null 2>&1") != 0)
        return false;
    // The tool's TIFF is read back with our own TIFF loader, so every comparison against the tool
    // also relies on that loader.
    return test::LoadAs(out, tif, fkTIFF);
}

// The bytes of every pixel row (BW rows up to the last whole pixel).
std::vector<uint8_t> RowBytes(const TIEBitmap& b) {
    std::vector<uint8_t> out;
    // Row width in bits, computed in 64 bits so that a wide row of a deep layout cannot overflow.
    // For example, width 17 in ieBW1 gives 17 bits: two whole bytes and one leftover bit.
    const int64_t bits = int64_t(b.Width()) * LayoutBits(b.Layout());
    for (int32_t y = 0; y < b.Height(); ++y) {
        const uint8_t* r = b.Scanline(y);
        out.insert(out.end(), r, r + bits / 8);
        // Only the leading bits of the last partial byte are pixels. With 1 leftover bit, 0xFF00
        // >> 1 is 0x7F80, which truncates to the mask 0x80; with 3 bits the mask is 0xE0. Padding
        // bits are dropped, so two bitmaps that pad differently still compare equal.
        if (bits % 8) out.push_back(uint8_t(r[bits / 8] & (0xFF00 >> (bits % 8))));
    }
    return out;
}

// Decodes an in-memory HD Photo. When native is true the file's own layout is kept instead of
// being converted to colour. Success is read from Aborted, and the reason for a failure stays in
// LastResult.
bool LoadBytes(TIEImageIO& io, const std::vector<uint8_t>& bytes, bool native = true) {
    io.AutoAdjustDPI = false;
    io.Params().NativePixelFormat = native;
    io.LoadImageBuffer(bytes.data(), int64_t(bytes.size()), fkHDP);
    return !io.Aborted();
}

// Encodes a bitmap with HdpImageQuality set to quality; the tests treat 1.0 as the setting whose
// output must decode to identical pixels.
std::vector<uint8_t> Encode(const TIEBitmap& picture, double quality, TIOParamsVals* params = nullptr) {
    TIEImageIO io;
    io.Bitmap()->Assign(picture);
    if (params) {
        // EXIF fields and orientation are copied only when params is given, and the orientation is
        // set through its own call after the EXIF copy.
        io.Params().AssignExif(*params);
        io.Params().SetOrientation(params->TiffOrientation);
    }
    io.Params().HdpImageQuality = quality;
    // Callers treat an empty result as a failed save.
    return test::SaveAs(io, fkHDP);
}

// --- the corpus ------------------------------------------------------------------

TEST(HdpCorpus, EveryFileDecodesAsJxrDecAppDoes) {
    REQUIRE_HDP();
    REQUIRE_JXRDEC();
    VELMORA_REQUIRE_CORPUS();
    // Counts only files that went through the full comparison, not the corrupt ones, so the final
    // check proves at least ten real comparisons were made.
    int checked = 0;
    for (const auto& entry : test::CorpusFiles("hdphoto")) {
        SCOPED_TRACE(entry.file);
        TIEImageIO io;
        io.Params().NativePixelFormat = true;
        const bool ok = test::LoadAs(io, entry.Path(), fkHDP);
        // A file the corpus marks corrupt must fail with a message; it is never handed to the
        // external tool.
        if (entry.Corrupt()) {
            EXPECT_FALSE(ok);
            EXPECT_FALSE(io.LastResult().Message.empty());
            continue;
        }
        ASSERT_TRUE(ok) << io.LastResult().Message;
        TIEImageIO oracle;
        ASSERT_TRUE(DecodeWithJxr(entry.Path(), oracle));
        const TIEBitmap& ours = *io.Bitmap();
        const TIEBitmap& ref = *oracle.Bitmap();
        ASSERT_EQ(ours.Width(), ref.Width());
        ASSERT_EQ(ours.Height(), ref.Height());
        // When both decoders give the same layout, the rows must match byte for byte; otherwise
        // both are converted to RGB and must still match exactly, because the tool's TIFF may hold
        // another layout.
        if (ours.Layout() == ref.Layout())
            EXPECT_EQ(RowBytes(ours), RowBytes(ref));
        else
            EXPECT_EQ(test::MaxDifference(test::BitmapToRGB(ours), test::BitmapToRGB(ref)), 0);
        // Without the native choice every kind but black and white is colour.
        TIEImageIO plain;
        ASSERT_TRUE(test::LoadAs(plain, entry.Path(), fkHDP));
        // With NativePixelFormat left unset, ieBW1 stays ieBW1 and every other native layout comes
        // back as ieRGB24.
        EXPECT_EQ(plain.Bitmap()->Layout(), ours.Layout() == ieBW1 ? ieBW1 : ieRGB24);
        // Converting to colour must not change a single value compared with the native decode.
        EXPECT_EQ(test::MaxDifference(test::BitmapToRGB(*plain.Bitmap()), test::BitmapToRGB(ours)), 0);
        ++checked;
    }
    // Guards against an empty or mostly corrupt corpus passing the test without comparing
    // anything.
    EXPECT_GE(checked, 10);
}

// For each file, the header fields are probed without decoding, and then a native decode confirms
// the layout. The rgb16 row shows a header of 16 bits and 4 samples that still loads as ieRGB24.
TEST(HdpCorpus, NativeLayoutsAndHeaderFields) {
    REQUIRE_HDP();
    VELMORA_REQUIRE_CORPUS();
    struct Case {
        const char* file;
        TIEPixelLayout layout;
        int bits, samples, width, height, dpi;
    };
    const Case cases[] = {
        {"hdphoto/mono-1bit.jxr", ieBW1, 1, 1, 256, 256, 95},
        {"hdphoto/gray8.jxr", ieGray8, 8, 1, 256, 256, 95},
        {"hdphoto/rgb16.jxr", ieRGB24, 16, 4, 256, 256, 95},  // 64-bit RGBA: colour, 8 bits
        {"hdphoto/bgra8.jxr", ieRGB24, 8, 4, 256, 256, 95},
        {"hdphoto/microscopy-lossless.jxr", ieRGB24, 8, 3, 587, 246, 96},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        TIEImageIO probe;
        // The corpus names them .jxr, which the registry does not list: by kind.
        probe.ProbeFileParamsOfKind((test::CorpusDir() / c.file).string(), fkHDP);
        EXPECT_EQ(probe.Params().FileType, fkHDP);
        EXPECT_EQ(probe.Params().Width, c.width);
        EXPECT_EQ(probe.Params().Height, c.height);
        EXPECT_EQ(probe.Params().BitsPerSample, c.bits);
        EXPECT_EQ(probe.Params().SamplesPerPixel, c.samples);
        EXPECT_EQ(probe.Params().DpiX, c.dpi);
        // The probe fills Params but leaves the bitmap empty, which shows the header pass decoded
        // no pixels.
        EXPECT_TRUE(probe.Bitmap()->IsEmpty());
        TIEImageIO io;
        io.Params().NativePixelFormat = true;
        ASSERT_TRUE(test::LoadAs(io, test::CorpusDir() / c.file, fkHDP)) << io.LastResult().Message;
        EXPECT_EQ(io.Bitmap()->Layout(), c.layout);
    }
}

TEST(HdpDecode, SecondImageAndBrokenFilesFailWithAReason) {
    REQUIRE_HDP();
    TIEBitmap picture;
    test::MakePicture(picture, 40, 24, ieRGB24, 1000);
    const std::vector<uint8_t> good = Encode(picture, 1.0);
    ASSERT_FALSE(good.empty());
    {
        TIEImageIO io;
        // Index 1 asks for a second image, but the file holds just one, so the load must abort
        // with a message that mentions "one image".
        io.Params().SetImageIndex(1);
        io.Params().NativePixelFormat = true;
        io.LoadImageBuffer(good.data(), int64_t(good.size()), fkHDP);
        EXPECT_TRUE(io.Aborted());
        EXPECT_NE(io.LastResult().Message.find("one image"), std::string::npos);
    }
    // Every truncation fails cleanly (jxrlib would read zeros past the end).
    for (size_t n :
         {size_t(0), size_t(7), size_t(12), size_t(40), size_t(100), good.size() / 2, good.size() - 1}) {
        // The cut lengths run from an empty buffer and a few bytes up to one byte short of the
        // whole file, so the cut lands in different parts of the container and the coded data.
        SCOPED_TRACE(n);
        TIEImageIO io;
        const std::vector<uint8_t> cut(good.begin(), good.begin() + int64_t(n));
        EXPECT_FALSE(LoadBytes(io, cut));
        EXPECT_FALSE(io.LastResult().Message.empty());
    }
}

// The container's directory, for the crafted cases: where each tag's entry is.
size_t EntryOf(const std::vector<uint8_t>& f, uint16_t tag) {
    // Reads the directory offset from bytes 4 to 7, then the entry count stored there. It does no
    // checks of its own, so it is only given files made by Encode or WithExtraEntry.
    const uint32_t ifd = LoadLE32(&f[4]);
    const uint16_t n = LoadLE16(&f[ifd]);
    for (uint16_t i = 0; i < n; ++i)
        if (LoadLE16(&f[ifd + 2 + 12 * i]) == tag) return ifd + 2 + 12 * i;
    return 0;
}

TEST(HdpDecode, ContainerValuesJxrlibWouldTrustAreRefused) {
    REQUIRE_HDP();
    TIEBitmap picture;
    test::MakePicture(picture, 33, 17, ieGray8, 200);
    const std::vector<uint8_t> good = Encode(picture, 1.0);
    ASSERT_FALSE(good.empty());
    {
        TIEImageIO io;
        // Confirms first that the unchanged file loads, so each failure below comes only from the
        // one patched value.
        ASSERT_TRUE(LoadBytes(io, good)) << io.LastResult().Message;
    }
    struct Case {
        const char* what;
        uint16_t tag;  // 0: the header
        size_t field;  // byte within the entry (or header)
        uint32_t value;
        // A substring the error message must contain; it shows which check refused the file.
        const char* reason;
    };
    // Offsets at or past the file size let the cases below point data past the end of the file.
    const uint32_t size = uint32_t(good.size());
    const Case cases[] = {
        {"version 2", 0, 3, 2, "header"},
        {"directory past the end", 0, 4, size + 10, "outside the file"},
        {"image data past the end", 0xBCC1, 8, size, "past the end"},
        {"image offset past the end", 0xBCC0, 8, size + 1, "past the end"},
        {"no width", 0xBC80, 8, 0, "width"},
        {"width not the coded one", 0xBC80, 8, 34, "container says"},
        {"two heights", 0xBC81, 4, 2, "height"},
        {"pixel format outside", 0xBC01, 8, size - 4, "outside the file"},
        {"pixel format of another family", 0xBC01, 4, 15, "16 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> f = good;
        // Tag 0 patches the header itself; for any other tag, the assert catches a tag the writer
        // never emitted.
        const size_t at = c.tag ? EntryOf(f, c.tag) : 0;
        ASSERT_TRUE(c.tag == 0 || at != 0);
        // Field 3 of the header is written as a single byte; every other patch is a 4-byte
        // little-endian value at the field's offset.
        if (c.tag == 0 && c.field == 3)
            f[3] = uint8_t(c.value);
        else
            StoreLE32(&f[at + c.field], c.value);
        TIEImageIO io;
        EXPECT_FALSE(LoadBytes(io, f));
        // Checking the reason, and not just the failure, ties each case to the one check it is
        // meant to trip.
        EXPECT_NE(io.LastResult().Message.find(c.reason), std::string::npos) << io.LastResult().Message;
    }
}

// A small container of our own, with the entries jxrlib reads and one more.
std::vector<uint8_t> WithExtraEntry(const std::vector<uint8_t>& good, uint16_t tag, uint16_t type,
                                    uint32_t count, uint32_t value, const std::vector<uint8_t>& data = {}) {
    const uint32_t ifd = LoadLE32(&good[4]);
    const uint16_t n = LoadLE16(&good[ifd]);
    std::vector<uint8_t> f = good;
    // A new directory at the end of the file, with the extra entry and its data behind it.
    const uint32_t at = uint32_t(f.size() + (f.size() & 1));
    f.resize(at);
    // Room for the 2-byte count, n + 1 entries of 12 bytes and a 4-byte next-directory offset,
    // which stays zero from the vector's initialisation.
    std::vector<uint8_t> dir(2 + 12 * (n + 1) + 4);
    StoreLE16(&dir[0], uint16_t(n + 1));
    // The old entries are copied unchanged, so their offsets still point at data that stays where
    // it was in the original file.
    std::memcpy(&dir[2], &good[ifd + 2], 12 * size_t(n));
    uint8_t* e = &dir[2 + 12 * n];
    StoreLE16(e, tag);
    StoreLE16(e + 2, type);
    StoreLE32(e + 4, count);
    // With data, the value points just past the new directory, where the data is appended. For
    // example, at = 1002 and n = 5 give a 78-byte directory, so the data starts at 1080. Without
    // data, the value is stored inline.
    StoreLE32(e + 8, data.empty() ? value : uint32_t(at + dir.size()));
    f.insert(f.end(), dir.begin(), dir.end());
    f.insert(f.end(), data.begin(), data.end());
    // The header is pointed at the new directory last; the old directory stays in the file but
    // nothing refers to it.
    StoreLE32(&f[4], at);
    return f;
}

TEST(HdpDecode, EntriesThatTripJxrlibAreRefused) {
    REQUIRE_HDP();
    TIEBitmap picture;
    test::MakePicture(picture, 20, 20, ieRGB24, 300);
    const std::vector<uint8_t> good = Encode(picture, 1.0);
    ASSERT_FALSE(good.empty());
    {
        // The extra entry itself is harmless: a text tag read as text.
        TIEImageIO io;
        // Six bytes including the terminating zero, matching the count of 6 for type 2.
        const std::vector<uint8_t> ok = WithExtraEntry(good, 0x0131, 2, 6, 0, {'v', 'e', 'l', 'm', 'o', 0});
        EXPECT_TRUE(LoadBytes(io, ok)) << io.LastResult().Message;
    }
    struct Case {
        const char* what;
        uint16_t tag, type;
        uint32_t count, value;
        std::vector<uint8_t> data;
    };
    const uint32_t self = 0;  // replaced below by the directory's own offset
    const Case cases[] = {
        {"software without its zero byte", 0x0131, 2, 6, 0, {'v', 'e', 'l', 'm', 'o', 'x'}},
        {"software as a number", 0x0131, 4, 1, 5, {}},
        {"empty copyright", 0x8298, 2, 0, 0, {}},
        {"rating of two values", 0x4746, 3, 2, 0, {}},
        {"caption of odd length", 0x9C9B, 1, 3, 0x00414141, {}},
        {"transformation 8", 0xBC02, 4, 1, 8, {}},
        {"ICC profile outside the file", 0x8773, 7, 100000, 100, {}},
        {"EXIF directory pointing at itself", 34665, 4, 1, self, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> f = WithExtraEntry(good, c.tag, c.type, c.count, c.value, c.data);
        // For the EXIF case, the self value of 0 is replaced after the file is built, once the new
        // directory's offset is known.
        if (c.tag == 34665) {
            // The EXIF directory is the main one, which names it again.
            const size_t e = EntryOf(f, 34665);
            // The header's offset of the main directory goes into the entry's value, so the EXIF
            // pointer leads back to the directory that holds it.
            StoreLE32(&f[e + 8], LoadLE32(&f[4]));
        }
        TIEImageIO io;
        EXPECT_FALSE(LoadBytes(io, f));
        EXPECT_FALSE(io.LastResult().Message.empty());
    }
}

TEST(HdpDecode, CorruptImageDataThatCrashesJxrlibFailsCleanly) {
    REQUIRE_HDP();
    VELMORA_REQUIRE_CORPUS();
    // One changed byte of this file's coded data makes jxrlib's entropy
    // decoder write out of bounds (JxrDecApp itself dies of it).
    std::vector<uint8_t> bytes = test::ReadFileBytes(test::CorpusDir() / "hdphoto/sample-rgb.jxr");
    // The size check and the byte check pin down exactly this file, so a changed corpus stops the
    // test instead of corrupting some other byte.
    ASSERT_EQ(bytes.size(), 20588u);
    ASSERT_EQ(bytes[3513], 0x2F);
    bytes[3513] = 0xCE;
    TIEImageIO io;
    EXPECT_FALSE(LoadBytes(io, bytes));
    // The message must mention jxrlib, which shows the failure came from the decode stage and not
    // from the container checks.
    EXPECT_NE(io.LastResult().Message.find("jxrlib"), std::string::npos) << io.LastResult().Message;
    // The header is intact, so the header pass still reads it.
    TIEImageIO probe;
    // The probe reads the same altered bytes from a memory stream; a width of 100 shows the header
    // pass ignores the broken coded data.
    TIEMemStream stream(bytes.data(), int64_t(bytes.size()));
    probe.ProbeStreamParamsOfKind(stream, fkHDP);
    EXPECT_EQ(probe.Params().Width, 100);
}

// --- writing ------------------------------------------------------------------------

TEST(HdpEncode, LosslessLayoutsAndSizesRoundTripThroughJxrDecApp) {
    REQUIRE_HDP();
    REQUIRE_JXRDEC();
    test::TempDir dir;
    const TIEPixelLayout layouts[] = {ieBW1, ieGray8, ieGray16, ieRGB24, ieRGB48, ieCMYK};
    // A 1x1 image and odd sizes such as 17x33, whose 17-pixel ieBW1 rows end in a partial byte.
    const std::pair<int, int> sizes[] = {{1, 1}, {17, 33}, {70, 20}};
    for (TIEPixelLayout layout : layouts) {
        for (auto [w, h] : sizes) {
            SCOPED_TRACE(std::string(LayoutName(layout)) + " " + std::to_string(w) + "x" + std::to_string(h));
            TIEBitmap picture;
            test::MakePicture(picture, w, h, layout, layout == ieBW1 ? 2 : 5000);
            const std::vector<uint8_t> file = Encode(picture, 1.0);
            ASSERT_FALSE(file.empty());
            // Our decoder gives the same layout and pixels back.
            TIEImageIO back;
            ASSERT_TRUE(LoadBytes(back, file)) << back.LastResult().Message;
            EXPECT_EQ(back.Bitmap()->Layout(), layout);
            EXPECT_EQ(RowBytes(*back.Bitmap()), RowBytes(picture));
            // And so does jxrlib's own tool.
            const fs::path path = dir / "out.wdp";
            test::WriteFileBytes(path, file);
            TIEImageIO oracle;
            ASSERT_TRUE(DecodeWithJxr(path, oracle));
            if (oracle.Bitmap()->Layout() == layout)
                EXPECT_EQ(RowBytes(*oracle.Bitmap()), RowBytes(picture));
            else
                EXPECT_EQ(
                    test::MaxDifference(test::BitmapToRGB(*oracle.Bitmap()), test::BitmapToRGB(picture)), 0);
        }
    }
}

TEST(HdpEncode, QualityTradesSizeForFidelityOnAPhoto) {
    REQUIRE_HDP();
    REQUIRE_JXRDEC();
    VELMORA_REQUIRE_CORPUS();
    TIEImageIO photo;
    ASSERT_TRUE(test::LoadAs(photo, test::CorpusDir() / "hdphoto/orientation6.jxr", fkHDP));
    const PixelImage original = test::BitmapToRGB(*photo.Bitmap());
    test::TempDir dir;
    struct Case {
        double quality, minPsnr;
    };
    // Starting from SIZE_MAX makes the first file pass the size check, so the check really
    // compares each quality with the one before it.
    size_t previous = SIZE_MAX;
    // The qualities fall from case to case, so each file must be strictly smaller than the last;
    // the 1e9 bound is never used, because quality 1 is checked for exact equality.
    for (const Case c : {Case{1.0, 1e9}, Case{0.9, 35}, Case{0.5, 30}, Case{0.2, 24}}) {
        SCOPED_TRACE(c.quality);
        const std::vector<uint8_t> file = Encode(*photo.Bitmap(), c.quality);
        ASSERT_FALSE(file.empty());
        EXPECT_LT(file.size(), previous);
        previous = file.size();
        const fs::path path = dir / "q.wdp";
        test::WriteFileBytes(path, file);
        TIEImageIO oracle;
        ASSERT_TRUE(DecodeWithJxr(path, oracle));
        const PixelImage decoded = test::BitmapToRGB(*oracle.Bitmap());
        if (c.quality >= 1)
            EXPECT_EQ(test::MaxDifference(decoded, original), 0);
        else
            EXPECT_GT(test::PSNR(decoded, original), c.minPsnr);
    }
    // The lossless switch wins over a low quality.
    TIEImageIO io;
    io.Bitmap()->Assign(*photo.Bitmap());
    io.Params().HdpImageQuality = 0.3;
    // HdpLossless is set with a quality of 0.3, and the decoded pixels must still equal the
    // original.
    io.Params().HdpLossless = true;
    TIEImageIO back;
    ASSERT_TRUE(LoadBytes(back, test::SaveAs(io, fkHDP)));
    EXPECT_EQ(test::MaxDifference(test::BitmapToRGB(*back.Bitmap()), original), 0);
}

TEST(HdpEncode, LayoutsWithoutAPixelFormat) {
    REQUIRE_HDP();
    // Palette and 32-bit colour are written as colour.
    for (TIEPixelLayout layout : {iePal8, ieRGB32}) {
        SCOPED_TRACE(LayoutName(layout));
        TIEBitmap picture;
        test::MakePicture(picture, 9, 5, layout, 16);
        TIEImageIO io;
        io.Bitmap()->Assign(picture);
        io.Params().HdpImageQuality = 1.0;
        const std::vector<uint8_t> file = test::SaveAs(io, fkHDP);
        ASSERT_FALSE(file.empty()) << io.LastResult().Message;
        TIEImageIO back;
        ASSERT_TRUE(LoadBytes(back, file));
        EXPECT_EQ(back.Bitmap()->Layout(), ieRGB24);
        EXPECT_EQ(test::MaxDifference(test::BitmapToRGB(*back.Bitmap()), test::BitmapToRGB(picture)), 0);
    }
    // Float grey is refused before a byte is written.
    TIEBitmap picture;
    test::MakePicture(picture, 9, 5, ieGray8, 16);
    // The assert confirms the layout really became ie32f, so the refusal below is about float
    // pixels.
    picture.ChangeLayout(ie32f);
    ASSERT_EQ(picture.Layout(), ie32f);
    TIEImageIO io;
    io.Bitmap()->Assign(picture);
    TMemoryStream out;
    io.SaveImageStream(out, fkHDP);
    EXPECT_TRUE(io.Aborted());
    // An empty stream shows that the refusal happens before any byte is written.
    EXPECT_EQ(out.Size(), 0);
    // The Unsupported code separates this refusal from an I/O failure.
    EXPECT_EQ(io.LastResult().Code, TIEResultCode::Unsupported);
}

std::string Exiftool(const fs::path& file) {
    std::string out;
    // -a lists duplicate tags, -G1 prefixes each group, -s prints tag names, and stderr is merged
    // in so warnings appear in the text. The exit status is ignored, so empty output makes the
    // find checks fail.
    test::Run("exiftool -a -G1 -s " + test::Quote(file.string()) + " 2>&1", &out);
    return out;
}

TEST(HdpEncode, ExifIsMergedIntoTheContainer) {
    REQUIRE_HDP();
    REQUIRE_JXRDEC();
    if (!test::HaveTool("exiftool")) GTEST_SKIP() << "needs exiftool";
    TIEBitmap picture;
    test::MakePicture(picture, 48, 32, ieRGB24, 4000);
    TIOParamsVals exif;
    exif.ExifPresent = true;
    // exiftool prints orientation 6 as "Rotate 90 CW", the text checked below.
    exif.SetOrientation(6);
    exif.ExifXResolution = exif.ExifYResolution = 150;
    exif.ExifResolutionUnit = 2;
    exif.ExifMake = "Velmora Test";
    exif.ExifArtist = "Somebody";
    exif.SetExifField(33434, 0.01);  // exposure time
    const std::vector<uint8_t> file = Encode(picture, 1.0, &exif);
    ASSERT_FALSE(file.empty());
    test::TempDir dir;
    const fs::path path = dir / "exif.wdp";
    test::WriteFileBytes(path, file);
    const std::string tags = Exiftool(path);
    // The padding inside the expected strings matches exiftool's column layout, so the spacing
    // must match exactly.
    EXPECT_NE(tags.find("[IFD0]          Make                            : Velmora Test"), std::string::npos)
        << tags;
    EXPECT_NE(tags.find("Artist                          : Somebody"), std::string::npos) << tags;
    EXPECT_NE(tags.find("Orientation                     : Rotate 90 CW"), std::string::npos) << tags;
    EXPECT_NE(tags.find("XResolution                     : 150"), std::string::npos) << tags;
    EXPECT_NE(tags.find("[ExifIFD]"), std::string::npos) << tags;
    // Because stderr is merged into the output, this also catches a warning exiftool prints about
    // the container's structure.
    EXPECT_EQ(tags.find("Warning"), std::string::npos) << tags;
    // The pixels survive the rewrite, for jxrlib's tool and for us.
    TIEImageIO oracle;
    ASSERT_TRUE(DecodeWithJxr(path, oracle));
    EXPECT_EQ(test::MaxDifference(test::BitmapToRGB(*oracle.Bitmap()), test::BitmapToRGB(picture)), 0);
    TIEImageIO back;
    ASSERT_TRUE(LoadBytes(back, file));
    EXPECT_EQ(test::MaxDifference(test::BitmapToRGB(*back.Bitmap()), test::BitmapToRGB(picture)), 0);
    // The loader reads back the merged EXIF as well as the pixels.
    EXPECT_EQ(back.Params().ExifMake, "Velmora Test");
    EXPECT_EQ(back.Params().ExifOrientation, 6);
}

TEST(HdpEncode, ResolutionIsWrittenAndDefaultsTo300WhenAbsent) {
    REQUIRE_HDP();
    TIEBitmap picture;
    test::MakePicture(picture, 8, 8, ieGray8, 10);
    TIEImageIO io;
    io.Bitmap()->Assign(picture);
    io.Params().SetDpiX(200);
    io.Params().SetDpiY(100);
    std::vector<uint8_t> file = test::SaveAs(io, fkHDP);
    ASSERT_FALSE(file.empty());
    TIEImageIO back;
    ASSERT_TRUE(LoadBytes(back, file));
    EXPECT_EQ(back.Params().DpiX, 200);
    EXPECT_EQ(back.Params().DpiY, 100);
    // Without the resolution tags (renamed to tags nobody reads) jxrlib says 96; we say 300.
    StoreLE16(&file[EntryOf(file, 0xBC82)], 0xBC90);
    StoreLE16(&file[EntryOf(file, 0xBC83)], 0xBC91);
    TIEImageIO none;
    ASSERT_TRUE(LoadBytes(none, file)) << none.LastResult().Message;
    // 300 in both directions, where jxrlib would report 96.
    EXPECT_EQ(none.Params().DpiX, 300);
    EXPECT_EQ(none.Params().DpiY, 300);
}

// --- the conversion -------------------------------------------------------------------

TEST(HdpConvert, QualityMapsToImageQualityForBothExtensions) {
    REQUIRE_HDP();
    for (const char* ext : {".wdp", ".hdp"}) {
        TIOParamsVals p;
        // A quality of 75 becomes an HdpImageQuality of 0.75 for both extensions.
        ApplyOutputOptions(p, ext, 3, 75);
        EXPECT_DOUBLE_EQ(p.HdpImageQuality, 0.75) << ext;
        // p is reused, so a quality of 101 leaves the 0.75 set by the previous call.
        ApplyOutputOptions(p, ext, 3, 101);  // out of range: as read
        EXPECT_DOUBLE_EQ(p.HdpImageQuality, 0.75) << ext;
    }
    TIOParamsVals p;
    // For a .jpg target, the HD Photo quality is 0.9 afterwards, even though a quality of 40 was
    // passed.
    ApplyOutputOptions(p, ".jpg", 1, 40);
    EXPECT_DOUBLE_EQ(p.HdpImageQuality, 0.9);
}

TEST(HdpConvert, WdpAndHdpInAndOut) {
    REQUIRE_HDP();
    VELMORA_REQUIRE_CORPUS();
    test::TempDir dir;
    // The corpus calls it .jxr, which the conversion's extension check does not know.
    const fs::path source = dir / "in.wdp";
    fs::copy_file(test::CorpusDir() / "hdphoto/sample-rgb.jxr", source);
    TIEImageIO original;
    ASSERT_TRUE(test::LoadAs(original, source, fkHDP));
    const std::string wdp = (dir / "a.wdp").string(), hdp = (dir / "b.hdp").string(),
                      png = (dir / "c.bmp").string();
    // Builds a shell command that runs the CLI's convert with quoted paths and returns its exit
    // status.
    const auto convert = [](const std::string& in, const std::string& out, const std::string& options) {
        return test::Run(test::Quote(test::VelmoraCli().string()) + " convert " + test::Quote(in) + " " +
                         test::Quote(out) + " " + options);
    };
    // Each step reads the previous step's output, so at quality 100 every file in the chain must
    // match the source's pixels.
    ASSERT_EQ(convert(source.string(), wdp, "--quality 100"), 0);
    ASSERT_EQ(convert(wdp, hdp, "--quality 100"), 0);
    ASSERT_EQ(convert(hdp, png, ""), 0);
    for (const std::string& f : {wdp, hdp, png}) {
        SCOPED_TRACE(f);
        TIEImageIO io;
        io.AutoAdjustDPI = false;
        // Loaded by automatic detection, so each file is read as the format its contents show.
        io.LoadImageFileAuto(f);
        ASSERT_FALSE(io.Aborted()) << io.LastResult().Message;
        EXPECT_EQ(test::MaxDifference(test::BitmapToRGB(*io.Bitmap()), test::BitmapToRGB(*original.Bitmap())),
                  0);
    }
    // A lower quality gives a smaller file.
    const std::string small = (dir / "d.wdp").string();
    ASSERT_EQ(convert(source.string(), small, "--quality 40"), 0);
    // Compared with the quality-100 file converted from the same source, so only the quality
    // differs.
    EXPECT_LT(fs::file_size(small), fs::file_size(wdp));
}

}  // namespace
}  // namespace velmora
