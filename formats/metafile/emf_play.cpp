// The EMF record interpreter. Every record starts with its type and size;
// offsets inside a record count from its start.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "formats/metafile/metafile_play.h"

namespace velmora::mf {

namespace {

// Replays EMF records onto a TDC. It keeps the table of created objects that later select and
// delete records refer to by index.
class TEmfPlayer {
public:
    // The object table has one slot per handle counted in the header, and at least one slot.
    TEmfPlayer(const TMetafileHeader& header, TDC& dc) : m_dc(dc) {
        m_objects.resize(std::max<size_t>(header.Handles, 1));
    }
    // False at the end-of-file record.
    bool Play(const TRecord& r, uint32_t type, TMetafilePlayback& out);

private:
    // Returns null for indices past the table and for empty slots, so selecting a deleted or never
    // created object does nothing.
    TObject* Object(uint32_t index) {
        return index < m_objects.size() && m_objects[index].Kind != okNone ? &m_objects[index] : nullptr;
    }
    // Slot 0 is never handed out. Creating an object at an index already in use replaces whatever
    // was there.
    TObject* NewObject(uint32_t index) {
        if (index == 0 || index >= m_objects.size()) return nullptr;
        m_objects[index] = TObject{};
        return &m_objects[index];
    }
    void SelectStock(uint32_t index);
    // Points of 32-bit (or 16-bit) pairs at `offset`.
    bool Points(const TRecord& r, size_t offset, size_t count, bool small, std::vector<TPointD>& pts) const;
    bool RegionData(const TRecord& r, size_t offset, size_t size, TRegionObject& region) const;
    std::shared_ptr<TImage> Dib(const TRecord& r, size_t offBmi, size_t cbBmi, size_t offBits,
                                size_t cbBits) const;
    void Poly(const TRecord& r, uint32_t type, TMetafilePlayback& out);
    void PolyPoly(const TRecord& r, uint32_t type, TMetafilePlayback& out);
    void PolyDraw(const TRecord& r, bool small, TMetafilePlayback& out);
    void Text(const TRecord& r, bool wide, TMetafilePlayback& out);
    void SmallText(const TRecord& r, TMetafilePlayback& out);

    TDC& m_dc;
    std::vector<TObject> m_objects;
};

// Points are 8 bytes each, or 4 when small. Comparing count with Size divided by that width first
// keeps count * each from overflowing before the bounds check. For example, 3 small points need 12
// bytes from offset.
bool TEmfPlayer::Points(const TRecord& r, size_t offset, size_t count, bool small,
                        std::vector<TPointD>& pts) const {
    const size_t each = small ? 4 : 8;
    if (count > r.Size / each || !r.Has(offset, count * each)) return false;
    pts.resize(count);
    const uint8_t* p = r.Data + offset;
    for (size_t i = 0; i < count; ++i, p += each)
        pts[i] =
            small ? TPointD{double(S16(p)), double(S16(p + 2))} : TPointD{double(S32(p)), double(S32(p + 4))};
    return true;
}

// Region data is a 32-byte header with the rectangle count at byte 8, followed by 16-byte
// rectangles of left, top, right and bottom. Device is set even when the data is rejected.
bool TEmfPlayer::RegionData(const TRecord& r, size_t offset, size_t size, TRegionObject& region) const {
    region.Device = true;
    if (size < 32 || !r.Has(offset, size)) return false;
    const uint8_t* p = r.Data + offset;
    const uint32_t count = U32(p + 8);
    // The count must fit in the bytes after the header, so an oversized count fails instead of
    // reading past the record.
    if (count > (size - 32) / 16) return false;
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* q = p + 32 + 16 * size_t(i);
        const int64_t l = S32(q), t = S32(q + 4), rr = S32(q + 8), b = S32(q + 12);
        // Empty or inverted rectangles are dropped, as are those whose size or corner exceeds the
        // limits, and the rest still form the region. Left 10, top 20, right 30, bottom 25 becomes
        // x 10, y 20, width 20, height 5.
        if (rr > l && b > t && rr - l < (1 << 30) && b - t < (1 << 30) && std::llabs(l) < (1 << 29) &&
            std::llabs(t) < (1 << 29))
            region.Rects.push_back({int(l), int(t), int(rr - l), int(b - t)});
    }
    return true;
}

std::shared_ptr<TImage> TEmfPlayer::Dib(const TRecord& r, size_t offBmi, size_t cbBmi, size_t offBits,
                                        size_t cbBits) const {
    // A bitmap header is required. The pixel bits may be empty, and then DecodeDib gets no bits
    // pointer.
    if (cbBmi == 0 || !r.Has(offBmi, cbBmi) || !r.Has(offBits, cbBits)) return nullptr;
    return DecodeDib(r.Data + offBmi, cbBmi, cbBits ? r.Data + offBits : nullptr, cbBits);
}

// Applies a stock object straight to the state. Indices 0 to 4 are solid brushes from white to
// black, 5 is a null brush, 6 and 7 are white and black pens, 8 is a null pen, 18 a white brush
// and 19 a black pen. Indices 10, 11 and 16 give Courier New and 12 to 14 and 17 give Arial, both
// with height -12. Other indices change nothing.
void TEmfPlayer::SelectStock(uint32_t index) {
    TState& s = m_dc.S();
    static const uint32_t greys[] = {0xFFFFFF, 0xC0C0C0, 0x808080, 0x404040, 0x000000};
    switch (index) {
        case 0:
        case 1:
        case 2:
        case 3:
        case 4: s.Brush = TBrush{bsSolid, greys[index], 0, nullptr}; break;
        case 5: s.Brush = TBrush{bsNull, 0, 0, nullptr}; break;
        case 6: s.Pen = TPen{psSolid, 0, 0xFFFFFF, true, {}}; break;
        case 7: s.Pen = TPen{psSolid, 0, 0, true, {}}; break;
        case 8: s.Pen = TPen{psNull, 0, 0, true, {}}; break;
        case 18: s.Brush = TBrush{bsSolid, 0xFFFFFF, 0, nullptr}; break;
        case 19: s.Pen = TPen{psSolid, 0, 0, true, {}}; break;
        case 10:
        case 11:
        case 12:
        case 13:
        case 14:
        case 16:
        case 17:
            s.Font = TFont{};
            s.Font.Face = index == 10 || index == 11 || index == 16 ? "Courier New" : "Arial";
            s.Font.Height = -12;
            break;
        default: break;
    }
}

// Types 2 to 6 use 32-bit points and 85 to 89 use 16-bit points. Subtracting 83 maps the latter
// onto the former, so 86 draws a polygon like 3. The point count is at byte 24 and the points
// start at 28.
void TEmfPlayer::Poly(const TRecord& r, uint32_t type, TMetafilePlayback& out) {
    const bool small = type >= 85;
    if (!r.Has(24, 4)) {
        ++out.Skipped;
        return;
    }
    std::vector<TPointD> pts;
    if (!Points(r, 28, U32(r.Data + 24), small, pts)) {
        ++out.Skipped;
        return;
    }
    switch (small ? type - 83 : type) {
        case 2: m_dc.PolyBezier(pts); break;
        case 3: m_dc.Polygon(pts); break;
        case 4: m_dc.Polyline(pts); break;
        case 5: m_dc.PolyBezierTo(pts); break;
        case 6: m_dc.PolylineTo(pts); break;
        default: break;
    }
}

// Layout: polygon count at 24, total points at 28, one count per polygon from 32, then the points.
// Types 7 and 90 draw polylines, 8 and 91 polygons. With two polygons of 3 and 4 points and a
// total of 7, the points start at byte 40.
void TEmfPlayer::PolyPoly(const TRecord& r, uint32_t type, TMetafilePlayback& out) {
    const bool small = type >= 90;
    if (!r.Has(24, 8)) {
        ++out.Skipped;
        return;
    }
    const uint32_t polys = U32(r.Data + 24), total = U32(r.Data + 28);
    // The same overflow guard as in Points, applied here to the per-polygon counts.
    if (polys > r.Size / 4 || !r.Has(32, size_t(polys) * 4)) {
        ++out.Skipped;
        return;
    }
    std::vector<TPointD> pts;
    if (!Points(r, 32 + size_t(polys) * 4, total, small, pts)) {
        ++out.Skipped;
        return;
    }
    std::vector<std::vector<TPointD>> all;
    size_t at = 0;
    for (uint32_t i = 0; i < polys; ++i) {
        const size_t n = U32(r.Data + 32 + 4 * size_t(i));
        // Written as a subtraction so the running sum cannot overflow. Polygons asking for more
        // points than the total cause the whole record to be skipped with nothing drawn, while
        // surplus points are ignored.
        if (n > pts.size() - at) {
            ++out.Skipped;
            return;
        }
        all.emplace_back(pts.begin() + ptrdiff_t(at), pts.begin() + ptrdiff_t(at + n));
        at += n;
    }
    if ((small ? type - 83 : type) == 7)
        m_dc.PolyPolyline(all);
    else
        m_dc.PolyPolygon(all);
}

// A type byte per point follows the points. Masked with 6, a value of 6 moves and starts a new
// figure, 2 draws a line, and 4 draws a Bezier from this point and the next two. A 4 without two
// more points, and a 0, do nothing. Bit 1 then closes the figure with a line back to its start.
void TEmfPlayer::PolyDraw(const TRecord& r, bool small, TMetafilePlayback& out) {
    if (!r.Has(24, 4)) {
        ++out.Skipped;
        return;
    }
    const size_t count = U32(r.Data + 24);
    std::vector<TPointD> pts;
    if (!Points(r, 28, count, small, pts) || !r.Has(28 + count * (small ? 4 : 8), count)) {
        ++out.Skipped;
        return;
    }
    const uint8_t* types = r.Data + 28 + count * (small ? 4 : 8);
    // A figure closed before any move goes back to the position that was current when the record
    // started.
    TPointD figureStart = m_dc.S().Current;
    for (size_t i = 0; i < count; ++i) {
        const uint8_t t = types[i] & 6;
        if (t == 6) {
            m_dc.MoveTo(pts[i].x, pts[i].y);
            figureStart = pts[i];
        } else if (t == 2) {
            m_dc.LineTo(pts[i].x, pts[i].y);
        } else if (t == 4 && i + 2 < count) {
            m_dc.PolyBezierTo({pts[i], pts[i + 1], pts[i + 2]});
            // Stepping over the two following points means the close bit is read from the Bezier's
            // last point.
            i += 2;
        }
        if (types[i] & 1) {
            m_dc.LineTo(figureStart.x, figureStart.y);
            m_dc.CloseFigure();
        }
    }
}

// The fixed part runs to byte 76: reference point at 36, character count at 44, string offset at
// 48, options at 52, rectangle at 56 and the offset of the spacing values at 72.
void TEmfPlayer::Text(const TRecord& r, bool wide, TMetafilePlayback& out) {
    if (!r.Has(36, 40)) {
        ++out.Skipped;
        return;
    }
    const double x = S32(r.Data + 36), y = S32(r.Data + 40);
    const uint32_t chars = U32(r.Data + 44), offString = U32(r.Data + 48), options = U32(r.Data + 52);
    double rect[4];
    for (int i = 0; i < 4; ++i) rect[i] = S32(r.Data + 56 + 4 * i);
    const uint32_t offDx = U32(r.Data + 72);
    const TState& s = m_dc.S();
    std::u32string text;
    // Testing chars against Size first keeps the byte count from overflowing.
    if (chars > r.Size || !r.Has(offString, size_t(chars) * (wide ? 2 : 1))) {
        ++out.Skipped;
        return;
    }
    // When bit 0x10 of the options is set, the 16-bit values are passed on one by one. Otherwise a
    // high and a low surrogate are joined, so D83D DE00 gives U+1F600. A high surrogate without a
    // low one is kept as it is.
    const bool glyphs = options & 0x10;
    if (wide) {
        const uint8_t* p = r.Data + offString;
        for (uint32_t i = 0; i < chars; ++i) {
            char32_t c = U16(p + 2 * size_t(i));
            if (!glyphs && c >= 0xD800 && c < 0xDC00 && i + 1 < chars) {
                const char32_t lo = U16(p + 2 * size_t(i) + 2);
                if (lo >= 0xDC00 && lo < 0xE000) {
                    c = 0x10000 + ((c - 0xD800) << 10) + (lo - 0xDC00);
                    ++i;
                }
            }
            text += c;
        }
    } else {
        // Eight-bit text is decoded with the charset and face of the currently selected font.
        text = DecodeAnsi(r.Data + offString, chars, s.Font.Charset, s.Font.Face);
    }
    // With bit 0x2000 set, each character has two spacing values, so twice as many are read. If
    // the offset is zero or the values do not fit in the record, no spacing is passed.
    const bool pdy = options & 0x2000;
    std::vector<double> dx;
    const size_t dxCount = size_t(chars) * (pdy ? 2 : 1);
    if (offDx && r.Has(offDx, dxCount * 4))
        for (size_t i = 0; i < dxCount; ++i) dx.push_back(S32(r.Data + offDx + 4 * i));
    m_dc.TextOut(x, y, text, dx, options, rect, pdy, glyphs);
}

// Layout from byte 8: reference point, character count and options. From 36 comes a rectangle
// unless option bit 0x100 is set, and then the characters, one byte each with bit 0x200 and two
// bytes otherwise. No spacing values are read and surrogate pairs are not joined.
void TEmfPlayer::SmallText(const TRecord& r, TMetafilePlayback& out) {
    if (!r.Has(8, 28)) {
        ++out.Skipped;
        return;
    }
    const double x = S32(r.Data + 8), y = S32(r.Data + 12);
    const uint32_t chars = U32(r.Data + 16), options = U32(r.Data + 20);
    size_t at = 36;
    double rect[4] = {};
    const bool hasRect = !(options & 0x100);
    if (hasRect) {
        if (!r.Has(at, 16)) return;
        for (int i = 0; i < 4; ++i) rect[i] = S32(r.Data + at + 4 * size_t(i));
        at += 16;
    }
    const bool narrow = options & 0x200;
    if (chars > r.Size || !r.Has(at, size_t(chars) * (narrow ? 1 : 2))) {
        ++out.Skipped;
        return;
    }
    std::u32string text;
    if (narrow)
        text = DecodeAnsi(r.Data + at, chars, m_dc.S().Font.Charset, m_dc.S().Font.Face);
    else
        for (uint32_t i = 0; i < chars; ++i) text += char32_t(U16(r.Data + at + 2 * size_t(i)));
    // Only the low byte of the options goes to TextOut, and the rectangle is passed only when
    // present.
    m_dc.TextOut(x, y, text, {}, options & 0xFF, hasRect ? rect : nullptr, false, options & 0x10);
}

// Returns false only for type 14. Every other type returns true, whether it was drawn, ignored or
// counted as skipped.
bool TEmfPlayer::Play(const TRecord& r, uint32_t type, TMetafilePlayback& out) {
    TState& s = m_dc.S();
    const uint8_t* d = r.Data;
    // Checks the record's length from its start and counts the record as skipped when it is too
    // short. Each case therefore asks for the end offset of the last field it reads.
    auto need = [&](size_t bytes) {
        if (r.Has(0, bytes)) return true;
        ++out.Skipped;
        return false;
    };
    // Reads four 32-bit values without a bounds check, so every caller calls need first.
    auto rect = [&](size_t at, double v[4]) {
        for (int i = 0; i < 4; ++i) v[i] = S32(d + at + 4 * size_t(i));
    };
    switch (type) {
        case 1: break;  // header
        case 14: return false;
        case 2:
        case 3:
        case 4:
        case 5:
        case 6:
        case 85:
        case 86:
        case 87:
        case 88:
        case 89: Poly(r, type, out); break;
        case 7:
        case 8:
        case 90:
        case 91: PolyPoly(r, type, out); break;
        case 56:
        case 92: PolyDraw(r, type == 92, out); break;
        case 9:
            if (need(16)) m_dc.SetWindowExt(S32(d + 8), S32(d + 12));
            break;
        case 10:
            if (need(16)) m_dc.SetWindowOrg(S32(d + 8), S32(d + 12));
            break;
        case 11:
            if (need(16)) m_dc.SetViewportExt(S32(d + 8), S32(d + 12));
            break;
        case 12:
            if (need(16)) m_dc.SetViewportOrg(S32(d + 8), S32(d + 12));
            break;
        case 15:
            if (need(20)) m_dc.SetPixel(S32(d + 8), S32(d + 12), U32(d + 16));
            break;
        case 17:
            if (need(12)) m_dc.SetMapMode(int(U32(d + 8)));
            break;
        case 18:
            if (need(12)) s.BkMode = int(U32(d + 8));
            break;
        case 19:
            if (need(12)) s.FillMode = int(U32(d + 8));
            break;
        case 20:
            if (need(12)) s.Rop2 = int(U32(d + 8));
            break;
        case 21:
            if (need(12)) s.StretchMode = int(U32(d + 8));
            break;
        case 22:
            if (need(12)) s.TextAlign = U32(d + 8);
            break;
        case 24:
            if (need(12)) s.TextColor = U32(d + 8) & 0xFFFFFF;
            break;
        case 25:
            if (need(12)) s.BkColor = U32(d + 8) & 0xFFFFFF;
            break;
        case 26:
            if (need(16)) m_dc.OffsetClip(S32(d + 8), S32(d + 12));
            break;
        case 27:
            if (need(16)) m_dc.MoveTo(S32(d + 8), S32(d + 12));
            break;
        case 29:
        case 30:
            if (need(24)) {
                double v[4];
                rect(8, v);
                if (type == 29)
                    m_dc.ExcludeClipRect(v[0], v[1], v[2], v[3]);
                else
                    m_dc.IntersectClipRect(v[0], v[1], v[2], v[3]);
            }
            break;
        case 31:
            if (need(24)) m_dc.ScaleViewportExt(S32(d + 8), S32(d + 12), S32(d + 16), S32(d + 20));
            break;
        case 32:
            if (need(24)) m_dc.ScaleWindowExt(S32(d + 8), S32(d + 12), S32(d + 16), S32(d + 20));
            break;
        case 33: m_dc.Save(); break;
        case 34:
            if (need(12)) m_dc.Restore(S32(d + 8));
            break;
        case 35:
        case 36:
            if (need(type == 35 ? 32 : 36)) {
                // Six 32-bit floats from byte 8, and type 36 also reads a mode at 32. A transform
                // with any NaN or infinite value is dropped without counting the record as
                // skipped.
                TXform x{F32(d + 8), F32(d + 12), F32(d + 16), F32(d + 20), F32(d + 24), F32(d + 28)};
                bool finite = true;
                for (double v : {x.m11, x.m12, x.m21, x.m22, x.dx, x.dy}) finite &= std::isfinite(v);
                if (!finite) break;
                if (type == 35)
                    m_dc.SetWorldTransform(x);
                else
                    m_dc.ModifyWorldTransform(x, U32(d + 32));
            }
            break;
        case 37:
            if (need(12)) {
                const uint32_t index = U32(d + 8);
                // The high bit marks a stock object, whose remaining bits go to SelectStock
                // instead of indexing the object table.
                if (index & 0x80000000) {
                    SelectStock(index & 0x7FFFFFFF);
                    break;
                }
                TObject* o = Object(index);
                if (!o) break;
                // Selecting a palette or any other kind changes no state.
                switch (o->Kind) {
                    case okPen: s.Pen = o->Pen; break;
                    case okBrush: s.Brush = o->Brush; break;
                    case okFont: s.Font = o->Font; break;
                    default: break;
                }
            }
            break;
        case 38:
            if (need(28))
                if (TObject* o = NewObject(U32(d + 8))) {
                    o->Kind = okPen;
                    o->Pen.Style = U32(d + 12);
                    // The width is taken as its absolute value, and the pen is marked not
                    // cosmetic, unlike the stock pens.
                    o->Pen.Width = std::fabs(double(S32(d + 16)));
                    o->Pen.Color = U32(d + 24) & 0xFFFFFF;
                    o->Pen.Cosmetic = false;
                }
            break;
        case 39:
            if (need(24))
                if (TObject* o = NewObject(U32(d + 8))) {
                    o->Kind = okBrush;
                    o->Brush.Style = U32(d + 12);
                    o->Brush.Color = U32(d + 16) & 0xFFFFFF;
                    o->Brush.Hatch = U32(d + 20);
                    // Any style other than null or hatched is drawn as solid.
                    if (o->Brush.Style != bsNull && o->Brush.Style != bsHatched) o->Brush.Style = bsSolid;
                }
            break;
        case 40:
            // Deleting only empties the slot, and indices outside the table are ignored.
            if (need(12) && U32(d + 8) < m_objects.size()) m_objects[U32(d + 8)] = TObject{};
            break;
        case 41:
            if (need(28)) m_dc.AngleArc(S32(d + 8), S32(d + 12), U32(d + 16), F32(d + 20), F32(d + 24));
            break;
        case 42:
        case 43:
            if (need(24)) {
                double v[4];
                rect(8, v);
                if (type == 42)
                    m_dc.Ellipse(v[0], v[1], v[2], v[3]);
                else
                    m_dc.Rectangle(v[0], v[1], v[2], v[3]);
            }
            break;
        case 44:
            if (need(32)) {
                double v[4];
                rect(8, v);
                m_dc.RoundRect(v[0], v[1], v[2], v[3], S32(d + 24), S32(d + 28));
            }
            break;
        case 45:
        case 46:
        case 47:
        case 55:
            if (need(40)) {
                double v[4];
                rect(8, v);
                // Types 45, 46, 47 and 55 pass kinds 0 to 3 to Arc. The rectangle is followed by
                // two points at 24 and 32.
                const int kind = type == 45 ? 0 : type == 46 ? 1 : type == 47 ? 2 : 3;
                m_dc.Arc(v[0], v[1], v[2], v[3], {double(S32(d + 24)), double(S32(d + 28))},
                         {double(S32(d + 32)), double(S32(d + 36))}, kind);
            }
            break;
        case 54:
            if (need(16)) m_dc.LineTo(S32(d + 8), S32(d + 12));
            break;
        case 57:
            if (need(12)) s.ArcDirection = int(U32(d + 8));
            break;
        case 58:
            // The mitre limit is capped at 1000.
            if (need(12)) s.MiterLimit = std::min<uint32_t>(U32(d + 8), 1000);
            break;
        case 59: m_dc.BeginPath(); break;
        case 60: m_dc.EndPath(); break;
        case 61: m_dc.CloseFigure(); break;
        case 62: m_dc.FillPath(); break;
        case 63: m_dc.StrokeAndFillPath(); break;
        case 64: m_dc.StrokePath(); break;
        case 65:
        case 66: break;  // the path is kept as it is
        case 67:
            if (need(12)) m_dc.SelectClipPath(int(U32(d + 8)));
            break;
        case 68: m_dc.AbortPath(); break;
        case 70: break;  // comments, EMF+ records among them: the GDI records carry the drawing
        case 71:
        case 72:
        case 73:
        case 74: {
            // Types 71 and 72 also carry a brush index at 28, and type 72 carries two more values
            // at 32 and 36 that go to FrameRegion.
            const size_t at = type == 72 ? 36 : type == 71 ? 28 : 24;
            if (!need(at)) break;
            TRegionObject region;
            if (!RegionData(r, at, U32(d + 24), region)) {
                ++out.Skipped;
                break;
            }
            if (type == 73) {
                m_dc.InvertRegion(region);
            } else if (type == 74) {
                m_dc.FillRegion(region, s.Brush);
            } else {
                const uint32_t index = U32(d + 28);
                TBrush brush;
                // A stock brush is found by selecting it into the state briefly and then restoring
                // the previous brush, so the current brush is left unchanged. A missing or
                // non-brush object drops the record.
                if (index & 0x80000000) {
                    const TBrush keep = s.Brush;
                    SelectStock(index & 0x7FFFFFFF);
                    brush = s.Brush;
                    s.Brush = keep;
                } else if (TObject* o = Object(index); o && o->Kind == okBrush) {
                    brush = o->Brush;
                } else {
                    break;
                }
                if (type == 71)
                    m_dc.FillRegion(region, brush);
                else
                    m_dc.FrameRegion(region, brush, S32(d + 32), S32(d + 36));
            }
            break;
        }
        case 75:
            if (need(16)) {
                const uint32_t size = U32(d + 8);
                const int mode = int(U32(d + 12));
                // A size of 0 selects no region: null is passed along with the mode.
                if (size == 0) {
                    m_dc.SelectClipRegion(nullptr, mode);
                    break;
                }
                TRegionObject region;
                // For this type the region data starts at byte 16.
                if (RegionData(r, 16, size, region))
                    m_dc.SelectClipRegion(&region, mode);
                else
                    ++out.Skipped;
            }
            break;
        case 76:
        case 77:
            if (need(type == 76 ? 100 : 108)) {
                // Destination rectangle at 24, raster operation at 40, source origin at 44, and
                // bitmap header and bits offsets and sizes from 84. Type 77 reads the source size
                // at 100 and 104, while type 76 reuses the destination size. img may be null here,
                // and no skip is counted.
                const double x = S32(d + 24), y = S32(d + 28), w = S32(d + 32), h = S32(d + 36);
                const uint32_t rop = U32(d + 40);
                const double sx = S32(d + 44), sy = S32(d + 48);
                auto img = Dib(r, U32(d + 84), U32(d + 88), U32(d + 92), U32(d + 96));
                const double sw = type == 77 ? S32(d + 100) : w, sh = type == 77 ? S32(d + 104) : h;
                // The source's own transform is taken as a plain offset.
                m_dc.StretchBlt(x, y, w, h, img.get(), sx, sy, sw, sh, rop);
            }
            break;
        case 81:
            if (need(80)) {
                auto img = Dib(r, U32(d + 48), U32(d + 52), U32(d + 56), U32(d + 60));
                if (!img) {
                    ++out.Skipped;
                    break;
                }
                const double sy = S32(d + 36), sh = S32(d + 44);
                // For a bottom-up bitmap, source rows count from the bottom, so the top is
                // flipped: Height 100, source y 10 and height 30 give top 60.
                const double top = img->BottomUp ? img->Height - sy - sh : sy;
                m_dc.StretchBlt(S32(d + 24), S32(d + 28), S32(d + 72), S32(d + 76), img.get(), S32(d + 32),
                                top, S32(d + 40), sh, U32(d + 68));
            }
            break;
        case 80:
            if (need(76)) {
                auto img = Dib(r, U32(d + 48), U32(d + 52), U32(d + 56), U32(d + 60));
                if (!img) {
                    ++out.Skipped;
                    break;
                }
                // The destination size doubles as the source size, and a fixed raster operation is
                // used.
                const double w = S32(d + 40), h = S32(d + 44), sy = S32(d + 36);
                const double top = img->BottomUp ? img->Height - sy - h : sy;
                m_dc.StretchBlt(S32(d + 24), S32(d + 28), w, h, img.get(), S32(d + 32), top, w, h, 0xCC0020);
            }
            break;
        case 114:
            // Alpha blending is drawn as a copy of the source.
            if (need(108)) {
                auto img = Dib(r, U32(d + 84), U32(d + 88), U32(d + 92), U32(d + 96));
                m_dc.StretchBlt(S32(d + 24), S32(d + 28), S32(d + 32), S32(d + 36), img.get(), S32(d + 44),
                                S32(d + 48), S32(d + 100), S32(d + 104), 0xCC0020);
            }
            break;
        case 82:
            // The 92 bytes after byte 12 cover the font fields up to the end of the face name.
            if (need(12 + 92))
                if (TObject* o = NewObject(U32(d + 8))) {
                    o->Kind = okFont;
                    TFont& f = o->Font;
                    f.Height = S32(d + 12);
                    f.Width = S32(d + 16);
                    f.Escapement = S32(d + 20);
                    f.Orientation = S32(d + 24);
                    f.Weight = S32(d + 28);
                    f.Italic = d[32], f.Underline = d[33], f.StrikeOut = d[34], f.Charset = d[35];
                    std::u32string face;
                    // The face name is up to 32 UTF-16 units from byte 40 and ends at the first
                    // zero. Only units below 0x80 are kept, so non-ASCII letters drop out of the
                    // name.
                    for (size_t i = 0; i < 32; ++i) {
                        const uint16_t c = U16(d + 40 + 2 * i);
                        if (!c) break;
                        face += char32_t(c);
                    }
                    for (char32_t c : face)
                        if (c < 0x80) f.Face += char(c);
                }
            break;
        case 83:
        case 84: Text(r, type == 84, out); break;
        case 108: SmallText(r, out); break;
        case 93:
        case 94:
            if (need(32))
                if (TObject* o = NewObject(U32(d + 8))) {
                    o->Kind = okBrush;
                    // Type 93 marks the pattern as monochrome, and a pattern that fails to decode
                    // becomes a solid grey brush.
                    o->Brush.Style = bsDibPattern;
                    o->Brush.Pattern = Dib(r, U32(d + 16), U32(d + 20), U32(d + 24), U32(d + 28));
                    if (o->Brush.Pattern && type == 93) o->Brush.Pattern->Mono = true;
                    if (!o->Brush.Pattern) o->Brush = TBrush{bsSolid, 0x808080, 0, nullptr};
                }
            break;
        case 95:
            if (need(52))
                if (TObject* o = NewObject(U32(d + 8))) {
                    o->Kind = okPen;
                    TPen& p = o->Pen;
                    // The pen is cosmetic unless bit 0x10000 of its style is set. A null brush
                    // style at 36 turns it into a null pen while keeping the style's other bits.
                    p.Style = U32(d + 28);
                    p.Width = U32(d + 32);
                    p.Color = U32(d + 40) & 0xFFFFFF;
                    p.Cosmetic = !(p.Style & 0x10000);
                    if (U32(d + 36) == bsNull) p.Style = (p.Style & ~0xFu) | psNull;
                    const uint32_t entries = U32(d + 48);
                    // Dash lengths are read only for the user style, and only up to 64 entries.
                    if ((p.Style & 0xF) == psUserStyle && entries <= 64 && r.Has(52, size_t(entries) * 4))
                        for (uint32_t i = 0; i < entries; ++i)
                            p.Dashes.push_back(U32(d + 52 + 4 * size_t(i)));
                }
            break;
        case 49:
            // A palette only takes a slot, so later select and delete records find it. Selecting
            // one changes nothing.
            if (need(12))
                if (TObject* o = NewObject(U32(d + 8))) o->Kind = okPalette;
            break;
        // Palettes, colour adjustment and management, mapper flags, brush
        // origin, layout, justification: nothing to draw.
        case 13:
        case 16:
        case 23:
        case 28:
        case 48:
        case 50:
        case 51:
        case 52:
        case 98:
        case 99:
        case 100:
        case 101:
        case 102:
        case 103:
        case 104:
        case 110:
        case 111:
        case 112:
        case 115:
        case 119:
        case 120:
        case 121: break;
        // The types listed just above are ignored quietly, and any other unhandled type is counted
        // as skipped.
        default: ++out.Skipped; break;
    }
    return true;
}

}  // namespace

// Walks the records in order until the data ends, the type 14 record is played, or a stop
// condition sets Warning. The limits on record count and drawing budget are checked before each
// record.
void PlayEMF(std::span<const uint8_t> data, const TMetafileHeader& header, TDC& dc, TMetafilePlayback& out) {
    TEmfPlayer player(header, dc);
    size_t pos = 0;
    while (pos < data.size()) {
        if (out.Records >= kMaxRecords) {
            out.Warning = "the drawing stopped after " + std::to_string(out.Records) + " records";
            return;
        }
        if (dc.OutOfBudget()) {
            out.Warning = "the drawing stopped at record " + std::to_string(out.Records) +
                          ": it asks for too much work";
            return;
        }
        // Each record starts with an 8-byte header of type and size.
        if (data.size() - pos < 8) {
            out.Warning = "the records end inside a record header at byte " + std::to_string(pos);
            return;
        }
        const uint32_t type = U32(data.data() + pos);
        const uint32_t size = U32(data.data() + pos + 4);
        // A size under 8 would not move past the record's own header, and a size of 0 would keep
        // the loop on the same record.
        if (size < 8) {
            out.Warning = "record " + std::to_string(out.Records) + " at byte " + std::to_string(pos) +
                          " declares a size of " + std::to_string(size) + " bytes";
            return;
        }
        if (size > data.size() - pos) {
            // A type 14 record cut short by the end of the data still ends playback, without a
            // warning.
            if (type == 14) return;
            out.Warning = "record " + std::to_string(out.Records) + " at byte " + std::to_string(pos) +
                          " runs past the end of the file";
            return;
        }
        TRecord r{data.data() + pos, size};
        // Records is counted before playing, so skipped records are included.
        ++out.Records;
        if (!player.Play(r, type, out)) return;
        // Each record is stepped over by its declared size, whatever its handler read.
        pos += size;
    }
}

}  // namespace velmora::mf
