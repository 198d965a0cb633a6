// The lossless JPEG decoder on datastreams written here (every precision,
// predictor, point transform and restart interval, long Huffman codes) and
// its refusals. The decoder against dcmtk's is in dicom_oracle_test.cpp.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "formats/dicom/dicom.h"

namespace velmora {
namespace {

// A lossless JPEG writer with one Huffman table whose codes run from 1 bit
// (category 0) to 16 bits (categories 15 and 16).
class LosslessWriter {
public:
    // Writes SOI, an SOF3 frame, one Huffman table, an optional DRI, SOS, the entropy-coded
    // samples, then EOI. m_out is cleared first, and Flush leaves the bit accumulator empty, so
    // one writer can encode several streams in turn.
    std::vector<uint8_t> Encode(const std::vector<uint16_t>& samples, int width, int height, int components,
                                int precision, int predictor, int pt, int restart) {
        m_out.clear();
        Marker(0xD8);
        Segment(0xC3, [&](std::vector<uint8_t>& s) {
            s.push_back(uint8_t(precision));
            Put16(s, uint16_t(height));
            Put16(s, uint16_t(width));
            s.push_back(uint8_t(components));
            // Component ids run from 1, each with 1x1 sampling and quantisation table 0.
            for (int c = 0; c < components; ++c) s.insert(s.end(), {uint8_t(c + 1), 0x11, 0});
        });
        Segment(0xC4, [&](std::vector<uint8_t>& s) {
            // Table class 0, id 0: the DC table that every scan component selects.
            s.push_back(0x00);
            // The counts per length: one code at each length from 1 to 15 and two at 16, which is
            // 17 codes for the symbols 0 to 16.
            for (int len = 1; len <= 16; ++len) s.push_back(len < 16 ? 1 : 2);
            for (int v = 0; v <= 16; ++v) s.push_back(uint8_t(v));
        });
        if (restart) Segment(0xDD, [&](std::vector<uint8_t>& s) { Put16(s, uint16_t(restart)); });
        Segment(0xDA, [&](std::vector<uint8_t>& s) {
            s.push_back(uint8_t(components));
            for (int c = 0; c < components; ++c) s.insert(s.end(), {uint8_t(c + 1), 0x00});
            // Ss carries the predictor, Se is 0, and the point transform sits in the low nibble of
            // the Ah/Al byte.
            s.insert(s.end(), {uint8_t(predictor), 0, uint8_t(pt)});
        });
        // Canonical codes: category k (k < 15) has k + 1 bits.
        uint32_t code = 0;
        // Canonical order: symbol 0 gets 0 (1 bit), symbol 1 gets 10 and symbol 2 gets 110.
        // Category k is k ones followed by a zero, until length 16 holds symbols 15 and 16.
        for (int len = 1; len <= 16; ++len) {
            const int n = len < 16 ? 1 : 2;
            for (int i = 0; i < n; ++i) {
                const int sym = len - 1 + i;
                m_code[sym] = code++;
                m_length[sym] = len;
            }
            code <<= 1;
        }
        std::vector<int32_t> rec(samples.size());
        // Samples are reduced by the point transform before prediction, so the decoder can give
        // back only (s >> pt) << pt.
        for (size_t i = 0; i < samples.size(); ++i) rec[i] = samples[i] >> pt;
        // The first sample's predictor is 2^(P-Pt-1). P=8 with Pt=0 gives 128, and P=16 with Pt=15
        // gives 1.
        const int32_t initial = 1 << (precision - pt - 1);
        // Restarts fall on row starts here; the row after one is predicted
        // as a first row.
        int mcus = 0, rst = 0;
        for (int y = 0; y < height; ++y) {
            bool firstRow = y == 0;
            for (int x = 0; x < width; ++x) {
                // One MCU is one pixel with all its components. With restart equal to the width,
                // this fires at x == 0 of every row after the first.
                if (restart && mcus == restart) {
                    // Flush pads the partial byte with 1 bits before the RST marker; the marker
                    // number cycles 0 to 7.
                    Flush();
                    Marker(uint8_t(0xD0 + rst));
                    rst = (rst + 1) & 7;
                    mcus = 0;
                    firstRow = true;
                }
                for (int c = 0; c < components; ++c) {
                    const auto at = [&](int xx, int yy) {
                        return rec[(size_t(yy) * width + xx) * components + c];
                    };
                    int32_t pred;
                    if (firstRow)
                        pred = x == 0 ? initial : at(x - 1, y);
                    else if (x == 0)
                        pred = at(0, y - 1);
                    else {
                        const int32_t ra = at(x - 1, y), rb = at(x, y - 1), rc = at(x - 1, y - 1);
                        // Indexed by predictor 1 to 7; entry 0 is never used, because predictor 0
                        // is not passed by these tests.
                        const int32_t p[8] = {0,
                                              ra,
                                              rb,
                                              rc,
                                              ra + rb - rc,
                                              ra + ((rb - rc) >> 1),
                                              rb + ((ra - rc) >> 1),
                                              (ra + rb) >> 1};
                        pred = p[predictor];
                    }
                    // The difference is taken modulo 2^16 and mapped to -32768..32767. At 16 bits,
                    // 0 predicted as 65535 gives -65535, and & 0xFFFF makes it 1.
                    int32_t d = (at(x, y) - pred) & 0xFFFF;
                    if (d >= 32768) d -= 65536;
                    // The category is the bit count of |d|, so d = -5 gives 3. -32768 is category
                    // 16, and that code is sent with no extra bits.
                    int cat = 0;
                    if (d == -32768) {
                        cat = 16;
                    } else {
                        for (int a = d < 0 ? -d : d; a; a >>= 1) ++cat;
                    }
                    Bits(m_code[cat], m_length[cat]);
                    // A negative difference is sent as d + 2^cat - 1; d = -5 in category 3 is sent
                    // as 2 (binary 010).
                    if (cat > 0 && cat < 16) Bits(uint32_t(d < 0 ? d + (1 << cat) - 1 : d), cat);
                }
                ++mcus;
            }
        }
        Flush();
        Marker(0xD9);
        return m_out;
    }

private:
    // JPEG fields are big endian.
    static void Put16(std::vector<uint8_t>& s, uint16_t v) {
        s.insert(s.end(), {uint8_t(v >> 8), uint8_t(v)});
    }
    void Marker(uint8_t m) { m_out.insert(m_out.end(), {0xFF, m}); }
    template <class F>
    void Segment(uint8_t m, F fill) {
        std::vector<uint8_t> s;
        fill(s);
        Marker(m);
        Put16(m_out, uint16_t(s.size() + 2));
        m_out.insert(m_out.end(), s.begin(), s.end());
    }
    void Bits(uint32_t v, int n) {
        for (int i = n - 1; i >= 0; --i) {
            m_acc = (m_acc << 1) | ((v >> i) & 1);
            // Bits go in most significant first; each full byte is emitted at once.
            if (++m_bits == 8) Byte();
        }
    }
    void Byte() {
        m_out.push_back(uint8_t(m_acc));
        // A 0xFF data byte is followed by 0x00 so that it cannot be read as a marker.
        if (uint8_t(m_acc) == 0xFF) m_out.push_back(0);
        m_acc = 0;
        m_bits = 0;
    }
    void Flush() {
        while (m_bits) Bits(1, 1);
    }

    std::vector<uint8_t> m_out;
    // m_code and m_length are indexed by category, 0 to 16.
    uint32_t m_code[17] = {}, m_acc = 0;
    int m_length[17] = {}, m_bits = 0;
};

// A smooth picture with noise, so that every predictor has work.
std::vector<uint16_t> Picture(int w, int h, int comps, int precision, unsigned seed) {
    // Seeded, so that each case gives the same picture on every run.
    std::mt19937 rng(seed);
    std::vector<uint16_t> v(size_t(w) * h * comps);
    const int top = (1 << precision) - 1;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < comps; ++c) {
                // A diagonal ramp that wraps modulo 2^precision, plus noise from -4 to 4, clamped
                // to the sample range.
                const int base = (x * 37 + y * 11 + c * 50) % (top + 1);
                const int noise = int(rng() % 9) - 4;
                v[(size_t(y) * w + x) * comps + c] = uint16_t(std::clamp(base + noise, 0, top));
            }
    // Extremes at the corners.
    v[0] = 0;
    v[v.size() - 1] = uint16_t(top);
    return v;
}

TEST(DicomLossless, EveryPrecisionAndPredictorDecodesExactly) {
    for (int precision : {2, 8, 12, 16}) {
        for (int predictor = 1; predictor <= 7; ++predictor) {
            SCOPED_TRACE("precision " + std::to_string(precision) + " predictor " +
                         std::to_string(predictor));
            const int w = 13, h = 9;
            const std::vector<uint16_t> pic =
                Picture(w, h, 1, precision, unsigned(precision * 10 + predictor));
            LosslessWriter writer;
            // Point transform 0 and no restarts, so the samples must come back unchanged.
            const std::vector<uint8_t> data = writer.Encode(pic, w, h, 1, precision, predictor, 0, 0);
            TLosslessJPEGImage out;
            std::string error;
            ASSERT_TRUE(DecodeLosslessJPEG(data.data(), data.size(), out, error)) << error;
            EXPECT_EQ(out.Width, w);
            EXPECT_EQ(out.Height, h);
            EXPECT_EQ(out.Predictor, predictor);
            EXPECT_EQ(out.Samples, pic);
        }
    }
}

TEST(DicomLossless, PointTransformRestartsAndComponents) {
    struct Case {
        int components, precision, predictor, pt, restart;
    };
    // Width 11 makes restart intervals of 11, 22 and 33 fall on row starts, every one, two and
    // three rows. Pt 15 at precision 16 leaves one bit per sample.
    const Case cases[] = {
        {1, 12, 1, 2, 0},  {1, 16, 7, 15, 0}, {1, 16, 4, 0, 11},  // restart every row (width 11)
        {1, 10, 6, 3, 22}, {3, 8, 5, 0, 0},   {3, 8, 1, 1, 33},   // interleaved RGB, restarts
        {1, 16, 2, 4, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.components) + " comps, P" + std::to_string(c.precision) + " SV" +
                     std::to_string(c.predictor) + " Pt" + std::to_string(c.pt) + " Ri" +
                     std::to_string(c.restart));
        const int w = 11, h = 7;
        std::vector<uint16_t> pic = Picture(w, h, c.components, c.precision, 99);
        LosslessWriter writer;
        const std::vector<uint8_t> data =
            writer.Encode(pic, w, h, c.components, c.precision, c.predictor, c.pt, c.restart);
        TLosslessJPEGImage out;
        std::string error;
        ASSERT_TRUE(DecodeLosslessJPEG(data.data(), data.size(), out, error)) << error;
        EXPECT_EQ(out.PointTransform, c.pt);
        EXPECT_EQ(out.RestartInterval, c.restart);
        // The expected samples have their low pt bits cleared; with pt 2, 1023 becomes 1020.
        for (uint16_t& s : pic) s = uint16_t((s >> c.pt) << c.pt);
        EXPECT_EQ(out.Samples, pic);
    }
}

TEST(DicomLossless, DamagedOrForeignStreamsFailWithAReason) {
    LosslessWriter writer;
    const std::vector<uint16_t> pic = Picture(16, 16, 1, 8, 1);
    const std::vector<uint8_t> good = writer.Encode(pic, 16, 16, 1, 8, 1, 0, 0);
    std::vector<uint8_t> baseline = good;
    // Byte 3 is the second byte of the frame marker, after FF D8 and FF.
    baseline[3] = 0xC0;  // the frame marker, SOF0
    // Cut at half its length, inside the entropy-coded data.
    std::vector<uint8_t> cut(good.begin(), good.begin() + long(good.size() / 2));
    std::vector<uint8_t> manyCodes = good;
    // The table's count of 16-bit codes: 2 -> 3 makes 18 codes.
    const size_t dht = 15;  // after SOI and the 13-byte frame segment
    ASSERT_EQ(manyCodes[dht], 0xFF);
    ASSERT_EQ(manyCodes[dht + 1], 0xC4);
    // dht + 4 is the class/id byte, dht + 5 the count for 1-bit codes, and dht + 5 + 15 the count
    // for 16-bit codes. The counts then total 18, while only 17 symbol bytes follow.
    manyCodes[dht + 4 + 1 + 15] = 3;
    // Three 1-bit codes (the 16-bit ones moved to length 1): the codes run
    // past what one bit holds, and past the 8-bit lookup.
    // A frame of 4000 x 4000 samples needs 2 MB of data at least.
    std::vector<uint8_t> oversized = good;
    // The SOF3 body starts at offset 6 with the precision; the height takes bytes 7-8 and the
    // width 9-10.
    for (size_t at : {7, 9}) {  // height and width, after SOI, SOF3 and its length
        oversized[at] = 4000 >> 8;
        oversized[at + 1] = 4000 & 0xFF;
    }
    std::vector<uint8_t> overfull = good;
    // Adds the two 16-bit codes to the 1-bit count, making three, and clears the 16-bit count.
    overfull[dht + 4 + 1] = uint8_t(overfull[dht + 4 + 1] + overfull[dht + 4 + 1 + 15]);
    overfull[dht + 4 + 1 + 15] = 0;
    struct Case {
        const char* name;
        std::vector<uint8_t> data;
        const char* reason;
    };
    const Case cases[] = {
        {"short", std::vector<uint8_t>(good.begin(), good.begin() + 20), "20 bytes"},
        {"baseline", baseline, "not a lossless"},
        {"cut", cut, "ends after"},
        {"18 codes", manyCodes, "18 codes"},
        {"overfull lengths", overfull, "invalid Huffman table"},
        {"oversized frame", oversized, "4000 x 4000 x 1 samples from"},
        {"no image", std::vector<uint8_t>(64, 0), "start-of-image"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TLosslessJPEGImage out;
        std::string error;
        EXPECT_FALSE(DecodeLosslessJPEG(c.data.data(), c.data.size(), out, error));
        // The error text must contain the case's reason as a substring.
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    }
}

}  // namespace
}  // namespace velmora
