// Resampling: the dispatch by filter and layout, the fast linear routine, the
// contributor-list routine of the table filters, the area interpolation of
// rfBilinear/rfBicubic, the bilevel routines and the nearest-neighbour stretch.
//
// Two passes everywhere: the horizontal pass runs first, source row by source
// row, into a working raster of target width x source height; the vertical
// pass reads it. Filters are evaluated once per target column and row.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "image/bitmap.h"
#include "image/image_proc.h"
#include "image/mask.h"

namespace velmora {

namespace {

constexpr double kPi = 3.14159265358979323846;
// The product (b - a) * f in the fast linear routine stays within 32 bits: |b - a| is at most 255
// and f below 2^17.
constexpr int32_t kFixedOne = 131072;  // fast linear fractions: 2^17
constexpr int kFixedShift = 17;

// --- filter table ------------------------------------------------------------

double Sinc(double v) {
    // Normalised sinc, sin(pi v) / (pi v); the zero case returns the limit 1 instead of dividing 0
    // by 0.
    if (v == 0) return 1;
    v *= kPi;
    return std::sin(v) / v;
}
// Tent kernel 1 - |x| on (-1, 1); rfTriangle and every filter FilterRow does not list use it.
double KTriangle(double x) {
    const double a = std::fabs(x);
    return a < 1 ? 1 - a : 0;
}
// Cubic smoothstep 2|x|^3 - 3|x|^2 + 1: 1 at 0, 0 at |x| = 1, with a flat slope at both ends.
double KHermite(double x) {
    const double a = std::fabs(x);
    return a < 1 ? (2 * a - 3) * a * a + 1 : 0;
}
// Quadratic bell of support 1.5; x * x equals a * a, so the sign of x does not matter, and both
// pieces give 0.5 at |x| = 0.5.
double KBell(double x) {
    const double a = std::fabs(x);
    if (a < 0.5) return 0.75 - x * x;
    if (a < 1.5) return 0.5 * (a - 1.5) * (a - 1.5);
    return 0;
}
// Cubic B-spline: 2/3 at 0, 1/6 at |x| = 1, 0 from 2; it is never negative, so it only blurs.
double KBSpline(double x) {
    const double a = std::fabs(x);
    if (a < 1) return 0.5 * a * a * a - x * x + 2.0 / 3.0;
    if (a < 2) return (2 - a) * (2 - a) * (2 - a) / 6;
    return 0;
}
// Three-lobe Lanczos: sinc windowed by a sinc three times wider, 0 from |x| = 3; its negative
// lobes can push sums outside 0..255, which ClampByte absorbs.
double KLanczos3(double x) { return std::fabs(x) < 3 ? Sinc(x) * Sinc(x / 3) : 0; }
// Mitchell-Netravali cubic with B = C = 1/3: 8/9 at 0, 1/18 at |x| = 1, 0 from 2.
double KMitchell(double x) {
    const double a = std::fabs(x);
    if (a < 1) return (7 * a * a * a - 12 * x * x + 16.0 / 3.0) / 6;
    if (a < 2) return (-(7.0 / 3.0) * a * a * a + 12 * x * x - 20 * a + 32.0 / 3.0) / 6;
    return 0;
}
// Half-open (-0.5, 0.5], so among offsets one apart exactly one gets weight 1.
double KNearest(double x) { return x > -0.5 && x <= 0.5 ? 1 : 0; }
// Gives the same value as KTriangle for every x: at x = -1 both yield 0.
double KLinear(double x) { return x >= -1 && x < 1 ? 1 - std::fabs(x) : 0; }

// One row of the filter table: the kernel and its support, the half-width beyond which the kernel
// is zero.
struct TFilterRow {
    double (*kernel)(double);
    double support;
};

// Every filter not listed, rfTriangle included, gets the triangle.
TFilterRow FilterRow(TResampleFilter f) {
    switch (f) {
        case rfHermite: return {KHermite, 1.0};
        case rfBell: return {KBell, 1.5};
        case rfBSpline: return {KBSpline, 2.0};
        case rfLanczos3: return {KLanczos3, 3.0};
        case rfMitchell: return {KMitchell, 2.0};
        case rfNearest: return {KNearest, 1.0};
        case rfLinear: return {KLinear, 1.0};
        default: return {KTriangle, 1.0};
    }
}

// A range test on the enum: whatever lies between rfTriangle and rfLinear in declaration order
// counts as a table filter.
bool IsTableFilter(TResampleFilter f) { return f >= rfTriangle && f <= rfLinear; }

// --- plumbing ----------------------------------------------------------------

class TProgressReport {
public:
    explicit TProgressReport(const TIEProgressFunc& func) : m_func(func) {}
    // Repeated values in a row are dropped, so the many per-row calls reach the callback only when
    // the percentage changes; an empty callback silences it.
    void operator()(int percent) {
        if (m_func && percent != m_last) {
            m_last = percent;
            m_func(percent);
        }
    }

private:
    // A reference, so the callback object must outlive the reporter.
    const TIEProgressFunc& m_func;
    // -1 never equals a computed percentage, so the first report always goes through.
    int m_last = -1;
};

// Source rows as bytes, `Channels()` per pixel; bilevel rows are widened to 0
// and 255 so that every routine reads bytes.
class TByteRows {
public:
    // Only bilevel sources need the widening buffer, one byte per pixel.
    explicit TByteRows(const TIEBitmap& bmp) : m_bmp(bmp) {
        if (bmp.Layout() == ieBW1) m_row.resize(size_t(bmp.Width()));
    }
    // 3 for ieRGB24 and 1 for anything else; every caller in this file passes an ieRGB24, ieGray8
    // or ieBW1 source.
    int Channels() const { return m_bmp.Layout() == ieRGB24 ? 3 : 1; }
    // For ieBW1 the result is the shared buffer, overwritten by the next call, so a row must be
    // used up before the next is fetched; bit 7 of each byte is the leftmost pixel.
    const uint8_t* Row(int32_t y) {
        const uint8_t* s = m_bmp.Scanline(y);
        if (m_bmp.Layout() != ieBW1) return s;
        for (int32_t x = 0; x < m_bmp.Width(); ++x)
            m_row[size_t(x)] = (s[x >> 3] >> (7 - (x & 7))) & 1 ? 255 : 0;
        return m_row.data();
    }

private:
    const TIEBitmap& m_bmp;
    std::vector<uint8_t> m_row;
};

// Receives finished target rows of C channels.
class TRowWriter {
public:
    // grayToTriples copies each byte of a one-channel line into all three bytes of an ieRGB24
    // pixel; this is how bilevel sources reach their ieRGB24 target.
    TRowWriter(TIEBitmap& target, bool grayToTriples) : m_target(target), m_triples(grayToTriples) {}
    void operator()(int32_t y, const uint8_t* line) {
        uint8_t* d = m_target.Scanline(y);
        const int32_t w = m_target.Width();
        if (!m_triples) {
            std::memcpy(d, line, size_t(w) * (m_target.Layout() == ieRGB24 ? 3 : 1));
            return;
        }
        for (int32_t x = 0; x < w; ++x, d += 3) d[0] = d[1] = d[2] = line[x];
    }

private:
    TIEBitmap& m_target;
    bool m_triples;
};

// Allocates the target and checks that it holds what was asked for: a platform
// raster keeps ieGray16 as ieGray8, and 16-bit rows must not land in 8-bit ones.
bool AllocateAs(TIEBitmap& d, int32_t W, int32_t H, TIEPixelLayout layout) {
    return d.Allocate(W, H, layout) && d.Layout() == layout;
}

// Keeps integer filter results in 0..255, which negative kernel lobes can leave.
inline uint8_t ClampByte(int64_t v) { return v < 0 ? 0 : v > 255 ? 255 : uint8_t(v); }

// --- fast linear ---------------------------------------------------------------

// Enlarging (or `interpolate` forced): a + floor((b - a) * f / 2^17) between two
// neighbours. Shrinking: the integer mean of a box of source pixels.
template <int C>
bool FastLinear(TByteRows& src, int32_t w, int32_t h, int32_t W, int32_t H, bool interpolate, TRowWriter& out,
                TProgressReport& progress) {
    // Target pixels per source pixel: above 1 enlarges that axis, below 1 shrinks it.
    const double sx = double(W) / w, sy = double(H) / h;
    // Per target column: x0 the left neighbour or box start, fx the fraction toward x0 + 1 in
    // units of 2^17, x1 the box end.
    std::vector<int32_t> x0(static_cast<size_t>(W)), x1(static_cast<size_t>(W)), fx(static_cast<size_t>(W));
    for (int32_t i = 0; i < W; ++i) {
        const double p = i / sx;
        x0[size_t(i)] = std::min(int32_t(p), w - 1);
        fx[size_t(i)] = int32_t((p - int32_t(p)) * kFixedOne);
        // Box end: the start of the next target column (the last column reuses its own), plus an
        // epsilon so quotients meant to be whole do not truncate one below. Example w = 10, W = 4
        // (sx = 0.4): boxes 0..2, 2..5, 5..7 and 7..7.
        const int32_t last = int32_t(std::min(i + 1, W - 1) / sx + 0.0000000001);
        x1[size_t(i)] = std::clamp(last, x0[size_t(i)], w - 1);
    }
    // Each axis decides on its own, so one can interpolate while the other averages.
    const bool interpX = sx > 1 || interpolate, interpY = sy > 1 || interpolate;
    // Progress spans both passes, source rows then target rows, reaching 100 on the last target
    // row.
    const double total = double(h) + H;

    TIEWorkBitmap work;
    // Working raster of target width by source height, 8 * C bits per pixel.
    if (!work.Allocate(W, h, 8 * C)) return false;
    for (int32_t y = 0; y < h; ++y) {
        const uint8_t* row = src.Row(y);
        uint8_t* o = work.Row(y);
        for (int32_t i = 0; i < W; ++i, o += C) {
            const int32_t a0 = x0[size_t(i)];
            if (interpX) {
                const uint8_t* a = row + a0 * C;
                // At the right edge the neighbour repeats the last column.
                const uint8_t* b = row + std::min(a0 + 1, w - 1) * C;
                const int32_t f = fx[size_t(i)];
                // Example a = 10, b = 21, f = 2^16 (one half): 10 + (11 * 65536 >> 17) = 10 + 5 =
                // 15.
                for (int c = 0; c < C; ++c) o[c] = uint8_t(a[c] + (((b[c] - a[c]) * f) >> kFixedShift));
            } else {
                const int32_t a1 = x1[size_t(i)];
                // 64 bits: a box of more than 16 million pixels overflows 32.
                uint64_t sum[C] = {};
                for (int32_t x = a0; x <= a1; ++x)
                    for (int c = 0; c < C; ++c) sum[c] += row[int64_t(x) * C + c];
                // Integer division truncates the mean.
                for (int c = 0; c < C; ++c) o[c] = uint8_t(sum[c] / uint64_t(a1 - a0 + 1));
            }
        }
        progress(int((y + 1) * 100.0 / total));
    }

    std::vector<uint8_t> line(size_t(W) * C);
    std::vector<uint64_t> acc(size_t(W) * C);
    const size_t n = line.size();
    for (int32_t j = 0; j < H; ++j) {
        // The same two rules as the horizontal pass, applied to whole working rows.
        if (interpY) {
            const double p = j / sy;
            const int32_t y0 = std::min(int32_t(p), h - 1);
            const int32_t g = int32_t((p - int32_t(p)) * kFixedOne);
            const uint8_t* a = work.Row(y0);
            // The lower neighbour repeats the last working row at the bottom edge.
            const uint8_t* b = work.Row(std::min(y0 + 1, h - 1));
            for (size_t k = 0; k < n; ++k) line[k] = uint8_t(a[k] + (((b[k] - a[k]) * g) >> kFixedShift));
        } else {
            const int32_t first = std::min(int32_t(j / sy), h - 1);
            // Vertical box end by the rule of x1, without the epsilon.
            const int32_t last = std::clamp(int32_t(std::min(j + 1, H - 1) / sy), first, h - 1);
            std::fill(acc.begin(), acc.end(), 0);
            for (int32_t y = first; y <= last; ++y) {
                const uint8_t* r = work.Row(y);
                for (size_t k = 0; k < n; ++k) acc[k] += r[k];
            }
            const auto count = uint64_t(last - first + 1);
            // Truncated mean over the count rows of the box, byte by byte.
            for (size_t k = 0; k < n; ++k) line[k] = uint8_t(acc[k] / count);
        }
        out(j, line.data());
        progress(int((h + j + 1) * 100.0 / total));
    }
    return true;
}

// Bilevel source, both sides shrinking: the mean (0/255 per bit) of a box of
// e = w / W columns and h / H rows centred on the target pixel's start.
void BilevelBoxMean(TByteRows& src, int32_t w, int32_t h, int32_t W, int32_t H, TRowWriter& out,
                    TProgressReport& progress) {
    // A box around i * e, half a box each way; truncation moves both ends toward zero and the
    // clamps keep it inside the image and at least one pixel. Example w = 10, W = 4 (e = 2.5): i =
    // 0 gives 0..1, i = 1 gives 1..3, i = 3 gives 6..8.
    auto span = [](int32_t i, double e, int32_t n, int32_t& lo, int32_t& hi) {
        lo = std::clamp(int32_t(i * e - e / 2), 0, n - 1);
        hi = std::clamp(int32_t(i * e + e / 2), lo, n - 1);
    };
    const double ex = double(w) / W, ey = double(h) / H;
    std::vector<int32_t> lo(static_cast<size_t>(W)), hi(static_cast<size_t>(W));
    for (int32_t i = 0; i < W; ++i) span(i, ex, w, lo[size_t(i)], hi[size_t(i)]);
    std::vector<uint64_t> sum(static_cast<size_t>(W));
    std::vector<uint8_t> line(static_cast<size_t>(W));
    for (int32_t j = 0; j < H; ++j) {
        int32_t r0, r1;
        span(j, ey, h, r0, r1);
        std::fill(sum.begin(), sum.end(), 0);
        // Each source row of the vertical box is widened once per target row and added into every
        // column box.
        for (int32_t y = r0; y <= r1; ++y) {
            const uint8_t* row = src.Row(y);
            for (int32_t i = 0; i < W; ++i)
                for (int32_t x = lo[size_t(i)]; x <= hi[size_t(i)]; ++x) sum[size_t(i)] += row[x];
        }
        // Dividing by the box area turns the count of set bits times 255 into a grey level: 3 set
        // bits out of 6 give 765 / 6 = 127.
        for (int32_t i = 0; i < W; ++i)
            line[size_t(i)] = uint8_t(sum[size_t(i)] /
                                      (uint64_t(hi[size_t(i)] - lo[size_t(i)] + 1) * uint64_t(r1 - r0 + 1)));
        out(j, line.data());
        // Single pass, so progress counts target rows only.
        progress(int((j + 1) * 100.0 / H));
    }
}

// --- contributor lists (table filters) ---------------------------------------

struct TContributors {
    std::vector<int32_t> first;  // per target index: start in `index`/`weight`; one extra at the end
    // Source index of each contribution, already mirrored into 0..n-1.
    std::vector<int32_t> index;
    // Kernel weight of each contribution, with 256 standing for 1.
    std::vector<int32_t> weight;
};

// Weights are the kernel scaled by 256 and rounded (ties to even); when
// shrinking the kernel is widened by 1/s and scaled by s. Indexes beyond an
// edge are mirrored back into the image.
TContributors BuildContributors(int32_t n, int32_t N, TResampleFilter filter) {
    const TFilterRow row = FilterRow(filter);
    // Scale with the end pixels aligned: source 0 maps to target 0 and source n - 1 to target N -
    // 1, so n = 4, N = 7 gives s = 2; with a side of one pixel that would divide by zero or give s
    // = 0, so the plain ratio is used.
    const double s = (n == 1 || N == 1) ? double(N) / n : double(N - 1) / (n - 1);
    // Shrinking widens the window by 1/s so each target pixel covers all the source pixels it
    // stands for.
    const double width = s >= 1 ? row.support : row.support / s;
    TContributors list;
    list.first.reserve(size_t(N) + 1);
    for (int32_t i = 0; i < N; ++i) {
        list.first.push_back(int32_t(list.index.size()));
        // Source position of target i.
        const double c = i / s;
        const auto lo = int64_t(std::floor(c - width)), hi = int64_t(std::ceil(c + width));
        for (int64_t j = lo; j <= hi; ++j) {
            // Example, triangle, n = 7, N = 4: s = 0.5, width 2; for i = 1, c = 2, so j = 1, 2, 3
            // get 64, 128, 64 while j = 0 and 4 get 0.
            const double weight = s >= 1 ? std::nearbyint(row.kernel(c - double(j)) * 256)
                                         : std::nearbyint(row.kernel((c - double(j)) * s) * 256 * s);
            // Zero weights add nothing, so they stay out of the list.
            if (weight == 0) continue;
            // Mirror across the edges: with n = 5, j = -2 reads 2 and j = 6 reads 3.
            int64_t k = j < 0 ? -j : j >= n ? 2 * int64_t(n) - 1 - j : j;
            // A window wider than the image can mirror past the far side; the clamp keeps such
            // indexes in range, so n = 2, j = -3 reads 1.
            k = std::clamp<int64_t>(k, 0, n - 1);
            list.index.push_back(int32_t(k));
            list.weight.push_back(int32_t(weight));
        }
    }
    // Closing entry, so first[i + 1] ends the list of the last target too.
    list.first.push_back(int32_t(list.index.size()));
    return list;
}

// Weighted sum over the weight sum, truncating toward zero; with a zero weight
// sum, the weighted sum shifted right by 8 as an unsigned 32-bit number.
inline uint8_t Normalize(int64_t sum, int64_t weights) {
    // Integer division truncates toward zero; ClampByte covers results that negative weights push
    // outside 0..255.
    if (weights != 0) return ClampByte(sum / weights);
    return ClampByte(int64_t(uint32_t(sum) >> 8));
}

template <int C>
bool Contributor(TByteRows& src, int32_t w, int32_t h, int32_t W, int32_t H, TResampleFilter filter,
                 TRowWriter& out, TProgressReport& progress) {
    // Both lists are built once and reused for every row and column.
    const TContributors cols = BuildContributors(w, W, filter);
    const TContributors rows = BuildContributors(h, H, filter);
    // The extra 0.5 keeps every report below 100.
    const double total = double(h) + H + 0.5;

    TIEWorkBitmap work;
    if (!work.Allocate(W, h, 8 * C)) return false;
    for (int32_t y = 0; y < h; ++y) {
        const uint8_t* row = src.Row(y);
        uint8_t* o = work.Row(y);
        for (int32_t i = 0; i < W; ++i, o += C) {
            // The sum is divided by the weights actually used rather than by 256, so a list whose
            // rounded weights do not add up to 256 still keeps flat areas flat.
            int64_t sum[C] = {}, weights = 0;
            for (int32_t k = cols.first[size_t(i)]; k < cols.first[size_t(i) + 1]; ++k) {
                const int32_t wt = cols.weight[size_t(k)];
                const uint8_t* p = row + int64_t(cols.index[size_t(k)]) * C;
                weights += wt;
                for (int c = 0; c < C; ++c) sum[c] += int64_t(wt) * p[c];
            }
            // Each working pixel is rounded to a byte here, so the vertical pass starts from
            // rounded values.
            for (int c = 0; c < C; ++c) o[c] = Normalize(sum[c], weights);
        }
        progress(int((y + 1) * 100 / total));
    }

    const size_t n = size_t(W) * C;
    std::vector<int64_t> acc(n);
    std::vector<uint8_t> line(n);
    // Every working column of a target row shares that row's weights, so whole rows are
    // accumulated at once.
    for (int32_t j = 0; j < H; ++j) {
        std::fill(acc.begin(), acc.end(), 0);
        int64_t weights = 0;
        for (int32_t k = rows.first[size_t(j)]; k < rows.first[size_t(j) + 1]; ++k) {
            const int32_t wt = rows.weight[size_t(k)];
            const uint8_t* r = work.Row(rows.index[size_t(k)]);
            weights += wt;
            for (size_t q = 0; q < n; ++q) acc[q] += int64_t(wt) * r[q];
        }
        for (size_t q = 0; q < n; ++q) line[q] = Normalize(acc[q], weights);
        out(j, line.data());
        progress(int((h + j + 1) * 100 / total));
    }
    return true;
}

// --- area interpolation (rfBilinear, rfBicubic) ---------------------------------

struct TPiece {
    int32_t index;  // source pixel
    double length;  // along the axis
    double f;       // the piece's end within its source pixel (1 at the pixel's far border)
};

// Cuts one axis at every source border and every target border (multiples of
// g). A source border within 0.0001 before a target border counts as reaching
// it; where the two coincide the next target pixel opens with a piece of
// length 0.
std::vector<std::vector<TPiece>> CutAxis(int32_t n, int32_t N, double g) {
    // One list of pieces per target pixel.
    std::vector<std::vector<TPiece>> pieces(static_cast<size_t>(N));
    // pos is the end of the last piece cut, sp the source pixel being cut.
    double pos = 0;
    int32_t sp = 0;
    for (int32_t i = 0; i < N; ++i) {
        // Right border of target pixel i in source units; g is source pixels per target pixel.
        const double target = (i + 1) * g;
        for (;;) {
            const double border = sp + 1;
            // min keeps the index inside the image should sp run past the last pixel.
            const int32_t index = std::min(sp, n - 1);
            // Example n = 3, N = 2, g = 1.5: target 0 gets pieces (0, length 1, f 1) and (1, 0.5,
            // 0.5); target 1 gets (1, 0.5, 1) and (2, 1, 1).
            if (border + 0.0001 >= target) {
                pieces[size_t(i)].push_back({index, target - pos, target - sp});
                pos = target;
                break;
            }
            // The rest of the source pixel: the piece ends on its far border, so f = 1.
            pieces[size_t(i)].push_back({index, border - pos, 1.0});
            pos = border;
            ++sp;
        }
    }
    return pieces;
}

// Cubic convolution kernel with a = -1: 1 at 0, 0 at every other whole number and from |t| = 2 on.
inline double CubicKernel(double t) {
    const double a = std::fabs(t);
    if (a <= 1) return a * a * a - 2 * t * t + 1;
    if (a < 2) return -a * a * a + 5 * t * t - 8 * a + 4;
    return 0;
}

// Cubic convolution of four samples at offsets -1..+2, kept to 0..max.
inline double Cubic(const double v[4], double f, double max) {
    // Weights are the kernel at the distances of the four samples from position f; at f = 0 they
    // are 0, 1, 0, 0 and the result is v[1].
    const double r = CubicKernel(f + 1) * v[0] + CubicKernel(f) * v[1] + CubicKernel(f - 1) * v[2] +
                     CubicKernel(f - 2) * v[3];
    return std::clamp(r, 0.0, max);
}

template <typename TSample, int C>
class TAreaSampler {
public:
    // Interpolation runs only along axes that are being enlarged; with neither, Sample returns the
    // covered pixel, which gives a plain area mean.
    TAreaSampler(const TIEBitmap& src, bool bicubic, bool interpX, bool interpY)
        : m_src(src), m_w(src.Width()), m_h(src.Height()), m_bicubic(bicubic), m_x(interpX), m_y(interpY) {}

    // Rows around `y` (offsets -1..+2), clamped into the image.
    void SetRow(int32_t y) {
        // m_rows[1] is row y, m_rows[0] the row above, m_rows[2] and m_rows[3] the two below; at
        // the edges the edge row repeats.
        for (int k = 0; k < 4; ++k) m_rows[k] = m_src.Scanline(std::clamp(y + k - 1, 0, m_h - 1));
    }

    // fx and fy are the piece's end inside its source pixel, so the value is taken at that point
    // between the pixel and its right or lower neighbour.
    double Sample(int32_t x, int c, double fx, double fy) const {
        if (!m_bicubic) {
            const double p = At(1, x, c);
            if (m_x && m_y)
                return (1 - fy) * ((1 - fx) * p + fx * At(1, x + 1, c)) +
                       fy * ((1 - fx) * At(2, x, c) + fx * At(2, x + 1, c));
            if (m_x) return (1 - fx) * p + fx * At(1, x + 1, c);
            if (m_y) return (1 - fy) * p + fy * At(2, x, c);
            return p;
        }
        if (m_x && m_y) {
            double rows[4];
            // Both axes: four horizontal cubics, each rounded to a whole value, then one vertical
            // cubic through them.
            for (int k = 0; k < 4; ++k) rows[k] = std::nearbyint(CubicAcross(k, x, c, fx));
            return Cubic(rows, fy, kMax);
        }
        if (m_x) return CubicAcross(1, x, c, fx);
        if (m_y) {
            const double v[4] = {At(0, x, c), At(1, x, c), At(2, x, c), At(3, x, c)};
            return Cubic(v, fy, kMax);
        }
        return At(1, x, c);
    }

    // Full scale of the sample type, the upper clamp of every cubic and of the output.
    static constexpr double kMax = sizeof(TSample) == 1 ? 255.0 : 65535.0;

private:
    // The column is clamped, so neighbours beyond an edge repeat the edge pixel; 16-bit samples
    // are read low byte first.
    double At(int k, int32_t x, int c) const {
        x = std::clamp(x, 0, m_w - 1);
        const uint8_t* p = m_rows[k] + (int64_t(x) * C + c) * int64_t(sizeof(TSample));
        if constexpr (sizeof(TSample) == 1)
            return p[0];
        else
            return double(p[0] | p[1] << 8);
    }
    // Horizontal cubic on row k through columns x - 1 to x + 2.
    double CubicAcross(int k, int32_t x, int c, double fx) const {
        const double v[4] = {At(k, x - 1, c), At(k, x, c), At(k, x + 1, c), At(k, x + 2, c)};
        return Cubic(v, fx, kMax);
    }

    const TIEBitmap& m_src;
    int32_t m_w, m_h;
    bool m_bicubic, m_x, m_y;
    // Filled by SetRow, which must run before Sample.
    const uint8_t* m_rows[4] = {};
};

template <typename TSample, int C>
void AreaInterpolate(const TIEBitmap& src, TIEBitmap& dst, bool bicubic, TProgressReport& progress) {
    const int32_t w = src.Width(), h = src.Height(), W = dst.Width(), H = dst.Height();
    // Source pixels per target pixel; below 1 means that axis is enlarged.
    const double gx = double(w) / W, gy = double(h) / H;
    const auto px = CutAxis(w, W, gx), py = CutAxis(h, H, gy);
    TAreaSampler<TSample, C> sampler(src, bicubic, gx < 1, gy < 1);
    // Area of one target pixel in source units; the pieces of each target pixel add up to it, so
    // the result is an area-weighted mean.
    const double area = gx * gy;
    std::vector<double> acc(size_t(W) * C);
    for (int32_t j = 0; j < H; ++j) {
        std::fill(acc.begin(), acc.end(), 0.0);
        // Each vertical piece loads its four rows once and then serves every column.
        for (const TPiece& yp : py[size_t(j)]) {
            // Zero-length pieces from coinciding borders add nothing.
            if (yp.length == 0) continue;
            sampler.SetRow(yp.index);
            for (int32_t i = 0; i < W; ++i)
                for (const TPiece& xp : px[size_t(i)]) {
                    if (xp.length == 0) continue;
                    const double a = xp.length * yp.length;
                    for (int c = 0; c < C; ++c)
                        acc[size_t(i) * C + c] += a * sampler.Sample(xp.index, c, xp.f, yp.f);
                }
        }
        uint8_t* o = dst.Scanline(j);
        for (size_t k = 0; k < acc.size(); ++k) {
            // Example, one row shrunk from 3 to 2 columns (gx = 1.5, gy = 1): target 0 = (1 * p0 +
            // 0.5 * p1) / 1.5, rounded and clamped.
            const double v = std::clamp(std::nearbyint(acc[k] / area), 0.0, TAreaSampler<TSample, C>::kMax);
            if constexpr (sizeof(TSample) == 1) {
                o[k] = uint8_t(v);
            } else {
                // 16-bit targets are written low byte first, matching At.
                o[2 * k] = uint8_t(int32_t(v));
                o[2 * k + 1] = uint8_t(int32_t(v) >> 8);
            }
        }
        progress(int(double(j + 1) / H * 100));
    }
}

// --- projections ---------------------------------------------------------------

// Source block [lo, hi] covered by target index i (at least one pixel).
inline void Block(int32_t i, int32_t n, int32_t N, int32_t& lo, int32_t& hi) {
    // Integer split of n source pixels among N targets, in 64 bits so i * n cannot overflow.
    // Example n = 10, N = 4: 0..1, 2..4, 5..6, 7..9; when enlarging, neighbouring targets share a
    // pixel.
    lo = int32_t(int64_t(i) * n / N);
    hi = std::max(int32_t(int64_t(i + 1) * n / N) - 1, lo);
}

// Each target pixel takes, per channel, the darkest (black wins) or the
// lightest (white wins) value of the block it covers.
template <int C>
void Project(TByteRows& src, int32_t w, int32_t h, int32_t W, int32_t H, bool whiteWins, TRowWriter& out,
             TProgressReport& progress) {
    std::vector<int32_t> lo(static_cast<size_t>(W)), hi(static_cast<size_t>(W));
    for (int32_t i = 0; i < W; ++i) Block(i, w, W, lo[size_t(i)], hi[size_t(i)]);
    std::vector<uint8_t> line(size_t(W) * C);
    for (int32_t j = 0; j < H; ++j) {
        int32_t r0, r1;
        Block(j, h, H, r0, r1);
        // Start from the neutral value of the operation: 0 for max, 255 for min.
        std::fill(line.begin(), line.end(), whiteWins ? 0 : 255);
        for (int32_t y = r0; y <= r1; ++y) {
            const uint8_t* row = src.Row(y);
            for (int32_t i = 0; i < W; ++i)
                for (int32_t x = lo[size_t(i)]; x <= hi[size_t(i)]; ++x)
                    for (int c = 0; c < C; ++c) {
                        uint8_t& v = line[size_t(i) * C + c];
                        // Channels are compared one by one, so an RGB result can combine channels
                        // of different source pixels.
                        v = whiteWins ? std::max(v, row[x * C + c]) : std::min(v, row[x * C + c]);
                    }
        }
        out(j, line.data());
        progress(int((j + 1) * 100.0 / H));
    }
}

// Bilevel projection into ieBW1.
void ProjectBilevel(const TIEBitmap& src, TIEBitmap& dst, bool whiteWins) {
    // Widens the bits to 0/255 bytes, so the projection works on bytes.
    TByteRows rows(src);
    TIEBitmap gray;
    // Intermediate grey raster at the target size.
    if (!AllocateAs(gray, dst.Width(), dst.Height(), ieGray8)) return;
    TRowWriter writer(gray, false);
    TIEProgressFunc none;
    TProgressReport quiet(none);
    // Max and min pick one of the widened values, so every result is 0 or 255.
    Project<1>(rows, src.Width(), src.Height(), dst.Width(), dst.Height(), whiteWins, writer, quiet);
    for (int32_t y = 0; y < dst.Height(); ++y) {
        const uint8_t* g = gray.Scanline(y);
        uint8_t* d = dst.Scanline(y);
        // Clears the row, padding bits included, then sets the bit of each non-zero pixel,
        // leftmost pixel in bit 7.
        std::memset(d, 0, size_t(dst.RowLen()));
        for (int32_t x = 0; x < dst.Width(); ++x)
            if (g[x]) d[x >> 3] |= uint8_t(0x80 >> (x & 7));
    }
}

// --- nearest-neighbour stretch -------------------------------------------------

void StretchPixels(const TIEBitmap& src, TIEBitmap& dst) {
    const int32_t w = src.Width(), h = src.Height(), W = dst.Width(), H = dst.Height();
    // Bytes per pixel; 0 for ieBW1, which takes its own branch below.
    const int bpp = src.BitCount() / 8;
    std::vector<int32_t> xs(static_cast<size_t>(W));
    // Nearest source column floor(i * w / W) in 64 bits. Example w = 3, W = 5: 0, 0, 1, 1, 2.
    for (int32_t i = 0; i < W; ++i) xs[size_t(i)] = int32_t(int64_t(i) * w / W);
    for (int32_t j = 0; j < H; ++j) {
        const uint8_t* s = src.Scanline(int32_t(int64_t(j) * h / H));
        uint8_t* d = dst.Scanline(j);
        if (src.Layout() == ieBW1) {
            // Zero the row, then set the bit of each target pixel whose source bit is set.
            std::memset(d, 0, size_t(dst.RowLen()));
            for (int32_t i = 0; i < W; ++i) {
                const int32_t x = xs[size_t(i)];
                if ((s[x >> 3] >> (7 - (x & 7))) & 1) d[i >> 3] |= uint8_t(0x80 >> (i & 7));
            }
        } else if (bpp == 1) {
            for (int32_t i = 0; i < W; ++i) d[i] = s[xs[size_t(i)]];
        } else {
            for (int32_t i = 0; i < W; ++i)
                std::memcpy(d + int64_t(i) * bpp, s + int64_t(xs[size_t(i)]) * bpp, size_t(bpp));
        }
    }
}

bool StretchInto(const TIEBitmap& src, TIEBitmap& dst, int32_t W, int32_t H) {
    // The target takes the source layout; the palette comes along so index values keep their
    // colours.
    if (!AllocateAs(dst, W, H, src.Layout())) return false;
    if (src.PaletteCount() > 0) src.CopyPaletteTo(dst);
    StretchPixels(src, dst);
    return true;
}

// --- sizes and dispatch ----------------------------------------------------------

void ResolveSize(int32_t w, int32_t h, int32_t& W, int32_t& H) {
    // 0 keeps the current size, -1 asks for the size that keeps the aspect ratio, other negatives
    // count as their magnitude; INT32_MIN has no magnitude in 32 bits, so it becomes INT32_MAX.
    auto fix = [](int32_t v, int32_t current) {
        if (v == 0) return current;
        if (v == INT32_MIN) return INT32_MAX;
        return v < -1 ? -v : v;
    };
    W = fix(W, w);
    H = fix(H, h);
    // Example w = 400, h = 300, W = -1, H = 150: W = 150 * 400 / 300 = 200; both -1 keeps the
    // source size.
    if (W == -1 && H == -1) {
        W = w;
        H = h;
    } else if (W == -1) {
        W = int32_t(std::min<int64_t>(int64_t(H) * w / h, INT32_MAX));
    } else if (H == -1) {
        H = int32_t(std::min<int64_t>(int64_t(W) * h / w, INT32_MAX));
    }
    // A derived side that rounds down to 0 is raised to 1.
    W = std::max(W, 1);
    H = std::max(H, 1);
}

bool ResampleBilevel(const TIEBitmap& src, TIEBitmap& dst, int32_t W, int32_t H, TResampleFilter filter,
                     TProgressReport& progress) {
    const int32_t w = src.Width(), h = src.Height();
    // Projections keep ieBW1; every other filter makes an ieRGB24 grey image from the 0/255
    // widening.
    if (filter == rfProjectBW || filter == rfProjectWB) {
        if (!AllocateAs(dst, W, H, ieBW1)) return false;
        ProjectBilevel(src, dst, filter == rfProjectWB);
        return true;
    }
    if (!AllocateAs(dst, W, H, ieRGB24)) return false;
    TByteRows rows(src);
    TRowWriter writer(dst, true);
    if (filter == rfFastLinear || filter == rfBilinear || filter == rfBicubic) {
        // Enlarging on either side interpolates in both directions.
        if (double(W) / w >= 1 || double(H) / h >= 1)
            return FastLinear<1>(rows, w, h, W, H, true, writer, progress);
        // Both sides shrink: the mean of each box, which can be any grey level.
        BilevelBoxMean(rows, w, h, W, H, writer, progress);
        return true;
    }
    // Filters outside the table fall back to rfTriangle.
    return Contributor<1>(rows, w, h, W, H, IsTableFilter(filter) ? filter : rfTriangle, writer, progress);
}

// Layouts the area routine handles at their own depth, 16-bit ones included.
bool AreaLayout(TIEPixelLayout l) { return l == ieRGB24 || l == ieGray8 || l == ieRGB48 || l == ieGray16; }

bool ResampleColour(const TIEBitmap& source, TIEBitmap& dst, int32_t W, int32_t H, TResampleFilter filter,
                    TProgressReport& progress) {
    const int32_t w = source.Width(), h = source.Height();
    const TIEPixelLayout layout = source.Layout();
    // A source of at most one pixel is simply repeated over the whole target by the stretch.
    const bool single = w <= 1 && h <= 1;
    if (filter == rfBilinear || filter == rfBicubic) {
        if (AreaLayout(layout)) {
            if (!AllocateAs(dst, W, H, layout)) return false;
            if (single) {
                StretchPixels(source, dst);
                return true;
            }
            const bool cubic = filter == rfBicubic;
            switch (layout) {
                case ieRGB24: AreaInterpolate<uint8_t, 3>(source, dst, cubic, progress); break;
                case ieGray8: AreaInterpolate<uint8_t, 1>(source, dst, cubic, progress); break;
                case ieRGB48: AreaInterpolate<uint16_t, 3>(source, dst, cubic, progress); break;
                default: AreaInterpolate<uint16_t, 1>(source, dst, cubic, progress); break;
            }
            return true;
        }
        // Other layouts take the contribution path with the triangle kernel.
        filter = rfTriangle;
    }
    const TIEBitmap* src = &source;
    TIEBitmap rgb;
    if (layout != ieRGB24 && layout != ieGray8) {
        // Every other layout is resampled from its ieRGB24 form (a direct rule,
        // so the source itself is left alone).
        if (!rgb.Allocate(w, h, ieRGB24)) return false;
        rgb.CopyAndConvert(const_cast<TIEBitmap&>(source));
        src = &rgb;
    }
    // The target takes the working layout, so a converted source yields an ieRGB24 target.
    if (!AllocateAs(dst, W, H, src->Layout())) return false;
    if (single) {
        StretchPixels(*src, dst);  // a single pixel fills the target
        return true;
    }
    TByteRows rows(*src);
    TRowWriter writer(dst, false);
    // Grey: table filters take the contribution path; every other filter, the projections
    // included, takes fast linear without forced interpolation.
    if (src->Layout() == ieGray8) {
        if (IsTableFilter(filter)) return Contributor<1>(rows, w, h, W, H, filter, writer, progress);
        return FastLinear<1>(rows, w, h, W, H, false, writer, progress);
    }
    if (filter == rfFastLinear) return FastLinear<3>(rows, w, h, W, H, false, writer, progress);
    if (filter == rfProjectBW || filter == rfProjectWB) {
        Project<3>(rows, w, h, W, H, filter == rfProjectWB, writer, progress);
        return true;
    }
    // Remaining non-table filters fall back to rfTriangle.
    return Contributor<3>(rows, w, h, W, H, IsTableFilter(filter) ? filter : rfTriangle, writer, progress);
}

// The alpha channel goes through the single-plane routine with the same filter.
void ResampleAlpha(const TIEBitmap& source, TIEBitmap& dst, TResampleFilter filter) {
    // Nothing to do without a source alpha or with an empty target.
    const TIEBitmap* alpha = source.ExistingAlphaChannel();
    if (!alpha || alpha->IsEmpty() || dst.IsEmpty()) return;
    const int32_t W = dst.Width(), H = dst.Height();
    // Built apart and handed over only at the end, so on any failure this call leaves the target's
    // alpha channel untouched.
    auto out = std::make_unique<TIEBitmap>();
    TIEBitmap gray;
    const TIEBitmap* plane = alpha;
    // Planes other than ieGray8 and ieBW1 are converted to ieGray8 first.
    if (alpha->Layout() != ieGray8 && alpha->Layout() != ieBW1) {
        if (!gray.Allocate(alpha->Width(), alpha->Height(), ieGray8)) return;
        gray.CopyAndConvert(const_cast<TIEBitmap&>(*alpha));
        plane = &gray;
    }
    if (filter == rfNone) {
        // The nearest stretch keeps the plane's layout, so an ieBW1 alpha stays ieBW1.
        if (!StretchInto(*plane, *out, W, H)) return;
    } else {
        // Any other filter writes an ieGray8 plane.
        if (!AllocateAs(*out, W, H, ieGray8)) return;
        TByteRows rows(*plane);
        TRowWriter writer(*out, false);
        TIEProgressFunc none;
        TProgressReport quiet(none);
        // A one-pixel plane is copied into every target byte.
        if (plane->Width() <= 1 && plane->Height() <= 1) {
            const uint8_t v = rows.Row(0)[0];
            for (int32_t y = 0; y < H; ++y) std::memset(out->Scanline(y), v, size_t(W));
        } else if (IsTableFilter(filter)
                       ? !Contributor<1>(rows, plane->Width(), plane->Height(), W, H, filter, writer, quiet)
                       : !FastLinear<1>(rows, plane->Width(), plane->Height(), W, H, false, writer, quiet)) {
            return;
        }
    }
    // The flag of the source alpha carries over before the target takes ownership of the new
    // plane.
    out->SetAlphaFull(alpha->AlphaFull());
    dst.ReplaceAlphaChannel(std::move(out));
}

}  // namespace

// 0 for filters without a table kernel.
double IEFilterKernel(TResampleFilter filter, double x) {
    return IsTableFilter(filter) ? FilterRow(filter).kernel(x) : 0;
}

double IEFilterSupport(TResampleFilter filter) {
    return IsTableFilter(filter) ? FilterRow(filter).support : 0;
}

bool IEStretchNearest(const TIEBitmap& source, TIEBitmap& target, int32_t newWidth, int32_t newHeight) {
    if (source.IsEmpty()) return false;
    // Stretching into itself or into a platform raster goes through a memory copy that is then
    // assigned to the target.
    if (&source == &target || target.Location() == ieTBitmap) {
        TIEBitmap copy;
        if (!IEStretchNearest(source, copy, newWidth, newHeight)) return false;
        target.Assign(copy);
        // Success means the assignment left the target non-empty.
        return !target.IsEmpty();
    }
    ResolveSize(source.Width(), source.Height(), newWidth, newHeight);
    if (!StretchInto(source, target, newWidth, newHeight)) return false;
    // With rfNone the alpha plane is stretched by the same nearest rule.
    ResampleAlpha(source, target, rfNone);
    return true;
}

bool IEResample(const TIEBitmap& source, TIEBitmap& target, int32_t newWidth, int32_t newHeight,
                TResampleFilter filter, const TIEProgressFunc& progress) {
    if (source.IsEmpty()) return false;
    if (&source == &target || target.Location() == ieTBitmap) {
        // Work in memory; the platform raster takes the result by Assign.
        TIEBitmap result;
        if (!IEResample(source, result, newWidth, newHeight, filter, progress)) return false;
        target.Assign(result);
        return !target.IsEmpty();
    }
    ResolveSize(source.Width(), source.Height(), newWidth, newHeight);
    // Same size: a plain Assign, with no filtering.
    if (newWidth == source.Width() && newHeight == source.Height()) {
        target.Assign(source);
        return !target.IsEmpty();
    }
    // rfNone goes to the nearest stretch, which handles alpha itself.
    if (filter == rfNone) return IEStretchNearest(source, target, newWidth, newHeight);
    TProgressReport report(progress);
    const bool ok = source.Layout() == ieBW1
                        ? ResampleBilevel(source, target, newWidth, newHeight, filter, report)
                        : ResampleColour(source, target, newWidth, newHeight, filter, report);
    if (!ok) return false;
    // The alpha plane follows with the same filter, after the colour pass has set the target size.
    ResampleAlpha(source, target, filter);
    return true;
}

bool IEResampleFastLinear(const TIEBitmap& source, TIEBitmap& target, int32_t newWidth, int32_t newHeight) {
    // The progress argument is left out, so its declared default applies.
    return IEResample(source, target, newWidth, newHeight, rfFastLinear);
}

}  // namespace velmora
