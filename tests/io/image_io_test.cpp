// The dispatch of TIEImageIO, exercised through a small test codec bound to a
// kind that no real codec of this library handles (fkIEV, extension .iev).
#include <gtest/gtest.h>

#include <cstring>

#include "entry/convert.h"
#include "image/bitmap.h"
#include "io/detect.h"
#include "io/format_table.h"
#include "io/image_io.h"
#include "io/registry.h"
#include "io/stream.h"
#include "io/stream_util.h"
#include "tests/support/test_support.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;

// "VTST", width, height, dpi x, dpi y (LE32), then ieGray8 rows top-down.
// A first pixel of 0xEE makes the encoder fail after writing half the data.
void TestLoad(TIECodecContext& ctx) {
    // Reads the fixed 20-byte header first (4 magic bytes, then four 32-bit little-endian values);
    // a short read or a magic other than VTST aborts through the progress object and leaves the
    // parameters untouched.
    uint8_t magic[4];
    int32_t w = 0, h = 0, dx = 0, dy = 0;
    if (!ReadExact(ctx.Stream, magic, 4) || std::memcmp(magic, "VTST", 4) != 0 || !ReadLE(ctx.Stream, w) ||
        !ReadLE(ctx.Stream, h) || !ReadLE(ctx.Stream, dx) || !ReadLE(ctx.Stream, dy)) {
        ctx.Progress.Abort();
        return;
    }
    // Size and resolution are stored before the header-only check, so a probe that asks only for
    // the header still reports them.
    ctx.Params.Width = w;
    ctx.Params.Height = h;
    ctx.Params.SetDpiX(dx);
    ctx.Params.SetDpiY(dy);
    // A header-only load stops here with no bitmap allocated.
    if (ctx.HeaderOnly) return;
    // The size is checked before allocation, so a header whose size the library does not allow
    // aborts before any memory is taken; a failed allocation aborts the same way.
    if (!IEImageSizeAllowed(w, h, ieGray8) || !ctx.Bitmap.Allocate(w, h, ieGray8)) {
        ctx.Progress.Abort();
        return;
    }
    // Each row is read as exactly w bytes straight into the scanline; a truncated stream aborts
    // part-way, with the bitmap already allocated.
    for (int32_t y = 0; y < h; ++y) {
        if (!ReadExact(ctx.Stream, ctx.Bitmap.Scanline(y), w)) {
            ctx.Progress.Abort();
            return;
        }
    }
}

// Any other layout is converted to ieGray8 first, so the one byte per pixel written here matches
// what TestLoad reads back.
void TestSave(TIECodecContext& ctx) {
    TIEBitmap& b = ctx.Bitmap;
    if (b.Layout() != ieGray8) b.ChangeLayout(ieGray8);
    ctx.Stream.WriteBuffer("VTST", 4);
    WriteLE<int32_t>(ctx.Stream, b.Width());
    WriteLE<int32_t>(ctx.Stream, b.Height());
    WriteLE<int32_t>(ctx.Stream, ctx.Params.DpiX);
    WriteLE<int32_t>(ctx.Stream, ctx.Params.DpiY);
    for (int32_t y = 0; y < b.Height(); ++y) {
        // The trigger looks only at the first pixel of row 0; when it is set, exactly Height/2
        // rows are written before the abort, e.g. 4 of the 8 rows of the 8x8 bitmap in
        // FailedSaveLeavesNoFileAndKeepsTheOldOne.
        if (b.Scanline(0)[0] == 0xEE && y == b.Height() / 2) {
            ctx.Progress.Abort();
            return;
        }
        ctx.Stream.WriteBuffer(b.Scanline(y), b.Width());
    }
}

class ImageIOTest : public ::testing::Test {
protected:
    // Binds the test load and save functions to the fkIEV row for the fixture's lifetime; the TIFF
    // stream header tag is what StreamHeaderBlockRoundTrip expects at the start of a header block.
    test::ScopedFormatRow codec{fkIEV, [](TIEFormatRow& row) {
                                    row.Load = TestLoad;
                                    row.Save = TestSave;
                                    row.Header = TIEStreamHeader::TIFF;
                                }};
    // Pixel (x, y) gets x + 3*y truncated to a byte, so any pixel can be checked by formula; for
    // example, (2, 1) is 5.
    static void Gradient(TIEBitmap& bmp, int32_t w, int32_t h) {
        ASSERT_TRUE(bmp.Allocate(w, h, ieGray8));
        for (int32_t y = 0; y < h; ++y)
            for (int32_t x = 0; x < w; ++x) bmp.SetPixelByte(x, y, uint8_t(x + 3 * y));
    }
    // Each test writes into its own temporary directory.
    test::TempDir dir;
};

// The save picks the kind from the .iev extension, and the load here finds it by the same path.
TEST_F(ImageIOTest, SaveAndLoadByExtension) {
    TIEImageIO out;
    Gradient(*out.Bitmap(), 7, 5);
    const std::string path = (dir / "a.iev").string();
    out.SaveImageFile(path);
    ASSERT_FALSE(out.Aborted());
    EXPECT_EQ(out.Params().FileType, fkIEV);

    TIEImageIO in;
    in.LoadImageFile(path);
    ASSERT_FALSE(in.Aborted());
    EXPECT_EQ(in.Params().FileType, fkIEV);
    EXPECT_EQ(in.Params().FileName, path);
    ASSERT_EQ(in.Bitmap()->Width(), 7);
    // The bottom-right pixel of the 7x5 gradient: x = 6, y = 4 gives 6 + 3*4 = 18.
    EXPECT_EQ(in.Bitmap()->PixelByte(6, 4), 6 + 12);
}

// A format is its row: with a content test added, a conversion finds the
// fake format by content, resizes and writes it, with nothing else changed.
TEST_F(ImageIOTest, AConversionGoesThroughARowAlone) {
    // A second scoped override on the same row adds a content test for the VTST magic, ordered
    // just after the PSD test.
    test::ScopedFormatRow detectable{
        fkIEV, [](TIEFormatRow& row) {
            row.Tests[0] = {detect_order::kPSD + 1,
                            [](TStream&, const TIESniff& head) { return head.StartsWith("VTST", 4); }};
        }};
    TIEImageIO out;
    Gradient(*out.Bitmap(), 20, 10);
    const std::string input = (dir / "in.iev").string(), output = (dir / "out.iev").string();
    out.SaveImageFile(input);
    ASSERT_FALSE(out.Aborted());

    TIEConvertRequest rq;
    rq.InputFile = input;
    rq.OutputFile = output;
    // Only the width is given; the height of 5 checked below follows from keeping the 20x10 aspect
    // ratio.
    rq.NewWidth = 10;
    const TIEConvertResult r = RunConversion(rq);
    ASSERT_EQ(r.Status, TIEConvertStatus::Ok) << r.Message;
    TIEImageIO in;
    in.LoadImageFileAuto(output);
    ASSERT_FALSE(in.Aborted());
    EXPECT_EQ(in.Params().FileType, fkIEV);
    EXPECT_EQ(in.Bitmap()->Width(), 10);
    EXPECT_EQ(in.Bitmap()->Height(), 5);
}

TEST_F(ImageIOTest, FailedSaveLeavesNoFileAndKeepsTheOldOne) {
    const fs::path path = dir / "keep.iev";
    // The existing file must survive the failed save byte for byte.
    test::WriteFileBytes(path, {'o', 'l', 'd'});
    TIEImageIO io;
    Gradient(*io.Bitmap(), 8, 8);
    io.Bitmap()->SetPixelByte(0, 0, 0xEE);  // the test codec fails half-way
    io.SaveImageFile(path.string());
    EXPECT_TRUE(io.Aborted());
    EXPECT_EQ(test::ReadFileBytes(path), (std::vector<uint8_t>{'o', 'l', 'd'}));
    // No temporary is left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path()), fs::directory_iterator()), 1);

    // The 0xEE pixel is still set, so a save to a name that did not exist fails too and must not
    // create the file.
    const fs::path fresh = dir / "fresh.iev";
    io.SaveImageFile(fresh.string());
    EXPECT_FALSE(fs::exists(fresh));
}

// An empty bitmap aborts the save, and each of the names in the loop aborts it as well, without
// any file appearing.
TEST_F(ImageIOTest, SavesThatWouldWriteNothingLeaveNoFile) {
    TIEImageIO io;
    io.SaveImageFile((dir / "empty.iev").string());  // empty bitmap
    EXPECT_TRUE(io.Aborted());
    Gradient(*io.Bitmap(), 2, 2);
    for (const char* name : {"x.dat", "x.cur", "x.wmf", "x.dcm", "x.raw"}) {
        // The flag is cleared before each attempt, so every expectation tests that save alone and
        // not an abort left over from before.
        io.SetAborted(false);
        io.SaveImageFile((dir / name).string());
        EXPECT_TRUE(io.Aborted()) << name;
    }
    EXPECT_TRUE(fs::is_empty(dir.Path()));
}

TEST_F(ImageIOTest, MissingCodecAbortsWithoutRaising) {
    // Layer files have a registry entry and no codec.
    test::WriteFileBytes(dir / "x.lyr", {'L', 'Y', 'R', 0});
    TIEImageIO io;
    EXPECT_NO_THROW(io.LoadImageFile((dir / "x.lyr").string()));
    EXPECT_TRUE(io.Aborted());
    // The failure is reported through Aborted and a non-empty result message rather than an
    // exception, and the bitmap stays empty.
    EXPECT_FALSE(io.LastResult().Message.empty());
    EXPECT_TRUE(io.Bitmap()->IsEmpty());
}

TEST_F(ImageIOTest, StreamHeaderBlockRoundTrip) {
    TIEImageIO out;
    Gradient(*out.Bitmap(), 3, 2);
    // With StreamHeaders set, the image data is preceded by a 12-byte block: a 4-byte tag, 4 zero
    // bytes and a 32-bit length.
    out.StreamHeaders = true;
    TMemoryStream stream;
    stream.WriteBuffer("xy", 2);  // the image need not start at 0
    out.SaveImageStream(stream, fkIEV);
    ASSERT_FALSE(out.Aborted());
    stream.WriteBuffer("tail", 4);
    const uint8_t* d = stream.Data() + 2;
    EXPECT_EQ(std::memcmp(d, "TIFF\0\0\0\0", 8), 0);
    // The 26 bytes are the codec's 20-byte header (4 magic plus four 32-bit values) and the 3x2
    // one-byte pixels.
    EXPECT_EQ(LoadLE32(d + 8), 20u + 6u);  // header + pixels after the block

    TIEImageIO in;
    in.StreamHeaders = true;
    // Loading starts at offset 2, where the block begins.
    stream.SetPosition(2);
    in.LoadImageStreamOfKind(stream, fkIEV);
    ASSERT_FALSE(in.Aborted());
    EXPECT_EQ(in.Bitmap()->PixelByte(2, 1), 2 + 3);
    // The reader consumes 12 + 26 bytes from offset 2 and leaves the "tail" bytes unread.
    EXPECT_EQ(stream.Position(), 2 + 12 + 26);  // just past the block's data

    TIEImageIO plain;  // without headers the block is read as data
    stream.SetPosition(2);
    plain.LoadImageStreamOfKind(stream, fkIEV);
    // The TIFF tag is then read where the VTST magic is expected, so the test codec aborts.
    EXPECT_TRUE(plain.Aborted());
}

TEST_F(ImageIOTest, SquarePixelCorrectionOfAFaxPage) {
    TMemoryStream stream;
    stream.WriteBuffer("VTST", 4);
    for (int32_t v : {1728, 1100, 204, 98}) WriteLE<int32_t>(stream, v);
    stream.WriteBuffer(std::vector<uint8_t>(1728 * 1100, 9).data(), 1728 * 1100);
    stream.SetPosition(0);
    TIEImageIO io;
    io.LoadImageStreamOfKind(stream, fkIEV);
    // The loader stretches the height so the pixels become square: 1100 rows at 98 dpi become 1100
    // * 204 / 98 ≈ 2289.8, truncated to 2289, and DpiY is raised to match DpiX.
    ASSERT_FALSE(io.Aborted());
    EXPECT_EQ(io.Bitmap()->Width(), 1728);
    EXPECT_EQ(io.Bitmap()->Height(), 2289);  // Trunc(1100 / 98 * 204)
    EXPECT_EQ(io.Params().DpiY, 204);

    // An implausible ratio is left alone.
    TMemoryStream odd;
    odd.WriteBuffer("VTST", 4);
    for (int32_t v : {4, 4, 1, 100}) WriteLE<int32_t>(odd, v);
    odd.WriteBuffer(std::vector<uint8_t>(16).data(), 16);
    odd.SetPosition(0);
    io.LoadImageStreamOfKind(odd, fkIEV);
    // The same object is reused; with 1 x 100 dpi the height stays at the 4 rows in the header.
    EXPECT_EQ(io.Bitmap()->Height(), 4);
}

// A probe of a missing file reports fkUnknown as its type but leaves the 2x2 bitmap already held
// in place.
TEST_F(ImageIOTest, ProbesNeitherRaiseNorTouchTheBitmap) {
    TIEImageIO io;
    Gradient(*io.Bitmap(), 2, 2);
    io.ProbeFileParams((dir / "missing.iev").string());
    EXPECT_EQ(io.Params().FileType, fkUnknown);
    EXPECT_EQ(io.Bitmap()->Width(), 2);
}

TEST_F(ImageIOTest, UnrecognisedStreamSetsAborted) {
    // Sixty-four bytes: 1, 2, 3, then zeros, which the test expects no kind to recognise.
    const uint8_t junk[64] = {1, 2, 3};
    TIEImageIO io;
    io.LoadImageBuffer(junk, sizeof junk);
    EXPECT_TRUE(io.Aborted());
}

// A plug-in format with its own three entry points.
constexpr TIEFileKind kPluginKind = TIEFileKind(4242);
// Reads the first four bytes and matches them against PLUG without rewinding; the position check
// after DetectStreamKind relies on detection restoring the position.
bool PluginTry(TStream& s, TIEFileKind) {
    char m[4] = {};
    return s.Read(m, 4) == 4 && std::memcmp(m, "PLUG", 4) == 0;
}
// Skips the four magic bytes and, unless only the header is wanted, makes a 1x1 RGB bitmap with
// pixel (1, 2, 3).
void PluginRead(TStream& s, TIEBitmap& bmp, TIOParamsVals&, bool headerOnly, TIEProgressInfo&) {
    s.Seek(4, soCurrent);
    if (!headerOnly && bmp.Allocate(1, 1, ieRGB24)) bmp.SetPixelRGB(0, 0, TRGB{1, 2, 3});
}
// Writes only the magic, which is why the saved .vtp file is exactly 4 bytes.
void PluginWrite(TStream& s, TIEBitmap&, TIOParamsVals&, TIEProgressInfo&) { s.WriteBuffer("PLUG", 4); }

TEST(Registry, PlugInsAreFoundByContentAndExtension) {
    auto info = std::make_unique<TIEFileFormatInfo>();
    info->FileKind = kPluginKind;
    info->FullName = "Test plug-in";
    // The extension is given without a dot; the save to out.vtp below finds this entry through it.
    info->Extensions = "VTP";
    info->ReadFunction = PluginRead;
    info->WriteFunction = PluginWrite;
    info->TryFunction = PluginTry;
    RegisterFormat(std::move(info));

    const uint8_t data[] = {'P', 'L', 'U', 'G', 0, 0, 0, 0};
    TIEMemStream mem(data, sizeof data);
    EXPECT_EQ(DetectStreamKind(mem), kPluginKind);
    EXPECT_EQ(mem.Position(), 0);

    test::TempDir dir;
    TIEImageIO io;
    io.LoadImageBuffer(data, sizeof data);
    ASSERT_FALSE(io.Aborted());
    EXPECT_EQ(io.Bitmap()->PixelRGB(0, 0), (TRGB{1, 2, 3}));
    io.SaveImageFile((dir / "out.vtp").string());
    EXPECT_FALSE(io.Aborted());
    EXPECT_EQ(test::ReadFileBytes(dir / "out.vtp").size(), 4u);
    // The registry is global, so the plug-in is removed before the test ends; otherwise the
    // built-in count in the next test could see it.
    UnregisterFormat(kPluginKind);
    EXPECT_EQ(FindFormatByKind(kPluginKind), nullptr);
}

TEST(Registry, HoldsTheBuiltInEntriesInOrder) {
    const auto formats = RegisteredFormats();
    // The count depends on whether HD Photo support is available in this build.
    ASSERT_EQ(formats.size(), HDPhotoAvailable() ? 26u : 25u);
    EXPECT_EQ(formats[0].FileKind, fkTIFF);
    EXPECT_EQ(formats[5].FileKind, fkBMPRAW);
    EXPECT_EQ(formats[5].FullName, formats[20].FullName);
    // Extension lookup accepts a leading dot and any letter case; an empty extension finds
    // nothing.
    EXPECT_EQ(FindFormatByExtension(".JPE")->FileKind, fkJPEG);
    EXPECT_EQ(FindFormatByExtension("pix")->FileKind, fkTGA);
    EXPECT_EQ(FindFormatByExtension(""), nullptr);
    // Registry entries can lack a reader (fkPS) or a writer (fkCUR).
    EXPECT_EQ(FindFormatByKind(fkPS)->ReadFunction, nullptr);
    EXPECT_EQ(FindFormatByKind(fkCUR)->WriteFunction, nullptr);
    EXPECT_EQ(ExtensionCount(fkTIFF), 6);
    // Extensions are indexed from 0, so index 5 is the last of TIFF's six.
    EXPECT_EQ(ExtensionOf(fkTIFF, 5), "XIF");
}

TEST(SaveKind, FixedListDecidesBeforeTheRegistry) {
    struct Case {
        const char* name;
        TIEFileKind kind;
    };
    // Letter case does not matter; extensions the registry knows but the fixed list lacks (pix,
    // xif, cur) give fkUnknown, as do names without an extension, even below a directory whose
    // name has a dot.
    const Case cases[] = {{"a.JPG", fkJPEG},    {"a.Jpeg", fkJPEG},         {"a.jif", fkJPEG},
                          {"a.win", fkTGA},     {"a.g3n", fkTIFF},          {"a.wdp", fkHDP},
                          {"a.pix", fkUnknown}, {"a.xif", fkUnknown},       {"a.cur", fkUnknown},
                          {"noext", fkUnknown}, {"dir.d/noext", fkUnknown}, {"a.pnm", fkPXM},
                          {"a.PNM", fkPXM}};
    for (const auto& c : cases) EXPECT_EQ(TIEImageIO::SaveKindOf(c.name), c.kind) << c.name;
}

// A save that cannot even choose a format still ends the way every
// operation does: progress 100 and the finish callback, with the reason.
TEST(SaveKind, UnknownExtensionFailsAndStillFinishes) {
    test::TempDir dir;
    for (const char* name : {"out.qqq", "noext"}) {
        SCOPED_TRACE(name);
        TIEImageIO io;
        io.Bitmap()->Allocate(4, 3, ieRGB24);
        int finished = 0;
        // The finish callback must run exactly once, even though no format was ever chosen.
        io.OnFinishWork = [&](TIEImageIO&) { ++finished; };
        io.SaveImageFile((dir / name).string());
        EXPECT_EQ(finished, 1);
        EXPECT_TRUE(io.Aborted());
        EXPECT_EQ(io.LastResult().Code, TIEResultCode::Unsupported);
        EXPECT_FALSE(test::fs::exists(dir / name));
    }
}

}  // namespace
}  // namespace velmora
