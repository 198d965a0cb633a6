// The device context the metafile players draw through: the state the
// graphics interface keeps (mapping, objects, colours, modes, clipping,
// current position, path) and its drawing operations, rendered by cairo onto
// the caller's raster. Coordinates given to the operations are logical; the
// context maps them to pixels.
#pragma once

#include <cairo.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmora::mf {

struct TPointD {
    double x = 0, y = 0;
};

// x' = x m11 + y m21 + dx, y' = x m12 + y m22 + dy
struct TXform {
    double m11 = 1, m12 = 0, m21 = 0, m22 = 1, dx = 0, dy = 0;
    TPointD Apply(TPointD p) const { return {p.x * m11 + p.y * m21 + dx, p.x * m12 + p.y * m22 + dy}; }
    TPointD Linear(TPointD p) const { return {p.x * m11 + p.y * m21, p.x * m12 + p.y * m22}; }
    // This transform, then `then`.
    TXform Then(const TXform& then) const;
    double Det() const { return m11 * m22 - m12 * m21; }
    bool Invertible() const;
};

// A decoded bitmap: 0x00RRGGBB pixels, top row first.
struct TImage {
    int32_t Width = 0, Height = 0;
    std::vector<uint32_t> Pixels;
    bool BottomUp = true;  // rows stored bottom-up in the file
    bool Mono = false;     // two-colour source: 0 bits take the text colour, 1 bits the background
};

// Decodes a device-independent bitmap (information header, colour table,
// bits) through the BMP codec. Null for anything it cannot read.
std::shared_ptr<TImage> DecodeDib(const uint8_t* info, size_t infoSize, const uint8_t* bits, size_t bitsSize);

enum TPenStyle : uint32_t {
    psSolid = 0,
    psDash = 1,
    psDot = 2,
    psDashDot = 3,
    psDashDotDot = 4,
    psNull = 5,
    psInsideFrame = 6,
    psUserStyle = 7,
    psAlternate = 8,
};

struct TPen {
    uint32_t Style = psSolid;  // the low four bits; caps and joins in the rest
    double Width = 0;          // logical units; 0: one pixel
    uint32_t Color = 0;
    bool Cosmetic = true;
    std::vector<double> Dashes;  // user style, logical units
    bool Null() const { return (Style & 0xF) == psNull; }
};

enum TBrushStyle : uint32_t { bsSolid = 0, bsNull = 1, bsHatched = 2, bsPattern = 3, bsDibPattern = 5 };

struct TBrush {
    uint32_t Style = bsSolid;
    uint32_t Color = 0xFFFFFF;
    uint32_t Hatch = 0;
    std::shared_ptr<TImage> Pattern;
    bool Null() const {
        return Style == bsNull || ((Style == bsPattern || Style == bsDibPattern) && !Pattern);
    }
};

struct TFont {
    double Height = 0, Width = 0;
    int32_t Escapement = 0, Orientation = 0, Weight = 400;
    bool Italic = false, Underline = false, StrikeOut = false;
    uint8_t Charset = 0;
    std::string Face;  // UTF-8
};

// A clipping region in device pixels.
class TRegion {
public:
    TRegion();
    explicit TRegion(cairo_region_t* owned) : m_r(owned) {}
    TRegion(const TRegion& o);
    TRegion& operator=(const TRegion& o);
    ~TRegion();
    cairo_region_t* Get() const { return m_r; }

private:
    cairo_region_t* m_r;
};

// A region object as a metafile defines it: rectangles in logical units
// (WMF) or in reference device units (EMF).
struct TRegionObject {
    std::vector<cairo_rectangle_int_t> Rects;
    bool Device = false;
};

struct TPalette {
    std::vector<uint32_t> Colors;
};

enum TObjectKind { okNone, okPen, okBrush, okFont, okRegion, okPalette };

struct TObject {
    TObjectKind Kind = okNone;
    TPen Pen;
    TBrush Brush;
    TFont Font;
    TRegionObject Region;
    TPalette Palette;
};

enum TMapMode {
    mmText = 1,
    mmLoMetric,
    mmHiMetric,
    mmLoEnglish,
    mmHiEnglish,
    mmTwips,
    mmIsotropic,
    mmAnisotropic
};

// A path under construction: device coordinates, pixel corners.
struct TPathSeg {
    enum Op : uint8_t { Move, Line, Curve, Close } op;
    TPointD p[3];
};
using TPath = std::vector<TPathSeg>;

struct TState {
    int MapMode = mmText;
    double WinOrgX = 0, WinOrgY = 0, WinExtX = 1, WinExtY = 1;
    double VpOrgX = 0, VpOrgY = 0, VpExtX = 1, VpExtY = 1;
    TXform World;
    TPen Pen;
    TBrush Brush;
    TFont Font;
    uint32_t TextColor = 0, BkColor = 0xFFFFFF;
    int BkMode = 2;  // 1 transparent, 2 opaque
    uint32_t TextAlign = 0;
    int FillMode = 1;  // 1 alternate, 2 winding
    int Rop2 = 13;     // copy pen
    int StretchMode = 1;
    int ArcDirection = 1;  // 1 counterclockwise, 2 clockwise
    double MiterLimit = 10;
    TPointD Current;  // logical
    std::optional<TRegion> Clip;
    int32_t CharExtra = 0;
};

class TDC {
public:
    // `pixels`: 0x00RRGGBB, `stride` bytes a row. `playback` maps reference
    // device units to pixels.
    TDC(uint32_t* pixels, int32_t width, int32_t height, int32_t stride);
    ~TDC();
    TDC(const TDC&) = delete;
    TDC& operator=(const TDC&) = delete;

    TState& S() { return m_s; }
    void SetPlayback(const TXform& playback) { m_playback = playback; }
    // Reference device pixels per millimetre (for the metric mapping modes).
    void SetDeviceResolution(double pxPerMmX, double pxPerMmY) {
        m_pxPerMmX = pxPerMmX;
        m_pxPerMmY = pxPerMmY;
    }
    // WMF: the viewport is the output rectangle and the records set only the window.
    void SetFixedViewport(bool fixed) { m_fixedViewport = fixed; }
    bool FixedViewport() const { return m_fixedViewport; }

    // Logical units to output pixels.
    TXform Transform() const;
    TPointD ToDevice(TPointD p) const { return Transform().Apply(p); }

    // --- state -------------------------------------------------------------
    void Save();
    void Restore(int32_t relative);  // negative: that many levels back
    void SetMapMode(int mode) { m_s.MapMode = mode; }
    void SetWindowOrg(double x, double y);
    void SetWindowExt(double x, double y);
    void SetViewportOrg(double x, double y);
    void SetViewportExt(double x, double y);
    void ScaleWindowExt(double xn, double xd, double yn, double yd);
    void ScaleViewportExt(double xn, double xd, double yn, double yd);
    void OffsetWindowOrg(double dx, double dy) { SetWindowOrg(m_s.WinOrgX + dx, m_s.WinOrgY + dy); }
    void OffsetViewportOrg(double dx, double dy);
    void SetWorldTransform(const TXform& x) { m_s.World = x; }
    void ModifyWorldTransform(const TXform& x, uint32_t mode);

    // --- clipping (logical rectangles, device regions) ---------------------
    void IntersectClipRect(double l, double t, double r, double b);
    void ExcludeClipRect(double l, double t, double r, double b);
    void OffsetClip(double dx, double dy);
    // mode: 1 and, 2 or, 3 xor, 4 diff, 5 copy. Null region with copy: no clip.
    void SelectClipRegion(const TRegionObject* region, int mode);
    void SelectClipPath(int mode);

    // --- drawing -------------------------------------------------------------
    void MoveTo(double x, double y);
    void LineTo(double x, double y);
    void Polyline(const std::vector<TPointD>& pts);
    void PolylineTo(const std::vector<TPointD>& pts);
    void Polygon(const std::vector<TPointD>& pts);
    void PolyPolygon(const std::vector<std::vector<TPointD>>& polys);
    void PolyPolyline(const std::vector<std::vector<TPointD>>& polys);
    void PolyBezier(const std::vector<TPointD>& pts);
    void PolyBezierTo(const std::vector<TPointD>& pts);
    void Rectangle(double l, double t, double r, double b);
    void RoundRect(double l, double t, double r, double b, double w, double h);
    void Ellipse(double l, double t, double r, double b);
    // kind: 0 arc, 1 chord, 2 pie, 3 arc-to (joins the current position)
    void Arc(double l, double t, double r, double b, TPointD start, TPointD end, int kind);
    void AngleArc(double x, double y, double radius, double start, double sweep);
    void SetPixel(double x, double y, uint32_t color);
    // Fills a device rectangle list with a brush (region painting).
    void FillRegion(const TRegionObject& region, const TBrush& brush);
    void FrameRegion(const TRegionObject& region, const TBrush& brush, double w, double h);
    void InvertRegion(const TRegionObject& region);
    // Pattern blit with a raster operation over a logical rectangle.
    void PatBlt(double x, double y, double w, double h, uint32_t rop);

    // --- paths ---------------------------------------------------------------
    void BeginPath();
    void EndPath() { m_inPath = false; }
    void AbortPath();
    void CloseFigure();
    void FillPath();
    void StrokePath();
    void StrokeAndFillPath();

    // --- text ----------------------------------------------------------------
    // `text` UTF-32; `dx` logical advances (may be empty); options ETO_*;
    // `rect` logical, used with ETO_OPAQUE / ETO_CLIPPED.
    void TextOut(double x, double y, const std::u32string& text, const std::vector<double>& dx,
                 uint32_t options, const double* rect, bool dxHasDy = false, bool glyphIndexes = false);

    // --- bitmaps -------------------------------------------------------------
    // Stretches the source rectangle of `image` (null: no source) onto the
    // logical destination with a ternary raster operation.
    void StretchBlt(double dx, double dy, double dw, double dh, const TImage* image, double sx, double sy,
                    double sw, double sh, uint32_t rop);

    // Work done so far and the budget; drawing stops when it is spent.
    bool OutOfBudget() const { return m_work > m_budget; }

private:
    void AppendOrDraw(TPath&& path, bool fill, bool stroke);
    void Render(const TPath& path, bool fill, bool stroke);
    void ApplyClip(cairo_t* cr) const;
    void BuildPath(cairo_t* cr, const TPath& path, double shift) const;
    void SetupStroke(cairo_t* cr) const;
    bool SetBrushSource(cairo_t* cr, const TBrush& brush) const;
    // Draws with the current ROP2: directly for copy-pen, through a mask otherwise.
    void DrawWithRop(const std::function<void(cairo_t*)>& draw, uint32_t color);
    void Rop2Mask(cairo_surface_t* mask, int x0, int y0, uint32_t color);
    TRegion RegionFromPath(const TPath& path, int fillMode) const;
    TRegion DeviceRect(double l, double t, double r, double b) const;
    TRegion RegionFromObject(const TRegionObject& region) const;
    TRegion WholeCanvas() const;
    bool Charge(double area);
    // The ellipse frame of a logical box: centre and half axes in pixels, with
    // the right and bottom edges excluded as the interface draws them.
    void BoxFrame(double l, double t, double r, double b, TPointD& c, TPointD& u, TPointD& v) const;
    double PenWidthPixels() const;
    cairo_font_face_t* Face(const TFont& font);

    uint32_t* m_pixels;
    int32_t m_width, m_height, m_stride;
    cairo_surface_t* m_surface;
    cairo_t* m_cr;
    TState m_s;
    std::vector<TState> m_stack;
    TXform m_playback;
    double m_pxPerMmX = 96 / 25.4, m_pxPerMmY = 96 / 25.4;
    bool m_fixedViewport = false;
    bool m_inPath = false;
    bool m_figureOpen = false;
    TPath m_path;
    std::vector<std::pair<std::string, cairo_font_face_t*>> m_faces;
    double m_work = 0, m_budget = 0;
};

// Converts 8-bit text of a character set to UTF-32.
std::u32string DecodeAnsi(const uint8_t* bytes, size_t count, uint8_t charset, const std::string& face);

}  // namespace velmora::mf
