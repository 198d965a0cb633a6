/*
 * Builds a palette of at most 256 entries for an image, maps colours to palette indices, and
 * converts single rows between bit depths. The constructor chooses one strategy from the layout
 * and the content: copy an iePal8 palette, a grey ramp, an exact list when the image has no more
 * distinct colours than were asked for, or otherwise a box split on a 5-5-5 histogram or a
 * self-organising network. The process-wide algorithm setting decides between the last two. The
 * palette is written once, at construction. Index then answers with the same strategy, and
 * ConvertRowDepth calls it for every pixel of a 24-bit source row.
 */
#include "image/quantizer.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "image/bitmap.h"

namespace velmora {

namespace {

// Process-wide settings shared by every quantizer; -1 means choose automatically.
std::atomic<int> g_algorithm{-1};
std::atomic<int> g_samplingQuality{-1};

// A failed split candidate scores this, so it never wins.
constexpr double kFailedSplit = 17523.6;

// Uses the current rounding mode, normally half to even: 2.5 gives 2 and 3.5 gives 4.
double RoundEven(double v) { return std::nearbyint(v); }

int32_t ClampColors(int32_t n) { return std::clamp(n, 1, 256); }

// Colour at pixel x of an ieRGB24 row, as 0x00RRGGBB.
inline uint32_t ColorAt(const uint8_t* row, int32_t x) {
    const uint8_t* p = row + 3 * int64_t(x);
    // Rows store blue, green, red, so bytes 0x40, 0x80, 0xFF give 0x00FF8040.
    return uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
}

// The top 10 bits of the 32-bit product give a slot in the 1024-slot exact table.
inline uint32_t HashColor(uint32_t c) { return (c * 2654435761u) >> 22; }  // 10 bits

}  // namespace

// ---------------------------------------------------------------------------
// Box split on a 5-5-5 histogram.

class TIEQuantizer::TBoxSplit {
public:
    TBoxSplit(const TIEBitmap& rgb24, int32_t colors, TRGB* paletteOut);
    int32_t Index(uint32_t color) const {
        const uint32_t r = (color >> 16) & 0xFF, g = (color >> 8) & 0xFF, b = color & 0xFF;
        // Each channel keeps its top 5 bits: 0x00FF8040 gives r 31, g 16, b 8, so cell 31*1024 +
        // 16*32 + 8 = 32264.
        return m_inverse[(r >> 3) * 1024 + (g >> 3) * 32 + (b >> 3)];
    }

private:
    struct TBox {
        double error = 0;
        // Each mean is a histogram bin number from 0 to 31, not a byte value.
        double mean[3] = {0, 0, 0};  // 5-bit units, channels red, green, blue
        int64_t count = 0;
        uint32_t hist[3][32] = {};
        int lo[3] = {0, 0, 0};     // inclusive
        // Ranges are half-open bin ranges; a new box spans the whole 0..32 cube.
        int hi[3] = {32, 32, 32};  // exclusive
    };

    uint32_t Cell(int r, int g, int b) const { return m_cells[size_t(r * 1024 + g * 32 + b)]; }
    void ComputeStatistics(TBox& box) const;
    void RebuildHistograms(TBox& box) const;
    static void ShrinkRanges(TBox& box);
    bool TrySplitChannel(const TBox& box, int c, TBox& lower, TBox& upper) const;
    bool Split(int32_t index, int32_t newIndex);

    std::vector<uint32_t> m_cells;  // 32 x 32 x 32 counts
    std::vector<TBox> m_boxes;
    // Maps each of the 32768 cells to a palette index.
    std::vector<uint8_t> m_inverse;
    int64_t m_pixels = 0;
};

TIEQuantizer::TBoxSplit::TBoxSplit(const TIEBitmap& rgb24, int32_t colors, TRGB* paletteOut)
    : m_cells(32 * 32 * 32, 0), m_boxes(size_t(colors)), m_inverse(32 * 32 * 32, 0) {
    const int32_t w = rgb24.Width(), h = rgb24.Height();
    // Every error is divided by this count, so errors from different boxes can be compared.
    m_pixels = int64_t(w) * h;
    TBox& first = m_boxes[0];
    for (int32_t y = 0; y < h; ++y) {
        const uint8_t* p = rgb24.Scanline(y);
        for (int32_t x = 0; x < w; ++x, p += 3) {
            const int r = p[2] >> 3, g = p[1] >> 3, b = p[0] >> 3;
            ++m_cells[size_t(r * 1024 + g * 32 + b)];
            ++first.hist[0][r];
            ++first.hist[1][g];
            ++first.hist[2][b];
        }
    }
    first.count = m_pixels;
    ComputeStatistics(first);

    int32_t made = 1;
    // Each pass splits the box with the largest error. A box that cannot be split gets error 0 so
    // it is not picked again. The loop ends early, with fewer than `colors` boxes, once no box has
    // a positive error.
    while (made < colors) {
        int32_t worst = -1;
        double worstError = 0;
        for (int32_t i = 0; i < made; ++i) {
            if (m_boxes[size_t(i)].error > worstError) {
                worstError = m_boxes[size_t(i)].error;
                worst = i;
            }
        }
        if (worst < 0) break;
        if (Split(worst, made))
            ++made;
        else
            m_boxes[size_t(worst)].error = 0;
    }

    // Palette entries past `made` are not written.
    for (int32_t i = 0; i < made; ++i) {
        const TBox& box = m_boxes[size_t(i)];
        // The mean is rounded to a whole bin and scaled back to 0..248: a mean of 15.5 rounds to
        // 16, which gives 128.
        paletteOut[i] = TRGB{uint8_t(RoundEven(box.mean[2]) * 8), uint8_t(RoundEven(box.mean[1]) * 8),
                             uint8_t(RoundEven(box.mean[0]) * 8)};
        // Each cell inside a box's ranges maps to that box. Cells outside every box keep the index
        // 0 they started with.
        for (int r = box.lo[0]; r < box.hi[0]; ++r)
            for (int g = box.lo[1]; g < box.hi[1]; ++g)
                for (int b = box.lo[2]; b < box.hi[2]; ++b)
                    m_inverse[size_t(r * 1024 + g * 32 + b)] = uint8_t(i);
    }
}

void TIEQuantizer::TBoxSplit::ComputeStatistics(TBox& box) const {
    if (box.count == 0) {
        box.error = 0;
        box.mean[0] = box.mean[1] = box.mean[2] = 0;
        return;
    }
    const double n = double(box.count);
    double error = 0;
    for (int c = 0; c < 3; ++c) {
        double sum = 0, squares = 0;
        for (int j = box.lo[c]; j < box.hi[c]; ++j) {
            sum += double(j) * box.hist[c][j];
            squares += double(j) * j * box.hist[c][j];
        }
        box.mean[c] = sum / n;
        // Sum of squares minus n*mean^2 is n times the variance. Two pixels in bins 0 and 2 give
        // sum 2, mean 1, squares 4, so 4 - 1*1*2 = 2.
        error += squares - box.mean[c] * box.mean[c] * n;
    }
    box.error = error / double(m_pixels);
}

void TIEQuantizer::TBoxSplit::RebuildHistograms(TBox& box) const {
    // The counts are taken again from the 3-D cells, because a cut on one channel also changes the
    // other two channels' histograms.
    std::memset(box.hist, 0, sizeof box.hist);
    for (int r = box.lo[0]; r < box.hi[0]; ++r)
        for (int g = box.lo[1]; g < box.hi[1]; ++g)
            for (int b = box.lo[2]; b < box.hi[2]; ++b) {
                const uint32_t n = Cell(r, g, b);
                box.hist[0][r] += n;
                box.hist[1][g] += n;
                box.hist[2][b] += n;
            }
}

void TIEQuantizer::TBoxSplit::ShrinkRanges(TBox& box) {
    for (int c = 0; c < 3; ++c) {
        int lo = box.lo[c], hi = box.hi[c];
        while (lo < hi && box.hist[c][lo] == 0) ++lo;
        while (hi > lo && box.hist[c][hi - 1] == 0) --hi;
        // A channel with no pixels in range keeps its old range, so lo < hi still holds.
        if (lo < hi) {
            box.lo[c] = lo;
            box.hi[c] = hi;
        }
    }
}

// Cuts `box` along channel c where the weighted distance of the lower part's
// running mean from the box mean peaks.
bool TIEQuantizer::TBoxSplit::TrySplitChannel(const TBox& box, int c, TBox& lower, TBox& upper) const {
    const int lo = box.lo[c], hi = box.hi[c];
    if (hi - lo == 1) return false;
    const double mean = box.mean[c];
    const int64_t n = box.count;
    // Cuts are only tried between the midpoint of lo and the mean and the midpoint of the mean and
    // hi. With lo 0, mean 10 and hi 32, that is bins 5 through 21.
    const int s = int(RoundEven((lo + mean) / 2));
    const int e = int(RoundEven((mean + hi) / 2));
    int64_t low = 0;
    for (int j = lo; j < s && j < 32; ++j) low += box.hist[c][j];
    double t = 0, best = -1;
    int cut = -1;
    int64_t lowerCount = 0;
    for (int j = std::max(s, 0); j <= e && j < hi && j < 32; ++j) {
        low += box.hist[c][j];
        // Stopping once every pixel is below the cut means the upper part is never empty.
        if (low == n) break;
        t += double(box.hist[c][j]) * j / double(n);
        // The score grows with the lower part's share of the pixels and with the squared gap
        // between the mean and t.
        const double score = double(low) / double(n - low) * (mean - t) * (mean - t);
        if (score > best) {
            best = score;
            cut = j;
            lowerCount = low;
        }
    }
    if (cut < 0 || lowerCount == 0 || n - lowerCount == 0) return false;
    lower = box;
    upper = box;
    lower.hi[c] = cut + 1;
    upper.lo[c] = cut + 1;
    lower.count = lowerCount;
    upper.count = n - lowerCount;
    RebuildHistograms(lower);
    for (int ch = 0; ch < 3; ++ch)
        for (int j = 0; j < 32; ++j) upper.hist[ch][j] = box.hist[ch][j] - lower.hist[ch][j];
    ShrinkRanges(lower);
    ShrinkRanges(upper);
    ComputeStatistics(lower);
    ComputeStatistics(upper);
    return true;
}

bool TIEQuantizer::TBoxSplit::Split(int32_t index, int32_t newIndex) {
    const TBox& box = m_boxes[size_t(index)];
    TBox bestLower, bestUpper;
    double bestError = kFailedSplit;
    bool found = false;
    for (int c = 0; c < 3; ++c) {
        TBox lower, upper;
        // A channel that cannot be cut scores kFailedSplit, which never beats the starting
        // bestError, so found becomes true only when at least one channel was cut.
        const double error = TrySplitChannel(box, c, lower, upper) ? lower.error + upper.error : kFailedSplit;
        if (error < bestError) {
            bestError = error;
            bestLower = lower;
            bestUpper = upper;
            found = true;
        }
    }
    if (!found) return false;
    // The lower half replaces the old box in place and the upper half takes the next free slot, so
    // the slots from 0 to made-1 stay filled.
    m_boxes[size_t(index)] = bestLower;
    m_boxes[size_t(newIndex)] = bestUpper;
    return true;
}

// ---------------------------------------------------------------------------
// Self-organising network (Kohonen map over the colour cube), trained on a
// sample of the pixels taken with a prime step.

class TIEQuantizer::TNeuralNet {
public:
    TNeuralNet(const TIEBitmap& rgb24, int32_t colors, TRGB* paletteOut);
    int32_t Index(uint32_t color) const;

private:
    struct TNeuron {
        // Channels are fixed point, shifted left by 4, so each runs 0..4095 until Unbias. index is
        // the neuron's palette position.
        int32_t b, g, r, index;
    };
    int32_t Contest(int32_t b, int32_t g, int32_t r);
    void MoveWinner(int32_t alpha, int32_t j, int32_t b, int32_t g, int32_t r);
    void MoveNeighbours(int32_t rad, int32_t j, int32_t b, int32_t g, int32_t r);
    void ComputeRadPower(int32_t rad, int32_t alpha);
    void Learn(const TIEBitmap& rgb24, int factor);
    void Unbias();
    void BuildIndex();

    int32_t m_size;
    std::vector<TNeuron> m_net;
    std::vector<int64_t> m_bias, m_freq;
    std::vector<int32_t> m_radPower;
    // For each green value, the sorted neuron where the Index search starts.
    std::array<int32_t, 256> m_greenIndex{};
};

TIEQuantizer::TNeuralNet::TNeuralNet(const TIEBitmap& rgb24, int32_t colors, TRGB* paletteOut)
    : m_size(colors),
      m_net(size_t(colors)),
      m_bias(size_t(colors), 0),
      m_freq(size_t(colors)),
      m_radPower(size_t(std::max(colors / 8, 1)), 0) {
    for (int32_t i = 0; i < m_size; ++i) {
        // Neurons start evenly spaced along the grey diagonal: with 4 colours they sit at 0, 1024,
        // 2048 and 3072.
        const int32_t v = i * 4096 / m_size;
        m_net[size_t(i)] = TNeuron{v, v, v, 0};
        m_freq[size_t(i)] = 65536 / m_size;
    }
    Learn(rgb24, NetworkSamplingFactor(int64_t(rgb24.Width()) * rgb24.Height()));
    Unbias();
    for (int32_t i = 0; i < m_size; ++i) {
        const TNeuron& n = m_net[size_t(i)];
        // The palette is written before BuildIndex sorts the neurons. Unbias has already set each
        // neuron's index to this slot, so Index results still match this palette.
        paletteOut[i] = TRGB{uint8_t(n.b), uint8_t(n.g), uint8_t(n.r)};
    }
    BuildIndex();
}

int TIEQuantizer::NetworkSamplingFactor(int64_t pixels) {
    const int q = g_samplingQuality.load();
    // A set quality replaces the size rule: quality 100 gives 1 (every pixel) and quality 1 gives
    // trunc(0.99 * 29) + 1 = 29.
    if (q >= 0) return int(std::trunc(double(100 - std::clamp(q, 1, 100)) / 100.0 * 29.0)) + 1;
    if (pixels < 2000) return 1;
    // With no quality set, 150000 pixels gives 148000 * 13 / 148000 + 2 = 15, clamped to 1..30.
    const double f = RoundEven(double(pixels - 2000) * 13.0 / 148000.0 + 2.0);
    return int(std::clamp(f, 1.0, 30.0));
}

// Finds the closest neuron (bestpos) and the closest after the bias penalty
// (the winner), while decaying every neuron's frequency and raising its bias.
// Frequent winners are penalised so that every neuron gets used.
int32_t TIEQuantizer::TNeuralNet::Contest(int32_t b, int32_t g, int32_t r) {
    int64_t bestDist = INT64_MAX, bestBiasDist = INT64_MAX;
    int32_t bestPos = 0, bestBiasPos = 0;
    for (int32_t i = 0; i < m_size; ++i) {
        const TNeuron& n = m_net[size_t(i)];
        const int64_t dist = std::abs(n.b - b) + std::abs(n.g - g) + std::abs(n.r - r);
        if (dist < bestDist) {
            bestDist = dist;
            bestPos = i;
        }
        const int64_t biasDist = dist - (m_bias[size_t(i)] >> 12);
        if (biasDist < bestBiasDist) {
            bestBiasDist = biasDist;
            bestBiasPos = i;
        }
        // Each neuron's frequency decays by 1/1024 per sample, and the decay is added to its bias.
        // The plain nearest neuron then gets +64 frequency and -65536 bias.
        const int64_t betaFreq = m_freq[size_t(i)] >> 10;
        m_freq[size_t(i)] -= betaFreq;
        m_bias[size_t(i)] += betaFreq << 10;
    }
    m_freq[size_t(bestPos)] += 64;
    m_bias[size_t(bestPos)] -= 65536;
    return bestBiasPos;
}

void TIEQuantizer::TNeuralNet::MoveWinner(int32_t alpha, int32_t j, int32_t b, int32_t g, int32_t r) {
    TNeuron& n = m_net[size_t(j)];
    // Moves alpha/1024 of the way toward the sample: n.b 1000, b 2000 and alpha 512 give 1500.
    n.b -= int32_t(int64_t(n.b - b) * alpha / 1024);
    n.g -= int32_t(int64_t(n.g - g) * alpha / 1024);
    n.r -= int32_t(int64_t(n.r - r) * alpha / 1024);
}

void TIEQuantizer::TNeuralNet::MoveNeighbours(int32_t rad, int32_t j, int32_t b, int32_t g, int32_t r) {
    // Neighbours are neurons next to j in array order, not close in colour. They are visited at
    // distance m = 1, 2, ... on both sides, up to rad - 1.
    const int32_t lo = std::max(j - rad, -1), hi = std::min(j + rad, m_size);
    auto move = [&](TNeuron& n, int64_t a) {
        // The divisor 262144 is 1024 * 256, matching alpha's and radpower's scales.
        n.b -= int32_t(int64_t(n.b - b) * a / 262144);
        n.g -= int32_t(int64_t(n.g - g) * a / 262144);
        n.r -= int32_t(int64_t(n.r - r) * a / 262144);
    };
    int32_t up = j + 1, down = j - 1;
    for (int32_t m = 1; up < hi || down > lo; ++m) {
        const int64_t a = m_radPower[size_t(m)];
        if (up < hi) move(m_net[size_t(up++)], a);
        if (down > lo) move(m_net[size_t(down--)], a);
    }
}

void TIEQuantizer::TNeuralNet::ComputeRadPower(int32_t rad, int32_t alpha) {
    const int64_t rad2 = int64_t(rad) * rad;
    for (int32_t m = 0; m < rad; ++m)
        m_radPower[size_t(m)] = int32_t(alpha * (((rad2 - int64_t(m) * m) * 256) / rad2));
}

void TIEQuantizer::TNeuralNet::Learn(const TIEBitmap& rgb24, int factor) {
    const int32_t width = rgb24.Width();
    const int64_t pixels = int64_t(width) * rgb24.Height();
    if (pixels <= 0) return;
    const int64_t lengthCount = pixels * 3;
    const int32_t alphaDec = 30 + (factor - 1) / 3;
    // Only one pixel in `factor` is sampled.
    const int64_t samples = lengthCount / (3 * int64_t(factor));
    const int64_t delta = std::max<int64_t>(samples / 100, 1);
    int32_t alpha = 1024;
    int32_t radius = (m_size / 8) * 64;
    // radius is held in 1/64 units. With 256 colours it starts at 2048, so rad is 32; below 16
    // colours rad is 0 and no neighbours move.
    int32_t rad = radius >= 128 ? radius / 64 : 0;
    ComputeRadPower(rad, alpha);

    // The step is the first of 499, 491 and 487 that does not divide lengthCount, or 503
    // otherwise. Reducing it modulo the pixel count keeps it below that count, so one subtraction
    // wraps pos.
    int64_t step = 503;
    if (lengthCount % 499 != 0)
        step = 499;
    else if (lengthCount % 491 != 0)
        step = 491;
    else if (lengthCount % 487 != 0)
        step = 487;
    step %= pixels;

    int64_t pos = 0;
    for (int64_t i = 1; i <= samples; ++i) {
        const uint8_t* p = rgb24.Scanline(int32_t(pos / width)) + 3 * (pos % width);
        const int32_t b = p[0] << 4, g = p[1] << 4, r = p[2] << 4;
        const int32_t j = Contest(b, g, r);
        MoveWinner(alpha, j, b, g, r);
        if (rad > 0) MoveNeighbours(rad, j, b, g, r);
        pos += step;
        if (pos >= pixels) pos -= pixels;
        // About 100 times per run, the learning rate drops by 1/alphaDec and the radius by 1/30,
        // and the neighbour strengths are recomputed.
        if (i % delta == 0) {
            alpha -= alpha / alphaDec;
            radius -= radius / 30;
            rad = radius >= 128 ? radius / 64 : 0;
            ComputeRadPower(rad, alpha);
        }
    }
}

void TIEQuantizer::TNeuralNet::Unbias() {
    // Rounds the fixed-point value back to a byte: (x + 8) >> 4 rounds to nearest, x above 4087
    // becomes 255, and negatives become 0.
    auto unbias = [](int32_t x) { return x > 4087 ? 255 : std::max((x + 8) >> 4, 0); };
    for (int32_t i = 0; i < m_size; ++i) {
        TNeuron& n = m_net[size_t(i)];
        n.b = unbias(n.b);
        n.g = unbias(n.g);
        n.r = unbias(n.r);
        n.index = i;
    }
}

// Sorts the neurons by green and records, per green value, where the search
// should start.
void TIEQuantizer::TNeuralNet::BuildIndex() {
    int32_t previous = 0, start = 0;
    for (int32_t i = 0; i < m_size; ++i) {
        int32_t smallest = i;
        for (int32_t j = i + 1; j < m_size; ++j)
            if (m_net[size_t(j)].g < m_net[size_t(smallest)].g) smallest = j;
        std::swap(m_net[size_t(i)], m_net[size_t(smallest)]);
        const int32_t v = m_net[size_t(i)].g;
        if (v != previous) {
            // A green value's start is the middle of its run of neurons. Greens with no neuron
            // point at the first neuron of the next run.
            m_greenIndex[size_t(previous)] = (start + i) / 2;
            for (int32_t j = previous + 1; j < v; ++j) m_greenIndex[size_t(j)] = i;
            previous = v;
            start = i;
        }
    }
    m_greenIndex[size_t(previous)] = (start + m_size - 1) / 2;
    // Greens above the largest neuron green start from the last neuron.
    for (int32_t j = previous + 1; j < 256; ++j) m_greenIndex[size_t(j)] = m_size - 1;
}

int32_t TIEQuantizer::TNeuralNet::Index(uint32_t color) const {
    const int32_t r = (color >> 16) & 0xFF, g = (color >> 8) & 0xFF, b = color & 0xFF;
    // The starting distance of 1000 is above the largest possible L1 distance of 765, so the first
    // neuron looked at is always taken.
    int32_t bestDist = 1000, best = -1;
    int32_t up = m_greenIndex[size_t(g)], down = up - 1;
    auto consider = [&](const TNeuron& n, int32_t dist) {
        dist += std::abs(n.b - b);
        if (dist < bestDist) {
            dist += std::abs(n.r - r);
            if (dist < bestDist) {
                bestDist = dist;
                best = n.index;
            }
        }
    };
    while (up < m_size || down >= 0) {
        if (up < m_size) {
            const TNeuron& n = m_net[size_t(up)];
            const int32_t dist = n.g - g;
            // Neurons are sorted by green, so once the green gap alone reaches bestDist, nothing
            // further in that direction can be closer.
            if (dist >= bestDist)
                up = m_size;
            else {
                ++up;
                consider(n, std::abs(dist));
            }
        }
        if (down >= 0) {
            const TNeuron& n = m_net[size_t(down)];
            const int32_t dist = g - n.g;
            if (dist >= bestDist)
                down = -1;
            else {
                --down;
                consider(n, std::abs(dist));
            }
        }
    }
    return best;
}

// ---------------------------------------------------------------------------

int TIEQuantizer::Algorithm() { return g_algorithm.load(); }
// -1 chooses automatically, 0 the network and 1 the box split.
void TIEQuantizer::SetAlgorithm(int algorithm) { g_algorithm = std::clamp(algorithm, -1, 1); }
int TIEQuantizer::SamplingQuality() { return g_samplingQuality.load(); }
void TIEQuantizer::SetSamplingQuality(int quality) {
    // Negative values mean automatic. 0 is stored as is, but NetworkSamplingFactor treats it as 1.
    g_samplingQuality = quality < 0 ? -1 : std::min(quality, 100);
}

TIEQuantizer::~TIEQuantizer() = default;

TIEQuantizer::TIEQuantizer(const TIEBitmap& source, int32_t colors, TRGB* paletteOut)
    : m_colors(ClampColors(colors)) {
    if (source.IsEmpty()) return;
    const TIEPixelLayout layout = source.Layout();
    if (layout == iePal8) {
        m_sourcePalette.assign(source.Palette(), source.Palette() + source.PaletteCount());
        // Only the first m_colors entries are written out, so a larger source palette is cut off.
        const int32_t n = std::min<int32_t>(m_colors, source.PaletteCount());
        std::copy_n(m_sourcePalette.begin(), n, paletteOut);
        m_gray = source.IsGrayScale();
        m_strategy = qsOwnPalette;
        return;
    }
    const bool grayLayout = layout == ieBW1 || layout == ieGray8 || layout == ieGray16 || layout == ie32f;
    if (grayLayout) {
        m_gray = true;
        m_strategy = qsGrayRamp;
        for (int32_t i = 0; i < m_colors; ++i) {
            // An evenly spaced ramp: 4 colours give 0, 64, 128 and 192.
            const auto v = uint8_t(std::trunc(256.0 / m_colors * i));
            paletteOut[i] = TRGB{v, v, v};
        }
        return;
    }
    if (layout == ieRGB24) {
        Build(source, paletteOut);
        return;
    }
    // A colour image in another layout (ieRGB32, ieRGB48, ieCMYK, ieCIELab) is
    // quantized from its ieRGB24 form rather than given an empty palette.
    TIEBitmap rgb;
    if (!rgb.Allocate(source.Width(), source.Height(), ieRGB24)) return;
    rgb.CopyAndConvert(const_cast<TIEBitmap&>(source));  // direct rule: source unchanged
    Build(rgb, paletteOut);
}

void TIEQuantizer::Build(const TIEBitmap& rgb24, TRGB* paletteOut) {
    m_gray = rgb24.IsGrayScale();
    if (m_gray) {
        m_strategy = qsGrayRamp;
        for (int32_t i = 0; i < m_colors; ++i) {
            const auto v = uint8_t(std::trunc(256.0 / m_colors * i));
            paletteOut[i] = TRGB{v, v, v};
        }
        return;
    }
    if (TryExactList(rgb24)) {
        m_strategy = qsExactList;
        for (size_t i = 0; i < m_exact.size(); ++i) paletteOut[i] = ColorToRGB(m_exact[i]);
        return;
    }
    int algorithm = g_algorithm.load();
    // Automatic mode uses the box split below 128 colours and the network otherwise.
    if (algorithm < 0) algorithm = m_colors < 128 ? 1 : 0;
    if (algorithm == 1) {
        m_strategy = qsBoxSplit;
        m_boxSplit = std::make_unique<TBoxSplit>(rgb24, m_colors, paletteOut);
    } else {
        m_strategy = qsNeuralNet;
        m_network = std::make_unique<TNeuralNet>(rgb24, m_colors, paletteOut);
    }
}

bool TIEQuantizer::TryExactList(const TIEBitmap& rgb24) {
    // Keys are stored as colour + 1, so 0 marks an empty slot and black (0) can still be stored.
    // At most 256 of the 1024 slots are ever used, so probing always reaches an empty slot.
    m_exactKeys.assign(1024, 0);
    m_exactPos.assign(1024, -1);
    const int32_t w = rgb24.Width(), h = rgb24.Height();
    uint32_t last = 0xFFFFFFFFu;
    for (int32_t y = 0; y < h; ++y) {
        const uint8_t* row = rgb24.Scanline(y);
        for (int32_t x = 0; x < w; ++x) {
            const uint32_t c = ColorAt(row, x);
            // A run of identical neighbouring pixels is looked up only once.
            if (c == last) continue;
            last = c;
            if (ExactIndex(c) >= 0) continue;
            // A new colour arriving when the list is already full means there are more distinct
            // colours than m_colors, so the list is dropped and another strategy is used.
            if (int32_t(m_exact.size()) == m_colors) {
                m_exact.clear();
                m_exactKeys.clear();
                m_exactPos.clear();
                return false;
            }
            uint32_t slot = HashColor(c);
            while (m_exactKeys[slot] != 0) slot = (slot + 1) & 1023;
            m_exactKeys[slot] = c + 1;
            m_exactPos[slot] = int16_t(m_exact.size());
            m_exact.push_back(c);
        }
    }
    return true;
}

int32_t TIEQuantizer::ExactIndex(uint32_t color) const {
    for (uint32_t slot = HashColor(color);; slot = (slot + 1) & 1023) {
        // Returns -1 for a colour that is not in the list.
        if (m_exactKeys[slot] == 0) return -1;
        if (m_exactKeys[slot] == color + 1) return m_exactPos[slot];
    }
}

int32_t TIEQuantizer::Index(uint32_t color) const {
    color &= 0xFFFFFF;
    if (m_strategy == qsExactList) return ExactIndex(color);
    if (m_strategy == qsOwnPalette) {
        // Searched before the grey rule: a grey palette need not be a ramp.
        const TRGB c = ColorToRGB(color);
        const int32_t n = std::min<int32_t>(m_colors, int32_t(m_sourcePalette.size()));
        for (int32_t i = 0; i < n; ++i)
            if (m_sourcePalette[size_t(i)] == c) return i;
        // An unmatched colour returns m_colors, which is one past the copied entries.
        return m_colors;
    }
    // The grey ramp's index comes from the red byte: with 16 colours, red 200 gives 200 * 16 / 256
    // = 12.
    if (m_gray) return int32_t(((color >> 16) & 0xFF) * uint32_t(m_colors) / 256);
    if (m_network) return m_network->Index(color);
    if (m_boxSplit) return m_boxSplit->Index(color);
    return 0;
}

// ---------------------------------------------------------------------------

namespace {

inline void PutBit(uint8_t* dest, int32_t i, bool v) {
    // Only ORs bits in, so dest must be zeroed first.
    if (v) dest[i >> 3] |= uint8_t(0x80 >> (i & 7));
}
inline void PutNibble(uint8_t* dest, int32_t i, uint8_t v) {
    dest[i >> 1] |= (i & 1) ? uint8_t(v & 0x0F) : uint8_t(v << 4);
}
inline uint8_t Nibble(const uint8_t* src, int32_t i) {
    return (i & 1) ? src[i >> 1] & 0x0F : src[i >> 1] >> 4;
}
inline bool Bit(const uint8_t* src, int32_t i) { return (src[i >> 3] >> (7 - (i & 7))) & 1; }
inline void PutEntry(uint8_t* dest, int32_t i, const TRGB* palette, int index) {
    const TRGB& c = palette[index & 0xFF];
    dest[3 * i] = c.b;
    dest[3 * i + 1] = c.g;
    dest[3 * i + 2] = c.r;
}

// Unpadded byte count: width 10 is 2 bytes at 1 bit and 5 bytes at 4 bits. Any other depth gives
// 0.
int32_t DepthRowLength(int bits, int32_t width) {
    switch (bits) {
        case 1: return (width + 7) / 8;
        case 4: return (width + 1) / 2;
        case 8: return width;
        case 24: return 3 * width;
        default: return 0;
    }
}

}  // namespace

int32_t ConvertRowDepth(const uint8_t* src, uint8_t* dest, int sourceBits, const TIEQuantizer* q,
                        const TRGB* palette, uint16_t width, int destBits) {
    const int32_t w = width;
    const int32_t length = DepthRowLength(destBits, w);
    // PutBit and PutNibble only OR bits in, so 1- and 4-bit destinations are cleared first.
    if (destBits == 1 || destBits == 4) std::memset(dest, 0, size_t(length));
    // A 24-bit source has no indices of its own; with no quantizer every pixel becomes index 0.
    auto index = [&](int32_t x) { return q ? q->Index(ColorAt(src, x)) : 0; };
    // The case is sourceBits*100 + destBits, so 24 to 4 bits is 2404 and 8 to 1 bit is 801.
    const int pair = sourceBits * 100 + destBits;
    switch (pair) {
        case 2404:
            for (int32_t x = 0; x < w; ++x) PutNibble(dest, x, uint8_t(index(x)));
            break;
        case 2408:
            for (int32_t x = 0; x < w; ++x) dest[x] = uint8_t(index(x));
            break;
        case 2424: std::memcpy(dest, src, size_t(3 * w)); break;
        case 3224:
            for (int32_t x = 0; x < w; ++x) std::memcpy(dest + 3 * x, src + 4 * x, 3);
            break;
        case 801:
            // Any non-zero byte becomes bit 1.
            for (int32_t x = 0; x < w; ++x) PutBit(dest, x, src[x] != 0);
            break;
        case 808: std::memcpy(dest, src, size_t(w)); break;
        case 824:
            // Without a palette, a 24-bit destination is left unwritten.
            if (palette)
                for (int32_t x = 0; x < w; ++x) PutEntry(dest, x, palette, src[x]);
            break;
        case 101: std::memcpy(dest, src, size_t((w + 7) / 8)); break;
        case 104:
            for (int32_t x = 0; x < w; ++x) PutNibble(dest, x, Bit(src, x));
            break;
        case 108:
            for (int32_t x = 0; x < w; ++x) dest[x] = Bit(src, x);
            break;
        case 124:
            if (palette)
                for (int32_t x = 0; x < w; ++x) PutEntry(dest, x, palette, Bit(src, x));
            break;
        case 404: std::memcpy(dest, src, size_t((w + 1) / 2)); break;
        case 408:
            for (int32_t x = 0; x < w; ++x) dest[x] = Nibble(src, x);
            break;
        case 424:
            if (palette)
                for (int32_t x = 0; x < w; ++x) PutEntry(dest, x, palette, Nibble(src, x));
            break;
        // Other depth pairs write nothing beyond the clearing above, yet still return the
        // destination length.
        default: break;
    }
    return length;
}

}  // namespace velmora
