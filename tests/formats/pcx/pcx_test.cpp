// PCX and DCX: the corpus against pcxtoppm and ImageMagick, crafted headers
// and run-length data, the writer's depths and line encoding, the DCX page
// table, and the "PCX2" block of stream saves.
#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "formats/pcx/pcx.h"
#include "image/bitmap.h"
#include "io/detect.h"
#include "io/image_io.h"
#include "io/multi_io.h"
#include "io/stream.h"
#include "io/stream_util.h"
#include "io/views.h"
#include "tests/formats/pxm/raster_test_util.h"

namespace velmora {
namespace {

using test::PixelImage;
namespace fs = std::filesystem;

// A PCX header; the data follows it.
struct PcxFields {
    int bits = 8, planes = 1, width = 1, height = 1, bytesPerLine = -1;
    int encoding = 1, xMin = 0, dpiX = 300, dpiY = 300, version = 5, manufacturer = 10;
    std::array<TRGB, 16> map{};
};

std::vector<uint8_t> PcxHeader(const PcxFields& s) {
    std::vector<uint8_t> h(128, 0);
    h[0] = uint8_t(s.manufacturer);
    h[1] = uint8_t(s.version);
    h[2] = uint8_t(s.encoding);
    h[3] = uint8_t(s.bits);
    StoreLE16(&h[4], uint16_t(s.xMin));
    StoreLE16(&h[8], uint16_t(s.xMin + s.width - 1));
    StoreLE16(&h[10], uint16_t(s.height - 1));
    StoreLE16(&h[12], uint16_t(s.dpiX));
    StoreLE16(&h[14], uint16_t(s.dpiY));
    for (int i = 0; i < 16; ++i) {
        h[size_t(16 + 3 * i)] = s.map[size_t(i)].r;
        h[size_t(17 + 3 * i)] = s.map[size_t(i)].g;
        h[size_t(18 + 3 * i)] = s.map[size_t(i)].b;
    }
    h[65] = uint8_t(s.planes);
    const int bpl = s.bytesPerLine >= 0 ? s.bytesPerLine : (s.width * s.bits + 7) / 8;
    StoreLE16(&h[66], uint16_t(bpl));
    StoreLE16(&h[68], 1);
    return h;
}

std::vector<uint8_t> Concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Switches AutoAdjustDPI off before loading and reports success only through the Aborted flag, so
// a load that leaves partial pixels still counts as a failure.
bool LoadBytes(TIEImageIO& io, const std::vector<uint8_t>& bytes, TIEFileKind kind = fkPCX) {
    io.AutoAdjustDPI = false;
    io.LoadImageBuffer(bytes.data(), int64_t(bytes.size()), kind);
    return !io.Aborted();
}

// --- the corpus ------------------------------------------------------------------

// A raw (encoding 0) file that pcxtoppm refuses is the same image with
// encoding 1 when no data byte reaches 192; such a copy feeds the oracle.
bool RunLengthTwin(const fs::path& file, const fs::path& twin) {
    // Needs a full 128-byte header with encoding byte 0. Any later byte of 192 or more would be
    // read as a run count under encoding 1, so such files get no twin. That includes bytes of a
    // trailing palette.
    std::vector<uint8_t> bytes = test::ReadFileBytes(file);
    if (bytes.size() < 128 || bytes[2] != 0) return false;
    if (std::any_of(bytes.begin() + 128, bytes.end(), [](uint8_t b) { return b >= 192; })) return false;
    // Only the encoding byte changes; every other byte of the twin is the original.
    bytes[2] = 1;
    test::WriteFileBytes(twin, bytes);
    return true;
}

// Corrupt entries must fail to load. Each good entry must match its oracle exactly: ImageMagick's
// first frame for DCX, and pcxtoppm for PCX, reading the run-length twin when one can be made.
TEST(PcxCorpus, GoodFilesMatchTheOraclesAndCorruptOnesFail) {
    VELMORA_REQUIRE_CORPUS();
    if (!test::HaveTool("pcxtoppm") || test::ImageMagickConvert().empty())
        GTEST_SKIP() << "needs pcxtoppm and ImageMagick";
    int checked = 0;
    for (const auto& folder : {"pcx", "dcx"}) {
        for (const auto& entry : test::CorpusFiles(folder)) {
            SCOPED_TRACE(entry.file);
            TIEImageIO io;
            // The folder name alone picks the kind, so a file is never detected from its content
            // here.
            const TIEFileKind kind = std::string(folder) == "dcx" ? fkDCX : fkPCX;
            const bool ok = test::LoadAs(io, entry.Path(), kind);
            if (entry.Corrupt()) {
                EXPECT_FALSE(ok);
                continue;
            }
            ASSERT_TRUE(ok);
            // The width reported in Params must agree with the decoded bitmap.
            EXPECT_EQ(io.Params().Width, io.Bitmap()->Width());
            PixelImage ref;
            test::TempDir tmp;
            if (kind == fkDCX) {
                ASSERT_TRUE(test::OracleRGB(test::ImageMagickConvert() + " {in}[0] -depth 8 ppm:{out}",
                                            entry.Path(), ref));
            } else if (RunLengthTwin(entry.Path(), tmp / "twin.pcx")) {
                ASSERT_TRUE(test::OracleRGB("pcxtoppm {in} > {out}", tmp / "twin.pcx", ref));
            } else {
                ASSERT_TRUE(test::OracleRGB("pcxtoppm {in} > {out}", entry.Path(), ref));
            }
            // A maximum difference of 0 demands a bit-exact match, not a tolerance.
            EXPECT_EQ(test::MaxDifference(test::BitmapToRGB(*io.Bitmap()), ref), 0);
            ++checked;
        }
    }
    // A floor on good files compared, so a corpus folder that is nearly empty cannot pass
    // silently.
    EXPECT_GE(checked, 15);
}

TEST(PcxCorpus, ProbeReportsTheHeader) {
    VELMORA_REQUIRE_CORPUS();
    TIEImageIO io;
    // Probing reads the header only; the bitmap is checked to stay empty below.
    io.ProbeFileParams((test::CorpusDir() / "pcx/16-colour-4-planes.pcx").string());
    EXPECT_EQ(io.Params().FileType, fkPCX);
    EXPECT_EQ(io.Params().Width, 200);
    EXPECT_EQ(io.Params().Height, 168);
    EXPECT_EQ(io.Params().BitsPerSample, 4);  // four 1-bit planes make one 4-bit index
    EXPECT_EQ(io.Params().SamplesPerPixel, 1);
    EXPECT_EQ(io.Params().ColorMapCount(), 16);
    EXPECT_TRUE(io.Bitmap()->IsEmpty());

    // The same io is reused. The DCX probe must report the page count from the page table and the
    // first page's width.
    io.ProbeFileParams((test::CorpusDir() / "dcx/hopper-1page.dcx").string());
    EXPECT_EQ(io.Params().FileType, fkDCX);
    EXPECT_EQ(io.Params().ImageCount, 1);
    EXPECT_EQ(io.Params().Width, 128);
}

// --- crafted files -----------------------------------------------------------------

TEST(PcxDecode, RefusedHeadersLeaveBitmapAndParametersAlone) {
    // The base image is 8x2 at 8 bits in one plane. Its 16 data bytes are all 5, below 192, so
    // run-length decoding takes each one as a literal. The palette is the byte 12 and then 768
    // zeros.
    PcxFields base;
    base.width = 8;
    base.height = 2;
    const std::vector<uint8_t> pixels(16, 5), palette = Concat({12}, std::vector<uint8_t>(768, 0));
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
    };
    std::vector<Case> cases;
    // Copies the base fields, applies one change, builds the header from them and appends the
    // given tail, so each case differs from a valid file in one field.
    auto with = [&](auto change, std::vector<uint8_t> tail) {
        PcxFields s = base;
        change(s);
        return Concat(PcxHeader(s), tail);
    };
    cases.push_back(
        {"manufacturer", with([](PcxFields& s) { s.manufacturer = 11; }, Concat(pixels, palette))});
    cases.push_back({"encoding 2", with([](PcxFields& s) { s.encoding = 2; }, Concat(pixels, palette))});
    cases.push_back({"3 bits", with([](PcxFields& s) { s.bits = 3; }, Concat(pixels, palette))});
    cases.push_back(
        {"2 planes of 8 bits", with([](PcxFields& s) { s.planes = 2; }, Concat(pixels, palette))});
    // Width 8 at 8 bits needs (8*8+7)/8 = 8 bytes per line; 7 is one short.
    cases.push_back({"bytes per line below width",
                     with([](PcxFields& s) { s.bytesPerLine = 7; }, Concat(pixels, palette))});
    // Xmax below Xmin: the header's Xmax is 0 while Xmin is 5.
    auto reversed = with([](PcxFields&) {}, Concat(pixels, palette));
    // Patched after the header is built, because PcxHeader always derives Xmax from xMin and the
    // width and cannot make it fall below Xmin.
    StoreLE16(&reversed[4], 5);
    StoreLE16(&reversed[8], 0);
    cases.push_back({"Xmax below Xmin", reversed});
    // An 8-bit image whose palette would have to start inside the header.
    cases.push_back({"palette before the data", with([](PcxFields&) {}, pixels)});
    const std::vector<uint8_t> header = PcxHeader(base);
    // The first 100 of the 128 header bytes only.
    cases.push_back({"short header", std::vector<uint8_t>(header.begin(), header.begin() + 100)});

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TIEImageIO io;
        // Sentinel values: width 4321, 77 bits and a 3x3 gray bitmap with pixel (1,1) set to 99.
        // Any refused load that writes to Params or the bitmap shows up in the checks below.
        io.Params().Width = 4321;
        io.Params().BitsPerSample = 77;
        ASSERT_TRUE(io.Bitmap()->Allocate(3, 3, ieGray8));
        io.Bitmap()->SetPixelByte(1, 1, 99);
        EXPECT_FALSE(LoadBytes(io, c.bytes));
        EXPECT_EQ(io.Params().Width, 4321);
        EXPECT_EQ(io.Params().BitsPerSample, 77);
        EXPECT_EQ(io.Bitmap()->Width(), 3);
        EXPECT_EQ(io.Bitmap()->PixelByte(1, 1), 99);
    }
}

// Every packed arrangement: bits x planes making one index into the header map.
TEST(PcxDecode, PackedFormsIndexTheHeaderMap) {
    struct Form {
        int bits, planes;
    };
    // Index widths of 2, 3, 4, 2, 4 and 4 bits, so each form uses a 4- or 16-entry slice of the
    // map.
    for (const Form f : {Form{1, 2}, Form{1, 3}, Form{1, 4}, Form{2, 1}, Form{2, 2}, Form{4, 1}}) {
        SCOPED_TRACE(::testing::Message() << f.bits << " bits x " << f.planes << " planes");
        PcxFields s;
        s.bits = f.bits;
        s.planes = f.planes;
        s.width = 7;  // odd, and not a multiple of any packing
        s.height = 2;
        // Raw encoding, so the 0xFF padding bytes stay data and are not read as run markers.
        s.encoding = 0;
        for (int i = 0; i < 16; ++i)
            s.map[size_t(i)] = TRGB{uint8_t(10 * i), uint8_t(255 - 7 * i), uint8_t(3 * i)};
        const int total = f.bits * f.planes;
        // For width 7: 1 bit gives (7+7)/8+1 = 2 bytes, 2 bits gives (14+7)/8+1 = 3, and 4 bits
        // gives (28+7)/8+1 = 5.
        const int bpl = (s.width * f.bits + 7) / 8 + 1;  // one spare byte of padding
        s.bytesPerLine = bpl;
        // A varied index modulo 2^total. For example x=2, y=1 gives 11, which is 11 at 4 total
        // bits and 3 at 3.
        auto indexOf = [&](int x, int y) { return (x * 3 + y * 5) % (1 << total); };
        std::vector<uint8_t> data;
        for (int y = 0; y < s.height; ++y)
            for (int k = 0; k < f.planes; ++k) {
                std::vector<uint8_t> line(size_t(bpl), 0xFF);  // padding bits set: they must not leak
                for (int x = 0; x < s.width; ++x) {
                    // Index 11 (1011 in binary) at 1 bit x 4 planes puts 1, 1, 0, 1 into planes 0
                    // to 3.
                    const int v = (indexOf(x, y) >> (k * f.bits)) & ((1 << f.bits) - 1);
                    const int bit = x * f.bits;
                    uint8_t& byte = line[size_t(bit / 8)];
                    // Pixels pack from the most significant bit. At 2 bits, x=3 starts at bit 6,
                    // so the shift is 8-2-6 = 0, the lowest pair of byte 0.
                    const int shift = 8 - f.bits - bit % 8;
                    // Clears only this pixel's field out of the 0xFF fill, so the bits past the
                    // last pixel stay set.
                    byte = uint8_t((byte & ~(((1 << f.bits) - 1) << shift)) | (v << shift));
                }
                data.insert(data.end(), line.begin(), line.end());
            }
        TIEImageIO io;
        ASSERT_TRUE(LoadBytes(io, Concat(PcxHeader(s), data)));
        ASSERT_EQ(io.Bitmap()->Width(), 7);
        for (int y = 0; y < s.height; ++y)
            for (int x = 0; x < s.width; ++x)
                EXPECT_EQ(io.Bitmap()->ReadPixelAsColor(x, y), s.map[size_t(indexOf(x, y))]);
    }
}

TEST(PcxDecode, FourEightBitPlanesCarryAlpha) {
    PcxFields s;
    s.planes = 4;
    // Bytes per line default to 2. The eight data bytes are the plane lines R(10,11), G(20,21),
    // B(30,31) and A(0,200), in that order.
    s.width = 2;
    s.encoding = 0;
    TIEImageIO io;
    ASSERT_TRUE(LoadBytes(io, Concat(PcxHeader(s), {10, 11, 20, 21, 30, 31, 0, 200})));
    // TRGB braces list blue, green, red, as the test's own red{0,0,255} shows. So this is R=11,
    // G=21, B=31 for pixel 1.
    EXPECT_EQ(io.Bitmap()->PixelRGB(1, 0), (TRGB{31, 21, 11}));
    ASSERT_TRUE(io.Bitmap()->HasAlphaChannel());
    EXPECT_EQ(io.Bitmap()->Alpha(0, 0), 0);
    EXPECT_EQ(io.Bitmap()->Alpha(1, 0), 200);
}

// 0xA0 is 10100000, so pixels 0 and 2 take map entry 1 and pixel 1 takes entry 0. Black and white
// in either order, or an all-black map, give ieBW1; other colours give RGB24.
TEST(PcxDecode, BilevelImagesFollowTheirTwoMapColours) {
    struct Case {
        TRGB c0, c1;
        TIEPixelLayout layout;
    };
    const TRGB black{}, white{255, 255, 255}, red{0, 0, 255}, blue{255, 0, 0};
    for (const Case c : {Case{black, white, ieBW1}, Case{black, black, ieBW1}, Case{white, black, ieBW1},
                         Case{red, blue, ieRGB24}}) {
        PcxFields s;
        s.bits = 1;
        s.width = 8;
        s.encoding = 0;
        s.map[0] = c.c0;
        s.map[1] = c.c1;
        // Two bytes per line for eight 1-bit pixels; the second byte (0) is padding.
        s.bytesPerLine = 2;
        TIEImageIO io;
        ASSERT_TRUE(LoadBytes(io, Concat(PcxHeader(s), {0xA0, 0})));
        EXPECT_EQ(io.Bitmap()->Layout(), c.layout);
        // An all-black map means "no palette": black and white.
        const TRGB one = c.c0 == black && c.c1 == black ? white : c.c1;
        EXPECT_EQ(io.Bitmap()->ReadPixelAsColor(0, 0), one);
        EXPECT_EQ(io.Bitmap()->ReadPixelAsColor(1, 0), c.c0);
        EXPECT_EQ(io.Bitmap()->ReadPixelAsColor(2, 0), one);
    }
}

TEST(PcxDecode, RunsCrossPlaneLinesAndTruncationKeepsDecodedRows) {
    PcxFields s;
    s.planes = 3;
    s.width = 2;
    s.height = 2;
    s.bytesPerLine = 2;
    // Row 0: R = 10 10, G = 10 20, B = 30 30 -- one run of three 10s crosses from R into G.
    const std::vector<uint8_t> row0 = {0xC3, 10, 20, 0xC2, 30};
    TIEImageIO io;
    // 0xC6 7 fills all six bytes of row 1, across its three plane lines.
    ASSERT_TRUE(LoadBytes(io, Concat(PcxHeader(s), Concat(row0, {0xC6, 7}))));
    // In blue, green, red order: B=30, G=10, R=10.
    EXPECT_EQ(io.Bitmap()->PixelRGB(0, 0), (TRGB{30, 10, 10}));
    EXPECT_EQ(io.Bitmap()->PixelRGB(1, 0), (TRGB{30, 20, 10}));
    EXPECT_EQ(io.Bitmap()->PixelRGB(1, 1), (TRGB{7, 7, 7}));

    // The second row is cut off after its red line: aborted, the first row kept.
    EXPECT_FALSE(LoadBytes(io, Concat(PcxHeader(s), Concat(row0, {0xC2, 7, 0xC1}))));
    // The reused io holds the new image's row 0, whose values equal the first image's.
    EXPECT_EQ(io.Bitmap()->PixelRGB(1, 0), (TRGB{30, 20, 10}));
}

TEST(PcxDecode, ZeroResolutionReadsAsDefaultAndEightBitPaletteIsTheTail) {
    PcxFields s;
    s.width = 3;
    // A zero horizontal resolution beside a vertical 72; both are expected to read as 300.
    s.dpiX = 0;
    s.dpiY = 72;
    std::vector<uint8_t> palette(768, 0);
    // Entry 200 starts at byte 600 of the palette, stored as red, green, blue: 11, 22, 33.
    palette[3 * 200] = 11, palette[3 * 200 + 1] = 22, palette[3 * 200 + 2] = 33;
    // No 12 in front of the palette: it is taken from the end all the same.
    TIEImageIO io;
    // 0xC3 200 gives all three pixels index 200, and the last 768 bytes are taken as the palette.
    ASSERT_TRUE(LoadBytes(io, Concat(Concat(PcxHeader(s), {0xC3, 200}), palette)));
    EXPECT_EQ(io.Params().DpiX, 300);
    EXPECT_EQ(io.Params().DpiY, 300);
    // Blue, green, red braces: R=11, G=22, B=33, the palette's entry 200.
    EXPECT_EQ(io.Bitmap()->PixelRGB(2, 0), (TRGB{33, 22, 11}));
    ASSERT_EQ(io.Params().ColorMapCount(), 256);
    EXPECT_EQ(io.Params().ColorMap[200], (TRGB{33, 22, 11}));
}

// --- the writer --------------------------------------------------------------------

struct Written {
    std::vector<uint8_t> bytes;
    // Each accessor reads one header field from the saved bytes, or gives -1 when fewer than 128
    // bytes were written, as with a refused save.
    int bits() const { return bytes.size() >= 128 ? bytes[3] : -1; }
    int planes() const { return bytes.size() >= 128 ? bytes[65] : -1; }
    int bytesPerLine() const { return bytes.size() >= 128 ? LoadLE16(&bytes[66]) : -1; }
    int paletteInfo() const { return bytes.size() >= 128 ? LoadLE16(&bytes[68]) : -1; }
};

// Sets Params as if the image had been loaded from requestFrom with the asked depth, picks
// run-length or raw through PcxCompressed, and saves the image as PCX to memory.
Written Encode(TIEImageIO& io, TIEFileKind requestFrom, int bitsPerSample, int samplesPerPixel,
               bool rle = true) {
    io.Params().FileType = requestFrom;
    io.Params().BitsPerSample = bitsPerSample;
    io.Params().SamplesPerPixel = samplesPerPixel;
    io.Params().PcxCompressed = rle;
    return {test::SaveAs(io, fkPCX)};
}

TEST(PcxEncode, DepthFollowsOwnRequestsAndOtherwiseTheLayout) {
    struct Case {
        TIEPixelLayout layout;
        TIEFileKind from;
        int bits, samples;
        int wantBits, wantPlanes;
    };
    // Requests made under fkPCX are honoured when writable: 2x1 is raised to 4 bits, 16x3 is
    // lowered to 8x3, and 1x3 or 0x0 drop to 1x1. Requests made under other kinds follow the
    // layout.
    const Case cases[] = {
        {ieRGB24, fkUnknown, 8, 3, 8, 3},
        {ieRGB24, fkPCX, 8, 4, 8, 3},
        {ieRGB24, fkPCX, 8, 1, 8, 1},
        {ieRGB24, fkPCX, 4, 1, 4, 1},
        {ieRGB24, fkPCX, 2, 1, 4, 1},
        {ieRGB24, fkPCX, 16, 3, 8, 3},
        {ieRGB24, fkPCX, 1, 3, 1, 1},
        {ieRGB24, fkPCX, 0, 0, 1, 1},
        {ieRGB24, fkBMP, 8, 3, 8, 3},
        // A palette source of another format keeps a palette (its two
        // colours in the header's map).
        {ieRGB24, fkBMP, 4, 1, 1, 1},
        {ieRGB24, fkGIF, 1, 1, 1, 1},
        {ieBW1, fkTIFF, 8, 3, 1, 1},
        {ieGray8, fkPNG, 16, 1, 8, 1},
        {iePal8, fkGIF, 3, 1, 1, 1},
        {ieRGB48, fkPNG, 16, 3, 8, 3},
        {ieCMYK, fkTIFF, 8, 4, 8, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << LayoutName(c.layout) << " from kind " << c.from << " asking "
                                          << c.bits << "x" << c.samples);
        TIEImageIO io;
        // A 9x4 picture with two colours. The odd width exercises padding to an even
        // bytes-per-line.
        test::MakePicture(*io.Bitmap(), 9, 4, c.layout, 2);
        const Written w = Encode(io, c.from, c.bits, c.samples);
        EXPECT_EQ(w.bits(), c.wantBits);
        EXPECT_EQ(w.planes(), c.wantPlanes);
        // Three planes must carry palette info 0; every other depth carries 1.
        EXPECT_EQ(w.paletteInfo(), c.wantPlanes == 3 ? 0 : 1);
        EXPECT_EQ(w.bytesPerLine() % 2, 0);
        // The save writes the depth it used back into Params.
        EXPECT_EQ(io.Params().BitsPerSample, c.wantBits);
        EXPECT_EQ(io.Params().SamplesPerPixel, c.wantPlanes);
        // Never a header without pixels: what was written reads back.
        TIEImageIO back;
        EXPECT_TRUE(LoadBytes(back, w.bytes));
        EXPECT_EQ(back.Bitmap()->Width(), 9);
    }
}

TEST(PcxEncode, LineEncoderRunsPaddingAndEscapes) {
    TIEImageIO io;
    // 63 equal 8-bit indices: one pair FF v, then the padding byte of the odd line.
    ASSERT_TRUE(io.Bitmap()->Allocate(63, 1, ieRGB24));
    io.Bitmap()->Fill(0x102030);
    Written w = Encode(io, fkPCX, 8, 1);
    // The header, three data bytes, the marker 12 and a 768-byte palette.
    ASSERT_GE(w.bytes.size(), 131u + 769u);
    // 63 bytes at 8 bits rounded up to an even 64.
    EXPECT_EQ(w.bytesPerLine(), 64);
    // 0xFF is a run count of 63 (0xC0|63) of index 0, the one colour. The last 0 is the padding
    // byte as a literal.
    EXPECT_EQ(std::vector<uint8_t>(w.bytes.begin() + 128, w.bytes.end() - 769),
              (std::vector<uint8_t>{0xFF, 0, 0}));
    EXPECT_EQ(w.bytes[w.bytes.size() - 769], 12);

    // A single byte of 0xC0 (pixels 11000000) must be escaped: C1 C0, then the pad.
    ASSERT_TRUE(io.Bitmap()->Allocate(8, 1, ieBW1));
    // The bits 11000000 give one data byte of 0xC0. At 192 or more it cannot stand alone, so it is
    // written as a run of one.
    io.Bitmap()->Scanline(0)[0] = 0xC0;
    w = Encode(io, fkPCX, 1, 1);
    EXPECT_EQ(std::vector<uint8_t>(w.bytes.begin() + 128, w.bytes.end()),
              (std::vector<uint8_t>{0xC1, 0xC0, 0}));
    // Without compression: exactly bytes-per-line bytes a line.
    w = Encode(io, fkPCX, 1, 1, false);
    // One line of 2 bytes (8 pixels padded to an even count), and encoding byte 0.
    EXPECT_EQ(w.bytes.size(), 128u + 2u);
    EXPECT_EQ(w.bytes[2], 0);
}

TEST(PcxEncode, TwoColourImagesKeepTheirColoursAtOneBit) {
    TIEImageIO io;
    ASSERT_TRUE(io.Bitmap()->Allocate(10, 3, ieRGB24));
    // Exactly two colours, neither black nor white, so the header's map must carry them.
    io.Bitmap()->Fill(0x2040A0);
    io.Bitmap()->SetPixelRGB(4, 1, TRGB{200, 220, 240});
    const Written w = Encode(io, fkPCX, 1, 1);
    EXPECT_EQ(w.bits(), 1);
    TIEImageIO back;
    ASSERT_TRUE(LoadBytes(back, w.bytes));
    EXPECT_EQ(test::MaxDifference(test::BitmapToRGB(*back.Bitmap()), test::BitmapToRGB(*io.Bitmap())), 0);
}

// Every layout the writer accepts, at every depth it writes, raw and compressed:
// read back by this decoder and by pcxtoppm.
TEST(PcxEncode, RoundTripTable) {
    // Without pcxtoppm, only this decoder checks the table.
    const bool oracle = test::HaveTool("pcxtoppm");
    struct Depth {
        int bits, samples, colors;  // colors: what the depth holds exactly
    };
    const TIEPixelLayout layouts[] = {ieBW1, iePal8, ieGray8, ieGray16, ieRGB24, ieRGB32, ieRGB48, ieCMYK};
    for (const TIEPixelLayout layout : layouts) {
        for (const Depth d : {Depth{1, 1, 2}, Depth{4, 1, 16}, Depth{8, 1, 256}, Depth{8, 3, 100000}}) {
            for (const bool rle : {true, false}) {
                SCOPED_TRACE(::testing::Message()
                             << LayoutName(layout) << " at " << d.bits * d.samples << " bits, rle " << rle);
                TIEImageIO io;
                // Colours are capped at 251 so the picture fits every paletted depth. The depths
                // of 1 and 4 bits get 2 and 16 colours, and ieBW1 always gets 2.
                const int colors = layout == ieBW1 ? 2 : std::min(d.colors, 251);
                // A width of 37 is odd and not a multiple of 8, so the padding is exercised at
                // every depth.
                test::MakePicture(*io.Bitmap(), 37, 11, layout, colors);
                const PixelImage source = test::BitmapToRGB(*io.Bitmap());
                const Written w = Encode(io, fkUnknown, d.bits, d.samples, rle);
                TIEImageIO back;
                ASSERT_TRUE(LoadBytes(back, w.bytes));
                EXPECT_EQ(test::MaxDifference(test::BitmapToRGB(*back.Bitmap()), source), 0);
                // pcxtoppm is given only the run-length files.
                if (!oracle || !rle) continue;
                test::TempDir tmp;
                test::WriteFileBytes(tmp / "out.pcx", w.bytes);
                PixelImage ref;
                ASSERT_TRUE(test::OracleRGB("pcxtoppm {in} > {out}", tmp / "out.pcx", ref));
                EXPECT_EQ(test::MaxDifference(ref, source), 0);
            }
        }
    }
}

TEST(PcxEncode, ImagesBeyondTheHeaderFieldsAreRefused) {
    TIEImageIO io;
    // A width of 70000 does not fit the 16-bit Xmax field, which holds at most 65535.
    ASSERT_TRUE(io.Bitmap()->Allocate(70000, 1, ieBW1));
    // Refused: nothing is written and the save aborts.
    EXPECT_TRUE(Encode(io, fkPCX, 1, 1).bytes.empty());
    EXPECT_TRUE(io.Aborted());
}

// --- DCX -------------------------------------------------------------------------

std::vector<uint8_t> DcxOf(const std::vector<std::vector<uint8_t>>& pages, std::vector<uint32_t> table = {}) {
    // The layout is a little-endian magic, a table of 32-bit page offsets ending in 0, then the
    // pages. With two pages the first offset is 4 + 4*3 = 16. A table passed in is written as
    // given, without the terminator being added.
    std::vector<uint8_t> out(4);
    StoreLE32(out.data(), kDcxMagic);
    uint32_t offset = uint32_t(4 + 4 * (pages.size() + 1));
    if (table.empty()) {
        for (const auto& p : pages) {
            table.push_back(offset);
            offset += uint32_t(p.size());
        }
        table.push_back(0);
    }
    for (const uint32_t t : table) {
        out.resize(out.size() + 4);
        StoreLE32(&out[out.size() - 4], t);
    }
    for (const auto& p : pages) out.insert(out.end(), p.begin(), p.end());
    return out;
}

std::vector<uint8_t> SolidPage(int width, uint32_t color) {
    // EXPECT rather than ASSERT, since a fatal assertion cannot return from a function that yields
    // a value.
    TIEImageIO io;
    EXPECT_TRUE(io.Bitmap()->Allocate(width, 2, ieRGB24));
    io.Bitmap()->Fill(color);
    return Encode(io, fkPCX, 8, 3).bytes;
}

TEST(Dcx, ProbeAndPageCount) {
    const auto a = SolidPage(3, 0xFF0000), b = SolidPage(4, 0x00FF00);
    std::vector<uint8_t> dcx = DcxOf({a, b});
    TIEMemStream s(dcx.data(), int64_t(dcx.size()));
    EXPECT_TRUE(ProbeDCX(s));
    EXPECT_EQ(DcxPageCount(s), 2);
    // Probing and counting must leave the stream position at 0.
    EXPECT_EQ(s.Position(), 0);
    EXPECT_EQ(DetectStreamKind(s), fkDCX);

    // An offset at the end of the stream is not a DCX.
    std::vector<uint8_t> bad = DcxOf({a}, {uint32_t(4 + 8 + a.size()), 0});
    TIEMemStream bs(bad.data(), int64_t(bad.size()));
    EXPECT_FALSE(ProbeDCX(bs));
    EXPECT_EQ(DcxPageCount(bs), 0);
}

TEST(Dcx, PageIndexIsClampedAndStoredBackAndAnEmptyTableFails) {
    const auto a = SolidPage(3, 0xFF0000), b = SolidPage(4, 0x00FF00);
    const std::vector<uint8_t> dcx = DcxOf({a, b});
    // Out-of-range indices are clamped to 0..1, and the page used is written back to DcxPageIndex
    // and ImageIndex.
    for (const int asked : {-3, 0, 1, 9}) {
        TIEImageIO io;
        io.Params().SetImageIndex(asked);
        ASSERT_TRUE(LoadBytes(io, dcx, fkDCX));
        const int page = std::clamp(asked, 0, 1);
        EXPECT_EQ(io.Bitmap()->Width(), page == 0 ? 3 : 4);
        EXPECT_EQ(io.Params().DcxPageIndex, page);
        EXPECT_EQ(io.Params().ImageIndex, page);
        EXPECT_EQ(io.Params().ImageCount, 2);
    }
    TIEImageIO io;
    // A table holding only the terminator: no page to load.
    EXPECT_FALSE(LoadBytes(io, DcxOf({}), fkDCX));
}

TEST(Dcx, SavingInsertsPagesAndAppendsPastTheEnd) {
    // Into an empty stream at index 0: the magic, a table of (12, 0), the page.
    TIEImageIO io;
    ASSERT_TRUE(io.Bitmap()->Allocate(5, 2, ieRGB24));
    io.Bitmap()->Fill(0x0000FF);
    io.Params().FileType = fkPCX;
    TMemoryStream file;
    io.SaveImageStream(file, fkDCX);
    ASSERT_FALSE(io.Aborted());
    ASSERT_GE(file.Size(), 12);
    EXPECT_EQ(LoadLE32(file.Data()), kDcxMagic);
    // 12 is 4 bytes of magic plus the single offset and the terminating 0.
    EXPECT_EQ(LoadLE32(file.Data() + 4), 12u);
    EXPECT_EQ(LoadLE32(file.Data() + 8), 0u);
    // The first byte of the PCX page, the manufacturer byte 10 that PcxFields also defaults to.
    EXPECT_EQ(file.Data()[12], 10);

    // Index 7 of a one-page file appends; index 0 then puts a page in front.
    auto insert = [&](int index, int width) {
        ASSERT_TRUE(io.Bitmap()->Allocate(width, 2, ieRGB24));
        io.Bitmap()->Fill(0x00FF00);
        io.Params().DcxPageIndex = index;
        file.SetPosition(0);
        io.SaveImageStream(file, fkDCX);
        ASSERT_FALSE(io.Aborted());
    };
    // Index 7 is past the one existing page, so the page is appended: the widths become 5, 6.
    insert(7, 6);
    // Index 0 inserts in front, giving 8, 5, 6.
    insert(0, 8);
    file.SetPosition(0);
    ASSERT_EQ(DcxPageCount(file), 3);
    const int widths[] = {8, 5, 6};
    for (int page = 0; page < 3; ++page) {
        TIEImageIO back;
        back.Params().SetImageIndex(page);
        ASSERT_TRUE(LoadBytes(back, file.Bytes(), fkDCX));
        EXPECT_EQ(back.Bitmap()->Width(), widths[page]);
    }

    // Something that is no DCX is left alone.
    TMemoryStream other(std::vector<uint8_t>{1, 2, 3, 4, 5});
    // Five bytes without the DCX magic: the save aborts and the stream keeps its size.
    io.SaveImageStream(other, fkDCX);
    EXPECT_TRUE(io.Aborted());
    EXPECT_EQ(other.Size(), 5);
}

TEST(Dcx, ThePageLoaderReadsEveryPage) {
    test::TempDir tmp;
    const auto a = SolidPage(3, 0xFF0000), b = SolidPage(4, 0x00FF00), c = SolidPage(5, 0x0000FF);
    test::WriteFileBytes(tmp / "three.dcx", DcxOf({a, b, c}));
    TIEMultiView view;
    TIEMultiIO multi;
    // Attaching the view lets LoadPagesFromFile put one bitmap per DCX page into it.
    multi.SetAttachedMView(&view);
    multi.LoadPagesFromFile((tmp / "three.dcx").string());
    EXPECT_FALSE(multi.Aborted);
    ASSERT_EQ(view.ImageCount(), 3);
    for (int i = 0; i < 3; ++i) {
        // Pages come back in table order: widths 3, 4, 5 and their fill colours.
        EXPECT_EQ(view.GetBitmap(i)->Width(), 3 + i);
        EXPECT_EQ(view.GetBitmap(i)->PixelRGB(0, 0), ColorToRGB(i == 0   ? 0xFF0000
                                                                : i == 1 ? 0x00FF00
                                                                         : 0x0000FF));
    }
}

// --- stream saves with headers ---------------------------------------------------------

TEST(PcxStreamHeaders, BlocksFrameEachImageAndBoundItsPalette) {
    TMemoryStream stream;
    TIEImageIO io;
    // Each save is preceded by a "PCX2" block. Two 8-bit images, each ending in its palette, are
    // written back to back.
    io.StreamHeaders = true;
    for (const uint32_t color : {0x112233u, 0x445566u}) {
        ASSERT_TRUE(io.Bitmap()->Allocate(4, 3, ieRGB24));
        io.Bitmap()->Fill(color);
        io.Params().FileType = fkPCX;
        io.Params().BitsPerSample = 8;
        io.Params().SamplesPerPixel = 1;  // 8-bit: its palette ends the image, not the stream
        io.SaveImageStream(stream, fkPCX);
        ASSERT_FALSE(io.Aborted());
    }
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(stream.Data()), 4), "PCX2");
    stream.SetPosition(0);
    // Detection recognises the block prefix as PCX.
    EXPECT_EQ(DetectStreamKind(stream), fkPCX);

    TIEImageIO back;
    back.StreamHeaders = true;
    for (const uint32_t color : {0x112233u, 0x445566u}) {
        // Each load must take only its own image. The palette read from the end must come from
        // that image, not from the next one or the end of the stream.
        back.LoadImageStreamOfKind(stream, fkPCX);
        ASSERT_FALSE(back.Aborted());
        EXPECT_EQ(back.Bitmap()->PixelRGB(3, 2), ColorToRGB(color));
    }
    // Both loads together consume the stream exactly.
    EXPECT_EQ(stream.Position(), stream.Size());

    // Read without headers, the block is data and the decoder refuses it.
    stream.SetPosition(0);
    back.StreamHeaders = false;
    back.LoadImageStreamOfKind(stream, fkPCX);
    EXPECT_TRUE(back.Aborted());
}

}  // namespace
}  // namespace velmora
