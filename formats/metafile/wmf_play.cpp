// The WMF record interpreter. Parameters of a record are 16-bit words, most
// of them stored in the reverse order of the call they record.
#include <algorithm>
#include <string>
#include <vector>

#include "formats/metafile/metafile_play.h"

namespace velmora::mf {

namespace {

// Holds the object table for one playback and turns each record into calls on the device context.
// PlayWMF makes one player per metafile and feeds it records in file order, so objects created by
// earlier records are visible to later select, delete and region records.
class TWmfPlayer {
public:
    TWmfPlayer(const TMetafileHeader& header, TDC& dc) : m_dc(dc) {
        // The table starts at the header's declared object count, with at least one slot even when
        // the header declares none; AddObject grows it if the file creates more.
        m_objects.resize(std::max<size_t>(header.Objects, 1));
    }

    // False at the end-of-file record.
    bool Play(const TRecord& r, uint16_t function, TMetafilePlayback& out);

private:
    // A parameter word (16-bit), counted from the first parameter.
    int16_t W(const TRecord& r, size_t i) const { return S16(r.Data + 6 + 2 * i); }
    uint16_t UW(const TRecord& r, size_t i) const { return U16(r.Data + 6 + 2 * i); }
    // Reads words i and i+1 as one 32-bit value, the form in which colours and raster operations
    // are stored.
    uint32_t DW(const TRecord& r, size_t i) const { return U32(r.Data + 6 + 2 * i); }
    // True when n parameter words follow the 6-byte record header; every read through W, UW or DW
    // is guarded by this, directly or through need.
    bool HasWords(const TRecord& r, size_t n) const { return r.Has(6, 2 * n); }
    void AddObject(TObject&& object);
    // Null for an index past the table or for a deleted or never-filled slot, so callers test for
    // null and then check Kind.
    TObject* Object(size_t index) {
        return index < m_objects.size() && m_objects[index].Kind != okNone ? &m_objects[index] : nullptr;
    }
    // Reads count points as x,y word pairs starting at firstWord; unlike most parameters these
    // pairs are in forward order, e.g. firstWord 1 takes the first point from words 1 and 2. The
    // caller must already have checked that 2*count words exist.
    std::vector<TPointD> Points(const TRecord& r, size_t firstWord, size_t count) const {
        std::vector<TPointD> pts(count);
        for (size_t i = 0; i < count; ++i)
            pts[i] = {double(W(r, firstWord + 2 * i)), double(W(r, firstWord + 2 * i + 1))};
        return pts;
    }
    bool Region(const TRecord& r, TRegionObject& region) const;
    std::shared_ptr<TImage> Bitmap16(const uint8_t* p, size_t size) const;

    TDC& m_dc;
    std::vector<TObject> m_objects;
};

void TWmfPlayer::AddObject(TObject&& object) {
    // An object takes the lowest free place of the table; a table the header
    // declared too small grows, up to the largest index a record can name.
    for (TObject& slot : m_objects)
        if (slot.Kind == okNone) {
            slot = std::move(object);
            return;
        }
    // When the table already holds that many entries the object is not stored, and later records
    // naming its index find no object.
    if (m_objects.size() < 65535) m_objects.push_back(std::move(object));
}

bool TWmfPlayer::Region(const TRecord& r, TRegionObject& region) const {
    // nextInChain, objectType, objectCount, regionSize, scanCount, maxScan,
    // bounding box, then the scans: count, top, bottom, count/2 pairs of
    // left and right, count again.
    if (!HasWords(r, 11)) return false;
    // Word 5 is the scan count, and the first scan starts at word 11, after the bounding box in
    // words 7 to 10.
    const size_t scans = UW(r, 5);
    size_t word = 11;
    for (size_t s = 0; s < scans; ++s) {
        if (!HasWords(r, word + 3)) return false;
        const size_t count = UW(r, word);
        const int top = W(r, word + 1), bottom = W(r, word + 2);
        // count is the number of left/right words, so one scan spans 3 + count + 1 words; e.g.
        // count 4 with top 0, bottom 10 and pairs (1,3),(5,8) adds rectangles {1,0,2,10} and
        // {5,0,3,10} and moves word on by 8.
        if (!HasWords(r, word + 3 + count + 1)) return false;
        // An odd trailing word is ignored, and empty or inverted spans add no rectangle.
        for (size_t k = 0; k + 1 < count; k += 2) {
            const int left = W(r, word + 3 + k), right = W(r, word + 4 + k);
            if (right > left && bottom > top) region.Rects.push_back({left, top, right - left, bottom - top});
        }
        word += 3 + count + 1;
    }
    if (scans == 0) {
        // An empty scan list: the bounding box itself.
        const int l = W(r, 7), t = W(r, 8), rr = W(r, 9), b = W(r, 10);
        if (rr > l && b > t) region.Rects.push_back({l, t, rr - l, b - t});
    }
    // Rectangles added before a failed length check stay in region, and the caller stores the
    // object either way.
    return true;
}

std::shared_ptr<TImage> TWmfPlayer::Bitmap16(const uint8_t* p, size_t size) const {
    // Type, width, height, bytes per row, planes, bits per pixel; two-colour only.
    if (size < 10) return nullptr;
    // Width, height and bytes per row are signed words at bytes 2, 4 and 6; planes and bits per
    // pixel are the single bytes 8 and 9.
    const int w = S16(p + 2), h = S16(p + 4), rowBytes = S16(p + 6);
    // Each row must hold one bit per pixel rounded up to whole bytes, e.g. width 10 needs rowBytes
    // of 2 or more.
    if (w <= 0 || h <= 0 || p[8] != 1 || p[9] != 1 || rowBytes < (w + 7) / 8) return nullptr;
    const size_t bitsAt = 32;
    // Dividing instead of multiplying rowBytes by h keeps this size check from overflowing.
    if (size < bitsAt || (size - bitsAt) / size_t(rowBytes) < size_t(h)) return nullptr;
    auto img = std::make_shared<TImage>();
    img->Width = w, img->Height = h, img->Mono = true, img->BottomUp = false;
    img->Pixels.resize(size_t(w) * h);
    // Bits are read most significant first, rows top to bottom; a set bit becomes 0xFFFFFF and a
    // clear one 0.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            img->Pixels[size_t(y) * w + x] =
                (p[bitsAt + size_t(y) * rowBytes + x / 8] >> (7 - x % 8) & 1) ? 0xFFFFFF : 0;
    return img;
}

bool TWmfPlayer::Play(const TRecord& r, uint16_t function, TMetafilePlayback& out) {
    TState& s = m_dc.S();
    // need checks that the record holds the given number of parameter words; when it does not, the
    // record is counted in out.Skipped and the case stops, so each case calls it before reading.
    auto need = [&](size_t words) {
        if (HasWords(r, words)) return true;
        ++out.Skipped;
        return false;
    };
    switch (function) {
        case 0x0000: return false;  // end of file
        case 0x001E: m_dc.Save(); break;
        case 0x0127:
            if (need(1)) m_dc.Restore(W(r, 0));
            break;
        case 0x0102:
            if (need(1)) s.BkMode = UW(r, 0);
            break;
        case 0x0103:
            if (need(1)) m_dc.SetMapMode(UW(r, 0));
            break;
        case 0x0104:
            if (need(1)) s.Rop2 = UW(r, 0);
            break;
        case 0x0106:
            if (need(1)) s.FillMode = UW(r, 0);
            break;
        case 0x0107:
            if (need(1)) s.StretchMode = UW(r, 0);
            break;
        case 0x0108:
            if (need(1)) s.CharExtra = W(r, 0);
            break;
        case 0x012E:
            if (need(1)) s.TextAlign = UW(r, 0);
            break;
        case 0x0201:
            if (need(2)) s.BkColor = DW(r, 0) & 0xFFFFFF;
            break;
        case 0x0209:
            if (need(2)) s.TextColor = DW(r, 0) & 0xFFFFFF;
            break;
        case 0x020B:
            // Parameter words are in reverse call order: word 1 is the first argument and word 0
            // the second.
            if (need(2)) m_dc.SetWindowOrg(W(r, 1), W(r, 0));
            break;
        case 0x020C:
            if (need(2)) m_dc.SetWindowExt(W(r, 1), W(r, 0));
            break;
        case 0x020D:
            if (need(2)) m_dc.SetViewportOrg(W(r, 1), W(r, 0));
            break;
        case 0x020E:
            if (need(2)) m_dc.SetViewportExt(W(r, 1), W(r, 0));
            break;
        case 0x020F:
            if (need(2)) m_dc.OffsetWindowOrg(W(r, 1), W(r, 0));
            break;
        case 0x0211:
            if (need(2)) m_dc.OffsetViewportOrg(W(r, 1), W(r, 0));
            break;
        case 0x0400:
            // Four words reversed: word 3 becomes the first argument and word 0 the last.
            if (need(4)) m_dc.ScaleWindowExt(W(r, 3), W(r, 2), W(r, 1), W(r, 0));
            break;
        case 0x0412:
            if (need(4)) m_dc.ScaleViewportExt(W(r, 3), W(r, 2), W(r, 1), W(r, 0));
            break;
        case 0x0213:
            if (need(2)) m_dc.LineTo(W(r, 1), W(r, 0));
            break;
        case 0x0214:
            if (need(2)) m_dc.MoveTo(W(r, 1), W(r, 0));
            break;
        case 0x0415:
            if (need(4)) m_dc.ExcludeClipRect(W(r, 3), W(r, 2), W(r, 1), W(r, 0));
            break;
        case 0x0416:
            if (need(4)) m_dc.IntersectClipRect(W(r, 3), W(r, 2), W(r, 1), W(r, 0));
            break;
        case 0x0220:
            if (need(2)) m_dc.OffsetClip(W(r, 1), W(r, 0));
            break;
        case 0x0418:
            if (need(4)) m_dc.Ellipse(W(r, 3), W(r, 2), W(r, 1), W(r, 0));
            break;
        case 0x041B:
            if (need(4)) m_dc.Rectangle(W(r, 3), W(r, 2), W(r, 1), W(r, 0));
            break;
        case 0x061C:
            if (need(6)) m_dc.RoundRect(W(r, 5), W(r, 4), W(r, 3), W(r, 2), W(r, 1), W(r, 0));
            break;
        case 0x041F:
            // The coordinates are words 3 and 2, and the colour is the 32-bit value in words 0 and
            // 1.
            if (need(4)) m_dc.SetPixel(W(r, 3), W(r, 2), DW(r, 0));
            break;
        case 0x0817:
        case 0x081A:
        case 0x0830:
            // The last argument tells the three record kinds apart: 0x0817 passes 0, 0x0830 passes
            // 1 and 0x081A passes 2; words 3 to 0 form two points, each read x then y.
            if (need(8))
                m_dc.Arc(W(r, 7), W(r, 6), W(r, 5), W(r, 4), {double(W(r, 3)), double(W(r, 2))},
                         {double(W(r, 1)), double(W(r, 0))},
                         function == 0x0817   ? 0
                         : function == 0x0830 ? 1
                                              : 2);
            break;
        case 0x0324:
        case 0x0325: {
            if (!need(1)) break;
            // Word 0 is the point count; all 2*n point words must be present before any point is
            // read, e.g. n 3 needs 7 words.
            const size_t n = UW(r, 0);
            if (!need(1 + 2 * n)) break;
            if (function == 0x0324)
                m_dc.Polygon(Points(r, 1, n));
            else
                m_dc.Polyline(Points(r, 1, n));
            break;
        }
        case 0x0538: {
            if (!need(1)) break;
            // Word 0 is the polygon count, then one point count per polygon, then all points back
            // to back.
            const size_t polys = UW(r, 0);
            if (!need(1 + polys)) break;
            // The counts are summed first so one length check covers every polygon before any is
            // built; e.g. counts 3 and 4 need 1 + 2 + 14 = 17 words.
            size_t total = 0;
            for (size_t i = 0; i < polys; ++i) total += UW(r, 1 + i);
            if (!need(1 + polys + 2 * total)) break;
            std::vector<std::vector<TPointD>> all;
            size_t word = 1 + polys;
            for (size_t i = 0; i < polys; ++i) {
                const size_t n = UW(r, 1 + i);
                all.push_back(Points(r, word, n));
                word += 2 * n;
            }
            m_dc.PolyPolygon(all);
            break;
        }
        case 0x061D:
            // The rectangle is in words 5 to 2, reversed, and the raster operation in words 0 and
            // 1.
            if (need(6)) m_dc.PatBlt(W(r, 5), W(r, 4), W(r, 3), W(r, 2), DW(r, 0));
            break;
        case 0x0521: {
            if (!need(1)) break;
            // Word 0 is the text length in bytes, padded to whole words; with length 5 the text
            // spans 3 words, the y and x words follow at 4 and 5, and 6 words are needed.
            const size_t len = UW(r, 0);
            const size_t words = (len + 1) / 2;
            if (!need(1 + words + 2)) break;
            // The text starts at byte 8, right after the length word, and is decoded with the
            // selected font's charset and face.
            const std::u32string text = DecodeAnsi(r.Data + 8, len, s.Font.Charset, s.Font.Face);
            m_dc.TextOut(W(r, 1 + words + 1), W(r, 1 + words), text, {}, 0, nullptr);
            break;
        }
        case 0x0A32: {
            if (!need(4)) break;
            // Here the position comes first: word 0 is y and word 1 is x, then the length and the
            // options.
            const double y = W(r, 0), x = W(r, 1);
            const size_t len = UW(r, 2);
            const uint16_t options = UW(r, 3);
            size_t word = 4;
            double rect[4] = {};
            // Either option bit in the mask 6 means four rectangle words sit in words 4 to 7,
            // which moves the text from word 4 to word 8; e.g. options 4 with length 3 puts the
            // text in words 8 and 9.
            const bool hasRect = options & 6;
            if (hasRect) {
                if (!need(8)) break;
                for (int i = 0; i < 4; ++i) rect[i] = W(r, 4 + size_t(i));
                word = 8;
            }
            const size_t words = (len + 1) / 2;
            if (!need(word + words)) break;
            const std::u32string text = DecodeAnsi(r.Data + 6 + 2 * word, len, s.Font.Charset, s.Font.Face);
            std::vector<double> dx;
            // Per-character spacing is used only when one word for every character follows the
            // text; otherwise dx stays empty.
            if (HasWords(r, word + words + len))
                for (size_t i = 0; i < len; ++i) dx.push_back(W(r, word + words + i));
            m_dc.TextOut(x, y, text, dx, options, hasRect ? rect : nullptr);
            break;
        }
        case 0x02FA: {
            if (!need(5)) break;
            // Word 0 is the style and word 1 the width, made positive; word 2 is not read, and the
            // colour is the 32-bit value in words 3 and 4.
            TObject o;
            o.Kind = okPen;
            o.Pen.Style = UW(r, 0);
            o.Pen.Width = std::abs(W(r, 1));
            o.Pen.Color = DW(r, 3) & 0xFFFFFF;
            o.Pen.Cosmetic = false;
            AddObject(std::move(o));
            break;
        }
        case 0x02FC: {
            if (!need(4)) break;
            TObject o;
            o.Kind = okBrush;
            // Style in word 0, colour in words 1 and 2, hatch in word 3.
            o.Brush.Style = UW(r, 0);
            o.Brush.Color = DW(r, 1) & 0xFFFFFF;
            o.Brush.Hatch = UW(r, 3);
            // This record carries no pattern image, so a pattern style here is played as solid.
            if (o.Brush.Style == bsPattern || o.Brush.Style == bsDibPattern) o.Brush.Style = bsSolid;
            AddObject(std::move(o));
            break;
        }
        case 0x02FB: {
            if (!need(9)) break;
            TObject o;
            o.Kind = okFont;
            TFont& f = o.Font;
            f.Height = W(r, 0);
            f.Width = W(r, 1);
            f.Escapement = W(r, 2);
            f.Orientation = W(r, 3);
            f.Weight = W(r, 4);
            // The byte fields start at byte 16, after the five signed words; italic, underline,
            // strike-out and charset are the first four of them.
            const uint8_t* p = r.Data + 6 + 10;
            f.Italic = p[0], f.Underline = p[1], f.StrikeOut = p[2], f.Charset = p[3];
            const uint8_t* name = p + 8;
            // The face name begins at byte 24 and is read up to the first zero byte, at most 32
            // bytes and never past the record; a record of 24 bytes or less gives an empty name.
            const size_t room = r.Size > 24 ? std::min<size_t>(32, r.Size - 24) : 0;
            size_t n = 0;
            while (n < room && name[n]) ++n;
            // The face name is in the font's own code page; faces are named in ASCII here.
            const std::u32string face = DecodeAnsi(name, n, f.Charset == 2 ? 0 : f.Charset, "");
            for (char32_t c : face)
                if (c < 0x80) f.Face += char(c);
            AddObject(std::move(o));
            break;
        }
        case 0x0142: {
            if (!need(2)) break;
            TObject o;
            o.Kind = okBrush;
            o.Brush.Style = bsDibPattern;
            // The DIB starts at byte 10, after two parameter words; when it cannot be decoded the
            // brush falls back to solid with a fixed colour, so the slot is still filled.
            o.Brush.Pattern = DecodeDib(r.Data + 10, r.Size - 10, nullptr, 0);
            if (!o.Brush.Pattern) o.Brush.Style = bsSolid, o.Brush.Color = 0x808080;
            AddObject(std::move(o));
            break;
        }
        case 0x01F9: {
            TObject o;
            o.Kind = okBrush;
            o.Brush.Style = bsPattern;
            // The bitmap follows the record header directly; Bitmap16 accepts only the one-plane,
            // one-bit form, and anything else gets the same solid fallback.
            o.Brush.Pattern = Bitmap16(r.Data + 6, r.Size - 6);
            if (!o.Brush.Pattern) o.Brush.Style = bsSolid, o.Brush.Color = 0x808080;
            AddObject(std::move(o));
            break;
        }
        case 0x00F7: {
            // A palette is stored as an empty placeholder so the slot it takes keeps later object
            // indices in step with the file.
            TObject o;
            o.Kind = okPalette;
            AddObject(std::move(o));
            break;
        }
        case 0x06FF: {
            TObject o;
            o.Kind = okRegion;
            // A malformed region is counted as skipped but still stored, with the rectangles read
            // so far, so indices stay in step.
            if (!Region(r, o.Region)) ++out.Skipped;
            AddObject(std::move(o));
            break;
        }
        case 0x012D: {
            if (!need(1)) break;
            // Pens, brushes and fonts go into the current state, a region becomes the clip region,
            // and any other kind is ignored.
            TObject* o = Object(UW(r, 0));
            if (!o) break;
            switch (o->Kind) {
                case okPen: s.Pen = o->Pen; break;
                case okBrush: s.Brush = o->Brush; break;
                case okFont: s.Font = o->Font; break;
                case okRegion: m_dc.SelectClipRegion(&o->Region, 5); break;
                default: break;
            }
            break;
        }
        case 0x01F0:
            // Deleting empties the slot in place without shrinking the table, so the next
            // AddObject reuses this index; an out-of-range index changes nothing.
            if (need(1) && UW(r, 0) < m_objects.size()) m_objects[UW(r, 0)] = TObject{};
            break;
        case 0x012C: {
            if (!need(1)) break;
            TObject* o = Object(UW(r, 0));
            // An index that is empty or not a region passes null to SelectClipRegion.
            m_dc.SelectClipRegion(o && o->Kind == okRegion ? &o->Region : nullptr, 5);
            break;
        }
        case 0x0228: {
            if (!need(2)) break;
            TObject* region = Object(UW(r, 0));
            // Word 0 names the region and word 1 the brush; both must exist with the right kinds
            // or nothing is drawn.
            TObject* brush = Object(UW(r, 1));
            if (region && region->Kind == okRegion && brush && brush->Kind == okBrush)
                m_dc.FillRegion(region->Region, brush->Brush);
            break;
        }
        case 0x0429: {
            if (!need(4)) break;
            TObject* region = Object(UW(r, 0));
            TObject* brush = Object(UW(r, 1));
            if (region && region->Kind == okRegion && brush && brush->Kind == okBrush)
                m_dc.FrameRegion(region->Region, brush->Brush, W(r, 3), W(r, 2));
            break;
        }
        case 0x012A:
        case 0x012B: {
            if (!need(1)) break;
            TObject* region = Object(UW(r, 0));
            if (!region || region->Kind != okRegion) break;
            // One record kind inverts the region; the other fills it with the brush currently in
            // the state.
            if (function == 0x012A)
                m_dc.InvertRegion(region->Region);
            else
                m_dc.FillRegion(region->Region, s.Brush);
            break;
        }
        case 0x0922:
        case 0x0B23: {
            // Blits from a device-dependent bitmap: only the forms without one.
            const bool stretch = function == 0x0B23;
            const size_t plain = stretch ? 11 : 9;
            // Only a record whose size in words equals the parameter words plus the 3 header words
            // carries no bitmap, e.g. the stretch form must be exactly 14 words, or 28 bytes; any
            // other size is counted as skipped.
            if (r.Size / 2 != plain + 3) {
                ++out.Skipped;
                break;
            }
            if (!need(plain)) break;
            if (stretch)
                m_dc.PatBlt(W(r, 10), W(r, 9), W(r, 8), W(r, 7), DW(r, 0));
            else
                m_dc.PatBlt(W(r, 8), W(r, 7), W(r, 6), W(r, 5), DW(r, 0));
            break;
        }
        case 0x0940: {
            if (!need(8)) break;
            const uint32_t rop = DW(r, 0);
            // A 12-word record, 9 parameter words plus the header, has no bitmap and is played as
            // a pattern fill.
            if (r.Size / 2 == 12) {
                if (need(9)) m_dc.PatBlt(W(r, 8), W(r, 7), W(r, 6), W(r, 5), rop);
                break;
            }
            // Otherwise the DIB starts at byte 22, after eight parameter words, and the source
            // size passed equals the destination size, so the image is not scaled; StretchBlt is
            // called even when decoding fails, and the record is then counted as skipped.
            auto img = DecodeDib(r.Data + 22, r.Size - 22, nullptr, 0);
            m_dc.StretchBlt(W(r, 7), W(r, 6), W(r, 5), W(r, 4), img.get(), W(r, 3), W(r, 2), W(r, 5), W(r, 4),
                            rop);
            if (!img) ++out.Skipped;
            break;
        }
        case 0x0B41: {
            if (!need(10)) break;
            const uint32_t rop = DW(r, 0);
            // A 14-word record has no bitmap; otherwise the DIB starts at byte 26, and the source
            // size comes from words 3 and 2 apart from the destination size.
            if (r.Size / 2 == 14) {
                if (need(11)) m_dc.PatBlt(W(r, 10), W(r, 9), W(r, 8), W(r, 7), rop);
                break;
            }
            auto img = DecodeDib(r.Data + 26, r.Size - 26, nullptr, 0);
            m_dc.StretchBlt(W(r, 9), W(r, 8), W(r, 7), W(r, 6), img.get(), W(r, 5), W(r, 4), W(r, 3), W(r, 2),
                            rop);
            if (!img) ++out.Skipped;
            break;
        }
        case 0x0F43: {
            if (!need(11)) break;
            const uint32_t rop = DW(r, 0);
            auto img = DecodeDib(r.Data + 28, r.Size - 28, nullptr, 0);
            if (!img) {
                ++out.Skipped;
                break;
            }
            // Source height is word 3 and source y word 5, and the DIB follows the eleven
            // parameter words at byte 28; e.g. a bottom-up image of height 100 with y 10 and
            // height 20 gives top 70.
            const double sh = W(r, 3), sy = W(r, 5);
            // The source rectangle of a bottom-up bitmap counts from its last row.
            const double top = img->BottomUp ? img->Height - sy - sh : sy;
            m_dc.StretchBlt(W(r, 10), W(r, 9), W(r, 8), W(r, 7), img.get(), W(r, 6), top, W(r, 4), sh, rop);
            break;
        }
        case 0x0D33: {
            if (!need(9)) break;
            auto img = DecodeDib(r.Data + 24, r.Size - 24, nullptr, 0);
            if (!img) {
                ++out.Skipped;
                break;
            }
            // Width and height serve as both source and destination size, the raster operation is
            // fixed, and the source y gets the same bottom-up flip as above.
            const double w = W(r, 6), h = W(r, 5), sy = W(r, 3);
            const double top = img->BottomUp ? img->Height - sy - h : sy;
            m_dc.StretchBlt(W(r, 8), W(r, 7), w, h, img.get(), W(r, 4), top, w, h, 0xCC0020);
            break;
        }
        // Palettes, mapper flags, escapes, relative mode, justification: nothing to draw.
        case 0x0035:
        case 0x0037:
        case 0x0139:
        case 0x0234:
        case 0x0436:
        case 0x0231:
        case 0x0626:
        case 0x0105:
        case 0x020A: break;
        // Any other function is counted as skipped, and playback goes on.
        default: ++out.Skipped; break;
    }
    return true;
}

}  // namespace

// Walks the records from header.RecordsOffset, each stating its own size, and stops at a limit or
// a malformed record with a warning in out, or quietly at an end-of-file record.
void PlayWMF(std::span<const uint8_t> data, const TMetafileHeader& header, TDC& dc, TMetafilePlayback& out) {
    TWmfPlayer player(header, dc);
    size_t pos = header.RecordsOffset;
    while (pos < data.size()) {
        // The record cap and the device context's work budget are checked before each record, so a
        // huge or costly file ends with a warning.
        if (out.Records >= kMaxRecords) {
            out.Warning = "the drawing stopped after " + std::to_string(out.Records) + " records";
            return;
        }
        if (dc.OutOfBudget()) {
            out.Warning = "the drawing stopped at record " + std::to_string(out.Records) +
                          ": it asks for too much work";
            return;
        }
        if (data.size() - pos < 6) {
            out.Warning = "the records end inside a record header at byte " + std::to_string(pos);
            return;
        }
        // The size field counts 16-bit words; widening to 64 bits before doubling keeps a large
        // count from wrapping.
        const uint64_t size = uint64_t(U32(data.data() + pos)) * 2;
        const uint16_t function = U16(data.data() + pos + 4);
        // A size under 6 bytes cannot hold the header itself; with function 0 it is taken as the
        // end of file without a warning.
        if (size < 6) {
            if (function == 0) return;
            out.Warning = "record " + std::to_string(out.Records) + " at byte " + std::to_string(pos) +
                          " declares a size of " + std::to_string(size) + " bytes";
            return;
        }
        // The remaining byte count cannot underflow because pos is below data.size() inside the
        // loop.
        if (size > data.size() - pos) {
            if (function == 0) return;
            out.Warning = "record " + std::to_string(out.Records) + " at byte " + std::to_string(pos) +
                          " runs past the end of the file";
            return;
        }
        TRecord r{data.data() + pos, size_t(size)};
        // Records counts every record handed to Play, skipped ones included.
        ++out.Records;
        if (!player.Play(r, function, out)) return;
        // The declared size is at least 6 here, so each pass moves pos forward.
        pos += size_t(size);
    }
}

}  // namespace velmora::mf
