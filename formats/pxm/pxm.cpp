/*
 * Reads and writes the portable anymap kinds P1 to P6. A tokenizer splits the header into words
 * and comments, ReadHeader fills a TPxmHeader, AllocateFor picks the bitmap layout, and
 * TRasterReader converts each row from plain text (P1 to P3) or binary samples (P4 to P6).
 * ProbePXM reads only the header within a token limit. The writer picks P4, P5 or P6 at 8 or 16
 * bits from the parameters and the layout, writes a text header carrying the stored comments, then
 * binary rows built by BuildRow; afterwards BitsPerSample and SamplesPerPixel describe the kind
 * written.
 */
#include "formats/pxm/pxm.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "formats/params.h"
#include "image/bitmap.h"
#include "image/layout_conversion.h"
#include "io/byte_reader.h"
#include "io/progress.h"
#include "io/stream.h"
#include "io/stream_util.h"

namespace velmora {

namespace {

// Characters past 64 are read and dropped; 64 digits already saturate in WordValue and are then
// rejected as too large.
constexpr size_t kMaxWord = 64;  // a longer word is no usable number anyway
constexpr size_t kMaxCommentText = 1024;
constexpr size_t kMaxComments = 1024;  // a header of endless comments keeps the first ones
// Counts comments as well as words, so a probe gives up on a header buried under comments.
constexpr int kProbeTokens = 501;
constexpr int64_t kMaxMaxval = 65535;

// ASCII only, independent of the locale.
inline bool IsAlnum(int c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

struct TToken {
    bool comment = false;
    std::string text;  // the word, or the comment without "#" and surrounding blanks
};

// Removes only spaces and tabs.
std::string Trim(const std::string& s) {
    size_t a = 0, b = s.size();
    while (a < b && (s[a] == ' ' || s[a] == '\t')) ++a;
    while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t')) --b;
    return s.substr(a, b - a);
}

// The next word (a run of letters and digits, with a sign written right in
// front of it; the character that ends it is consumed) or comment ("#" to the
// end of the line). False at the end.
bool NextToken(TIEByteReader& in, TToken& t) {
    // `before` keeps the character just before the word, so a sign right in front of it can be
    // kept.
    int c = -1, before;
    do {
        before = c;
        c = in.Get();
        if (c < 0) return false;
    } while (c != '#' && !IsAlnum(c));
    t.text.clear();
    t.comment = c == '#';
    // A sign in front of a number is kept, so that "-2" is no size of 2.
    if (!t.comment && (before == '-' || before == '+')) t.text += char(before);
    if (t.comment) {
        // Comment characters past kMaxCommentText are dropped; the line end is consumed.
        while ((c = in.Get()) >= 0 && c != '\n' && c != '\r')
            if (t.text.size() < kMaxCommentText) t.text += char(c);
        t.text = Trim(t.text);
        return true;
    }
    // The character ending a word is consumed, so after maxval exactly one separator is skipped
    // and binary raster data starts at the next byte.
    t.text += char(c);
    while ((c = in.Get()) >= 0 && IsAlnum(c))
        if (t.text.size() < kMaxWord) t.text += char(c);
    return true;
}

// A decimal word's value (saturating), or -1 for anything else.
int64_t WordValue(const std::string& w) {
    // "0" gives 0, while "12a", "+5" and "-2" give -1.
    if (w.empty()) return -1;
    int64_t v = 0;
    for (const char c : w) {
        if (c < '0' || c > '9') return -1;
        // Once v passes the threshold it becomes INT64_MAX and stays there for every later digit.
        v = v > (INT64_MAX - 9) / 10 ? INT64_MAX : v * 10 + (c - '0');
    }
    return v;
}

// The next word, skipping comments.
bool NextWord(TIEByteReader& in, TToken& t) {
    while (NextToken(in, t))
        if (!t.comment) return true;
    return false;
}

struct TPxmHeader {
    int magic = 0;  // 1..6
    // width and height stay -1 until read; maxval keeps 1 for the bilevel kinds, which have none.
    int64_t width = -1, height = -1, maxval = 1;
};

// "P1" to "P6" give 1 to 6; anything else, e.g. "P7" or "p5", gives 0.
int MagicOf(const std::string& word) {
    return word.size() == 2 && word[0] == 'P' && word[1] >= '1' && word[1] <= '6' ? word[1] - '0' : 0;
}

// Reads the header; comments go to `comments` when given. False when the
// magic is wrong or the stream ends first.
bool ReadHeader(TIEByteReader& in, TPxmHeader& h, std::vector<std::string>* comments,
                int tokenLimit = INT_MAX) {
    // field counts words only; the first word must be the magic, and a bilevel header ends after 3
    // words while the others need 4. E.g. "P5 # c\n3 2 255" gives comment "c", width 3, height 2,
    // maxval 255. Values are not checked here.
    TToken t;
    int field = 0;
    for (int n = 0; n < tokenLimit && NextToken(in, t); ++n) {
        if (t.comment) {
            if (comments && comments->size() < kMaxComments) comments->push_back(t.text);
            continue;
        }
        switch (field++) {
            case 0:
                h.magic = MagicOf(t.text);
                if (!h.magic) return false;
                break;
            case 1: h.width = WordValue(t.text); break;
            case 2: h.height = WordValue(t.text); break;
            default: h.maxval = WordValue(t.text); break;
        }
        const bool bilevel = h.magic == 1 || h.magic == 4;
        if (field == (bilevel ? 3 : 4)) return true;
    }
    return false;
}

// A sample to 8 or 16 bits, rounded to nearest; samples above maxval count as maxval.
inline uint8_t Scale8(int64_t v, int64_t maxval) {
    // Requires maxval >= 1; e.g. maxval 15, v 7 gives (1785 + 7) / 15 = 119.
    return uint8_t((std::clamp<int64_t>(v, 0, maxval) * 255 + maxval / 2) / maxval);
}
inline uint16_t Scale16(int64_t v, int64_t maxval) {
    return uint16_t((std::clamp<int64_t>(v, 0, maxval) * 65535 + maxval / 2) / maxval);
}

// Bits are most significant first and a set bit is white, e.g. x = 9 sets mask 0x40 in byte 1.
void SetBitWhite(uint8_t* row, int32_t x) { row[x >> 3] |= uint8_t(0x80 >> (x & 7)); }

// The rasters. Each returns false when the data ends before the image does.
class TRasterReader {
public:
    // The cast to int32_t relies on DecodePXM having checked that width fits.
    TRasterReader(TIEByteReader& in, const TPxmHeader& h, TIEBitmap& b, TIEProgressInfo& p)
        : m_in(in), m_h(h), m_bitmap(b), m_progress(p), m_w(int32_t(h.width)) {}

    // An abort ends the loop with true, so no data-ended failure is reported on top of it.
    bool Run() {
        m_progress.Begin(m_bitmap.Height());
        std::vector<uint8_t> raw(RawRowBytes());
        for (int32_t y = 0; y < m_bitmap.Height(); ++y) {
            if (m_progress.Aborted()) return true;
            bool ok;
            if (m_h.magic <= 3) {
                ok = PlainRow(y);
            } else {
                std::fill(raw.begin(), raw.end(), 0);  // a short row keeps what was read
                ok = m_in.Read(raw.data(), raw.size());
                // Converts even after a short read, so the partly read row is kept before false is
                // returned.
                RawRow(raw.data(), y);
            }
            if (!ok) return false;
            m_progress.Advance();
        }
        return true;
    }

private:
    // P4 packs 8 pixels per byte rounding up; P5 has w samples and P6 3 * w, of 2 bytes each when
    // maxval exceeds 255; e.g. P6 with w = 10 and maxval 1023 needs 60 bytes.
    size_t RawRowBytes() const {
        const int64_t samples = m_h.magic == 6 ? 3 * m_h.width : m_h.width;
        if (m_h.magic == 4) return size_t((m_h.width + 7) / 8);
        return size_t(samples * (m_h.maxval > 255 ? 2 : 1));
    }

    bool PlainRow(int32_t y) {
        uint8_t* row = m_bitmap.Scanline(y);
        if (m_h.magic == 1) {
            // Every character other than '0', '1' and '#' is skipped, whitespace included.
            for (int32_t x = 0; x < m_w;) {
                const int c = m_in.Get();
                if (c < 0) return false;
                if (c == '#') {
                    int d;
                    while ((d = m_in.Get()) >= 0 && d != '\n' && d != '\r') {
                    }
                } else if (c == '0' || c == '1') {
                    // In P1 '1' is black, so only '0' sets a bit.
                    if (c == '0') SetBitWhite(row, x);
                    ++x;
                }
            }
            return true;
        }
        // P2 and P3 are always allocated as ieRGB24, so each pixel is written as three bytes, blue
        // first.
        const int channels = m_h.magic == 3 ? 3 : 1;
        TToken t;
        for (int32_t x = 0; x < m_w; ++x) {
            uint8_t rgb[3];
            for (int c = 0; c < channels; ++c) {
                if (!NextWord(m_in, t)) return false;
                // A word that is not a number, or is signed, becomes sample 0.
                rgb[c] = Scale8(std::max<int64_t>(WordValue(t.text), 0), m_h.maxval);
            }
            if (channels == 1) rgb[1] = rgb[2] = rgb[0];
            row[3 * x] = rgb[2];
            row[3 * x + 1] = rgb[1];
            row[3 * x + 2] = rgb[0];
        }
        return true;
    }

    void RawRow(const uint8_t* s, int32_t y) {
        uint8_t* row = m_bitmap.Scanline(y);
        const int64_t maxval = m_h.maxval;
        const bool wide = maxval > 255;
        // Wide samples are big-endian in the file.
        auto sample = [&](int64_t i) { return wide ? int64_t(LoadBE16(s + 2 * i)) : int64_t(s[i]); };
        switch (m_bitmap.Layout()) {
            case ieBW1:
                // The file's 1 is black while the bitmap's set bit is white, hence the inversion.
                for (size_t i = 0; i < RawRowBytes(); ++i) row[i] = uint8_t(~s[i]);
                break;
            case ieGray16:
                // Reaching this layout means maxval > 255, so every sample is wide; ieGray16 and
                // ieRGB48 are stored little-endian.
                for (int32_t x = 0; x < m_w; ++x) StoreLE16(row + 2 * x, Scale16(sample(x), maxval));
                break;
            case ieGray8:
                for (int32_t x = 0; x < m_w; ++x) row[x] = Scale8(sample(x), maxval);
                break;
            case ieRGB48:
                for (int64_t i = 0; i < 3 * int64_t(m_w); ++i)
                    StoreLE16(row + 2 * i, Scale16(sample(i), maxval));
                break;
            default:
                // ieRGB24 takes P5 grey replicated to three bytes, and P6 with red and blue
                // swapped; 16-bit samples falling back here are scaled down, e.g. 0xFFFF becomes
                // 255.
                for (int32_t x = 0; x < m_w; ++x, row += 3) {
                    if (m_h.magic == 5) {
                        row[0] = row[1] = row[2] = Scale8(sample(x), maxval);
                    } else {
                        row[2] = Scale8(sample(3 * x), maxval);
                        row[1] = Scale8(sample(3 * x + 1), maxval);
                        row[0] = Scale8(sample(3 * x + 2), maxval);
                    }
                }
                break;
        }
    }

    TIEByteReader& m_in;
    const TPxmHeader& m_h;
    TIEBitmap& m_bitmap;
    TIEProgressInfo& m_progress;
    int32_t m_w;
};

// The layout for the raster, falling back to 8 bits when the bitmap cannot
// hold 16 (a platform raster holds ieGray16 as ieGray8 and no ieRGB48).
bool AllocateFor(TIEBitmap& bitmap, const TPxmHeader& h, bool native) {
    // DecodePXM has checked that both sides fit in int32_t.
    const int32_t w = int32_t(h.width), ht = int32_t(h.height);
    TIEPixelLayout layout = ieRGB24;
    // An 8-bit P5 is held as grey in ieRGB24; 16-bit layouts need native pixel formats and maxval
    // > 255.
    if (h.magic == 1 || h.magic == 4)
        layout = ieBW1;
    else if (native && h.maxval > 255 && h.magic == 5)
        layout = ieGray16;
    else if (native && h.maxval > 255 && h.magic == 6)
        layout = ieRGB48;
    if (!IEImageSizeAllowed(w, ht, layout)) return false;
    if (bitmap.Allocate(w, ht, layout)) return true;
    // Only ieRGB48 falls back to ieRGB24 when allocation fails; a failed ieGray16 or ieRGB24
    // allocation returns false.
    return layout == ieRGB48 && IEImageSizeAllowed(w, ht, ieRGB24) && bitmap.Allocate(w, ht, ieRGB24);
}

}  // namespace

bool ProbePXM(TStream& stream) {
    TStreamPositionGuard guard(stream);
    TIEByteReader in(stream);
    TPxmHeader h;
    // Only positive sizes are checked here; maxval is checked when decoding.
    return ReadHeader(in, h, nullptr, kProbeTokens) && h.width > 0 && h.height > 0;
}

void DecodePXM(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, bool headerOnly,
               TIEProgressInfo& progress) {
    // Cleared before reading, so only this file's comments remain, even when its header fails.
    params.PxmComments.clear();
    TIEByteReader in(stream);
    TPxmHeader h;
    const bool complete = ReadHeader(in, h, &params.PxmComments);
    // Rejects an incomplete header, sizes outside 1 to INT32_MAX and maxval outside 1 to 65535
    // (which would also make the scaling divide by zero).
    if (!complete || h.width <= 0 || h.height <= 0 || h.width > INT32_MAX || h.height > INT32_MAX ||
        h.maxval < 1 || h.maxval > kMaxMaxval) {
        progress.Abort();
        return;
    }
    params.FreeColorMap();
    params.Width = params.OriginalWidth = int32_t(h.width);
    params.Height = params.OriginalHeight = int32_t(h.height);
    params.SetDpiX(kDefaultDpi);
    params.SetDpiY(kDefaultDpi);
    params.ImageCount = 1;
    const bool bilevel = h.magic == 1 || h.magic == 4;
    const bool color = h.magic == 3 || h.magic == 6;
    // Only binary P5 and P6 report 16 bits, e.g. P5 with maxval 1023 gives 16 while P2 with the
    // same maxval gives 8.
    params.BitsPerSample = bilevel ? 1 : (h.magic >= 5 && h.maxval > 255) ? 16 : 8;
    params.SamplesPerPixel = color ? 3 : 1;
    // Header-only reads stop here with params filled and the bitmap untouched.
    if (headerOnly) return;

    if (!AllocateFor(bitmap, h, params.NativePixelFormat)) {
        progress.Abort();
        return;
    }
    TRasterReader raster(in, h, bitmap, progress);
    if (!raster.Run()) progress.Abort();  // the data ends early: the rows read so far stay
}

// --- writer --------------------------------------------------------------------------

namespace {

// The order matches the magic table in HeaderText.
enum class TPxmOutput { P4, P5, P5Wide, P6, P6Wide };

// True when every pixel is black or white.
bool IsBlackAndWhite(const TIEBitmap& b) {
    for (int32_t y = 0; y < b.Height(); ++y)
        for (int32_t x = 0; x < b.Width(); ++x) {
            const TRGB c = b.ReadPixelAsColor(x, y);
            if (!(c == TRGB{0, 0, 0} || c == TRGB{255, 255, 255})) return false;
        }
    return true;
}

// The kind written. BitsPerSample and SamplesPerPixel choose it when they
// came from an anymap (or the caller). Copied from another format's input
// they only say whether the source had one sample: such a picture whose
// pixels are grey is written grey (bilevel when it had one bit and is black
// and white), not as colour; otherwise the bitmap's layout decides.
TPxmOutput ChooseOutput(const TIEBitmap& b, const TIOParamsVals& p) {
    const TIEPixelLayout layout = b.Layout();
    const int bits = p.BitsPerSample, samples = p.SamplesPerPixel;
    // Parameters from an anymap or unset choose the kind, e.g. bits 16 and samples 3 give P6Wide
    // even for an ieRGB24 bitmap, which BuildRow then stretches; a combination that matches
    // nothing falls through to the layout.
    if (p.FileType == fkUnknown || p.FileType == fkPXM) {
        if ((bits == 1 && samples == 1) || layout == ieBW1) return TPxmOutput::P4;
        if (bits == 8 && samples == 1) return TPxmOutput::P5;
        if (bits == 16 && samples == 1) return TPxmOutput::P5Wide;
        if ((bits == 16 && samples == 3) || layout == ieRGB48) return TPxmOutput::P6Wide;
        if (bits == 8 && samples == 3) return TPxmOutput::P6;
    } else if (samples == 1 && layout == ieRGB24 && b.IsGrayScale()) {
        return bits == 1 && IsBlackAndWhite(b) ? TPxmOutput::P4 : TPxmOutput::P5;
    }
    switch (layout) {
        case ieBW1: return TPxmOutput::P4;
        case ieGray8: return TPxmOutput::P5;
        case ieGray16: return TPxmOutput::P5Wide;
        case ieRGB48: return TPxmOutput::P6Wide;
        default: return TPxmOutput::P6;
    }
}

// E.g. P5, 800 x 600, no comments gives "P5 800 600 255\n"; with comment "hi" it becomes "P5 \n#
// hi\n800 600 255\n"; P4 has no maxval.
std::string HeaderText(TPxmOutput kind, const TIEBitmap& b, const std::vector<std::string>& comments) {
    static const char* const kMagic[] = {"P4 ", "P5 ", "P5 ", "P6 ", "P6 "};
    std::string s = kMagic[int(kind)];
    for (std::string c : comments) {
        // A line break would end the comment and put its rest into the header.
        std::replace(c.begin(), c.end(), '\n', ' ');
        std::replace(c.begin(), c.end(), '\r', ' ');
        s += "\n# " + c + "\n";
    }
    s += std::to_string(b.Width()) + " " + std::to_string(b.Height());
    if (kind == TPxmOutput::P5 || kind == TPxmOutput::P6) s += " 255";
    if (kind == TPxmOutput::P5Wide || kind == TPxmOutput::P6Wide) s += " 65535";
    // A single line end ends the header, matching the one separator the reader consumes before the
    // raster.
    return s + "\n";
}

// One row of the output kind.
void BuildRow(TPxmOutput kind, const TIEBitmap& b, int32_t y, std::vector<uint8_t>& bgr,
              std::vector<uint8_t>& out) {
    const int32_t w = b.Width();
    const uint8_t* s = b.Scanline(y);
    out.clear();
    switch (kind) {
        case TPxmOutput::P4: {
            const int32_t n = (w + 7) / 8;
            // Inverted because the file's 1 is black.
            for (int32_t i = 0; i < n; ++i) out.push_back(uint8_t(~s[i]));
            // Clears the padding bits of the last byte, e.g. w = 10 keeps mask 0xC0.
            if (w % 8) out.back() &= uint8_t(0xFF << (8 - w % 8));
            return;
        }
        case TPxmOutput::P5Wide:
            if (b.Layout() == ieGray16) {
                // Swaps each little-endian sample to big-endian.
                for (int32_t x = 0; x < w; ++x) out.insert(out.end(), {s[2 * x + 1], s[2 * x]});
                return;
            }
            break;
        case TPxmOutput::P6Wide:
            if (b.Layout() == ieRGB48) {
                for (int32_t i = 0; i < 3 * w; ++i) out.insert(out.end(), {s[2 * i + 1], s[2 * i]});
                return;
            }
            if (b.Layout() == ieGray16) {
                // A grey 16-bit pixel becomes three equal big-endian samples.
                for (int32_t x = 0; x < w; ++x)
                    out.insert(out.end(),
                               {s[2 * x + 1], s[2 * x], s[2 * x + 1], s[2 * x], s[2 * x + 1], s[2 * x]});
                return;
            }
            break;
        default: break;
    }
    const bool gray = kind == TPxmOutput::P5 || kind == TPxmOutput::P5Wide;
    const bool wide = kind == TPxmOutput::P5Wide || kind == TPxmOutput::P6Wide;
    // ieGray8 rows are copied as they are; every other layout goes through BGR, grey computed with
    // GrayOf or reordered to red first.
    if (gray && b.Layout() == ieGray8) {
        out.assign(s, s + w);
    } else {
        ReadRowAsBGR(b, y, bgr.data());
        for (int32_t x = 0; x < w; ++x) {
            const uint8_t* p = &bgr[size_t(3 * x)];
            if (gray)
                out.push_back(uint8_t(GrayOf(p[2], p[1], p[0])));
            else
                out.insert(out.end(), {p[2], p[1], p[0]});
        }
    }
    if (wide) {
        // 8-bit samples stretched to 16 bits (v * 257), big-endian.
        const size_t n = out.size();
        out.resize(2 * n);
        // Runs from the end so no byte is read after being overwritten; each v becomes v, v, i.e.
        // v * 257, e.g. 0x80 becomes 0x8080.
        for (size_t i = n; i-- > 0;) out[2 * i] = out[2 * i + 1] = out[i];
    }
}

}  // namespace

void EncodePXM(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TIEProgressInfo& progress) {
    if (bitmap.IsEmpty()) {
        progress.Abort();
        return;
    }
    const TPxmOutput kind = ChooseOutput(bitmap, params);
    TIEBitmap bilevel;
    const TIEBitmap* source = &bitmap;
    // A non-bilevel bitmap bound for P4 is converted into a separate ieBW1 bitmap; the caller's
    // bitmap is untouched.
    if (kind == TPxmOutput::P4 && bitmap.Layout() != ieBW1) {
        if (!bilevel.Allocate(bitmap.Width(), bitmap.Height(), ieBW1)) {
            progress.Abort();
            return;
        }
        bilevel.CopyAndConvert(bitmap);
        source = &bilevel;
    }
    // Updated so the parameters describe the kind actually written.
    params.BitsPerSample = kind == TPxmOutput::P4                                     ? 1
                           : kind == TPxmOutput::P5Wide || kind == TPxmOutput::P6Wide ? 16
                                                                                      : 8;
    params.SamplesPerPixel = kind == TPxmOutput::P6 || kind == TPxmOutput::P6Wide ? 3 : 1;

    const std::string header = HeaderText(kind, *source, params.PxmComments);
    // A short write aborts the progress, which ends the row loop.
    auto put = [&](const void* data, size_t n) {
        if (n > 0 && stream.Write(data, int64_t(n)) != int64_t(n)) progress.Abort();
    };
    put(header.data(), header.size());
    // bgr holds one row of three bytes per pixel for ReadRowAsBGR.
    std::vector<uint8_t> bgr(size_t(source->Width()) * 3), row;
    progress.Begin(source->Height());
    for (int32_t y = 0; y < source->Height() && !progress.Aborted(); ++y) {
        BuildRow(kind, *source, y, bgr, row);
        put(row.data(), row.size());
        progress.Advance();
    }
}

}  // namespace velmora
