/*
 * Implements the drawing context that metafile playback drives. TDC keeps the graphics state
 * (mapping mode, window and viewport, world transform, pen, brush, font, clip, raster operation
 * and current point) with a bounded save stack. Each drawing call is turned into a device-space
 * path by Transform and is either collected into an open path bracket or rendered with cairo
 * straight onto the caller's 32-bit pixels. Clips are cairo integer regions held in TRegion.
 * Raster operations other than copying, block transfers and inversions are applied to the pixels
 * by hand, and a work budget charged per call caps the total effort. Text finds faces through
 * fontconfig, and DecodeAnsi turns 8-bit strings into Unicode by character set.
 */
#include "formats/metafile/metafile_dc.h"

#include <cairo-ft.h>
#include <fontconfig/fontconfig.h>
#include <iconv.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>

#include "formats/bmp/bmp.h"
#include "formats/params.h"
#include "image/bitmap.h"
#include "image/mask.h"
#include "io/progress.h"
#include "io/stream.h"

namespace velmora::mf {

namespace {

constexpr double kPi = 3.14159265358979323846;
// The deepest saved-state stack a playback keeps.
constexpr size_t kMaxSavedStates = 1024;

// For example, COLORREF 0x00336699 (red 0x99, green 0x66, blue 0x33) becomes pixel 0x00996633.
uint32_t Rgb(uint32_t colorRef) {
    // COLORREF is 0x00BBGGRR; pixels are 0x00RRGGBB.
    return (colorRef & 0xFF) << 16 | (colorRef & 0xFF00) | (colorRef >> 16 & 0xFF);
}

// Takes a COLORREF directly, so red is read from the low byte, not from the pixel order that Rgb
// produces.
void SetSource(cairo_t* cr, uint32_t colorRef) {
    cairo_set_source_rgb(cr, (colorRef & 0xFF) / 255.0, (colorRef >> 8 & 0xFF) / 255.0,
                         (colorRef >> 16 & 0xFF) / 255.0);
}

// The result of a binary raster operation on pen and destination bits.
inline uint32_t Rop2Bits(int rop, uint32_t p, uint32_t d) {
    // The operation code minus one is a four-bit truth table over pen and destination. Bit 0
    // covers both clear, bit 1 pen clear with destination set, bit 2 pen set with destination
    // clear, and bit 3 both set. For example, code 7 gives table 6, pen XOR destination; code 13
    // gives 12, the pen itself; code 11 gives 10, the destination unchanged.
    const uint32_t table = uint32_t(rop - 1) & 0xF;
    uint32_t r = 0;
    if (table & 1) r |= ~p & ~d;
    if (table & 2) r |= ~p & d;
    if (table & 4) r |= p & ~d;
    if (table & 8) r |= p & d;
    return r & 0xFFFFFF;
}

// The result of a ternary raster operation (its index byte) on pattern,
// source and destination bits.
inline uint32_t Rop3Bits(uint32_t index, uint32_t p, uint32_t s, uint32_t d) {
    // Bit m of the index is the result for pattern bit (m & 4), source bit (m & 2) and destination
    // bit (m & 1). Each set bit ORs in its minterm, evaluated on all 24 colour bits at once. For
    // example, index 0xF0 sets bits 4 to 7, whose minterms all need the pattern set, so the result
    // is the pattern; 0xCC yields the source.
    uint32_t r = 0;
    for (int m = 0; m < 8; ++m) {
        if (!(index >> m & 1)) continue;
        r |= ((m & 4) ? p : ~p) & ((m & 2) ? s : ~s) & ((m & 1) ? d : ~d);
    }
    return r & 0xFFFFFF;
}

// True when the transform has no rotation or shear terms, within 1e-9.
bool AxisAligned(const TXform& x) { return std::fabs(x.m12) < 1e-9 && std::fabs(x.m21) < 1e-9; }

// Appends the curve c + u·cos a + v·sin a from angle a0 to a1 as cubic Béziers, each spanning at
// most a quarter turn, with handles 4/3·tan(step/4) long along the tangents. Because u and v need
// not be perpendicular, the same code draws ellipses under any affine map. The first point is
// added as a Move or a Line according to move. Non-finite input appends nothing.
void AddArc(TPath& path, TPointD c, TPointD u, TPointD v, double a0, double a1, bool move) {
    auto at = [&](double a) {
        return TPointD{c.x + u.x * std::cos(a) + v.x * std::sin(a),
                       c.y + u.y * std::cos(a) + v.y * std::sin(a)};
    };
    auto tangent = [&](double a) {
        return TPointD{-u.x * std::sin(a) + v.x * std::cos(a), -u.y * std::sin(a) + v.y * std::cos(a)};
    };
    if (!std::isfinite(a0) || !std::isfinite(a1) || !std::isfinite(c.x + c.y + u.x + u.y + v.x + v.y)) return;
    const TPointD p0 = at(a0);
    path.push_back({move ? TPathSeg::Move : TPathSeg::Line, {p0}});
    // For example, a full turn gives n = 4 segments of π/2 and k ≈ 0.5523. The 1e-9 keeps an exact
    // quarter turn from rounding up to two segments, and the clamp keeps the count between 1 and
    // 64.
    const int n = std::clamp(int(std::ceil(std::fabs(a1 - a0) / (kPi / 2) - 1e-9)), 1, 64);
    const double step = (a1 - a0) / n;
    const double k = 4.0 / 3.0 * std::tan(step / 4);
    for (int i = 0; i < n; ++i) {
        const double s = a0 + step * i, e = s + step;
        const TPointD ps = at(s), pe = at(e), ts = tangent(s), te = tangent(e);
        path.push_back(
            {TPathSeg::Curve, {{ps.x + k * ts.x, ps.y + k * ts.y}, {pe.x - k * te.x, pe.y - k * te.y}, pe}});
    }
}

// Bounds every point stored by Move, Line and Curve segments, control points included. An empty
// path, or one with only Close segments, leaves x0 greater than x1.
void PathBox(const TPath& path, double& x0, double& y0, double& x1, double& y1) {
    x0 = y0 = 1e300;
    x1 = y1 = -1e300;
    for (const TPathSeg& s : path) {
        const int n = s.op == TPathSeg::Curve ? 3 : s.op == TPathSeg::Close ? 0 : 1;
        for (int i = 0; i < n; ++i) {
            x0 = std::min(x0, s.p[i].x), x1 = std::max(x1, s.p[i].x);
            y0 = std::min(y0, s.p[i].y), y1 = std::max(y1, s.p[i].y);
        }
    }
}

// Coordinates beyond this are not drawn (cairo works in 24.8 fixed point).
bool Sane(double v) { return std::isfinite(v) && std::fabs(v) < 4e6; }

// A single non-Sane point rejects the whole path, so callers draw nothing rather than part of it.
bool PathSane(const TPath& path) {
    for (const TPathSeg& s : path) {
        const int n = s.op == TPathSeg::Curve ? 3 : s.op == TPathSeg::Close ? 0 : 1;
        for (int i = 0; i < n; ++i)
            if (!Sane(s.p[i].x) || !Sane(s.p[i].y)) return false;
    }
    return true;
}

// FcInit runs once per process, from the first Face call of any TDC.
std::once_flag g_fcInit;

// Declared here for Face and defined with the character-set helpers further down.
bool IsSymbolFace(const std::string& face);

}  // namespace

// Composes the two transforms so that a point, taken as the row vector (x, y, 1), is mapped by
// this one first and then by t. Transform relies on this order in
// World.Then(page).Then(m_playback).
TXform TXform::Then(const TXform& t) const {
    TXform r;
    r.m11 = m11 * t.m11 + m12 * t.m21;
    r.m12 = m11 * t.m12 + m12 * t.m22;
    r.m21 = m21 * t.m11 + m22 * t.m21;
    r.m22 = m21 * t.m12 + m22 * t.m22;
    r.dx = dx * t.m11 + dy * t.m21 + t.dx;
    r.dy = dx * t.m12 + dy * t.m22 + t.dy;
    return r;
}

// The determinant must be finite and at least 1e-12 in magnitude. Inverse divides by it without
// checking, so its callers test this first.
bool TXform::Invertible() const {
    const double d = Det();
    return std::isfinite(d) && std::fabs(d) > 1e-12;
}

// Inverts the 2×2 part through the adjugate over the determinant and carries the translation back
// through it, so x.Then(Inverse(x)) is the identity.
static TXform Inverse(const TXform& x) {
    const double d = x.Det();
    TXform r;
    r.m11 = x.m22 / d;
    r.m12 = -x.m12 / d;
    r.m21 = -x.m21 / d;
    r.m22 = x.m11 / d;
    r.dx = -(x.dx * r.m11 + x.dy * r.m21);
    r.dy = -(x.dx * r.m12 + x.dy * r.m22);
    return r;
}

// --- regions -------------------------------------------------------------------

TRegion::TRegion() : m_r(cairo_region_create()) {}
// Each TRegion owns its own cairo region, so copies are deep and independent.
TRegion::TRegion(const TRegion& o) : m_r(cairo_region_copy(o.m_r)) {}
// The self-assignment guard stops the region from being destroyed before it is copied.
TRegion& TRegion::operator=(const TRegion& o) {
    if (this != &o) {
        cairo_region_destroy(m_r);
        m_r = cairo_region_copy(o.m_r);
    }
    return *this;
}
TRegion::~TRegion() { cairo_region_destroy(m_r); }

// --- bitmaps -------------------------------------------------------------------

std::shared_ptr<TImage> DecodeDib(const uint8_t* info, size_t infoSize, const uint8_t* bits,
                                  size_t bitsSize) {
    // Joins the info header and the bits into one buffer, decodes it with the BMP reader, and
    // copies the pixels into a TImage as colours. Returns null for missing or short info, an
    // aborted decode or an empty bitmap.
    if (!info || infoSize < 12) return nullptr;
    const uint32_t headerSize = uint32_t(info[0] | info[1] << 8 | info[2] << 16 | uint32_t(info[3]) << 24);
    // The header length at offset 0 decides where the height is read: a 32-bit value at offset 8
    // for headers of 16 bytes or more, otherwise a 16-bit value at offset 6.
    int32_t declaredHeight = 0;
    if (headerSize >= 16 && infoSize >= 12)
        std::memcpy(&declaredHeight, info + 8, 4);
    else if (infoSize >= 8)
        declaredHeight = int16_t(info[6] | info[7] << 8);
    std::vector<uint8_t> dib(info, info + infoSize);
    if (bits) dib.insert(dib.end(), bits, bits + bitsSize);
    TIEMemStream stream(dib.data(), int64_t(dib.size()));
    TIEBitmap bitmap;
    TIOParamsVals params;
    bool aborted = false;
    TIEProgressInfo progress;
    progress.AbortFlag = &aborted;
    std::unique_ptr<TIEMask> mask;
    DecodeBMP(stream, bitmap, params, progress, int64_t(dib.size()), true, mask, true, false);
    if (aborted || bitmap.IsEmpty()) return nullptr;
    auto image = std::make_shared<TImage>();
    image->Width = bitmap.Width();
    image->Height = bitmap.Height();
    // A positive stored height marks the rows as stored bottom-up; zero or negative marks them
    // top-down.
    image->BottomUp = declaredHeight > 0;
    image->Pixels.resize(size_t(image->Width) * size_t(image->Height));
    for (int32_t y = 0; y < image->Height; ++y)
        for (int32_t x = 0; x < image->Width; ++x)
            image->Pixels[size_t(y) * image->Width + x] = RGBToColor(bitmap.ReadPixelAsColor(x, y));
    return image;
}

// --- the context -----------------------------------------------------------------

TDC::TDC(uint32_t* pixels, int32_t width, int32_t height, int32_t stride)
    : m_pixels(pixels), m_width(width), m_height(height), m_stride(stride) {
    // The surface wraps the caller's pixels in place. Direct writes to m_pixels must therefore be
    // bracketed by cairo_surface_flush and cairo_surface_mark_dirty, as SetPixel, Rop2Mask,
    // InvertRegion and StretchBlt do. RGB24 leaves the top byte unused.
    m_surface = cairo_image_surface_create_for_data(reinterpret_cast<unsigned char*>(pixels),
                                                    CAIRO_FORMAT_RGB24, width, height, stride);
    m_cr = cairo_create(m_surface);
    // Without anti-aliasing, edges fall on whole pixels, and the masks tested against 128 see full
    // or no coverage.
    cairo_set_antialias(m_cr, CAIRO_ANTIALIAS_NONE);
    // Bounded work: every pixel of the canvas may be painted a few hundred
    // times, and small drawings get a floor.
    m_budget = 256.0 * double(width) * double(height) + 64e6;
    // Default state: a default pen and brush, and Arial with height −12, where a negative height
    // is the character height that TextOut uses.
    m_s.Pen = TPen{};
    m_s.Brush = TBrush{};
    m_s.Font.Face = "Arial";
    m_s.Font.Height = -12;
}

TDC::~TDC() {
    // The context is destroyed before the surface it draws on, and each cached face drops the
    // reference the cache held.
    cairo_destroy(m_cr);
    cairo_surface_destroy(m_surface);
    for (auto& f : m_faces) cairo_font_face_destroy(f.second);
}

// Adds the area plus a fixed 64 per call to m_work, so even calls with no area use some budget,
// and returns false once OutOfBudget reports the limit passed. The constructor gives a 1000 × 1000
// canvas 256e6 + 64e6 = 320e6 units, about 320 full-canvas paints. Callers skip their drawing when
// this returns false.
bool TDC::Charge(double area) {
    m_work += std::max(0.0, area) + 64;
    return !OutOfBudget();
}

// Builds the logical-to-device map: world transform, then the page map from the mapping mode, then
// the playback transform. Metric and English modes scale by the device resolution with y pointing
// up. Anisotropic mode scales by viewport extent over window extent; isotropic mode uses the
// smaller magnitude on both axes and keeps the signs. Text mode and unknown modes scale by 1.
TXform TDC::Transform() const {
    double sx = 1, sy = 1;
    const TState& s = m_s;
    int mode = s.MapMode;
    // With a fixed viewport, every mode other than isotropic is treated as anisotropic, so the WMF
    // window keeps stretching onto the raster whatever mode the records select.
    if (m_fixedViewport && mode != mmIsotropic) mode = mmAnisotropic;
    switch (mode) {
        case mmLoMetric: sx = m_pxPerMmX * 0.1, sy = -m_pxPerMmY * 0.1; break;
        case mmHiMetric: sx = m_pxPerMmX * 0.01, sy = -m_pxPerMmY * 0.01; break;
        case mmLoEnglish: sx = m_pxPerMmX * 0.254, sy = -m_pxPerMmY * 0.254; break;
        case mmHiEnglish: sx = m_pxPerMmX * 0.0254, sy = -m_pxPerMmY * 0.0254; break;
        case mmTwips: sx = m_pxPerMmX * 25.4 / 1440, sy = -m_pxPerMmY * 25.4 / 1440; break;
        case mmIsotropic:
        case mmAnisotropic:
            // For example, a window extent of 1000 × 500 onto a 400 × 400 viewport gives sx = 0.4
            // and sy = 0.8; isotropic mode makes both 0.4.
            sx = s.WinExtX != 0 ? s.VpExtX / s.WinExtX : 1;
            sy = s.WinExtY != 0 ? s.VpExtY / s.WinExtY : 1;
            if (mode == mmIsotropic) {
                const double m = std::min(std::fabs(sx), std::fabs(sy));
                sx = std::copysign(m, sx);
                sy = std::copysign(m, sy);
            }
            break;
        default: break;
    }
    TXform page;
    page.m11 = sx;
    page.m22 = sy;
    // The window origin lands on the viewport origin: device = VpOrg + (logical − WinOrg)·scale.
    // For example, WinOrg 100, scale 0.5 and VpOrg 0 map logical 300 to 100.
    page.dx = s.VpOrgX - s.WinOrgX * sx;
    page.dy = s.VpOrgY - s.WinOrgY * sy;
    return s.World.Then(page).Then(m_playback);
}

void TDC::Save() {
    // Pushes a full copy of the state. Once 1024 states are saved, further saves are ignored.
    if (m_stack.size() < kMaxSavedStates) m_stack.push_back(m_s);
}

// Negative values count back from the top: −1 restores the last saved state, −2 the one before,
// and the restored state and every newer one are dropped. Positive values are absolute levels:
// with 5 saved, 2 gives back = 4, restoring the second state and leaving one. Zero acts as −1. An
// empty stack or an out-of-range level changes nothing.
void TDC::Restore(int32_t relative) {
    if (m_stack.empty()) return;
    size_t back = relative < 0 ? size_t(-int64_t(relative)) : 1;
    if (relative > 0) {
        // An absolute level: 1 is the first saved state.
        if (size_t(relative) > m_stack.size()) return;
        back = m_stack.size() - size_t(relative) + 1;
    }
    if (back > m_stack.size()) return;
    m_s = m_stack[m_stack.size() - back];
    m_stack.resize(m_stack.size() - back);
}

void TDC::SetWindowOrg(double x, double y) {
    m_s.WinOrgX = x;
    m_s.WinOrgY = y;
}
void TDC::SetWindowExt(double x, double y) {
    // A zero on either axis leaves both extents unchanged, so Transform always has a nonzero
    // window extent to divide by.
    if (x == 0 || y == 0) return;
    m_s.WinExtX = x;
    m_s.WinExtY = y;
}
void TDC::SetViewportOrg(double x, double y) {
    // The viewport setters and OffsetViewportOrg do nothing while the viewport is fixed, which
    // PlayMetafile arranges for WMF after installing its own viewport.
    if (m_fixedViewport) return;
    m_s.VpOrgX = x;
    m_s.VpOrgY = y;
}
void TDC::SetViewportExt(double x, double y) {
    if (m_fixedViewport || x == 0 || y == 0) return;
    m_s.VpExtX = x;
    m_s.VpExtY = y;
}
void TDC::OffsetViewportOrg(double dx, double dy) {
    if (m_fixedViewport) return;
    m_s.VpOrgX += dx;
    m_s.VpOrgY += dy;
}
void TDC::ScaleWindowExt(double xn, double xd, double yn, double yd) {
    // Each axis becomes old × numerator / denominator; for example, an extent of 1000 scaled by
    // 1/2 becomes 500. A zero denominator ignores the call, and a zero result is then dropped by
    // SetWindowExt.
    if (xd == 0 || yd == 0) return;
    SetWindowExt(m_s.WinExtX * xn / xd, m_s.WinExtY * yn / yd);
}
void TDC::ScaleViewportExt(double xn, double xd, double yn, double yd) {
    if (xd == 0 || yd == 0) return;
    SetViewportExt(m_s.VpExtX * xn / xd, m_s.VpExtY * yn / yd);
}

// Mode 2 applies x before the current world transform and mode 3 after it, following Then's order.
// Unknown modes change nothing.
void TDC::ModifyWorldTransform(const TXform& x, uint32_t mode) {
    switch (mode) {
        case 1: m_s.World = TXform{}; break;           // identity
        case 2: m_s.World = x.Then(m_s.World); break;  // left multiply
        case 3: m_s.World = m_s.World.Then(x); break;  // right multiply
        case 4: m_s.World = x; break;                  // set
        default: break;
    }
}

// --- clipping ----------------------------------------------------------------------

TRegion TDC::WholeCanvas() const {
    // The region a new clip starts from before the first intersection or exclusion.
    cairo_rectangle_int_t r{0, 0, m_width, m_height};
    return TRegion(cairo_region_create_rectangle(&r));
}

// Maps a logical rectangle to a device region. Under rotation or shear, the four corners become a
// polygon rasterised with the winding rule. Otherwise the corners are rounded, sorted and clamped
// to ±2^28, and an empty rectangle gives an empty region.
TRegion TDC::DeviceRect(double l, double t, double r, double b) const {
    const TXform x = Transform();
    if (!AxisAligned(x)) {
        TPath path;
        const TPointD c[4] = {x.Apply({l, t}), x.Apply({r, t}), x.Apply({r, b}), x.Apply({l, b})};
        path.push_back({TPathSeg::Move, {c[0]}});
        for (int i = 1; i < 4; ++i) path.push_back({TPathSeg::Line, {c[i]}});
        path.push_back({TPathSeg::Close, {}});
        return RegionFromPath(path, 2);
    }
    const TPointD a = x.Apply({l, t}), e = x.Apply({r, b});
    // Clamping before the cast keeps huge coordinates within the int range that cairo rectangles
    // hold.
    auto clampi = [](double v) { return int(std::clamp(std::lround(v), -(1L << 28), 1L << 28)); };
    const int x0 = clampi(std::min(a.x, e.x)), x1 = clampi(std::max(a.x, e.x));
    const int y0 = clampi(std::min(a.y, e.y)), y1 = clampi(std::max(a.y, e.y));
    cairo_rectangle_int_t rect{x0, y0, x1 - x0, y1 - y0};
    if (rect.width <= 0 || rect.height <= 0) return TRegion();
    return TRegion(cairo_region_create_rectangle(&rect));
}

void TDC::IntersectClipRect(double l, double t, double r, double b) {
    TRegion rect = DeviceRect(l, t, r, b);
    // With no clip yet, the whole canvas stands in for it, so an intersection limits drawing to
    // the rectangle and an exclusion leaves the canvas minus the rectangle.
    if (!m_s.Clip) m_s.Clip = WholeCanvas();
    cairo_region_intersect(m_s.Clip->Get(), rect.Get());
}

void TDC::ExcludeClipRect(double l, double t, double r, double b) {
    TRegion rect = DeviceRect(l, t, r, b);
    if (!m_s.Clip) m_s.Clip = WholeCanvas();
    cairo_region_subtract(m_s.Clip->Get(), rect.Get());
}

void TDC::OffsetClip(double dx, double dy) {
    if (!m_s.Clip) return;
    // The offset is mapped through the linear part only, with no translation, and rounded to whole
    // pixels. With no clip there is nothing to move.
    const TPointD d = Transform().Linear({dx, dy});
    if (!Sane(d.x) || !Sane(d.y)) return;
    cairo_region_translate(m_s.Clip->Get(), int(std::lround(d.x)), int(std::lround(d.y)));
}

TRegion TDC::RegionFromObject(const TRegionObject& region) const {
    TRegion out;
    // Regions flagged as device units go through the playback transform only; the others go
    // through the full transform. Rectangles with non-Sane corners, or that are empty after
    // rounding, are skipped.
    const TXform x = region.Device ? m_playback : Transform();
    for (const cairo_rectangle_int_t& r : region.Rects) {
        const TPointD a = x.Apply({double(r.x), double(r.y)});
        const TPointD e = x.Apply({double(r.x) + r.width, double(r.y) + r.height});
        if (!Sane(a.x) || !Sane(a.y) || !Sane(e.x) || !Sane(e.y)) continue;
        const int x0 = int(std::lround(std::min(a.x, e.x))), x1 = int(std::lround(std::max(a.x, e.x)));
        const int y0 = int(std::lround(std::min(a.y, e.y))), y1 = int(std::lround(std::max(a.y, e.y)));
        cairo_rectangle_int_t d{x0, y0, x1 - x0, y1 - y0};
        if (d.width > 0 && d.height > 0) cairo_region_union_rectangle(out.Get(), &d);
    }
    return out;
}

// Mode 5 replaces the clip, and a null region with mode 5 removes it. Modes 1 to 4 intersect,
// unite, XOR or subtract. With no clip yet, mode 4 subtracts the region from the whole canvas and
// the other modes adopt the region as it is. A null region with modes 1 to 4 changes nothing.
void TDC::SelectClipRegion(const TRegionObject* region, int mode) {
    if (!region) {
        if (mode == 5) m_s.Clip.reset();
        return;
    }
    TRegion dev = RegionFromObject(*region);
    if (mode == 5 || !m_s.Clip) {
        if (mode == 4) {
            TRegion whole = WholeCanvas();
            cairo_region_subtract(whole.Get(), dev.Get());
            m_s.Clip = whole;
        } else {
            m_s.Clip = dev;
        }
        return;
    }
    cairo_region_t* c = m_s.Clip->Get();
    switch (mode) {
        case 1: cairo_region_intersect(c, dev.Get()); break;
        case 2: cairo_region_union(c, dev.Get()); break;
        case 3: cairo_region_xor(c, dev.Get()); break;
        case 4: cairo_region_subtract(c, dev.Get()); break;
        default: break;
    }
}

// Rasterises the device path into an A8 mask that covers only the path's bounding box, cut to the
// canvas and one pixel wider for rounding up. Runs of pixels with coverage of at least 128 are
// then gathered, row by row, into one-pixel-high rectangles, which cairo merges. Fill mode 2 means
// winding; any other value means even-odd. Paths off the canvas or with non-Sane points give an
// empty region.
TRegion TDC::RegionFromPath(const TPath& path, int fillMode) const {
    TRegion out;
    if (path.empty() || !PathSane(path)) return out;
    double bx0, by0, bx1, by1;
    PathBox(path, bx0, by0, bx1, by1);
    const int x0 = std::max(0, int(std::floor(bx0))), y0 = std::max(0, int(std::floor(by0)));
    const int x1 = std::min(m_width, int(std::ceil(bx1)) + 1),
              y1 = std::min(m_height, int(std::ceil(by1)) + 1);
    if (x1 <= x0 || y1 <= y0) return out;
    cairo_surface_t* mask = cairo_image_surface_create(CAIRO_FORMAT_A8, x1 - x0, y1 - y0);
    cairo_t* cr = cairo_create(mask);
    cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
    // The translation puts the mask's origin at device pixel (x0, y0).
    cairo_translate(cr, -x0, -y0);
    BuildPath(cr, path, 0);
    cairo_set_fill_rule(cr, fillMode == 2 ? CAIRO_FILL_RULE_WINDING : CAIRO_FILL_RULE_EVEN_ODD);
    cairo_fill(cr);
    cairo_destroy(cr);
    cairo_surface_flush(mask);
    const unsigned char* data = cairo_image_surface_get_data(mask);
    const int stride = cairo_image_surface_get_stride(mask);
    for (int y = 0; y < y1 - y0; ++y) {
        const unsigned char* row = data + size_t(y) * stride;
        for (int x = 0; x < x1 - x0;) {
            if (row[x] < 128) {
                ++x;
                continue;
            }
            int e = x;
            while (e < x1 - x0 && row[e] >= 128) ++e;
            cairo_rectangle_int_t r{x0 + x, y0 + y, e - x, 1};
            cairo_region_union_rectangle(out.Get(), &r);
            x = e;
        }
    }
    cairo_surface_destroy(mask);
    return out;
}

void TDC::SelectClipPath(int mode) {
    // The open path is consumed and the bracket ended, whether or not the path encloses any area.
    TRegion dev = RegionFromPath(m_path, m_s.FillMode);
    m_path.clear();
    m_inPath = false;
    // Mode 5, or any mode when no clip exists yet, takes the path region as the clip. Modes 1 to 4
    // combine as in SelectClipRegion.
    if (mode == 5 || !m_s.Clip) {
        m_s.Clip = dev;
        return;
    }
    cairo_region_t* c = m_s.Clip->Get();
    switch (mode) {
        case 1: cairo_region_intersect(c, dev.Get()); break;
        case 2: cairo_region_union(c, dev.Get()); break;
        case 3: cairo_region_xor(c, dev.Get()); break;
        case 4: cairo_region_subtract(c, dev.Get()); break;
        default: break;
    }
}

// Turns the clip region into a path of rectangles and clips the context to it. With no clip, the
// context is left unclipped. Callers wrap this in a cairo save and restore so that it does not
// outlast their drawing.
void TDC::ApplyClip(cairo_t* cr) const {
    if (!m_s.Clip) return;
    cairo_region_t* r = m_s.Clip->Get();
    const int n = cairo_region_num_rectangles(r);
    cairo_new_path(cr);
    for (int i = 0; i < n; ++i) {
        cairo_rectangle_int_t rect;
        cairo_region_get_rectangle(r, i, &rect);
        cairo_rectangle(cr, rect.x, rect.y, rect.width, rect.height);
    }
    // An empty region still installs a zero-size rectangle, so the clip admits nothing instead of
    // being skipped.
    if (n == 0) cairo_rectangle(cr, 0, 0, 0, 0);
    cairo_clip(cr);
}

// --- drawing -------------------------------------------------------------------------

void TDC::BuildPath(cairo_t* cr, const TPath& path, double shift) const {
    // The shift is added to every point. Strokes pass 0.5 so that one-pixel lines lie on pixel
    // centres and cover whole pixels without anti-aliasing; fills and masks pass 0.
    cairo_new_path(cr);
    for (const TPathSeg& s : path) {
        switch (s.op) {
            case TPathSeg::Move: cairo_move_to(cr, s.p[0].x + shift, s.p[0].y + shift); break;
            case TPathSeg::Line: cairo_line_to(cr, s.p[0].x + shift, s.p[0].y + shift); break;
            case TPathSeg::Curve:
                cairo_curve_to(cr, s.p[0].x + shift, s.p[0].y + shift, s.p[1].x + shift, s.p[1].y + shift,
                               s.p[2].x + shift, s.p[2].y + shift);
                break;
            case TPathSeg::Close: cairo_close_path(cr); break;
        }
    }
}

double TDC::PenWidthPixels() const {
    // Zero, negative and cosmetic widths draw one pixel wide. Otherwise the width is mapped as a
    // logical x-vector and its length is used, clamped to 1..1e5; for example, width 10 with sx =
    // 0.4 gives 4 pixels.
    if (m_s.Pen.Width <= 0 || m_s.Pen.Cosmetic) return 1;
    const TPointD d = Transform().Linear({m_s.Pen.Width, 0});
    const double w = std::hypot(d.x, d.y);
    return std::isfinite(w) ? std::clamp(w, 1.0, 1e5) : 1;
}

// Pens up to 1.5 pixels wide get butt caps and miter joins, and wider pens get round ones.
// Geometric pens (bit 0x10000) instead take their end cap from the 0xF00 bits and their join from
// the 0xF000 bits. The dash style comes from the low four bits.
void TDC::SetupStroke(cairo_t* cr) const {
    const TPen& pen = m_s.Pen;
    const double w = PenWidthPixels();
    cairo_set_line_width(cr, w);
    const bool geometric = pen.Style & 0x10000;
    const bool wide = w > 1.5;
    cairo_line_cap_t cap = wide ? CAIRO_LINE_CAP_ROUND : CAIRO_LINE_CAP_BUTT;
    cairo_line_join_t join = wide ? CAIRO_LINE_JOIN_ROUND : CAIRO_LINE_JOIN_MITER;
    if (geometric) {
        switch (pen.Style & 0xF00) {
            case 0x100: cap = CAIRO_LINE_CAP_SQUARE; break;
            case 0x200: cap = CAIRO_LINE_CAP_BUTT; break;
            default: cap = CAIRO_LINE_CAP_ROUND; break;
        }
        switch (pen.Style & 0xF000) {
            case 0x1000: join = CAIRO_LINE_JOIN_BEVEL; break;
            case 0x2000: join = CAIRO_LINE_JOIN_MITER; break;
            default: join = CAIRO_LINE_JOIN_ROUND; break;
        }
    }
    cairo_set_line_cap(cr, cap);
    cairo_set_line_join(cr, join);
    cairo_set_miter_limit(cr, std::max(1.0, m_s.MiterLimit));
    std::vector<double> dashes;
    switch (pen.Style & 0xF) {
        case psDash: dashes = {18, 6}; break;
        case psDot: dashes = {3, 3}; break;
        case psDashDot: dashes = {9, 6, 3, 6}; break;
        case psDashDotDot: dashes = {9, 3, 3, 3, 3, 3}; break;
        case psAlternate: dashes = {1, 1}; break;
        case psUserStyle: {
            // User-style dashes are in pen widths unless the pen is cosmetic, and negative entries
            // count as zero.
            const double scale = pen.Cosmetic ? 1 : w;
            for (double d : pen.Dashes) dashes.push_back(std::max(0.0, d * scale));
            break;
        }
        default: break;
    }
    // The built-in patterns grow with the pen only for geometric pens; for example, a 3-pixel
    // geometric dash pen draws 54 on and 18 off.
    if (!dashes.empty() && (pen.Style & 0xF) != psUserStyle && geometric)
        for (double& d : dashes) d *= w;
    double total = 0;
    for (double d : dashes) total += d;
    // A pattern that sums to zero is drawn solid, because cairo rejects dashes that are all zero.
    if (total > 0)
        cairo_set_dash(cr, dashes.data(), int(dashes.size()), 0);
    else
        cairo_set_dash(cr, nullptr, 0, 0);
}

// Returns false for a null brush or an unusable pattern, and callers then skip the fill. The tile
// repeats from device pixel (0,0) with nearest filtering, so patterns line up across neighbouring
// shapes.
bool TDC::SetBrushSource(cairo_t* cr, const TBrush& brush) const {
    if (brush.Null()) return false;
    if (brush.Style != bsHatched && !brush.Pattern) {
        // Solid, and every style that names no pattern of its own.
        SetSource(cr, brush.Color);
        return true;
    }
    cairo_surface_t* tile = nullptr;
    if (brush.Style == bsHatched) {
        tile = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 8, 8);
        uint32_t* px = reinterpret_cast<uint32_t*>(cairo_image_surface_get_data(tile));
        const int stride = cairo_image_surface_get_stride(tile) / 4;
        // Hatch pixels are either opaque or fully transparent, so these ARGB values need no
        // premultiplying. The background shows only when the background mode is 2. Hatch numbers
        // above 5 fill the whole tile.
        const uint32_t fg = 0xFF000000 | Rgb(brush.Color);
        const uint32_t bg = m_s.BkMode == 2 ? 0xFF000000 | Rgb(m_s.BkColor) : 0;
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 8; ++x) {
                bool on = false;
                switch (brush.Hatch) {
                    case 0: on = y == 7; break;                // horizontal
                    case 1: on = x == 7; break;                // vertical
                    case 2: on = x == y; break;                // forward diagonal
                    case 3: on = x == 7 - y; break;            // backward diagonal
                    case 4: on = x == 7 || y == 7; break;      // cross
                    case 5: on = x == y || x == 7 - y; break;  // diagonal cross
                    default: on = true; break;
                }
                px[y * stride + x] = on ? fg : bg;
            }
        cairo_surface_mark_dirty(tile);
    } else {
        const TImage& img = *brush.Pattern;
        if (img.Width <= 0 || img.Height <= 0) return false;
        tile = cairo_image_surface_create(CAIRO_FORMAT_RGB24, img.Width, img.Height);
        if (cairo_surface_status(tile) != CAIRO_STATUS_SUCCESS) {
            cairo_surface_destroy(tile);
            return false;
        }
        uint32_t* px = reinterpret_cast<uint32_t*>(cairo_image_surface_get_data(tile));
        const int stride = cairo_image_surface_get_stride(tile) / 4;
        for (int y = 0; y < img.Height; ++y)
            for (int x = 0; x < img.Width; ++x) {
                uint32_t c = img.Pixels[size_t(y) * img.Width + x];
                // Monochrome patterns take the text colour for black pixels and the background
                // colour for every other pixel.
                if (img.Mono) c = (c & 0xFFFFFF) == 0 ? Rgb(m_s.TextColor) : Rgb(m_s.BkColor);
                px[y * stride + x] = c;
            }
        cairo_surface_mark_dirty(tile);
    }
    cairo_pattern_t* pattern = cairo_pattern_create_for_surface(tile);
    cairo_pattern_set_extend(pattern, CAIRO_EXTEND_REPEAT);
    cairo_pattern_set_filter(pattern, CAIRO_FILTER_NEAREST);
    cairo_set_source(cr, pattern);
    // The source keeps its own references, so the pattern and the tile can be released here.
    cairo_pattern_destroy(pattern);
    cairo_surface_destroy(tile);
    return true;
}

// Applies the current binary raster operation to every canvas pixel whose mask coverage is at
// least 128, with mask (0,0) at canvas (x0, y0); the mask must lie within the canvas. The flush
// and mark_dirty are needed because the pixels are changed outside cairo.
void TDC::Rop2Mask(cairo_surface_t* mask, int x0, int y0, uint32_t color) {
    cairo_surface_flush(mask);
    cairo_surface_flush(m_surface);
    const unsigned char* data = cairo_image_surface_get_data(mask);
    const int stride = cairo_image_surface_get_stride(mask);
    const int w = cairo_image_surface_get_width(mask), h = cairo_image_surface_get_height(mask);
    const uint32_t p = Rgb(color);
    for (int y = 0; y < h; ++y) {
        const unsigned char* row = data + size_t(y) * stride;
        uint32_t* dst =
            reinterpret_cast<uint32_t*>(reinterpret_cast<uint8_t*>(m_pixels) + size_t(y0 + y) * m_stride);
        for (int x = 0; x < w; ++x)
            if (row[x] >= 128) dst[x0 + x] = Rop2Bits(m_s.Rop2, p, dst[x0 + x]);
    }
    cairo_surface_mark_dirty(m_surface);
}

void TDC::DrawWithRop(const std::function<void(cairo_t*)>& draw, uint32_t color) {
    // Code 13 (pen) and codes outside 1 to 16 draw straight onto the canvas under the clip; code
    // 11 draws nothing.
    const int rop = m_s.Rop2;
    if (rop == 11) return;  // leave the destination
    if (rop == 13 || rop < 1 || rop > 16) {
        cairo_save(m_cr);
        ApplyClip(m_cr);
        draw(m_cr);
        cairo_restore(m_cr);
        return;
    }
    // Any other operation: the shape becomes a mask, and the operation is
    // applied to the destination's bits under it.
    cairo_surface_t* mask = cairo_image_surface_create(CAIRO_FORMAT_A8, m_width, m_height);
    if (cairo_surface_status(mask) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(mask);
        return;
    }
    cairo_t* cr = cairo_create(mask);
    cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
    ApplyClip(cr);
    draw(cr);
    cairo_destroy(cr);
    Rop2Mask(mask, 0, 0, color);
    cairo_surface_destroy(mask);
}

// Copy-pen drawing is charged for its bounding box, widened by the pen width plus two pixels and
// cut to the canvas. Other raster operations are charged for the whole canvas, since they walk a
// full-canvas mask. Shapes wholly off the canvas return after charging. The fill uses a copy of
// the brush and the current fill mode, and the stroke follows with the 0.5 shift, so the outline
// lies on top of the fill.
void TDC::Render(const TPath& path, bool fill, bool stroke) {
    if (path.empty() || !PathSane(path)) return;
    double x0, y0, x1, y1;
    PathBox(path, x0, y0, x1, y1);
    const double margin = PenWidthPixels() + 2;
    const double area = (std::min<double>(x1 + margin, m_width) - std::max(x0 - margin, 0.0)) *
                        (std::min<double>(y1 + margin, m_height) - std::max(y0 - margin, 0.0));
    if (!Charge(m_s.Rop2 == 13 ? std::max(area, 0.0) : double(m_width) * m_height)) return;
    if (x1 + margin < 0 || y1 + margin < 0 || x0 - margin > m_width || y0 - margin > m_height) return;
    if (fill && !m_s.Brush.Null()) {
        const TBrush brush = m_s.Brush;
        DrawWithRop(
            [&](cairo_t* cr) {
                BuildPath(cr, path, 0);
                cairo_set_fill_rule(cr,
                                    m_s.FillMode == 2 ? CAIRO_FILL_RULE_WINDING : CAIRO_FILL_RULE_EVEN_ODD);
                if (SetBrushSource(cr, brush)) cairo_fill(cr);
            },
            brush.Color);
    }
    if (stroke && !m_s.Pen.Null()) {
        DrawWithRop(
            [&](cairo_t* cr) {
                BuildPath(cr, path, 0.5);
                SetupStroke(cr);
                SetSource(cr, m_s.Pen.Color);
                cairo_stroke(cr);
            },
            m_s.Pen.Color);
    }
}

void TDC::AppendOrDraw(TPath&& path, bool fill, bool stroke) {
    // Inside a path bracket, the device segments are collected instead of drawn. A path grown past
    // four million segments is emptied to bound memory.
    if (m_inPath) {
        m_path.insert(m_path.end(), path.begin(), path.end());
        if (m_path.size() > 4'000'000) m_path.clear();  // a bounded path
        return;
    }
    Render(path, fill, stroke);
}

void TDC::MoveTo(double x, double y) {
    // Only the logical current point moves. Clearing m_figureOpen makes the next LineTo,
    // PolylineTo or PolyBezierTo inside a path start a new figure with a Move.
    m_s.Current = {x, y};
    m_figureOpen = false;
}

void TDC::LineTo(double x, double y) {
    // Outside a path, each call strokes its own segment from the current point. Inside a path, a
    // Move is added only when no figure is open, so a run of LineTo calls forms one figure with
    // proper joins. The current point stays logical and is mapped with the transform in force at
    // each call.
    const TXform t = Transform();
    TPath path;
    if (!m_inPath || !m_figureOpen) path.push_back({TPathSeg::Move, {t.Apply(m_s.Current)}});
    path.push_back({TPathSeg::Line, {t.Apply({x, y})}});
    m_s.Current = {x, y};
    if (m_inPath) m_figureOpen = true;
    AppendOrDraw(std::move(path), false, true);
}

// Starts its own subpath with a Move even inside a path, then leaves the figure open so that later
// ...To calls continue it. The current point is not changed.
void TDC::Polyline(const std::vector<TPointD>& pts) {
    if (pts.size() < 2) return;
    const TXform t = Transform();
    TPath path;
    path.push_back({TPathSeg::Move, {t.Apply(pts[0])}});
    for (size_t i = 1; i < pts.size(); ++i) path.push_back({TPathSeg::Line, {t.Apply(pts[i])}});
    if (m_inPath) m_figureOpen = true;
    AppendOrDraw(std::move(path), false, true);
}

void TDC::PolylineTo(const std::vector<TPointD>& pts) {
    // Continues from the current point and leaves it at the last point given.
    if (pts.empty()) return;
    const TXform t = Transform();
    TPath path;
    if (!m_inPath || !m_figureOpen) path.push_back({TPathSeg::Move, {t.Apply(m_s.Current)}});
    for (const TPointD& p : pts) path.push_back({TPathSeg::Line, {t.Apply(p)}});
    m_s.Current = pts.back();
    if (m_inPath) m_figureOpen = true;
    AppendOrDraw(std::move(path), false, true);
}

// Each polyline of two or more points becomes its own subpath, and shorter ones are skipped.
// m_figureOpen is left as it was.
void TDC::PolyPolyline(const std::vector<std::vector<TPointD>>& polys) {
    const TXform t = Transform();
    TPath path;
    for (const auto& pts : polys) {
        if (pts.size() < 2) continue;
        path.push_back({TPathSeg::Move, {t.Apply(pts[0])}});
        for (size_t i = 1; i < pts.size(); ++i) path.push_back({TPathSeg::Line, {t.Apply(pts[i])}});
    }
    AppendOrDraw(std::move(path), false, true);
}

void TDC::Polygon(const std::vector<TPointD>& pts) { PolyPolygon({pts}); }

// Each ring of two or more points is closed, and the whole set is filled and then stroked, so the
// fill mode decides how overlapping rings combine.
void TDC::PolyPolygon(const std::vector<std::vector<TPointD>>& polys) {
    const TXform t = Transform();
    TPath path;
    for (const auto& pts : polys) {
        if (pts.size() < 2) continue;
        path.push_back({TPathSeg::Move, {t.Apply(pts[0])}});
        for (size_t i = 1; i < pts.size(); ++i) path.push_back({TPathSeg::Line, {t.Apply(pts[i])}});
        path.push_back({TPathSeg::Close, {}});
    }
    m_figureOpen = false;
    AppendOrDraw(std::move(path), true, true);
}

// The points after the first come in threes: two control points and an end point. A leftover one
// or two are ignored, so 7 points make two curves and 6 make one.
void TDC::PolyBezier(const std::vector<TPointD>& pts) {
    if (pts.size() < 4) return;
    const TXform t = Transform();
    TPath path;
    path.push_back({TPathSeg::Move, {t.Apply(pts[0])}});
    for (size_t i = 1; i + 2 < pts.size(); i += 3)
        path.push_back({TPathSeg::Curve, {t.Apply(pts[i]), t.Apply(pts[i + 1]), t.Apply(pts[i + 2])}});
    if (m_inPath) m_figureOpen = true;
    AppendOrDraw(std::move(path), false, true);
}

void TDC::PolyBezierTo(const std::vector<TPointD>& pts) {
    if (pts.size() < 3) return;
    const TXform t = Transform();
    TPath path;
    if (!m_inPath || !m_figureOpen) path.push_back({TPathSeg::Move, {t.Apply(m_s.Current)}});
    size_t i = 0;
    for (; i + 2 < pts.size(); i += 3)
        path.push_back({TPathSeg::Curve, {t.Apply(pts[i]), t.Apply(pts[i + 1]), t.Apply(pts[i + 2])}});
    // The current point becomes the last end point drawn, pts[i − 1]; for example, 5 points draw
    // one curve and leave it at pts[2].
    m_s.Current = pts[i - 1];
    if (m_inPath) m_figureOpen = true;
    AppendOrDraw(std::move(path), false, true);
}

// Gives a box's centre and its two half-axis vectors in device space, which the box-based shapes
// build on. Without rotation, the corners are sorted and the right and bottom edges pulled in by
// one pixel, so a box from 0 to 10 covers pixels 0 to 9, with centre 4.5 and half-size 4.5. Under
// rotation or shear, the centre and axes come from the transform with no pixel adjustment.
void TDC::BoxFrame(double l, double t, double r, double b, TPointD& c, TPointD& u, TPointD& v) const {
    const TXform x = Transform();
    if (AxisAligned(x)) {
        const TPointD a = x.Apply({l, t}), e = x.Apply({r, b});
        double x0 = std::min(a.x, e.x), x1 = std::max(a.x, e.x);
        double y0 = std::min(a.y, e.y), y1 = std::max(a.y, e.y);
        // The right and bottom edges lie outside the figure.
        if (x1 - x0 >= 1) x1 -= 1;
        if (y1 - y0 >= 1) y1 -= 1;
        c = {(x0 + x1) / 2, (y0 + y1) / 2};
        u = {(x1 - x0) / 2, 0};
        v = {0, (y1 - y0) / 2};
        return;
    }
    c = x.Apply({(l + r) / 2, (t + b) / 2});
    u = x.Linear({(r - l) / 2, 0});
    v = x.Linear({0, (b - t) / 2});
}

void TDC::Rectangle(double l, double t, double r, double b) {
    TPointD c, u, v;
    BoxFrame(l, t, r, b, c, u, v);
    TPath path;
    // The corners are c ± u ± v, so the same path serves rotated boxes.
    path.push_back({TPathSeg::Move, {{c.x - u.x - v.x, c.y - u.y - v.y}}});
    path.push_back({TPathSeg::Line, {{c.x + u.x - v.x, c.y + u.y - v.y}}});
    path.push_back({TPathSeg::Line, {{c.x + u.x + v.x, c.y + u.y + v.y}}});
    path.push_back({TPathSeg::Line, {{c.x - u.x + v.x, c.y - u.y + v.y}}});
    path.push_back({TPathSeg::Close, {}});
    m_figureOpen = false;
    AppendOrDraw(std::move(path), true, true);
}

void TDC::RoundRect(double l, double t, double r, double b, double w, double h) {
    TPointD c, u, v;
    BoxFrame(l, t, r, b, c, u, v);
    // The corner ellipse sizes become fractions of the box width and height, clamped to 0..1, and
    // scale the half-axes.
    const double a = r != l ? std::clamp(std::fabs(w / (r - l)), 0.0, 1.0) : 0;
    const double e = b != t ? std::clamp(std::fabs(h / (b - t)), 0.0, 1.0) : 0;
    // Frame coordinates run from −1 to 1 across the box. Each quarter arc is centred one fraction
    // in from its corner. For example, a 100 × 50 box with w = 20 gives a = 0.2, so the corner
    // arcs' x radius is 0.2 of the 50-unit half-width, 10 units.
    auto at = [&](double X, double Y) { return TPointD{c.x + u.x * X + v.x * Y, c.y + u.y * X + v.y * Y}; };
    const TPointD cu{u.x * a, u.y * a}, cv{v.x * e, v.y * e};
    TPath path;
    AddArc(path, at(1 - a, -1 + e), cu, cv, -kPi / 2, 0, true);
    AddArc(path, at(1 - a, 1 - e), cu, cv, 0, kPi / 2, false);
    AddArc(path, at(-1 + a, 1 - e), cu, cv, kPi / 2, kPi, false);
    AddArc(path, at(-1 + a, -1 + e), cu, cv, kPi, 3 * kPi / 2, false);
    path.push_back({TPathSeg::Close, {}});
    m_figureOpen = false;
    AppendOrDraw(std::move(path), true, true);
}

// One full turn from angle 0 gives four curves, closed, filled and stroked.
void TDC::Ellipse(double l, double t, double r, double b) {
    TPointD c, u, v;
    BoxFrame(l, t, r, b, c, u, v);
    TPath path;
    AddArc(path, c, u, v, 0, 2 * kPi, true);
    path.push_back({TPathSeg::Close, {}});
    m_figureOpen = false;
    AppendOrDraw(std::move(path), true, true);
}

// Kind 0 is an open arc, 1 a chord that closes straight back, 2 a pie through the centre, and 3 an
// arc that is joined by a line from the current point and moves the current point to its end. The
// start and end points give directions only: each is mapped to the device and given an angle in
// the box frame by solving d = cs·u + sn·v. A degenerate box draws nothing.
void TDC::Arc(double l, double t, double r, double b, TPointD start, TPointD end, int kind) {
    TPointD c, u, v;
    BoxFrame(l, t, r, b, c, u, v);
    const double det = u.x * v.y - v.x * u.y;
    if (std::fabs(det) < 1e-12) return;
    const TXform x = Transform();
    auto angle = [&](TPointD p) {
        const TPointD d = x.Apply(p);
        const double dx = d.x - c.x, dy = d.y - c.y;
        const double cs = (dx * v.y - v.x * dy) / det, sn = (u.x * dy - dx * u.y) / det;
        return std::atan2(sn, cs);
    };
    const double a0 = angle(start);
    double a1 = angle(end);
    // Counterclockwise on the screen runs against the frame's angle when the
    // frame keeps the screen's orientation.
    bool decreasing = det > 0;
    // ArcDirection 2 reverses the sweep. The loops then bring a1 into the turn on the chosen side
    // of a0, so equal start and end points give a full circle.
    if (m_s.ArcDirection == 2) decreasing = !decreasing;
    if (decreasing) {
        while (a1 >= a0) a1 -= 2 * kPi;
        while (a1 < a0 - 2 * kPi) a1 += 2 * kPi;
    } else {
        while (a1 <= a0) a1 += 2 * kPi;
        while (a1 > a0 + 2 * kPi) a1 -= 2 * kPi;
    }
    TPath path;
    if (kind == 3) {
        path.push_back({TPathSeg::Move, {x.Apply(m_s.Current)}});
        AddArc(path, c, u, v, a0, a1, false);
        // The current point is kept in logical units through the inverse, and is left unchanged
        // when the transform cannot be inverted.
        if (x.Invertible()) {
            const TPointD pe{c.x + u.x * std::cos(a1) + v.x * std::sin(a1),
                             c.y + u.y * std::cos(a1) + v.y * std::sin(a1)};
            m_s.Current = Inverse(x).Apply(pe);
        }
        // Inside a path, the leading Move is dropped so the arc joins the open figure. When no
        // figure is open, the arc's first segment becomes its Move instead, so no line is drawn
        // from the current point.
        if (m_inPath) {
            path.erase(path.begin());
            if (!m_figureOpen && !path.empty()) path.front().op = TPathSeg::Move;
            m_figureOpen = true;
        }
        AppendOrDraw(std::move(path), false, true);
        return;
    }
    AddArc(path, c, u, v, a0, a1, true);
    if (kind == 2) path.push_back({TPathSeg::Line, {c}});
    if (kind != 0) path.push_back({TPathSeg::Close, {}});
    // An open arc inside a path leaves the figure open, while chords and pies close it.
    m_figureOpen = kind == 0 && m_inPath;
    AppendOrDraw(std::move(path), kind != 0, true);
}

void TDC::AngleArc(double x, double y, double radius, double start, double sweep) {
    const TXform t = Transform();
    const TPointD c = t.Apply({x, y});
    // The point at angle a is c + r·cos a along x and −r·sin a along y, so positive sweeps turn
    // toward smaller logical y.
    const TPointD u = t.Linear({radius, 0}), v = t.Linear({0, -radius});
    // Angles are in degrees, and the sweep is clamped to ±10 turns.
    const double a0 = start * kPi / 180, a1 = (start + std::clamp(sweep, -3600.0, 3600.0)) * kPi / 180;
    TPath path;
    path.push_back({TPathSeg::Move, {t.Apply(m_s.Current)}});
    AddArc(path, c, u, v, a0, a1, false);
    // The current point ends at the arc's end; for example, centre (0,0), radius 10, start 0 and
    // sweep 90 leave it at (0, −10).
    m_s.Current = {x + radius * std::cos(a1), y - radius * std::sin(a1)};
    if (m_inPath) {
        // Inside a path with an open figure, the Move is dropped so the arc extends that figure.
        // Otherwise the line from the current point to the arc's start is kept.
        if (m_figureOpen) path.erase(path.begin());
        m_figureOpen = true;
    }
    AppendOrDraw(std::move(path), false, true);
}

void TDC::SetPixel(double x, double y, uint32_t color) {
    // The point is rounded to the nearest pixel and dropped when it is off the canvas or outside
    // the clip. The colour is then written directly, without the raster operation or any budget
    // charge.
    const TPointD d = ToDevice({x, y});
    if (!Sane(d.x) || !Sane(d.y)) return;
    const int px = int(std::floor(d.x + 0.5)), py = int(std::floor(d.y + 0.5));
    if (px < 0 || py < 0 || px >= m_width || py >= m_height) return;
    if (m_s.Clip && !cairo_region_contains_point(m_s.Clip->Get(), px, py)) return;
    cairo_surface_flush(m_surface);
    reinterpret_cast<uint32_t*>(reinterpret_cast<uint8_t*>(m_pixels) + size_t(py) * m_stride)[px] =
        Rgb(color);
    cairo_surface_mark_dirty(m_surface);
}

void TDC::FillRegion(const TRegionObject& region, const TBrush& brush) {
    TRegion dev = RegionFromObject(region);
    // A quarter of the canvas is charged whatever the region's size. The fill is a plain cairo
    // fill under the clip.
    if (!Charge(double(m_width) * m_height / 4)) return;
    cairo_save(m_cr);
    ApplyClip(m_cr);
    cairo_new_path(m_cr);
    const int n = cairo_region_num_rectangles(dev.Get());
    for (int i = 0; i < n; ++i) {
        cairo_rectangle_int_t r;
        cairo_region_get_rectangle(dev.Get(), i, &r);
        cairo_rectangle(m_cr, r.x, r.y, r.width, r.height);
    }
    if (SetBrushSource(m_cr, brush)) cairo_fill(m_cr);
    cairo_restore(m_cr);
}

void TDC::FrameRegion(const TRegionObject& region, const TBrush& brush, double w, double h) {
    TRegion dev = RegionFromObject(region);
    // The frame width and height are mapped as one logical vector, rounded, and kept at least 1
    // pixel.
    const TPointD d = Transform().Linear({w, h});
    const int fw = std::max(1, int(std::lround(std::fabs(d.x)))),
              fh = std::max(1, int(std::lround(std::fabs(d.y))));
    if (!Charge(double(m_width) * m_height / 4)) return;
    // The frame is the region less the region shrunk by the frame's width.
    TRegion inner = dev;
    TRegion shifted = dev;
    // The region is intersected with copies of itself shifted right, left, down and up, so a pixel
    // stays inner only if the pixels that far away on every side are inside too. For example, a 10
    // × 10 square with 2-pixel sides keeps a 6 × 6 inner part and leaves a 2-pixel frame.
    for (int k = 0; k < 4; ++k) {
        shifted = dev;
        cairo_region_translate(shifted.Get(), k == 0 ? fw : k == 1 ? -fw : 0, k == 2 ? fh : k == 3 ? -fh : 0);
        cairo_region_intersect(inner.Get(), shifted.Get());
    }
    cairo_region_subtract(dev.Get(), inner.Get());
    cairo_save(m_cr);
    ApplyClip(m_cr);
    cairo_new_path(m_cr);
    const int n = cairo_region_num_rectangles(dev.Get());
    for (int i = 0; i < n; ++i) {
        cairo_rectangle_int_t r;
        cairo_region_get_rectangle(dev.Get(), i, &r);
        cairo_rectangle(m_cr, r.x, r.y, r.width, r.height);
    }
    if (SetBrushSource(m_cr, brush)) cairo_fill(m_cr);
    cairo_restore(m_cr);
}

void TDC::InvertRegion(const TRegionObject& region) {
    // The region is cut to the clip and the canvas. Each rectangle is charged by its area before
    // it is inverted, and the loop stops once the budget is spent. Flipping the 24 colour bits
    // turns white into black and back.
    TRegion dev = RegionFromObject(region);
    if (m_s.Clip) cairo_region_intersect(dev.Get(), m_s.Clip->Get());
    TRegion whole = WholeCanvas();
    cairo_region_intersect(dev.Get(), whole.Get());
    cairo_surface_flush(m_surface);
    const int n = cairo_region_num_rectangles(dev.Get());
    for (int i = 0; i < n; ++i) {
        cairo_rectangle_int_t r;
        cairo_region_get_rectangle(dev.Get(), i, &r);
        if (!Charge(double(r.width) * r.height)) break;
        for (int y = r.y; y < r.y + r.height; ++y) {
            uint32_t* row =
                reinterpret_cast<uint32_t*>(reinterpret_cast<uint8_t*>(m_pixels) + size_t(y) * m_stride);
            for (int x = r.x; x < r.x + r.width; ++x) row[x] = ~row[x] & 0xFFFFFF;
        }
    }
    cairo_surface_mark_dirty(m_surface);
}

// --- paths -------------------------------------------------------------------------

void TDC::BeginPath() {
    // Any path collected earlier is discarded, and no figure is open at the start.
    m_path.clear();
    m_inPath = true;
    m_figureOpen = false;
}

void TDC::AbortPath() {
    m_path.clear();
    m_inPath = false;
}

void TDC::CloseFigure() {
    // A Close is appended only to a nonempty path inside a bracket. Either way, the next ...To
    // call starts a new figure.
    if (m_inPath && !m_path.empty()) m_path.push_back({TPathSeg::Close, {}});
    m_figureOpen = false;
}

void TDC::FillPath() {
    // The bracket is ended before Render, so the path is drawn instead of appended. The path is
    // emptied afterwards whether or not anything was drawn.
    m_inPath = false;
    Render(m_path, true, false);
    m_path.clear();
}

void TDC::StrokePath() {
    m_inPath = false;
    Render(m_path, false, true);
    m_path.clear();
}

void TDC::StrokeAndFillPath() {
    m_inPath = false;
    Render(m_path, true, true);
    m_path.clear();
}

// --- bitmaps -------------------------------------------------------------------------

void TDC::PatBlt(double x, double y, double w, double h, uint32_t rop) {
    // No source is passed, so StretchBlt returns without drawing when the raster operation reads
    // the source.
    StretchBlt(x, y, w, h, nullptr, 0, 0, 0, 0, rop);
}

// Applies the ternary raster operation in bits 16 to 23 of rop over the device bounding box of the
// destination, cut to the canvas and the clip. Each pixel centre is mapped back to logical space,
// and pixels outside the destination rectangle are skipped, so rotated blits cover only their
// parallelogram. The pattern is the brush colour, or for pattern brushes the tile aligned to
// canvas pixel (0,0).
void TDC::StretchBlt(double dx, double dy, double dw, double dh, const TImage* image, double sx, double sy,
                     double sw, double sh, uint32_t rop) {
    const uint32_t index = rop >> 16 & 0xFF;
    // Bits whose index has m & 2 clear sit in mask 0x33, and shifting by 2 brings the bits with
    // the source set onto them. The source is used only when the two halves differ, and the
    // pattern likewise with a shift of 4. For example, index 0xF0 needs only the pattern and 0xCC
    // only the source.
    const bool usesSource = ((index >> 2) & 0x33) != (index & 0x33);
    const bool usesPattern = ((index >> 4) & 0x0F) != (index & 0x0F);
    if (usesSource && (!image || image->Width <= 0 || image->Height <= 0)) return;
    if (dw == 0 || dh == 0) return;
    const TXform t = Transform();
    if (!t.Invertible()) return;
    const TXform inv = Inverse(t);
    const TPointD c[4] = {t.Apply({dx, dy}), t.Apply({dx + dw, dy}), t.Apply({dx, dy + dh}),
                          t.Apply({dx + dw, dy + dh})};
    double x0 = 1e300, y0 = 1e300, x1 = -1e300, y1 = -1e300;
    for (const TPointD& p : c) {
        if (!Sane(p.x) || !Sane(p.y)) return;
        x0 = std::min(x0, p.x), x1 = std::max(x1, p.x), y0 = std::min(y0, p.y), y1 = std::max(y1, p.y);
    }
    cairo_rectangle_int_t box{int(std::max(0.0, std::floor(x0))), int(std::max(0.0, std::floor(y0))), 0, 0};
    box.width = int(std::min<double>(m_width, std::ceil(x1))) - box.x;
    box.height = int(std::min<double>(m_height, std::ceil(y1))) - box.y;
    if (box.width <= 0 || box.height <= 0) return;
    if (!Charge(double(box.width) * box.height)) return;
    TRegion area(cairo_region_create_rectangle(&box));
    if (m_s.Clip) cairo_region_intersect(area.Get(), m_s.Clip->Get());
    // The pattern: a solid brush's colour, or the brush's tile aligned to the canvas.
    const TBrush& brush = m_s.Brush;
    const uint32_t solid = brush.Null() ? 0 : Rgb(brush.Color);
    const TImage* tile = (brush.Style == bsPattern || brush.Style == bsDibPattern) && brush.Pattern
                             ? brush.Pattern.get()
                             : nullptr;
    cairo_surface_flush(m_surface);
    const int n = cairo_region_num_rectangles(area.Get());
    for (int i = 0; i < n; ++i) {
        cairo_rectangle_int_t r;
        cairo_region_get_rectangle(area.Get(), i, &r);
        for (int py = r.y; py < r.y + r.height; ++py) {
            uint32_t* row =
                reinterpret_cast<uint32_t*>(reinterpret_cast<uint8_t*>(m_pixels) + size_t(py) * m_stride);
            for (int px = r.x; px < r.x + r.width; ++px) {
                const TPointD l = inv.Apply({px + 0.5, py + 0.5});
                // fu and fv are fractions across the destination rectangle. A negative width or
                // height still yields fractions in [0,1), which mirrors the image.
                const double fu = (l.x - dx) / dw, fv = (l.y - dy) / dh;
                if (fu < 0 || fu >= 1 || fv < 0 || fv >= 1) continue;
                uint32_t s = 0;
                if (usesSource) {
                    // Nearest sampling at the same fraction of the source rectangle: fu = 0.5 with
                    // sx = 0 and sw = 16 picks column 8. Samples that fall outside the image leave
                    // the pixel unchanged.
                    const double fx = std::floor(sx + fu * sw), fy = std::floor(sy + fv * sh);
                    if (!(fx >= 0 && fy >= 0 && fx < image->Width && fy < image->Height)) continue;
                    const int ix = int(fx), iy = int(fy);
                    s = image->Pixels[size_t(iy) * image->Width + ix];
                    if (image->Mono) s = (s & 0xFFFFFF) == 0 ? Rgb(m_s.TextColor) : Rgb(m_s.BkColor);
                }
                uint32_t p = solid;
                if (usesPattern && tile)
                    p = tile->Pixels[size_t(py % tile->Height) * tile->Width + size_t(px % tile->Width)];
                row[px] = Rop3Bits(index, p, s, row[px]);
            }
        }
    }
    cairo_surface_mark_dirty(m_surface);
}

// --- text ----------------------------------------------------------------------------

cairo_font_face_t* TDC::Face(const TFont& font) {
    // Resolves a font to a cairo face through fontconfig and caches it by face name, weight, slant
    // and charset in m_faces, which owns the faces. Text in the Symbol face or charset 2 goes to
    // Liberation Serif, matching DecodeAnsi's mapping to Unicode Greek and signs. Weight 0 means
    // 400.
    std::call_once(g_fcInit, [] { FcInit(); });
    std::string face = font.Face.empty() ? "Arial" : font.Face;
    // Text of the Symbol face arrives here as Unicode Greek and signs, which
    // a Times-like face with Greek letters shows.
    if (font.Charset == 2 || IsSymbolFace(face)) face = "Liberation Serif";
    const int weight = font.Weight == 0 ? 400 : font.Weight;
    const std::string key =
        face + '\x01' + std::to_string(weight) + (font.Italic ? "i" : "r") + char('0' + font.Charset % 64);
    for (auto& f : m_faces)
        if (f.first == key) return f.second;
    FcPattern* pattern = FcPatternCreate();
    FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(face.c_str()));
    // Weights from 1 to 1000 on the OpenType scale are converted to fontconfig's scale, so 400
    // matches regular and 700 bold.
    FcPatternAddInteger(pattern, FC_WEIGHT, int(FcWeightFromOpenTypeDouble(std::clamp(weight, 1, 1000))));
    FcPatternAddInteger(pattern, FC_SLANT, font.Italic ? FC_SLANT_ITALIC : FC_SLANT_ROMAN);
    const char* lang = nullptr;
    // Each listed charset adds a language hint, so that the match covers that script.
    switch (font.Charset) {
        case 128: lang = "ja"; break;
        case 129: lang = "ko"; break;
        case 134: lang = "zh-cn"; break;
        case 136: lang = "zh-tw"; break;
        case 161: lang = "el"; break;
        case 162: lang = "tr"; break;
        case 177: lang = "he"; break;
        case 178: lang = "ar"; break;
        case 204: lang = "ru"; break;
        case 222: lang = "th"; break;
        case 238: lang = "pl"; break;
        default: break;
    }
    if (lang) FcPatternAddString(pattern, FC_LANG, reinterpret_cast<const FcChar8*>(lang));
    // The configuration and default substitutions run before matching, as fontconfig expects.
    FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result;
    FcPattern* match = FcFontMatch(nullptr, pattern, &result);
    FcPatternDestroy(pattern);
    cairo_font_face_t* cf = nullptr;
    if (match) {
        cf = cairo_ft_font_face_create_for_pattern(match);
        FcPatternDestroy(match);
    } else {
        // When fontconfig matches nothing, a cairo toy sans-serif face stands in, bold from weight
        // 600 up.
        cf = cairo_toy_font_face_create("sans-serif",
                                        font.Italic ? CAIRO_FONT_SLANT_ITALIC : CAIRO_FONT_SLANT_NORMAL,
                                        weight >= 600 ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
    }
    // Past 64 entries, the whole cache is emptied and its faces released before the new face is
    // added.
    if (m_faces.size() > 64) {
        for (auto& f : m_faces) cairo_font_face_destroy(f.second);
        m_faces.clear();
    }
    m_faces.emplace_back(key, cf);
    return cf;
}

// Draws a string at the reference point, or at the current point when TextAlign bit 1 is set,
// which then also advances it. The font is sized in device pixels and turned by the escapement and
// by any rotation in the transform. Glyphs are placed one by one along the baseline, using their
// own advances plus CharExtra or the dx array, then aligned by TextAlign.
void TDC::TextOut(double x, double y, const std::u32string& text, const std::vector<double>& dx,
                  uint32_t options, const double* rect, bool dxHasDy, bool glyphIndexes) {
    const TXform t = Transform();
    const TFont& font = m_s.Font;
    const bool updateCP = m_s.TextAlign & 1;
    const TPointD ref = t.Apply(updateCP ? m_s.Current : TPointD{x, y});
    if (!Sane(ref.x) || !Sane(ref.y)) return;
    const TPointD ex = t.Linear({1, 0}), ey = t.Linear({0, 1});
    const double scaleX = std::hypot(ex.x, ex.y), scaleY = std::hypot(ey.x, ey.y);
    // The vertical scale sets the font size, so a map that collapses y draws nothing.
    if (!std::isfinite(scaleX) || !std::isfinite(scaleY) || scaleY <= 0) return;
    // Each character is charged 64 units.
    if (!Charge(double(text.size()) * 64)) return;

    cairo_save(m_cr);
    ApplyClip(m_cr);
    // The rectangle: an opaque background and a clip.
    if (rect && (options & 6)) {
        const TRegion r = DeviceRect(rect[0], rect[1], rect[2], rect[3]);
        cairo_rectangle_int_t e;
        cairo_region_get_extents(r.Get(), &e);
        if (options & 2) {
            cairo_rectangle(m_cr, e.x, e.y, e.width, e.height);
            SetSource(m_cr, m_s.BkColor);
            cairo_fill(m_cr);
        }
        if (options & 4) {
            cairo_rectangle(m_cr, e.x, e.y, e.width, e.height);
            cairo_clip(m_cr);
        }
    }
    if (text.empty()) {
        cairo_restore(m_cr);
        return;
    }
    cairo_font_face_t* face = Face(font);
    cairo_set_font_face(m_cr, face);
    cairo_font_options_t* fo = cairo_font_options_create();
    cairo_font_options_set_antialias(fo, CAIRO_ANTIALIAS_NONE);
    cairo_font_options_set_hint_metrics(fo, CAIRO_HINT_METRICS_OFF);
    cairo_set_font_options(m_cr, fo);
    cairo_font_options_destroy(fo);

    // The em size: a negative height is the character height, a positive one
    // the cell height (ascent and descent).
    cairo_set_font_size(m_cr, 1);
    cairo_font_extents_t unit;
    cairo_font_extents(m_cr, &unit);
    // For example, height −12 at scale 1 gives em 12. Height 20, with ascent plus descent of 1.15
    // at unit size, gives em ≈ 17.4, so the whole cell is 20 pixels. Height 0 uses 16 pixels as
    // the em.
    double height = std::fabs(font.Height) * scaleY;
    if (font.Height == 0) height = 16;  // the default face's height in pixels
    double em =
        font.Height > 0 && unit.ascent + unit.descent > 0 ? height / (unit.ascent + unit.descent) : height;
    if (!std::isfinite(em)) {
        cairo_restore(m_cr);
        return;
    }
    em = std::clamp(em, 0.0, 1e5);
    // Text under half a pixel is not drawn.
    if (em < 0.5) {
        cairo_restore(m_cr);
        return;
    }
    double stretch = 1;
    if (font.Width != 0) {
        // The width is the average character width the face would have.
        cairo_matrix_t m;
        cairo_matrix_init_scale(&m, em, em);
        cairo_set_font_matrix(m_cr, &m);
        // The average width weighs the lower-case letters and the space by
        // their frequency in English text, as the classic faces' metrics do.
        static const int kWeights[27] = {64, 14, 27, 35, 100, 20, 14, 42, 63, 3, 6,  35, 20, 56,
                                         56, 17, 4,  49, 56,  71, 31, 10, 18, 3, 18, 2,  166};
        double avg = 0;
        for (int i = 0; i < 27; ++i) {
            const char ch[2] = {i < 26 ? char('a' + i) : ' ', 0};
            cairo_text_extents_t te;
            cairo_text_extents(m_cr, ch, &te);
            avg += te.x_advance * kWeights[i];
        }
        // The weights total 1000, so this is the weighted mean advance at the current em. A face
        // with no usable advances falls back to 0.45 em.
        avg /= 1000;
        if (avg <= 0) avg = em * 0.45;
        // For example, width 10 against an average of 5.5 gives stretch ≈ 1.82, applied along the
        // baseline only and clamped to 0.05..20.
        stretch = std::clamp(std::fabs(font.Width) * scaleX / avg, 0.05, 20.0);
    }
    // The baseline's direction on the screen: the escapement turns it
    // counterclockwise, and a rotating world transform turns it with it.
    double angle = font.Escapement / 10.0 * kPi / 180;
    // Under rotation, the angle of the mapped x-axis is added, with y negated because device y
    // points down. Axis-aligned maps, mirrored ones included, add nothing.
    if (!AxisAligned(t)) angle += std::atan2(-ex.y, ex.x);
    const double ca = std::cos(angle), sa = std::sin(angle);
    // dir runs along the baseline and down points toward the descent; for example, escapement 900
    // (90°) gives dir (0, −1), so the text runs upward.
    const TPointD dir{ca, -sa}, down{sa, ca};
    cairo_matrix_t fm;
    // The font matrix scales by em × stretch along the baseline and by em across it, rotated by
    // the angle.
    cairo_matrix_init(&fm, em * stretch * ca, -em * stretch * sa, em * sa, em * ca, 0, 0);
    cairo_set_font_matrix(m_cr, &fm);
    cairo_font_extents_t fe;
    {
        // Ascent and descent are measured with a plain em matrix, so alignment and the background
        // use unrotated pixel heights; the rotated matrix is then put back.
        cairo_matrix_t um;
        cairo_matrix_init_scale(&um, em, em);
        cairo_set_font_matrix(m_cr, &um);
        cairo_font_extents(m_cr, &fe);
        cairo_set_font_matrix(m_cr, &fm);
    }

    // Glyphs and their advances.
    std::string utf8;
    for (char32_t ch : text) {
        uint32_t c = ch;
        // Code points past U+10FFFF and surrogates become U+FFFD, and control characters become
        // spaces, before UTF-8 encoding.
        if (c > 0x10FFFF || (c >= 0xD800 && c < 0xE000)) c = 0xFFFD;
        if (c < 0x20) c = 0x20;
        if (c < 0x80) {
            utf8 += char(c);
        } else if (c < 0x800) {
            utf8 += char(0xC0 | c >> 6), utf8 += char(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            utf8 += char(0xE0 | c >> 12), utf8 += char(0x80 | (c >> 6 & 0x3F)),
                utf8 += char(0x80 | (c & 0x3F));
        } else {
            utf8 += char(0xF0 | c >> 18), utf8 += char(0x80 | (c >> 12 & 0x3F)),
                utf8 += char(0x80 | (c >> 6 & 0x3F)), utf8 += char(0x80 | (c & 0x3F));
        }
    }
    cairo_scaled_font_t* sf = cairo_get_scaled_font(m_cr);
    cairo_glyph_t* glyphs = nullptr;
    int count = 0;
    cairo_text_cluster_t* clusters = nullptr;
    int nclusters = 0;
    cairo_text_cluster_flags_t cflags;
    if (glyphIndexes) {
        // The string holds the face's glyph numbers.
        count = int(text.size());
        glyphs = cairo_glyph_allocate(count);
        for (int i = 0; i < count; ++i) glyphs[i] = {text[size_t(i)], 0, 0};
    } else if (cairo_scaled_font_text_to_glyphs(sf, 0, 0, utf8.data(), int(utf8.size()), &glyphs, &count,
                                                &clusters, &nclusters, &cflags) != CAIRO_STATUS_SUCCESS) {
        cairo_restore(m_cr);
        return;
    }
    // One advance per character (the text has one glyph per character here).
    std::vector<double> advance(size_t(count), 0);
    // The glyph's own advance is taken as a length, so it holds under rotation, plus CharExtra
    // scaled by the x scale. dx entries replace it, in logical units scaled by scaleX, taking
    // every other entry when dxHasDy. They are used only when glyphs and characters match one to
    // one.
    for (int i = 0; i < count; ++i) {
        cairo_text_extents_t te;
        cairo_glyph_t g = glyphs[i];
        g.x = g.y = 0;
        cairo_scaled_font_glyph_extents(sf, &g, 1, &te);
        advance[size_t(i)] = std::hypot(te.x_advance, te.y_advance) + m_s.CharExtra * scaleX;
        const size_t k = dxHasDy ? size_t(i) * 2 : size_t(i);
        if (size_t(count) == text.size() && k < dx.size()) advance[size_t(i)] = dx[k] * scaleX;
    }
    double total = 0;
    for (double a : advance) total += a;
    // The run is shifted back along the baseline by its whole length for right alignment and by
    // half for centring, so a centred 100-pixel run starts 50 pixels before the reference point.
    double xoff = 0;
    switch (m_s.TextAlign & 6) {
        case 2: xoff = -total; break;      // right
        case 6: xoff = -total / 2; break;  // centre
        default: break;
    }
    double yoff = 0;
    switch (m_s.TextAlign & 24) {
        case 0: yoff = fe.ascent; break;    // top
        case 8: yoff = -fe.descent; break;  // bottom
        default: break;                     // baseline
    }
    const TPointD origin{ref.x + dir.x * xoff + down.x * yoff, ref.y + dir.y * xoff + down.y * yoff};
    double pos = 0;
    for (int i = 0; i < count; ++i) {
        glyphs[i].x = origin.x + dir.x * pos;
        glyphs[i].y = origin.y + dir.y * pos;
        pos += advance[size_t(i)];
    }
    // The opaque cell spans the full advance and from ascent to descent. It is skipped when option
    // 2 has already filled the rectangle.
    if (m_s.BkMode == 2 && !(options & 2)) {
        // An opaque background behind the text cell.
        const TPointD top{origin.x - down.x * fe.ascent, origin.y - down.y * fe.ascent};
        cairo_move_to(m_cr, top.x, top.y);
        cairo_line_to(m_cr, top.x + dir.x * total, top.y + dir.y * total);
        cairo_line_to(m_cr, top.x + dir.x * total + down.x * (fe.ascent + fe.descent),
                      top.y + dir.y * total + down.y * (fe.ascent + fe.descent));
        cairo_line_to(m_cr, top.x + down.x * (fe.ascent + fe.descent),
                      top.y + down.y * (fe.ascent + fe.descent));
        cairo_close_path(m_cr);
        SetSource(m_cr, m_s.BkColor);
        cairo_fill(m_cr);
    }
    SetSource(m_cr, m_s.TextColor);
    cairo_show_glyphs(m_cr, glyphs, count);
    // Underline and strike-out lines.
    const double thick = std::max(1.0, em / 14);
    auto rule = [&](double offset) {
        const TPointD a{origin.x + down.x * offset, origin.y + down.y * offset};
        cairo_move_to(m_cr, a.x, a.y);
        cairo_line_to(m_cr, a.x + dir.x * total, a.y + dir.y * total);
        cairo_set_line_width(m_cr, thick);
        cairo_stroke(m_cr);
    };
    if (font.Underline) rule(fe.descent / 2);
    if (font.StrikeOut) rule(-fe.ascent / 3);
    cairo_glyph_free(glyphs);
    cairo_text_cluster_free(clusters);
    cairo_restore(m_cr);
    // The new current point is the run's end measured from the reference point, not from the
    // aligned origin, taken back to logical units.
    if (updateCP && t.Invertible()) {
        const TXform inv = Inverse(t);
        const TPointD endDev{ref.x + dir.x * total, ref.y + dir.y * total};
        m_s.Current = inv.Apply(endDev);
    }
}

// --- character sets ---------------------------------------------------------------------

namespace {

// The Symbol face's letters and signs in Unicode (0x20..0xFF; 0: keep).
char32_t SymbolChar(uint8_t b) {
    // Printable bytes from 0x20 to 0x7E are read from the table, and listed high bytes from the
    // switch. Bytes below 0x20 and unlisted high bytes become a space.
    static const char32_t low[] = {
        0x20,   0x21,   0x2200, 0x23,  0x2203, 0x25,  0x26,  0x220B, 0x28,   0x29,  0x2217, 0x2B,
        0x2C,   0x2212, 0x2E,   0x2F,  0x30,   0x31,  0x32,  0x33,   0x34,   0x35,  0x36,   0x37,
        0x38,   0x39,   0x3A,   0x3B,  0x3C,   0x3D,  0x3E,  0x3F,   0x2245, 0x391, 0x392,  0x3A7,
        0x394,  0x395,  0x3A6,  0x393, 0x397,  0x399, 0x3D1, 0x39A,  0x39B,  0x39C, 0x39D,  0x39F,
        0x3A0,  0x398,  0x3A1,  0x3A3, 0x3A4,  0x3A5, 0x3C2, 0x3A9,  0x39E,  0x3A8, 0x396,  0x5B,
        0x2234, 0x5D,   0x22A5, 0x5F,  0x203E, 0x3B1, 0x3B2, 0x3C7,  0x3B4,  0x3B5, 0x3C6,  0x3B3,
        0x3B7,  0x3B9,  0x3D5,  0x3BA, 0x3BB,  0x3BC, 0x3BD, 0x3BF,  0x3C0,  0x3B8, 0x3C1,  0x3C3,
        0x3C4,  0x3C5,  0x3D6,  0x3C9, 0x3BE,  0x3C8, 0x3B6, 0x7B,   0x7C,   0x7D,  0x223C,
    };
    if (b >= 0x20 && b <= 0x7E) return low[b - 0x20];
    switch (b) {
        case 0xA3: return 0x2264;
        case 0xA5: return 0x221E;
        case 0xA6: return 0x192;
        case 0xAB: return 0x2194;
        case 0xAC: return 0x2190;
        case 0xAD: return 0x2191;
        case 0xAE: return 0x2192;
        case 0xAF: return 0x2193;
        case 0xB0: return 0xB0;
        case 0xB1: return 0xB1;
        case 0xB2: return 0x2033;
        case 0xB3: return 0x2265;
        case 0xB4: return 0xD7;
        case 0xB5: return 0x221D;
        case 0xB6: return 0x2202;
        case 0xB7: return 0x2022;
        case 0xB8: return 0xF7;
        case 0xB9: return 0x2260;
        case 0xBA: return 0x2261;
        case 0xBB: return 0x2248;
        case 0xBC: return 0x2026;
        case 0xC4: return 0x2297;
        case 0xC5: return 0x2295;
        case 0xC6: return 0x2205;
        case 0xC7: return 0x2229;
        case 0xC8: return 0x222A;
        case 0xCE: return 0x2208;
        case 0xCF: return 0x2209;
        case 0xD0: return 0x2220;
        case 0xD1: return 0x2207;
        case 0xD5: return 0x220F;
        case 0xD6: return 0x221A;
        case 0xD7: return 0x22C5;
        case 0xD8: return 0xAC;
        case 0xD9: return 0x2227;
        case 0xDA: return 0x2228;
        case 0xE5: return 0x2211;
        case 0xF2: return 0x222B;
        default: return 0x20;
    }
}

// Returns the iconv encoding name for a charset number; unlisted charsets, including 0 and 1, fall
// back to CP1252.
const char* CodePage(uint8_t charset) {
    switch (charset) {
        case 77: return "MACINTOSH";
        case 128: return "CP932";
        case 129: return "CP949";
        case 130: return "JOHAB";
        case 134: return "CP936";
        case 136: return "CP950";
        case 161: return "CP1253";
        case 162: return "CP1254";
        case 163: return "CP1258";
        case 177: return "CP1255";
        case 178: return "CP1256";
        case 186: return "CP1257";
        case 204: return "CP1251";
        case 222: return "CP874";
        case 238: return "CP1250";
        case 255: return "CP437";
        default: return "CP1252";
    }
}

// A whole-name match with case ignored, so "SYMBOL" counts but "Symbol MT" does not.
bool IsSymbolFace(const std::string& face) {
    std::string f;
    for (char c : face) f += char(std::tolower(static_cast<unsigned char>(c)));
    return f == "symbol";
}

}  // namespace

// Symbol text is mapped byte by byte through SymbolChar. Other text is converted by iconv from the
// charset's code page to UTF-32LE, falling back to CP1252. If no converter opens at all, each byte
// is taken as its own code point.
std::u32string DecodeAnsi(const uint8_t* bytes, size_t count, uint8_t charset, const std::string& face) {
    std::u32string out;
    if (charset == 2 || IsSymbolFace(face)) {
        for (size_t i = 0; i < count; ++i) out += SymbolChar(bytes[i]);
        return out;
    }
    iconv_t cd = iconv_open("UTF-32LE", CodePage(charset));
    if (cd == iconv_t(-1)) cd = iconv_open("UTF-32LE", "CP1252");
    if (cd == iconv_t(-1)) {
        for (size_t i = 0; i < count; ++i) out += char32_t(bytes[i]);
        return out;
    }
    std::vector<char> in(bytes, bytes + count);
    // Four output bytes per input byte, plus slack, hold one code point per byte; multibyte code
    // pages produce fewer.
    std::vector<char> buf(count * 4 + 16);
    char* ip = in.data();
    size_t il = in.size();
    char* op = buf.data();
    size_t ol = buf.size();
    while (il > 0) {
        // On a conversion error, one input byte is skipped and U+FFFD is written in its place
        // before conversion resumes. A nearly full output buffer ends the loop instead.
        if (iconv(cd, &ip, &il, &op, &ol) == size_t(-1)) {
            if (ol < 4) break;
            // A byte the code page does not map: a replacement character.
            const uint32_t r = 0xFFFD;
            std::memcpy(op, &r, 4);
            op += 4, ol -= 4;
            ++ip, --il;
        }
    }
    iconv_close(cd);
    // Each complete four-byte unit written is read back as one code point.
    for (char* p = buf.data(); p + 4 <= op; p += 4) {
        uint32_t c;
        std::memcpy(&c, p, 4);
        out += char32_t(c);
    }
    return out;
}

}  // namespace velmora::mf
