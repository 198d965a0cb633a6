// Metafiles: small WMF and EMF files built here from records, drawn and
// checked pixel by pixel against the graphics interface's rules; the size
// rules of the header and of scaled drawing; hostile records; the corpus
// against an independent renderer.
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <vector>

#include "entry/convert.h"
#include "formats/metafile/metafile.h"
#include "formats/params.h"
#include "image/bitmap.h"
#include "io/detect.h"
#include "io/image_io.h"
#include "io/stream.h"
#include "tests/support/test_support.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;

void Put16(std::vector<uint8_t>& v, int x) {
    v.push_back(uint8_t(x));
    v.push_back(uint8_t(x >> 8));
}
void Put32(std::vector<uint8_t>& v, int64_t x) {
    for (int i = 0; i < 4; ++i) v.push_back(uint8_t(x >> (8 * i)));
}
void PutF(std::vector<uint8_t>& v, float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    Put32(v, u);
}

// A WMF built from records whose parameters are 16-bit words (in file order).
struct Wmf {
    std::vector<uint8_t> records;
    void Rec(uint16_t function, std::initializer_list<int> words) {
        std::vector<uint8_t> p;
        for (int w : words) Put16(p, w);
        Raw(function, p);
    }
    void Raw(uint16_t function, std::vector<uint8_t> params) {
        if (params.size() % 2) params.push_back(0);
        Put32(records, 3 + int64_t(params.size()) / 2);
        Put16(records, function);
        records.insert(records.end(), params.begin(), params.end());
    }
    // With a placeable header unless inch is negative.
    std::vector<uint8_t> Build(int l, int t, int r, int b, int inch, int objects = 16) const {
        std::vector<uint8_t> f;
        if (inch >= 0) {
            Put32(f, 0x9AC6CDD7);
            Put16(f, 0);
            for (int v : {l, t, r, b}) Put16(f, v);
            Put16(f, inch);
            Put32(f, 0);
            Put16(f, 0);
        }
        Put16(f, 1);
        Put16(f, 9);
        Put16(f, 0x300);
        Put32(f, 0);
        Put16(f, objects);
        Put32(f, 0);
        Put16(f, 0);
        f.insert(f.end(), records.begin(), records.end());
        Put32(f, 3);
        Put16(f, 0);
        return f;
    }
    // A picture of w x h pixels: bounding box and window both w x h at 96 units per inch.
    std::vector<uint8_t> Picture(int w, int h) {
        std::vector<uint8_t> body = records;
        records.clear();
        Rec(0x020B, {0, 0});
        Rec(0x020C, {h, w});
        records.insert(records.end(), body.begin(), body.end());
        return Build(0, 0, w, h, 96);
    }
};

// An EMF built from 32-bit record fields. The frame and reference device
// make one logical unit of MM_TEXT one pixel of the drawing.
struct Emf {
    std::vector<uint8_t> records;
    int count = 0;
    void Rec(uint32_t type, std::initializer_list<int64_t> dwords) {
        std::vector<uint8_t> p;
        for (int64_t d : dwords) Put32(p, d);
        Raw(type, p);
    }
    void Raw(uint32_t type, std::vector<uint8_t> params) {
        while (params.size() % 4) params.push_back(0);
        Put32(records, type);
        Put32(records, 8 + int64_t(params.size()));
        records.insert(records.end(), params.begin(), params.end());
        ++count;
    }
    // 96 x 96 pixels: the frame is one inch, the device 96 pixels an inch.
    std::vector<uint8_t> Build(int frameRight = 2540, int frameBottom = 2540) const {
        std::vector<uint8_t> f;
        Put32(f, 1);
        Put32(f, 88);
        for (int v : {0, 0, 95, 95, 0, 0, frameRight, frameBottom}) Put32(f, v);
        Put32(f, 0x464D4520);
        Put32(f, 0x10000);
        Put32(f, 0);  // bytes, filled below
        Put32(f, count + 2);
        Put16(f, 16);
        Put16(f, 0);
        for (int v : {0, 0, 0, 960, 960, 254, 254}) Put32(f, v);
        f.insert(f.end(), records.begin(), records.end());
        for (int v : {14, 20, 0, 16, 20}) Put32(f, v);
        const uint32_t n = uint32_t(f.size());
        std::memcpy(f.data() + 48, &n, 4);
        return f;
    }
};

struct Loaded {
    TIEImageIO io;
    TIEBitmap& bmp() { return *io.Bitmap(); }
    uint32_t At(int x, int y) { return RGBToColor(bmp().PixelRGB(x, y)); }
};

void Load(Loaded& l, const std::vector<uint8_t>& file, TIEFileKind kind) {
    l.io.SetBackground(0xFFFFFF);
    TIEMemStream s(file.data(), int64_t(file.size()));
    l.io.LoadImageStreamOfKind(s, kind);
}

constexpr uint32_t kWhite = 0xFFFFFF, kBlack = 0, kRed = 0xFF0000, kBlue = 0x0000FF;

// A solid brush (WMF), selected into object slot `slot`.
void WmfBrush(Wmf& w, uint32_t colorRef, int slot, int style = 0, int hatch = 0) {
    w.Rec(0x02FC, {style, int(colorRef & 0xFFFF), int(colorRef >> 16), hatch});
    w.Rec(0x012D, {slot});
}
void WmfNullPen(Wmf& w, int slot) {
    w.Rec(0x02FA, {5, 0, 0, 0, 0});
    w.Rec(0x012D, {slot});
}

TEST(MetafileDraw, PenLineCoversItsPixelsButNotTheLast) {
    Wmf w;
    w.Rec(0x0214, {20, 10});  // MoveTo(10, 20)
    w.Rec(0x0213, {20, 50});  // LineTo(50, 20)
    w.Rec(0x0214, {30, 70});  // a vertical line x = 70, y 30..59
    w.Rec(0x0213, {60, 70});
    Loaded l;
    Load(l, w.Picture(100, 100), fkWMF);
    ASSERT_FALSE(l.io.Aborted()) << l.io.LastResult().Message;
    ASSERT_EQ(l.bmp().Width(), 100);
    for (int x = 10; x < 50; ++x) EXPECT_EQ(l.At(x, 20), kBlack) << x;
    EXPECT_EQ(l.At(9, 20), kWhite);
    EXPECT_EQ(l.At(50, 20), kWhite);
    EXPECT_EQ(l.At(30, 19), kWhite);
    EXPECT_EQ(l.At(30, 21), kWhite);
    EXPECT_EQ(l.At(70, 30), kBlack);
    EXPECT_EQ(l.At(70, 59), kBlack);
    EXPECT_EQ(l.At(70, 60), kWhite);
    // Nothing else was painted: the alpha channel says so.
    EXPECT_EQ(l.bmp().AlphaChannel()->PixelByte(30, 20), 255);
    EXPECT_EQ(l.bmp().AlphaChannel()->PixelByte(30, 40), 0);
}

TEST(MetafileDraw, PolygonFillModesDecideTheDoublyWoundCentre) {
    // A five-pointed star drawn in one stroke winds twice around its centre.
    const int star[] = {50, 5, 76, 85, 8, 35, 92, 35, 24, 85};
    for (int mode : {1, 2}) {
        Wmf w;
        WmfNullPen(w, 0);
        WmfBrush(w, 0x0000FF, 1);  // red
        w.Rec(0x0106, {mode});
        std::vector<uint8_t> p;
        Put16(p, 5);
        for (int v : star) Put16(p, v);
        w.Raw(0x0324, p);
        Loaded l;
        Load(l, w.Picture(100, 100), fkWMF);
        ASSERT_FALSE(l.io.Aborted());
        SCOPED_TRACE(mode == 1 ? "alternate" : "winding");
        EXPECT_EQ(l.At(50, 50), mode == 1 ? kWhite : kRed);
        EXPECT_EQ(l.At(50, 20), kRed);  // a point of the star: once around
        EXPECT_EQ(l.At(5, 5), kWhite);
    }
}

TEST(MetafileDraw, RectangleEdgesAndHatchedBrush) {
    // Rectangle(10, 10, 30, 20) with a one-pixel pen: the frame runs on
    // x 10 and 29, y 10 and 19; the right and bottom coordinates lie outside.
    Wmf w;
    WmfBrush(w, 0x0000FF, 0);
    w.Rec(0x041B, {20, 30, 10, 10});
    WmfBrush(w, 0xFF0000, 1, 2, 0);  // horizontal hatch in blue
    w.Rec(0x0102, {1});              // transparent background
    WmfNullPen(w, 2);
    w.Rec(0x041B, {80, 80, 40, 40});
    Loaded l;
    Load(l, w.Picture(100, 100), fkWMF);
    EXPECT_EQ(l.At(10, 10), kBlack);
    EXPECT_EQ(l.At(29, 19), kBlack);
    EXPECT_EQ(l.At(30, 15), kWhite);
    EXPECT_EQ(l.At(20, 20), kWhite);
    EXPECT_EQ(l.At(20, 15), kRed);
    // Hatch lines every eighth row, aligned to the canvas; the gaps stay clear.
    int blueRows = 0;
    for (int y = 40; y < 79; ++y) blueRows += l.At(50, y) == kBlue;
    EXPECT_EQ(blueRows, 4);  // rows 47, 55, 63 and 71
    EXPECT_EQ(l.At(50, 47), kBlue);
    EXPECT_EQ(l.At(50, 48), kWhite);
}

TEST(MetafileDraw, ClipRectanglesAndRegions) {
    {
        Wmf w;
        WmfNullPen(w, 0);
        WmfBrush(w, 0x0000FF, 1);
        w.Rec(0x0416, {60, 60, 20, 20});  // IntersectClipRect(20, 20, 60, 60)
        w.Rec(0x0415, {50, 50, 30, 30});  // ExcludeClipRect(30, 30, 50, 50)
        w.Rec(0x041B, {100, 100, 0, 0});
        Loaded l;
        Load(l, w.Picture(100, 100), fkWMF);
        EXPECT_EQ(l.At(20, 20), kRed);
        EXPECT_EQ(l.At(59, 59), kRed);
        EXPECT_EQ(l.At(60, 40), kWhite);
        EXPECT_EQ(l.At(19, 40), kWhite);
        EXPECT_EQ(l.At(40, 40), kWhite);  // excluded
        EXPECT_EQ(l.At(29, 40), kRed);
    }
    {
        // EMF: a region of two rectangles (device units), then SaveDC,
        // a further intersection, RestoreDC back to the region.
        Emf e;
        std::vector<uint8_t> rgn;
        for (int v : {32, 1, 2, 32, 0, 0, 80, 80, 0, 0, 20, 20, 60, 60, 80, 80}) Put32(rgn, v);
        std::vector<uint8_t> p;
        Put32(p, int64_t(rgn.size()));
        Put32(p, 5);  // copy
        p.insert(p.end(), rgn.begin(), rgn.end());
        e.Raw(75, p);
        e.Rec(33, {});
        e.Rec(30, {0, 0, 10, 10});
        e.Rec(34, {-1});
        e.Rec(37, {int64_t(0x80000008)});  // no pen
        e.Rec(37, {int64_t(0x80000004)});  // black brush
        e.Rec(43, {0, 0, 96, 96});
        Loaded l;
        Load(l, e.Build(), fkEMF);
        ASSERT_FALSE(l.io.Aborted()) << l.io.LastResult().Message;
        ASSERT_EQ(l.bmp().Width(), 96);
        EXPECT_EQ(l.At(0, 0), kBlack);
        EXPECT_EQ(l.At(19, 19), kBlack);
        EXPECT_EQ(l.At(20, 20), kWhite);
        EXPECT_EQ(l.At(60, 60), kBlack);
        EXPECT_EQ(l.At(79, 79), kBlack);
        EXPECT_EQ(l.At(80, 80), kWhite);
    }
}

// EXTTEXTOUTW of `text` at (x, y) with `dx` advances.
void EmfText(Emf& e, int x, int y, const std::u16string& text, const std::vector<int>& dx) {
    std::vector<uint8_t> p;
    for (int v : {0, 0, 96, 96, 1}) Put32(p, v);
    PutF(p, 1);
    PutF(p, 1);
    Put32(p, x);
    Put32(p, y);
    Put32(p, int64_t(text.size()));
    const int offString = 8 + 68;
    Put32(p, offString);
    Put32(p, 0);
    for (int v : {0, 0, 0, 0}) Put32(p, v);
    const int offDx = offString + int(text.size() + 1) / 2 * 4;
    Put32(p, dx.empty() ? 0 : offDx);
    for (char16_t c : text) Put16(p, c);
    while (p.size() % 4) p.push_back(0);
    for (int d : dx) Put32(p, d);
    e.Raw(84, p);
}

void EmfFont(Emf& e, int height) {
    std::vector<uint8_t> p;
    Put32(p, 1);
    for (int v : {height, 0, 0, 0, 400}) Put32(p, v);
    for (int i = 0; i < 8; ++i) p.push_back(0);
    for (char c : std::string("Arial")) Put16(p, c);
    p.resize(4 + 92, 0);
    e.Raw(82, p);
    e.Rec(37, {1});
}

// The box of the pixels in the text colour, or false when there are none.
bool InkBox(Loaded& l, uint32_t color, int& x0, int& y0, int& x1, int& y1) {
    x0 = y0 = 1 << 30;
    x1 = y1 = -1;
    for (int y = 0; y < l.bmp().Height(); ++y)
        for (int x = 0; x < l.bmp().Width(); ++x)
            if (l.At(x, y) == color) {
                x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
            }
    return x1 >= 0;
}

TEST(MetafileDraw, TextFollowsAlignmentAndAdvances) {
    struct Case {
        uint32_t align;
        std::vector<int> dx;
        const char* what;
    };
    const Case cases[] = {
        {0, {}, "top left"},
        {0, {20, 20, 20}, "advances from the dx array"},
        {2 | 24, {}, "right, baseline"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Emf e;
        EmfFont(e, -20);
        e.Rec(24, {0x0000FF});  // red text
        e.Rec(18, {1});         // transparent background
        e.Rec(22, {c.align});
        EmfText(e, 10, 30, u"HHH", c.dx);
        Loaded l;
        Load(l, e.Build(), fkEMF);
        int x0, y0, x1, y1;
        ASSERT_TRUE(InkBox(l, kRed, x0, y0, x1, y1));
        if (c.align == 0) {
            // The cell's top at y 30; the H's cap height is about 0.72 em
            // below an ascent of about 0.9 em.
            EXPECT_GE(y0, 30);
            EXPECT_LE(y0, 36);
            EXPECT_NEAR(y1, 30 + 18, 2);
            EXPECT_NEAR(x0, 11, 2);
            if (!c.dx.empty())
                EXPECT_NEAR(x1, 10 + 40 + 13, 2);  // the third H starts at 50
            else
                EXPECT_NEAR(x1, 10 + 3 * 14 - 2, 3);  // Arial's H advances 0.72 em
        } else {
            EXPECT_LE(x1, 10);
            EXPECT_NEAR(x1, 8, 2);
            EXPECT_NEAR(y1, 29, 1);  // the baseline at 30
        }
    }
}

TEST(MetafileDraw, StretchDIBitsPlacesBottomUpRows) {
    // A 2 x 2 24-bit DIB, bottom-up: stored rows are blue, green (bottom)
    // and red, white (top).
    std::vector<uint8_t> bmi;
    for (int v : {40, 2, 2}) Put32(bmi, v);
    Put16(bmi, 1);
    Put16(bmi, 24);
    for (int v : {0, 16, 0, 0, 0, 0}) Put32(bmi, v);
    const uint8_t bits[16] = {255, 0, 0, 0, 255, 0, 0, 0, 0, 0, 255, 255, 255, 255, 0, 0};
    std::vector<uint8_t> p;
    for (int v : {0, 0, 95, 95}) Put32(p, v);
    for (int v : {10, 20, 0, 0, 2, 2}) Put32(p, v);  // dest x, y; source x, y, w, h
    const int offBmi = 8 + 72;
    for (int v : {offBmi, 40, offBmi + 40, 16, 0, 0xCC0020, 40, 40}) Put32(p, v);
    p.insert(p.end(), bmi.begin(), bmi.end());
    p.insert(p.end(), bits, bits + 16);
    Emf e;
    e.Raw(81, p);
    Loaded l;
    Load(l, e.Build(), fkEMF);
    ASSERT_FALSE(l.io.Aborted());
    EXPECT_EQ(l.At(10, 20), kRed);
    EXPECT_EQ(l.At(49, 20), kWhite);
    EXPECT_EQ(l.At(29, 39), kRed);
    EXPECT_EQ(l.At(30, 39), kWhite);
    EXPECT_EQ(l.At(29, 40), kBlue);
    EXPECT_EQ(l.At(30, 59), 0x00FF00u);
    EXPECT_EQ(l.At(50, 40), kWhite);  // outside: the background
    EXPECT_EQ(l.bmp().AlphaChannel()->PixelByte(50, 40), 0);
}

TEST(MetafileDraw, MappingModesPlaceARectangle) {
    struct Case {
        int mode;
        int winExt, vpExtX, vpExtY;
        int r, b;        // logical rectangle from (0, 0)
        int devR, devB;  // its right and bottom in pixels (exclusive)
        const char* what;
    };
    const Case cases[] = {
        {1, 0, 0, 0, 40, 30, 40, 30, "text: one unit a pixel"},
        {8, 1000, 96, 48, 500, 500, 48, 24, "anisotropic: each axis its own scale"},
        {7, 1000, 96, 48, 500, 500, 24, 24, "isotropic: the smaller scale on both"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Emf e;
        e.Rec(17, {c.mode});
        if (c.winExt) {
            e.Rec(9, {c.winExt, c.winExt});
            e.Rec(11, {c.vpExtX, c.vpExtY});
        }
        e.Rec(37, {int64_t(0x80000008)});
        e.Rec(37, {int64_t(0x80000004)});
        e.Rec(43, {0, 0, c.r, c.b});
        Loaded l;
        Load(l, e.Build(), fkEMF);
        EXPECT_EQ(l.At(c.devR - 2, c.devB - 2), kBlack);
        EXPECT_EQ(l.At(c.devR, c.devB - 2), kWhite);
        EXPECT_EQ(l.At(c.devR - 2, c.devB), kWhite);
    }
    {
        // Low metric: 0.1 mm units with y up; the device has 96 / 25.4
        // pixels a millimetre, so 254 units are 96 pixels.
        Emf e;
        e.Rec(17, {2});
        e.Rec(37, {int64_t(0x80000008)});
        e.Rec(37, {int64_t(0x80000004)});
        e.Rec(43, {0, -127, 127, 0});
        Loaded l;
        Load(l, e.Build(), fkEMF);
        EXPECT_EQ(l.At(46, 46), kBlack);
        EXPECT_EQ(l.At(49, 20), kWhite);
        EXPECT_EQ(l.At(20, 49), kWhite);
    }
    {
        // WMF: the window is what fills the picture, also flipped.
        Wmf w;
        w.Rec(0x020B, {200, 100});   // origin (100, 200)
        w.Rec(0x020C, {-100, 100});  // extent (100, -100): y up
        WmfNullPen(w, 0);
        WmfBrush(w, 0, 1);
        w.Rec(0x041B, {150, 150, 200, 100});  // (100, 200) - (150, 150)
        Loaded l;
        Load(l, w.Build(0, 0, 100, 100, 96), fkWMF);
        EXPECT_EQ(l.At(1, 1), kBlack);
        EXPECT_EQ(l.At(48, 48), kBlack);
        EXPECT_EQ(l.At(51, 20), kWhite);
        EXPECT_EQ(l.At(20, 51), kWhite);
    }
}

TEST(MetafileDraw, BinaryRasterOperations) {
    struct Case {
        int rop;
        int times;
        uint32_t expect;  // on a white canvas with a red pen and brush
    };
    const Case cases[] = {{7, 1, 0x00FFFF}, {7, 2, kWhite}, {6, 1, kBlack}, {9, 1, kRed},
                          {15, 1, kWhite},  {2, 1, kBlack}, {13, 1, kRed}};
    for (const Case& c : cases) {
        SCOPED_TRACE("rop " + std::to_string(c.rop) + " x" + std::to_string(c.times));
        Wmf w;
        WmfNullPen(w, 0);
        WmfBrush(w, 0x0000FF, 1);
        w.Rec(0x0104, {c.rop});
        for (int i = 0; i < c.times; ++i) w.Rec(0x041B, {60, 60, 20, 20});
        Loaded l;
        Load(l, w.Picture(100, 100), fkWMF);
        EXPECT_EQ(l.At(40, 40), c.expect);
        EXPECT_EQ(l.At(70, 70), kWhite);
    }
}

TEST(MetafileSize, HeaderRulesAndRefusals) {
    struct Case {
        std::vector<uint8_t> file;
        int64_t width, height;  // 0: refused
        const char* reason;     // part of the refusal
    };
    Wmf plain;
    plain.Rec(0x020C, {250, 400});
    Wmf none;
    none.Rec(0x0213, {5, 5});
    Emf emf;
    const Case cases[] = {
        {Wmf{}.Build(0, 0, 1440, 720, 1440), 96, 48, ""},
        {Wmf{}.Build(-100, -50, 100, 50, 576), 33, 17, ""},
        {emf.Build(5080, 2540), 192, 96, ""},
        {plain.Build(0, 0, 0, 0, -1), 400, 250, ""},
        {none.Build(0, 0, 0, 0, -1), 0, 0, "window extent"},
        {Wmf{}.Build(0, 0, 0, 100, 96), 0, 0, "empty picture"},
        {Wmf{}.Build(0, 0, 100, 100, 0), 0, 0, "0 units per inch"},
        {emf.Build(2540, 0), 0, 0, "empty picture"},
        {emf.Build(2000000000, 2540), 0, 0, "more than"},
    };
    for (const Case& c : cases) {
        TMetafileHeader h;
        std::string reason;
        const bool ok = ReadMetafileHeader(c.file, h, reason);
        EXPECT_EQ(ok, c.width > 0) << reason;
        if (ok) {
            EXPECT_EQ(h.Width, c.width);
            EXPECT_EQ(h.Height, c.height);
        } else {
            EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
        }
    }
    // Detection tells both kinds from their first bytes.
    for (const auto& [file, kind] :
         {std::pair{Wmf{}.Build(0, 0, 10, 10, 96), fkWMF}, std::pair{plain.Build(0, 0, 0, 0, -1), fkWMF},
          std::pair{emf.Build(), fkEMF}}) {
        TIEMemStream s(file.data(), int64_t(file.size()));
        EXPECT_EQ(DetectStreamKind(s), kind);
    }
}

// A 400 x 300 picture (or `w` x `h`) as a file.
fs::path PictureFile(const test::TempDir& dir, int w, int h, const char* name = "p.wmf") {
    const fs::path path = dir / name;
    test::WriteFileBytes(path, Wmf{}.Picture(w, h));
    return path;
}

TEST(MetafileScaled, SizeRuleAndCap) {
    test::TempDir dir;
    const fs::path wide = PictureFile(dir, 400, 300), tall = PictureFile(dir, 300, 600, "t.wmf");
    struct Case {
        const fs::path* file;
        int w, h;
        int expectW, expectH;
    };
    const Case cases[] = {
        {&wide, -1, -1, 400, 300}, {&wide, 3200, -1, 3200, 2400},  {&wide, -1, 150, 200, 150},
        {&wide, 50, 60, 50, 60},   {&wide, 16000, -1, 8000, 6000}, {&tall, 8000, -1, 4000, 8000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + " x " + std::to_string(c.h));
        TIEImageIO io;
        io.LoadMetafileScaled(c.file->string(), c.w, c.h, false);
        ASSERT_FALSE(io.Aborted()) << io.LastResult().Message;
        EXPECT_EQ(io.Bitmap()->Width(), c.expectW);
        EXPECT_EQ(io.Bitmap()->Height(), c.expectH);
        EXPECT_EQ(io.Bitmap()->Layout(), ieRGB24);
        EXPECT_FALSE(io.Bitmap()->HasAlphaChannel());
        EXPECT_EQ(io.Params().FileType, fkWMF);
        EXPECT_EQ(io.Params().DpiX, 300);
        // The request does not outlive the load.
        EXPECT_EQ(io.Params().MetafileWidth, -1);
    }
    // Width 0: nothing is drawn and nothing fails; the bitmap is kept.
    TIEImageIO io;
    io.Bitmap()->Allocate(7, 5, ieRGB24);
    io.LoadMetafileScaled(wide.string(), 0, -1, true);
    EXPECT_FALSE(io.Aborted());
    EXPECT_EQ(io.Bitmap()->Width(), 7);
    // The probe reports the picture's own size, the ordinary load draws it so.
    io.ProbeFileParams(wide.string());
    EXPECT_EQ(io.Params().Width, 400);
    io.LoadImageFile(wide.string());
    EXPECT_EQ(io.Bitmap()->Width(), 400);
    EXPECT_TRUE(io.Bitmap()->HasAlphaChannel());
}

TEST(MetafileScaled, KeyColourPaintedEverywhereLeavesNoOpaquePixel) {
    Wmf w;
    WmfNullPen(w, 0);
    WmfBrush(w, 0x010203, 1);  // red 3, green 2, blue 1
    w.Rec(0x041B, {100, 100, 0, 0});
    Loaded l;
    Load(l, w.Picture(100, 100), fkWMF);
    ASSERT_TRUE(l.bmp().HasAlphaChannel());
    const TIEBitmap* alpha = l.bmp().ExistingAlphaChannel();
    int opaque = 0;
    for (int y = 0; y < 100; ++y)
        for (int x = 0; x < 100; ++x) opaque += alpha->PixelByte(x, y) != 0;
    EXPECT_EQ(opaque, 0);
}

TEST(MetafileConvert, WmfBecomesTwiceItsSizeAndTheCapAppliesToTheEightfoldDrawing) {
    test::TempDir dir;
    struct Case {
        int w, h;
        int outW, outH;
    };
    // 1500 x 1000 drawn at 12000 wide is capped to 8000 x 5333, then a quarter of it.
    for (const Case& c : {Case{300, 200, 600, 400}, Case{1500, 1000, 2000, 1333}}) {
        const fs::path in = PictureFile(dir, c.w, c.h, "in.wmf"), out = dir / "out.bmp";
        TIEConvertRequest rq;
        rq.InputFile = in.string();
        rq.OutputFile = out.string();
        const TIEConvertResult r = RunConversion(rq);
        ASSERT_EQ(r.Status, TIEConvertStatus::Ok) << r.Message;
        TIEImageIO io;
        io.LoadImageFile(out.string());
        EXPECT_EQ(io.Bitmap()->Width(), c.outW);
        EXPECT_EQ(io.Bitmap()->Height(), c.outH);
    }
}

TEST(MetafileRecords, HostileRecordsEndCleanly) {
    struct Case {
        std::vector<uint8_t> file;
        TIEFileKind kind;
        const char* warning;  // part of the warning, or "" for none
    };
    std::vector<Case> cases;
    {
        Wmf w;  // a record of size 0 would never advance
        w.records = {0, 0, 0, 0, 0x13, 0x02};
        cases.push_back({w.Picture(50, 50), fkWMF, "declares a size of 0"});
    }
    {
        Wmf w;  // a polygon that claims more points than its record holds
        w.Rec(0x0324, {30000, 1, 1, 2, 2});
        cases.push_back({w.Picture(50, 50), fkWMF, ""});
    }
    {
        Wmf w;  // object indexes past the table, a region with too many scans
        w.Rec(0x012D, {60000});
        w.Rec(0x01F0, {60000});
        w.Rec(0x06FF, {0, 6, 0, 0, 0, 5000, 0, 0, 0, 10, 10});
        cases.push_back({w.Picture(50, 50), fkWMF, ""});
    }
    {
        Wmf w;  // brush styles that name no pattern (indexed, a pattern without its bitmap)
        int slot = 0;
        for (int style : {4, 6, 9}) {
            WmfBrush(w, 0x0000FF, slot++, style);
            w.Rec(0x041B, {40, 40, 10, 10});
        }
        cases.push_back({w.Picture(50, 50), fkWMF, ""});
    }
    {
        Emf e;  // a record running past the end of the file
        e.Rec(43, {0, 0, 10, 10});
        std::vector<uint8_t> f = e.Build();
        f.resize(f.size() - 20 - 4);
        cases.push_back({f, fkEMF, "runs past the end"});
    }
    {
        Emf e;  // a region of a million rectangles in a short record, a huge polygon count
        e.Rec(75, {64, 5, 32, 1, 1000000, 0, 0, 0, 10, 10});
        e.Rec(3, {0, 0, 0, 0, 0x7FFFFFFF, 1, 1});
        e.Rec(8, {0, 0, 0, 0, 0x40000000, 5, 5, 0});
        e.Rec(37, {int64_t(0x7FFFFFFF)});
        cases.push_back({e.Build(), fkEMF, ""});
    }
    {
        // Many full-canvas fills with an inverting operation: the work budget ends them.
        Emf e;
        e.Rec(20, {6});
        for (int i = 0; i < 60000; ++i) e.Rec(43, {0, 0, 96, 96});
        cases.push_back({e.Build(), fkEMF, "too much work"});
    }
    for (const Case& c : cases) {
        Loaded l;
        Load(l, c.file, c.kind);
        ASSERT_FALSE(l.io.Aborted()) << l.io.LastResult().Message;
        if (*c.warning)
            EXPECT_NE(l.io.LastResult().Message.find(c.warning), std::string::npos)
                << l.io.LastResult().Message;
        else
            EXPECT_TRUE(l.io.LastResult().IsOk()) << l.io.LastResult().Message;
    }
}

// The corpus against emf2svg-conv + rsvg-convert at the reference's size,
// both on white and blurred a little: the files whose drawing both
// renderers agree on stay close.
TEST(MetafileCorpus, EveryFileDrawsOrFailsWithAReasonAndAgreesWithEmf2svg) {
    VELMORA_REQUIRE_CORPUS();
    for (const char* folder : {"wmf", "emf"})
        for (const test::CorpusEntry& e : test::CorpusFiles(folder)) {
            TIEImageIO io;
            io.LoadImageFile(e.Path().string());
            if (io.Aborted()) {
                EXPECT_FALSE(io.LastResult().Message.empty()) << e.file;
            }
            // A plain WMF without a window extent has no size to draw at.
            if (!e.Corrupt() && e.file != "wmf/text-no-placeable-header.wmf") {
                EXPECT_FALSE(io.Aborted()) << e.file << ": " << io.LastResult().Message;
            }
        }
    const std::string convert = test::ImageMagickConvert();
    if (!test::HaveTool("emf2svg-conv") || !test::HaveTool("rsvg-convert") || convert.empty())
        GTEST_SKIP() << "needs emf2svg-conv, rsvg-convert and ImageMagick";
    test::TempDir dir;
    for (const char* name :
         {"dib-pattern-brush.emf", "ansi-text-world-transform.emf", "ea-diagram-text.emf"}) {
        SCOPED_TRACE(name);
        const fs::path in = test::CorpusDir() / "emf" / name;
        const fs::path ours = dir / "ours.png", svg = dir / "ref.svg", ref = dir / "ref.png";
        TIEImageIO io;
        io.SetBackground(0xFFFFFF);
        io.LoadImageFile(in.string());
        ASSERT_FALSE(io.Aborted());
        io.Bitmap()->RemoveAlphaChannel(false);
        io.SaveImageFile(ours.string());
        ASSERT_EQ(
            test::Run("emf2svg-conv -i " + test::Quote(in.string()) + " -o " + test::Quote(svg.string())), 0);
        ASSERT_EQ(test::Run("rsvg-convert " + test::Quote(svg.string()) + " -o " + test::Quote(ref.string())),
                  0);
        std::string size;
        test::Run("identify -format %wx%h " + test::Quote(ref.string()), &size);
        const std::string prep =
            " -background white -alpha remove -alpha off -resize " + size + "! -blur 0x1 ";
        ASSERT_EQ(test::Run(convert + " " + test::Quote(ours.string()) + prep +
                            test::Quote((dir / "a.ppm").string())),
                  0);
        ASSERT_EQ(test::Run(convert + " " + test::Quote(ref.string()) + prep +
                            test::Quote((dir / "b.ppm").string())),
                  0);
        test::PixelImage a, b;
        ASSERT_TRUE(test::ReadPNM(dir / "a.ppm", a));
        ASSERT_TRUE(test::ReadPNM(dir / "b.ppm", b));
        ASSERT_EQ(a.samples.size(), b.samples.size());
        double sum = 0;
        size_t far = 0;
        for (int y = 0; y < a.height; ++y)
            for (int x = 0; x < a.width; ++x) {
                int worst = 0;
                for (int ch = 0; ch < 3; ++ch) {
                    const int d = std::abs(int(a.At(x, y, ch)) - int(b.At(x, y, ch)));
                    sum += d;
                    worst = std::max(worst, d);
                }
                far += worst > 64;
            }
        const double mad = sum / (3.0 * a.width * a.height),
                     share = double(far) / (double(a.width) * a.height);
        EXPECT_LT(mad, 8) << "mean absolute difference";
        EXPECT_LT(share, 0.05) << "share of pixels off by more than 64";
    }
}

}  // namespace
}  // namespace velmora
