// Lossless JPEG (ITU-T T.81 process 14, frame marker SOF3): Huffman-coded
// differences from one of seven predictors, with a point transform and
// restart intervals. The JPEG library of the build reads only the DCT
// processes, so DICOM's lossless syntaxes are decoded here.
#include <array>
#include <cstring>

#include "formats/dicom/dicom.h"
#include "image/bitmap.h"
#include "io/progress.h"

namespace velmora {

namespace {

// Decoding table for one Huffman table id. Codes of up to 8 bits resolve in a single lookup on the
// next 8 bits, and longer ones through per-length canonical ranges. Defined stays false until
// BuildHuffman succeeds, and Scan refuses any table that is not defined.
struct THuffman {
    bool Defined = false;
    // Codes of up to 8 bits: the symbol and the code length by the next 8 bits.
    std::array<uint8_t, 256> LookSymbol{};
    std::array<uint8_t, 256> LookLength{};
    // Longer codes, canonically (T.81 F.2.2.3).
    int32_t MaxCode[18] = {};
    int32_t ValPtr[17] = {};
    int32_t MinCode[17] = {};
    // Values holds Count symbols in code order, and ValPtr[len] is the index of the first symbol
    // of that length.
    uint8_t Values[256] = {};
    int32_t Count = 0;
};

// Builds a table from the 16 code-length counts and the symbols; false when
// the counts do not describe a prefix code.
bool BuildHuffman(const uint8_t bits[16], const uint8_t* values, int32_t count, THuffman& t) {
    // Resetting the table clears the lookup, so an 8-bit window whose LookLength is 0 means no
    // short code starts there.
    t = THuffman{};
    // Tables4 keeps count at 17 at most, well inside the 256 entries of Values.
    std::memcpy(t.Values, values, size_t(count));
    t.Count = count;
    // Canonical assignment makes codes of one length consecutive, and moving to the next length
    // doubles the next free code. With counts 0, 2, 1 for lengths 1 to 3, length 2 gets 00 and 01,
    // and length 3 gets 100.
    int32_t code = 0, k = 0;
    for (int len = 1; len <= 16; ++len) {
        t.ValPtr[len] = k;
        t.MinCode[len] = code;
        const int n = bits[len - 1];
        for (int i = 0; i < n; ++i, ++k, ++code) {
            // Every code of this length must fit in `len` bits; checked before
            // the code indexes the 8-bit lookup.
            if (code >= (1 << len)) return false;
            // A short code fills every lookup slot whose top len bits equal it; for example, the
            // 3-bit code 100 fills the 32 slots 0x80 to 0x9F.
            if (len <= 8) {
                const int shift = 8 - len;
                for (int j = 0; j < (1 << shift); ++j) {
                    t.LookSymbol[size_t((code << shift) | j)] = values[k];
                    t.LookLength[size_t((code << shift) | j)] = uint8_t(len);
                }
            }
        }
        // MaxCode is the last code of this length, which DecodeSymbol compares as a len-bit value.
        t.MaxCode[len] = n ? code - 1 : -1;
        code <<= 1;
    }
    t.MaxCode[17] = 0x7FFFFFFF;
    t.Defined = true;
    return true;
}

// Reads the entropy-coded bits: stuffed zero bytes are dropped, and at a
// marker the reader supplies zero bits, counting how many it made up.
class TBitReader {
public:
    TBitReader(const uint8_t* p, const uint8_t* end) : m_p(p), m_end(end) {}

    // Returns the next n bits (1 to 16 in this file) without consuming them. Fill leaves more than
    // 56 bits buffered, so m_bits never drops below n.
    uint32_t Peek(int n) {
        if (m_bits < n) Fill();
        return uint32_t(m_acc >> (m_bits - n)) & ((1u << n) - 1);
    }
    // Consumes bits that have already been peeked, so the caller must have peeked at least n.
    void Skip(int n) { m_bits -= n; }
    uint32_t Get(int n) {
        if (n == 0) return 0;
        const uint32_t v = Peek(n);
        m_bits -= n;
        return v;
    }
    // Bits the decoder has taken from the zeros supplied past the data (or
    // past a marker): a complete interval needs none.
    int64_t MadeUpBitsUsed() const {
        // m_madeUp counts the zero bytes that were appended. While at least that many bits are
        // still buffered, none of them has been consumed. With 2 made-up bytes, 20 bits left gives
        // 0 used, and 10 bits left gives 6 used.
        const int64_t made = m_madeUp * 8;
        return made > m_bits ? made - m_bits : 0;
    }
    // Drops the buffered bits and expects a restart marker; false when the
    // next marker is not RSTn.
    bool Restart(int expected) {
        // An interval that needed invented bits is incomplete, so its restart is refused as
        // missing.
        if (MadeUpBitsUsed() > 0) return false;
        // The bits left in the last byte before the marker are padding, and they are discarded
        // along with any made-up zeros.
        m_acc = 0;
        m_bits = 0;
        m_madeUp = 0;
        m_atMarker = false;
        while (m_p < m_end && *m_p != 0xFF) ++m_p;  // garbage before the marker
        while (m_p + 1 < m_end && m_p[0] == 0xFF && m_p[1] == 0xFF) ++m_p;
        // RST markers cycle from 0xD0 to 0xD7, so Scan passes the interval count modulo 8 as
        // expected.
        if (m_p + 1 >= m_end || m_p[1] != 0xD0 + expected) return false;
        m_p += 2;
        return true;
    }
    // Position just after the scan (at the next marker).
    const uint8_t* MarkerPosition() {
        // Scans forward from the reader's byte position to the first 0xFF that is followed by
        // neither a stuffed zero nor an RSTn. Run resumes its marker loop from there.
        const uint8_t* p = m_p;
        while (p + 1 < m_end && !(p[0] == 0xFF && p[1] != 0 && (p[1] < 0xD0 || p[1] > 0xD7))) ++p;
        return p;
    }

private:
    // Appends whole bytes until more than 56 bits are held, so a shift by 8 never loses buffered
    // bits. The pair 0xFF 0x00 yields a single 0xFF data byte. An 0xFF followed by anything else
    // stops the reader at that marker, which is then fed as zeros.
    void Fill() {
        while (m_bits <= 56) {
            uint8_t b = 0;
            if (!m_atMarker && m_p < m_end) {
                b = *m_p;
                if (b == 0xFF) {
                    // An 0xFF in the final byte of the buffer is treated as the start of an EOI
                    // marker.
                    const uint8_t next = m_p + 1 < m_end ? m_p[1] : 0xD9;
                    if (next == 0x00) {
                        m_p += 2;
                    } else {
                        // m_atMarker stays set until Restart, so every later byte is a made-up
                        // zero and m_p stays on the 0xFF.
                        m_atMarker = true;
                        b = 0;
                        ++m_madeUp;
                    }
                } else {
                    ++m_p;
                }
            } else {
                ++m_madeUp;
            }
            m_acc = (m_acc << 8) | b;
            m_bits += 8;
        }
    }

    const uint8_t* m_p;
    const uint8_t* m_end;
    uint64_t m_acc = 0;
    int m_bits = 0;
    bool m_atMarker = false;
    int64_t m_madeUp = 0;
};

// The next symbol, or -1 for a code the table does not hold.
int DecodeSymbol(TBitReader& r, const THuffman& t) {
    // A nonzero length in the 8-bit lookup means a code of at most 8 bits starts here.
    const uint32_t look = r.Peek(8);
    if (const int len = t.LookLength[look]) {
        r.Skip(len);
        return t.LookSymbol[look];
    }
    const uint32_t bits16 = r.Peek(16);
    // Otherwise each longer length is tried in turn. With canonical codes, the first length whose
    // range holds the prefix is the correct one.
    for (int len = 9; len <= 16; ++len) {
        const int32_t code = int32_t(bits16 >> (16 - len));
        if (t.MaxCode[len] >= 0 && code <= t.MaxCode[len] && code >= t.MinCode[len]) {
            r.Skip(len);
            const int32_t index = t.ValPtr[len] + code - t.MinCode[len];
            // A code that points past the symbols the table received decodes as invalid rather
            // than reading unset entries.
            return index < t.Count ? t.Values[index] : -1;
        }
    }
    return -1;
}

// Frame data for one component. H and V are used only to refuse subsampled components in an
// interleaved scan. Decoded and PointTransform are set once a scan completes the component.
struct TComponent {
    int Id = 0, H = 1, V = 1;
    int Table = 0;
    int PointTransform = 0;
    bool Decoded = false;
};

// Run walks the marker segments of one datastream and hands them to Frame, Tables4 and Scan.
// Tables and Restart persist across segments, so a table or interval defined before a scan applies
// to it. Every failure goes through Fail, which records the reason and returns false.
struct TDecoder {
    TDecoder(const uint8_t* data, size_t size, TLosslessJPEGImage& out, std::string& error,
             TIEProgressInfo* progress)
        : Data(data), Size(size), Out(out), Error(error), Progress(progress) {}

    const uint8_t* Data;
    size_t Size;
    TLosslessJPEGImage& Out;
    std::string& Error;
    TIEProgressInfo* Progress;
    THuffman Tables[4];
    TComponent Components[4];
    bool HaveFrame = false;
    // The restart interval from DRI, counted in pixels, since Scan decrements it once per x. A
    // value of 0 means the data has no restart markers.
    int32_t Restart = 0;

    bool Fail(const std::string& why) {
        Error = why;
        return false;
    }

    // Reads SOF3: the precision, the height, the width and each component's id and sampling
    // factors, then allocates the whole sample buffer.
    bool Frame(const uint8_t* p, size_t n) {
        if (HaveFrame) return Fail("a second frame header");
        if (n < 6) return Fail("a frame header too short");
        Out.Precision = p[0];
        Out.Height = p[1] << 8 | p[2];
        Out.Width = p[3] << 8 | p[4];
        Out.Components = p[5];
        if (Out.Precision < 2 || Out.Precision > 16)
            return Fail("a sample precision of " + std::to_string(Out.Precision) +
                        " bits (2 to 16 are valid)");
        if (Out.Height == 0) return Fail("the height is given by a DNL marker, which is not supported");
        if (Out.Width == 0) return Fail("a frame width of 0");
        if (Out.Components < 1 || Out.Components > 4)
            return Fail(std::to_string(Out.Components) + " components (1 to 4 are read)");
        // Each component adds three bytes after the six fixed ones, so the length is checked again
        // once the count is known.
        if (n < size_t(6 + 3 * Out.Components)) return Fail("a frame header too short");
        for (int c = 0; c < Out.Components; ++c) {
            Components[c].Id = p[6 + 3 * c];
            Components[c].H = p[7 + 3 * c] >> 4;
            Components[c].V = p[7 + 3 * c] & 15;
        }
        if (!IEBufferSizeAllowed(Out.Width, Out.Height, 16 * Out.Components))
            return Fail("a frame of " + std::to_string(Out.Width) + " x " + std::to_string(Out.Height) +
                        " samples, above the pixel limit");
        // Every sample costs at least one bit (the shortest Huffman code): a
        // frame larger than eight samples per byte of the stream cannot be
        // complete, and is refused before its buffer is made.
        const uint64_t samples = uint64_t(Out.Width) * uint64_t(Out.Height) * uint64_t(Out.Components);
        // For example, 1000 x 1000 x 1 samples from 100000 bytes is 1000000 against 800000, so the
        // frame is refused.
        if (samples > uint64_t(Size) * 8)
            return Fail("a frame of " + std::to_string(Out.Width) + " x " + std::to_string(Out.Height) +
                        " x " + std::to_string(Out.Components) + " samples from " + std::to_string(Size) +
                        " bytes, more than the data can hold");
        // The buffer is zero-filled, so rows a damaged scan never reaches are still defined. Scan
        // trims it if the data runs out.
        Out.Samples.assign(size_t(samples), 0);
        HaveFrame = true;
        return true;
    }

    // Reads every table in the segment. Only class 0 with ids 0 to 3 is accepted, and a later
    // table with the same id replaces the earlier one.
    bool Tables4(const uint8_t* p, size_t n) {
        while (n > 0) {
            if (n < 17) return Fail("a Huffman table segment too short");
            const int cls = p[0] >> 4, id = p[0] & 15;
            if (cls != 0 || id > 3)
                return Fail("a Huffman table of class " + std::to_string(cls) + " id " + std::to_string(id));
            int count = 0;
            for (int i = 0; i < 16; ++i) count += p[1 + i];
            // Scan accepts only the categories 0 to 16, which is 17 symbols.
            if (count > 17)
                return Fail("a Huffman table of " + std::to_string(count) + " codes (17 at most)");
            if (n < size_t(17 + count)) return Fail("a Huffman table segment too short");
            if (!BuildHuffman(p + 1, p + 17, count, Tables[id])) return Fail("an invalid Huffman table");
            p += 17 + count;
            n -= size_t(17 + count);
        }
        return true;
    }

    // Decodes one scan; `end` receives the position after its entropy-coded data.
    bool Scan(const uint8_t* p, size_t n, const uint8_t* dataEnd, const uint8_t*& end) {
        if (!HaveFrame) return Fail("a scan before the frame header");
        if (n < 1) return Fail("a scan header too short");
        // A scan may code only some of the components, and Run checks that every component is
        // coded by exactly one scan.
        const int ns = p[0];
        if (ns < 1 || ns > Out.Components || n < size_t(4 + 2 * ns)) return Fail("an invalid scan header");
        int index[4];
        for (int j = 0; j < ns; ++j) {
            const int id = p[1 + 2 * j];
            int c = 0;
            while (c < Out.Components && Components[c].Id != id) ++c;
            if (c == Out.Components) return Fail("a scan names an unknown component");
            if (Components[c].Decoded) return Fail("a component coded twice");
            // The table selector is the high nibble of the byte, and the low nibble is ignored.
            Components[c].Table = p[2 + 2 * j] >> 4;
            if (Components[c].Table > 3 || !Tables[Components[c].Table].Defined)
                return Fail("a scan uses an undefined Huffman table");
            // In an interleaved scan each pixel carries one sample of every scan component, which
            // holds only when no component is subsampled.
            if (ns > 1 && (Components[c].H != 1 || Components[c].V != 1))
                return Fail("interleaved components with sampling factors other than 1");
            index[j] = c;
        }
        // The predictor selection follows the component list, and the next byte is skipped.
        const int predictor = p[1 + 2 * ns];
        // The point transform is the low four bits of the last byte (Al).
        const int pt = p[3 + 2 * ns] & 15;
        if (predictor < 1 || predictor > 7)
            return Fail("predictor " + std::to_string(predictor) + " (1 to 7 are valid)");
        if (pt >= Out.Precision) return Fail("a point transform of " + std::to_string(pt) + " bits");
        Out.Predictor = predictor;
        Out.PointTransform = pt;
        Out.RestartInterval = Restart;

        const int32_t w = Out.Width, h = Out.Height, nc = Out.Components;
        // The prediction for the first sample of a first row, or after a restart, is half the
        // transformed range. Precision 8 with no point transform gives 1 << 7 = 128, and with pt 2
        // it gives 32.
        const int32_t initial = 1 << (Out.Precision - pt - 1);
        // The entropy-coded data starts right after the 4 + 2*ns header bytes and may run to the
        // end of the datastream.
        TBitReader bits(p + 4 + 2 * ns, dataEnd);
        // Samples are kept at their transformed precision until the end.
        int64_t untilRestart = Restart;
        int restartIndex = 0;
        for (int32_t y = 0; y < h; ++y) {
            // After a restart the rest of that row is predicted as a first row.
            int32_t firstRowFrom = y == 0 ? 0 : w;
            for (int32_t x = 0; x < w; ++x) {
                // An interval ends after Restart pixels, so the check comes before each pixel.
                if (Restart > 0 && untilRestart == 0) {
                    if (!bits.Restart(restartIndex)) return Fail("a restart marker is missing");
                    restartIndex = (restartIndex + 1) & 7;
                    untilRestart = Restart;
                    // From here to the end of the row, samples are predicted as in a first row,
                    // from the left neighbour only.
                    firstRowFrom = x;
                }
                for (int j = 0; j < ns; ++j) {
                    const int c = index[j];
                    const int s = DecodeSymbol(bits, Tables[Components[c].Table]);
                    if (s < 0 || s > 16) return Fail("an invalid Huffman code");
                    int32_t diff;
                    // The symbol s is a magnitude category, and s extra bits give the difference,
                    // where a value below 2^(s-1) is negative. With s = 3, bits 010 (2) give 2 - 7
                    // = -5 and bits 101 (5) give 5. Category 16 stands for 32768 and reads no
                    // extra bits.
                    if (s == 0) {
                        diff = 0;
                    } else if (s == 16) {
                        diff = 32768;
                    } else {
                        diff = int32_t(bits.Get(s));
                        if (diff < (1 << (s - 1))) diff -= (1 << s) - 1;
                    }
                    // Component c of pixel x sits at x*nc + c, and subtracting w*nc reaches the
                    // same sample in the row above.
                    uint16_t* row = &Out.Samples[size_t(y) * w * nc];
                    int32_t pred;
                    // x < firstRowFrom happens only on rows after the first, so the row above
                    // always exists in the other two branches.
                    if (x >= firstRowFrom) {
                        pred = x == firstRowFrom ? initial : row[(x - 1) * nc + c];
                    } else if (x == 0) {
                        pred = row[c - w * nc];  // the sample above
                    } else {
                        // Ra is the left neighbour, Rb the sample above and Rc the sample
                        // above-left.
                        const int32_t ra = row[(x - 1) * nc + c];
                        const int32_t rb = row[x * nc + c - w * nc];
                        const int32_t rc = row[(x - 1) * nc + c - w * nc];
                        switch (predictor) {
                            case 1: pred = ra; break;
                            case 2: pred = rb; break;
                            case 3: pred = rc; break;
                            case 4: pred = ra + rb - rc; break;
                            case 5: pred = ra + ((rb - rc) >> 1); break;
                            case 6: pred = rb + ((ra - rc) >> 1); break;
                            default: pred = (ra + rb) >> 1; break;
                        }
                    }
                    // Sums wrap modulo 2^16, so a difference of 32768 added to any prediction
                    // still fits.
                    row[x * nc + c] = uint16_t((pred + diff) & 0xFFFF);
                }
                // The count is per pixel, not per sample, so an interleaved pixel counts once
                // toward the interval.
                --untilRestart;
            }
            // Zeros made up past the end of the data mean the data ran out.
            if (bits.MadeUpBitsUsed() > 0) {
                // Only complete rows are kept. The row that consumed invented bits is dropped, and
                // Height is set to the rows that remain.
                Out.Height = y;
                Out.Samples.resize(size_t(y) * w * nc);
                return Fail("the data ends after " + std::to_string(y) + " of " + std::to_string(h) +
                            " rows");
            }
            // Cancellation is checked once per row.
            if (Progress && Progress->Aborted()) return Fail("cancelled");
        }
        // Components are marked only after the whole scan succeeds, and Run applies each one's
        // point transform at the end.
        for (int j = 0; j < ns; ++j) {
            Components[index[j]].Decoded = true;
            Components[index[j]].PointTransform = pt;
        }
        // Run continues parsing markers from here, so further scans can code the remaining
        // components.
        end = bits.MarkerPosition();
        return true;
    }

    bool Run() {
        // Refusing datastreams under 32 bytes also keeps the two-byte start-of-image check in
        // bounds.
        if (Size < 32) return Fail("a datastream of " + std::to_string(Size) + " bytes");
        const uint8_t* p = Data;
        const uint8_t* const end = Data + Size;
        if (p[0] != 0xFF || p[1] != 0xD8) return Fail("no start-of-image marker");
        p += 2;
        bool scanned = false;
        while (true) {
            while (p < end && *p != 0xFF) ++p;
            while (p + 1 < end && p[1] == 0xFF) ++p;
            // The loop stops when no full marker remains, and the checks after it decide whether
            // enough was read.
            if (p + 1 >= end) break;
            const uint8_t marker = p[1];
            p += 2;
            if (marker == 0xD9) break;                                           // EOI
            // TEM and the RST markers have no length field, so there is nothing to skip after
            // them.
            if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;  // no segment
            if (end - p < 2) return Fail("a marker segment cut short");
            const size_t len = size_t(p[0] << 8 | p[1]);
            // The length counts its own two bytes, so it must be at least 2 and must fit in what
            // remains.
            if (len < 2 || size_t(end - p) < len) return Fail("a marker segment cut short");
            const uint8_t* body = p + 2;
            const size_t n = len - 2;
            // p moves past the segment before it is handled, and a scan then moves it on to the
            // end of its coded data.
            p += len;
            switch (marker) {
                case 0xC3:
                    if (!Frame(body, n)) return false;
                    break;
                case 0xC4:
                    if (!Tables4(body, n)) return false;
                    break;
                case 0xDD:
                    if (n < 2) return Fail("a restart interval segment too short");
                    // A DRI placed between scans changes the interval for the scans that follow
                    // it.
                    Restart = body[0] << 8 | body[1];
                    break;
                case 0xDA: {
                    const uint8_t* after = nullptr;
                    if (!Scan(body, n, end, after)) return false;
                    scanned = true;
                    p = after;
                    break;
                }
                case 0xC0:
                case 0xC1:
                case 0xC2:
                case 0xC5:
                case 0xC6:
                case 0xC7:
                case 0xC9:
                case 0xCA:
                case 0xCB:
                case 0xCD:
                case 0xCE:
                // SOF3 is the only frame type this decoder reads; every other frame marker is
                // refused.
                case 0xCF: return Fail("not a lossless Huffman-coded frame (SOF3)");
                default: break;  // tables of other processes, APPn, COM
            }
        }
        if (!HaveFrame) return Fail("no lossless frame header");
        if (!scanned) return Fail("no scan");
        for (int c = 0; c < Out.Components; ++c)
            if (!Components[c].Decoded) return Fail("a component has no scan");
        const size_t nc = size_t(Out.Components);
        // Restores full precision by shifting each component's interleaved samples left by that
        // component's point transform; with pt 2, 63 becomes 252.
        for (size_t c = 0; c < nc; ++c) {
            const int pt = Components[c].PointTransform;
            if (pt == 0) continue;
            for (size_t i = c; i < Out.Samples.size(); i += nc)
                Out.Samples[i] = uint16_t(Out.Samples[i] << pt);
        }
        return true;
    }
};

}  // namespace

bool DecodeLosslessJPEG(const uint8_t* data, size_t size, TLosslessJPEGImage& out, std::string& error,
                        TIEProgressInfo* progress) {
    // out is reset first, so after a failure it holds only what this call decoded.
    out = TLosslessJPEGImage{};
    error.clear();
    TDecoder d(data, size, out, error, progress);
    return d.Run();
}

}  // namespace velmora
