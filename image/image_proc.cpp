// TIEImageProc and rotation.
//
// Quarter turns are exact index permutations done as blocked transposes:
// tiles small enough for the cache on both sides, no trigonometry. Other
// angles map each target pixel back into the source.
#include "image/image_proc.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <memory>
#include <type_traits>
#include <vector>

#include "image/bitmap.h"

namespace velmora {

namespace {

// Side of the square blocks the transposes walk, and the length of their row-pointer arrays, so
// one band of source columns never addresses more than kTile target rows.
constexpr int32_t kTile = 64;

// Bits are packed most significant first: pixel x is bit 7 - x % 8 of byte x / 8, so x = 10 reads
// bit 5 of byte 1.
inline bool GetBit(const uint8_t* row, int64_t x) { return (row[x >> 3] >> (7 - (x & 7))) & 1; }
// Only ORs a bit in and never clears one, so any target written with it must be zeroed beforehand
// or cleared explicitly, as ClearRows and RotateNearest do.
inline void SetBit(uint8_t* row, int64_t x) { row[x >> 3] |= uint8_t(0x80 >> (x & 7)); }

// Puts `result` in place of the content of `bmp`, keeping the settings of
// `bmp`. Memory and file images take over the result's storage; platform
// rasters, alpha planes and images with another row alignment copy it.
void ReplaceContent(TIEBitmap& bmp, TIEBitmap& result) {
    // The settings are read before the storage changes hands because Assign or SwapOut may replace
    // them with the result's. They are written back afterwards.
    const uint8_t bw = bmp.BWConversion();
    const int32_t colors = bmp.PaletteColors();
    const double low = bmp.Gray16Low(), high = bmp.Gray16High();
    // Platform rasters, alpha planes and images whose row alignment differs from the result's get
    // a copy. Every other image takes the result's storage without copying.
    if (bmp.Location() == ieTBitmap || bmp.IsAlphaOf() || bmp.RowAlignment() != result.RowAlignment()) {
        bmp.Assign(result);
    } else {
        result.SwapOut(bmp);
    }
    bmp.SetBWConversion(bw);
    bmp.SetPaletteColors(colors);
    bmp.SetGray16Range(low, high);
}

// --- quarter turns ----------------------------------------------------------------

// 90 degrees counter-clockwise: source (x, y) -> target (y, W - 1 - x);
// 270: (x, y) -> (H - 1 - y, x). The target is H x W.
template <int B>
void TransposeBytes(const TIEBitmap& s, TIEBitmap& d, bool ccw) {
    // Target row index follows the source column. With ccw, source (0,0) of a 3 x 2 image lands in
    // target row 2 at byte column 0. Without it, the pixel lands in target row 0 at column H - 1 =
    // 1.
    const int32_t W = s.Width(), H = s.Height();
    // Holds the target row pointers for the current band of source columns, so Scanline is called
    // once per target row per band rather than once per pixel.
    uint8_t* rows[kTile];
    for (int32_t x0 = 0; x0 < W; x0 += kTile) {
        const int32_t x1 = std::min(x0 + kTile, W);
        for (int32_t x = x0; x < x1; ++x) rows[x - x0] = d.Scanline(ccw ? W - 1 - x : x);
        // Splitting the rows into blocks keeps each tile's kTile source rows and kTile target rows
        // small enough for the cache at the same time.
        for (int32_t y0 = 0; y0 < H; y0 += kTile) {
            const int32_t y1 = std::min(y0 + kTile, H);
            for (int32_t y = y0; y < y1; ++y) {
                const uint8_t* src = s.Scanline(y) + int64_t(x0) * B;
                // Byte offset of this source row inside every target row. For the 270-degree turn
                // the rows are taken in reverse, H - 1 - y.
                const int64_t column = int64_t(ccw ? y : H - 1 - y) * B;
                for (int32_t x = x0; x < x1; ++x, src += B) std::memcpy(rows[x - x0] + column, src, B);
            }
        }
    }
}

// Zeroes whole rows of RowLen bytes, padding included, because the bit routines only ever OR bits
// in.
void ClearRows(TIEBitmap& d) {
    for (int32_t y = 0; y < d.Height(); ++y) std::memset(d.Scanline(y), 0, size_t(d.RowLen()));
}

void TransposeBits(const TIEBitmap& s, TIEBitmap& d, bool ccw) {
    const int32_t W = s.Width(), H = s.Height();
    ClearRows(d);  // bits are only ever set below; the target may be reused
    uint8_t* rows[kTile];
    for (int32_t x0 = 0; x0 < W; x0 += kTile) {
        const int32_t x1 = std::min(x0 + kTile, W);
        // Each source column x becomes target row W - 1 - x for 90 degrees and row x for 270, the
        // same mapping as the byte transpose.
        for (int32_t x = x0; x < x1; ++x) rows[x - x0] = d.Scanline(ccw ? W - 1 - x : x);
        for (int32_t y = 0; y < H; ++y) {
            const uint8_t* src = s.Scanline(y);
            // A bit index in the target row rather than a byte offset. Rows are not blocked here,
            // since one source row is only W / 8 bytes.
            const int64_t column = ccw ? y : H - 1 - y;
            for (int32_t x = x0; x < x1; ++x)
                if (GetBit(src, x)) SetBit(rows[x - x0], column);
        }
    }
}

template <int B>
void Reverse(const TIEBitmap& s, TIEBitmap& d) {
    // The half turn maps (x, y) to (W - 1 - x, H - 1 - y). Each source row is written backwards,
    // starting from the last pixel of the mirrored target row.
    const int32_t W = s.Width(), H = s.Height();
    for (int32_t y = 0; y < H; ++y) {
        const uint8_t* src = s.Scanline(y);
        uint8_t* dst = d.Scanline(H - 1 - y) + int64_t(W - 1) * B;
        for (int32_t x = 0; x < W; ++x, src += B, dst -= B) std::memcpy(dst, src, B);
    }
}

void ReverseBits(const TIEBitmap& s, TIEBitmap& d) {
    const int32_t W = s.Width(), H = s.Height();
    // The target is cleared first because SetBit cannot produce zero bits.
    ClearRows(d);
    for (int32_t y = 0; y < H; ++y) {
        const uint8_t* src = s.Scanline(y);
        uint8_t* dst = d.Scanline(H - 1 - y);
        for (int32_t x = 0; x < W; ++x)
            if (GetBit(src, x)) SetBit(dst, W - 1 - x);
    }
}

// quarter: 1 = 90, 2 = 180, 3 = 270 degrees counter-clockwise.
bool QuarterTurn(const TIEBitmap& s, TIEBitmap& d, int quarter) {
    // A half turn keeps the size, and the quarter turns swap width and height. A 640 x 480 source
    // with quarter 1 gives a 480 x 640 target.
    const bool half = quarter == 2;
    const int32_t W = half ? s.Width() : s.Height(), H = half ? s.Height() : s.Width();
    // Fails as well when the target ends up in a layout other than the source's, because every
    // copy routine below assumes both sides share the pixel size.
    if (!d.Allocate(W, H, s.Layout()) || d.Layout() != s.Layout()) return false;
    // Only quarter 1 is counter-clockwise in the transpose's terms. Quarter 3 uses the mirrored
    // mapping.
    const bool ccw = quarter == 1;
    // Turns the byte count into a compile-time constant B, so every memcpy in the templates copies
    // a fixed size.
    auto bytes = [&](auto tag) {
        constexpr int B = decltype(tag)::value;
        if (half)
            Reverse<B>(s, d);
        else
            TransposeBytes<B>(s, d, ccw);
    };
    // 1-bit images go to the bit routines, and byte layouts are chosen by bits per pixel. Any
    // other bit count returns false.
    switch (s.BitCount()) {
        case 1:
            if (half)
                ReverseBits(s, d);
            else
                TransposeBits(s, d, ccw);
            break;
        case 8: bytes(std::integral_constant<int, 1>{}); break;
        case 16: bytes(std::integral_constant<int, 2>{}); break;
        case 24: bytes(std::integral_constant<int, 3>{}); break;
        case 32: bytes(std::integral_constant<int, 4>{}); break;
        case 48: bytes(std::integral_constant<int, 6>{}); break;
        default: return false;
    }
    return true;
}

// --- any angle ----------------------------------------------------------------------

struct TRotation {
    long double cosT, sinT;
    long double cx, cy, dx, dy;  // source and target centres
};

// The centres lie halfway between the edge pixels: for w = 4, cx = (4 - 1) / 2 = 1.5. Source and
// target therefore turn about the same point, even though the target is a different size.
TRotation MakeRotation(int32_t w, int32_t h, int32_t W, int32_t H, double angle) {
    const long double theta =
        static_cast<long double>(angle) * 3.141592653589793238462643383279502884L / 180.0L;
    return TRotation{std::cos(theta), std::sin(theta), (w - 1) / 2.0L,
                     (h - 1) / 2.0L,  (W - 1) / 2.0L,  (H - 1) / 2.0L};
}

// Nearest source pixel for every target pixel; pixels outside the source keep
// the background the target was filled with.
void RotateNearest(const TIEBitmap& s, TIEBitmap& d, const TRotation& r) {
    // Works backwards: each target pixel is moved relative to the target centre, turned, and moved
    // relative to the source centre. Every target pixel is thus written at most once and no holes
    // appear.
    const int32_t w = s.Width(), h = s.Height(), W = d.Width(), H = d.Height();
    const int bits = s.BitCount();
    const int B = bits / 8;
    for (int32_t y = 0; y < H; ++y) {
        uint8_t* dst = d.Scanline(y);
        const long double ty = y - r.dy;
        for (int32_t x = 0; x < W; ++x) {
            const long double tx = x - r.dx;
            // std::nearbyint rounds to the nearest integer under the current rounding mode, which
            // rounds ties to even by default.
            const long double fx = std::nearbyint(tx * r.cosT - ty * r.sinT + r.cx);
            const long double fy = std::nearbyint(tx * r.sinT + ty * r.cosT + r.cy);
            // Target pixels that map outside the source keep the fill written by RotateAny.
            if (fx < 0 || fy < 0 || fx >= w || fy >= h) continue;
            const uint8_t* src = s.Scanline(int32_t(fy));
            const auto sx = int64_t(fx);
            // For 1-bit images the zero case clears the bit explicitly, since the target was
            // filled beforehand and SetBit cannot clear.
            if (bits == 1) {
                if (GetBit(src, sx))
                    SetBit(dst, x);
                else
                    dst[x >> 3] &= uint8_t(~(0x80 >> (x & 7)));
            } else {
                std::memcpy(dst + int64_t(x) * B, src + sx * B, size_t(B));
            }
        }
    }
}

// Bilinear sampling for ieRGB24 and ieGray8 planes; neighbours outside the
// source count as the background.
void RotateBilinear(const TIEBitmap& s, TIEBitmap& d, const TRotation& r, uint32_t background) {
    const int32_t w = s.Width(), h = s.Height(), W = d.Width(), H = d.Height();
    // Only ieRGB24 and ieGray8 reach this routine, so the image has either three channels or one.
    const int C = s.Layout() == ieRGB24 ? 3 : 1;
    const TRGB bgc = ColorToRGB(background);
    // Holds the background in B, G, R order for colour images. A grey image uses the low byte of
    // background as its single value.
    const uint8_t bg[3] = {C == 3 ? bgc.b : uint8_t(background), bgc.g, bgc.r};
    auto at = [&](int64_t x, int64_t y, int c) -> double {
        if (x < 0 || y < 0 || x >= w || y >= h) return bg[c];
        return s.Scanline(int32_t(y))[x * C + c];
    };
    for (int32_t y = 0; y < H; ++y) {
        uint8_t* dst = d.Scanline(y);
        const long double ty = y - r.dy;
        for (int32_t x = 0; x < W; ++x) {
            const long double tx = x - r.dx;
            const double fx = double(tx * r.cosT - ty * r.sinT + r.cx);
            const double fy = double(tx * r.sinT + ty * r.cosT + r.cy);
            // Accepts fx in (-1, w) so that a pixel near the edge blends with the background. For
            // example, fx = -0.5 gives x0 = -1 and ax = 0.5, which mixes half background and half
            // column 0.
            if (fx <= -1 || fy <= -1 || fx >= w || fy >= h) continue;
            const auto x0 = int64_t(std::floor(fx)), y0 = int64_t(std::floor(fy));
            const double ax = fx - double(x0), ay = fy - double(y0);
            for (int c = 0; c < C; ++c) {
                const double v = (1 - ay) * ((1 - ax) * at(x0, y0, c) + ax * at(x0 + 1, y0, c)) +
                                 ay * ((1 - ax) * at(x0, y0 + 1, c) + ax * at(x0 + 1, y0 + 1, c));
                // Rounds to nearest and clamps to 0..255 before narrowing to a byte.
                dst[int64_t(x) * C + c] = uint8_t(std::clamp(std::nearbyint(v), 0.0, 255.0));
            }
        }
    }
}

// The target is the bounding box of the turned rectangle. A 100 x 50 image at 45 degrees gives
// round(100 * 0.7071 + 50 * 0.7071) = 106 for both sides.
bool RotateAny(const TIEBitmap& s, TIEBitmap& d, double angle, uint32_t background, bool antialias) {
    const long double theta =
        static_cast<long double>(angle) * 3.141592653589793238462643383279502884L / 180.0L;
    const long double c = std::fabs(std::cos(theta)), sn = std::fabs(std::sin(theta));
    const long double w = s.Width(), h = s.Height();
    const long double newW = std::nearbyint(w * c + h * sn), newH = std::nearbyint(w * sn + h * c);
    // Fails when either side rounds to 0 or does not fit int32_t.
    if (newW < 1 || newH < 1 || newW > INT32_MAX || newH > INT32_MAX) return false;
    if (!d.Allocate(int32_t(newW), int32_t(newH), s.Layout()) || d.Layout() != s.Layout()) return false;
    // ieBW1 images are always filled with 0, whatever the background.
    d.Fill(s.Layout() == ieBW1 ? 0.0 : double(background));
    const TRotation r = MakeRotation(s.Width(), s.Height(), d.Width(), d.Height(), angle);
    // With antialias set, other layouts still fall back to nearest sampling.
    if (antialias && (s.Layout() == ieRGB24 || s.Layout() == ieGray8))
        RotateBilinear(s, d, r, background);
    else
        RotateNearest(s, d, r);
    return true;
}

// One plane (the image or its alpha channel) turned into `out`.
bool RotatePlane(const TIEBitmap& s, TIEBitmap& out, double angle, int quarter, uint32_t background,
                 bool antialias) {
    const bool ok = quarter ? QuarterTurn(s, out, quarter) : RotateAny(s, out, angle, background, antialias);
    // The palette is copied after Allocate, which may leave the target without one.
    if (ok && s.PaletteCount() > 0) s.CopyPaletteTo(out);
    return ok;
}

}  // namespace

namespace {

// Whole turns leave every pixel where it was; 0 = not a quarter turn.
bool ClassifyAngle(double angle, int& quarter) {
    // Returns false for a turn that changes nothing and for NaN or infinite angles. Callers treat
    // false as "copy or leave alone".
    if (angle == 0 || !std::isfinite(angle)) return false;
    // fmod keeps the sign of the angle, so -90 gives -90, which becomes 270 and then quarter 3.
    double turn = std::fmod(angle, 360.0);
    if (turn < 0) turn += 360.0;
    // Multiples of 360, such as 720 or -360, end here as no turn.
    if (turn == 0) return false;
    // Angles that are not quarter turns give quarter 0 but still return true, which selects
    // RotateAny.
    quarter = turn == 90 ? 1 : turn == 180 ? 2 : turn == 270 ? 3 : 0;
    return true;
}

bool RotateWithAlpha(const TIEBitmap& source, TIEBitmap& target, double angle, int quarter,
                     uint32_t background, bool antialias) {
    if (!RotatePlane(source, target, angle, quarter, background, antialias)) return false;
    const TIEBitmap* alpha = source.ExistingAlphaChannel();
    // Clears the target's alpha plane, so a reused target does not keep one the source lacks.
    if (!alpha || alpha->IsEmpty()) {
        target.ReplaceAlphaChannel(nullptr);
        return true;
    }
    auto rotated = std::make_unique<TIEBitmap>();
    // The alpha plane is turned with background 0, so alpha in the uncovered area is 0.
    if (RotatePlane(*alpha, *rotated, angle, quarter, 0, antialias)) {
        // A quarter turn only moves pixels, so the alpha-full flag is unchanged. Any other angle
        // can add uncovered pixels, so the flag is recomputed.
        if (quarter)
            rotated->SetAlphaFull(alpha->AlphaFull());
        else
            rotated->RecomputeAlphaFull();
        // When the alpha plane fails to turn, the image is still reported as turned and the
        // target's alpha plane is left as it was.
        target.ReplaceAlphaChannel(std::move(rotated));
    }
    return true;
}

}  // namespace

bool IERotateInto(const TIEBitmap& source, TIEBitmap& target, double angle, uint32_t background,
                  bool antialias) {
    // A bitmap cannot be its own target, because the rotation reads the source while it fills the
    // target.
    if (source.IsEmpty() || &source == &target) return false;
    // A platform-raster target is first filled as a memory image and then assigned.
    if (target.Location() == ieTBitmap) {
        TIEBitmap result;
        if (!IERotateInto(source, result, angle, background, antialias)) return false;
        target.Assign(result);
        return !target.IsEmpty();
    }
    int quarter = 0;
    // Angles that turn nothing give a copy of the source.
    if (!ClassifyAngle(angle, quarter)) {
        target.Assign(source);
        return !target.IsEmpty();
    }
    return RotateWithAlpha(source, target, angle, quarter, background, antialias);
}

void IERotate(TIEBitmap& bitmap, double angle, uint32_t background, bool antialias) {
    int quarter = 0;
    // An empty bitmap or a no-turn angle returns at once. On failure the bitmap is left unchanged,
    // because the result only replaces it after success.
    if (bitmap.IsEmpty() || !ClassifyAngle(angle, quarter)) return;
    TIEBitmap result;
    if (RotateWithAlpha(bitmap, result, angle, quarter, background, antialias))
        ReplaceContent(bitmap, result);
}

void TIEImageProc::Resample(int32_t newWidth, int32_t newHeight, TResampleFilter filter) {
    if (!m_bitmap || m_bitmap->IsEmpty()) return;
    if (newWidth == m_bitmap->Width() && newHeight == m_bitmap->Height()) return;
    TIEBitmap result;
    if (IEResample(*m_bitmap, result, newWidth, newHeight, filter, m_onProgress))
        ReplaceContent(*m_bitmap, result);
}

// The parameter order is width, filter, height.
void TIEImageProc::ResampleTo(TIEBitmap& target, int32_t newWidth, TResampleFilter filter,
                              int32_t newHeight) {
    if (!m_bitmap || m_bitmap->IsEmpty()) return;
    IEResample(*m_bitmap, target, newWidth, newHeight, filter, m_onProgress);
}

void TIEImageProc::Rotate(bool antialias, int, int64_t background, double angle) {
    if (!m_bitmap || angle == 0) return;
    // A background of -1 selects m_background. Any other value is narrowed to 32 bits.
    IERotate(*m_bitmap, angle, background == -1 ? m_background : uint32_t(background), antialias);
}

void IEMirror(TIEBitmap& bitmap) {
    const int32_t w = bitmap.Width();
    const int32_t bits = bitmap.BitCount();
    for (int32_t y = 0; y < bitmap.Height(); ++y) {
        uint8_t* row = bitmap.Scanline(y);
        if (bits == 1) {
            // The two indices meet in the middle, so the middle pixel of an odd width stays put.
            for (int32_t a = 0, b = w - 1; a < b; ++a, --b) {
                const bool va = bitmap.PixelBit(a, y), vb = bitmap.PixelBit(b, y);
                bitmap.SetPixelBit(a, y, vb);
                bitmap.SetPixelBit(b, y, va);
            }
            continue;
        }
        // Byte layouts swap whole pixels of px bytes between the two ends of the row.
        const size_t px = size_t(bits / 8);
        for (int32_t a = 0, b = w - 1; a < b; ++a, --b)
            std::swap_ranges(row + size_t(a) * px, row + size_t(a + 1) * px, row + size_t(b) * px);
    }
    if (TIEBitmap* alpha = const_cast<TIEBitmap*>(bitmap.ExistingAlphaChannel())) IEMirror(*alpha);
}

void IEFlip(TIEBitmap& bitmap) {
    const size_t len = size_t(bitmap.RowLen());
    // Whole rows of RowLen bytes are swapped, padding included.
    for (int32_t a = 0, b = bitmap.Height() - 1; a < b; ++a, --b)
        std::swap_ranges(bitmap.Scanline(a), bitmap.Scanline(a) + len, bitmap.Scanline(b));
    if (TIEBitmap* alpha = const_cast<TIEBitmap*>(bitmap.ExistingAlphaChannel())) IEFlip(*alpha);
}

void IETurnUpright(TIEBitmap& bitmap, int32_t orientation) {
    if (bitmap.IsEmpty()) return;
    switch (orientation) {
        // Each case applies the mirror the orientation implies and then the quarter turn. IERotate
        // counts counter-clockwise, so -90 is a clockwise quarter turn.
        case 2: IEMirror(bitmap); break;
        case 3: IERotate(bitmap, 180, 0); break;
        case 4: IEFlip(bitmap); break;
        case 5:  // transposed: row 0 is the left column
            IEMirror(bitmap);
            IERotate(bitmap, 90, 0);
            break;
        case 6: IERotate(bitmap, -90, 0); break;
        case 7:  // transverse: row 0 is the right column, read bottom-up
            IEMirror(bitmap);
            IERotate(bitmap, -90, 0);
            break;
        case 8: IERotate(bitmap, 90, 0); break;
        default: break;
    }
}

}  // namespace velmora
