/*
 * Fills an already allocated bitmap from headerless samples, and parses the command-line form that
 * describes such data. ReadRawBitmap checks the raw bitmap options against the bitmap's layout and
 * skips the data offset. It then hands the stream to TRawReader, which pulls every row through
 * TSampleSource, a buffer that yields either bytes or text numbers. Interleaved data fill each
 * scanline directly; planar data are read one channel plane after another and scattered into the
 * scanlines. The colour order is settled last, by exchanging the outer samples of each pixel.
 */
#include "formats/raw/raw_bitmap.h"
#include "formats/raw/raw_params.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <vector>

#include "image/bitmap.h"
#include "io/progress.h"
#include "io/rawbitmap_params.h"
#include "io/stream.h"

namespace velmora {

namespace {

// Text numbers longer than this are cut: the rest of the digits start the
// next number.
constexpr int kMaxDigits = 34;

// Bytes and text numbers from a stream, through a buffer of its own.
class TSampleSource {
public:
    explicit TSampleSource(TStream& stream) : m_stream(stream) {}

    // Copies up to `count` bytes; returns how many there were.
    int64_t Bytes(uint8_t* out, int64_t count) {
        int64_t done = 0;
        while (done < count) {
            // A failed refill leaves position and length at zero, so a later call asks the stream
            // again; here the loop simply ends with fewer bytes than asked.
            if (m_pos == m_len && !Fill()) break;
            const int64_t n = std::min<int64_t>(count - done, int64_t(m_len - m_pos));
            // A null `out` only consumes the bytes, which is how row padding is skipped.
            if (out) std::memcpy(out + done, m_buffer + m_pos, size_t(n));
            m_pos += size_t(n);
            done += n;
        }
        return done;
    }

    // The next number in base 10 or 16: characters that are no digit of the
    // base are skipped (for 16 the digits are 0-9 and A-F; lower-case letters
    // separate), then at most kMaxDigits digits are taken. The value wraps
    // modulo 2^64, so longer numbers keep their low bits. False when the data
    // end before a digit.
    bool Number(int base, uint64_t& value) {
        int c = Get();
        while (c >= 0 && Digit(c, base) < 0) c = Get();
        // Only the end of the data stops the skipping, so data made only of separators yield
        // false.
        if (c < 0) return false;
        value = 0;
        int digits = 0;
        // Example in base 10 on "12, 7": the 1 and the 2 give 12, and the comma ends the loop. The
        // comma is put back below, so the next call skips it and reads 7.
        for (int d = Digit(c, base); d >= 0 && digits < kMaxDigits; d = Digit(c, base)) {
            value = value * uint64_t(base) + uint64_t(d);
            ++digits;
            // After the 34th digit nothing more is read, so the following character stays unread
            // and nothing has to be put back.
            if (digits == kMaxDigits) break;
            c = Get();
            if (c < 0) break;
        }
        // m_pos is at least 1 here, because the last Get consumed a byte from the current buffer,
        // so stepping back stays inside it.
        if (c >= 0 && digits < kMaxDigits) --m_pos;  // the separator stays for the next number
        return true;
    }

private:
    // Returns -1 for any character outside the base, including 'a' to 'f'.
    static int Digit(int c, int base) {
        if (c >= '0' && c <= '9') return c - '0';
        if (base == 16 && c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    int Get() {
        if (m_pos == m_len && !Fill()) return -1;
        return m_buffer[m_pos++];
    }

    // Resets position and length before reading, so a failed read leaves an empty buffer rather
    // than stale bytes.
    bool Fill() {
        m_pos = m_len = 0;
        const int64_t got = m_stream.Read(m_buffer, sizeof m_buffer);
        if (got <= 0) return false;
        m_len = size_t(got);
        return true;
    }

    TStream& m_stream;
    uint8_t m_buffer[8192];
    size_t m_pos = 0;
    size_t m_len = 0;
};

// A Channels value of zero marks a layout that ShapeOf does not read.
struct TSampleShape {
    int Channels = 0;
    int SampleBytes = 0;
};

// ieBW1 and iePal8 count as one-byte single samples: bilevel rows are read as packed bytes of
// eight pixels, and palette indices as plain bytes.
TSampleShape ShapeOf(TIEPixelLayout layout) {
    switch (layout) {
        case ieBW1:
        case iePal8:
        case ieGray8: return {1, 1};
        case ieGray16: return {1, 2};
        case ie32f: return {1, 4};
        case ieRGB24: return {3, 1};
        case ieCMYK: return {4, 1};
        case ieRGB48: return {3, 2};
        default: return {};
    }
}

// Bytes of one row of `bitsPerPixel` pixels padded to `alignBits`.
int64_t PaddedRowBytes(int64_t width, int64_t bitsPerPixel, int64_t alignBits) {
    const int64_t bits = width * bitsPerPixel;
    // Example: 10 pixels of 24 bits aligned to 32 bits make 240 bits, rounded up to 256, giving 32
    // bytes, two more than the 30 the pixels use.
    return ((bits + alignBits - 1) / alignBits * alignBits + 7) / 8;
}

// Reads the sample rows for ReadRawBitmap; any end of data becomes a Truncated failure through
// Short.
class TRawReader {
public:
    TRawReader(TStream& stream, TIEBitmap& bitmap, const TIERawBitmapParams& raw, TIEProgressInfo& progress)
        : m_source(stream), m_bitmap(bitmap), m_raw(raw), m_progress(progress) {}

    // Reads `count` samples of `sampleBytes` into `out`; for binary data the
    // padding up to `dataBytes` is then skipped (except after the last row,
    // whose padding a dump may leave out).
    bool Row(uint8_t* out, int64_t count, int sampleBytes, int64_t dataBytes, bool last, int32_t y) {
        // Binary data (format 0) are copied as they lie. Formats 1 and 2 are decimal and
        // hexadecimal text with one number per sample and no padding to skip.
        const int64_t bytes = count * sampleBytes;
        if (m_raw.BmpRawDataFormat == 0) {
            const int64_t got = m_source.Bytes(out, bytes);
            if (got < bytes) return Short(y, "bytes");
            if (!last && dataBytes > bytes) m_source.Bytes(nullptr, dataBytes - bytes);
            return true;
        }
        const int base = m_raw.BmpRawDataFormat == 1 ? 10 : 16;
        for (int64_t i = 0; i < count; ++i) {
            uint64_t v = 0;
            if (!m_source.Number(base, v)) return Short(y, "numbers");
            uint8_t* p = out + i * sampleBytes;
            // Text values keep their low bytes: 300 for a one-byte sample stores 44, and two-byte
            // samples are stored low byte first. Four-byte samples become the float of the integer
            // read.
            switch (sampleBytes) {
                case 1: *p = uint8_t(v); break;
                case 2:
                    p[0] = uint8_t(v);
                    p[1] = uint8_t(v >> 8);
                    break;
                default: {
                    const float f = float(v);
                    std::memcpy(p, &f, sizeof f);
                }
            }
        }
        return true;
    }

    bool Interleaved(const TSampleShape& shape) {
        const int32_t w = m_bitmap.Width(), h = m_bitmap.Height();
        const int64_t bpp = m_bitmap.BitCount();
        // The bitmap's packed row size without padding, divided below into samples: 3 * w for
        // ieRGB24, or (w + 7) / 8 single bytes for ieBW1.
        const int64_t pixelBytes = (int64_t(w) * bpp + 7) / 8;
        const int64_t dataBytes = PaddedRowBytes(w, bpp, m_raw.BmpRawRowAlign);
        m_progress.Begin(h);
        for (int32_t y = 0; y < h; ++y) {
            if (!Row(m_bitmap.Scanline(y), pixelBytes / shape.SampleBytes, shape.SampleBytes, dataBytes,
                     y == h - 1, y))
                return false;
            // Advance returning false means the operation was aborted.
            if (!m_progress.Advance()) return false;
        }
        return true;
    }

    bool Planes(const TSampleShape& shape) {
        const int32_t w = m_bitmap.Width(), h = m_bitmap.Height();
        const int n = shape.Channels, sb = shape.SampleBytes;
        // A plane row holds one sample per pixel, so its padding is computed from 8 * sb bits a
        // pixel, not from the bitmap's bit count.
        const int64_t dataBytes = PaddedRowBytes(w, 8 * sb, m_raw.BmpRawRowAlign);
        std::vector<uint8_t> row(size_t(w) * size_t(sb));
        m_progress.Report(0);
        for (int k = 0; k < n; ++k) {
            for (int32_t y = 0; y < h; ++y) {
                // Only the very last row of the last plane may come without its padding.
                if (!Row(row.data(), w, sb, dataBytes, k == n - 1 && y == h - 1, y)) return false;
                uint8_t* dst = m_bitmap.Scanline(y) + k * sb;
                // Sample k of pixel x goes to byte (x * n + k) * sb of the scanline; for ieCMYK,
                // the third plane fills bytes 2, 6, 10 and so on.
                for (int32_t x = 0; x < w; ++x)
                    std::memcpy(dst + int64_t(x) * n * sb, &row[size_t(x) * sb], sb);
            }
            // Progress moves by whole planes: three planes report 33, 66 and 100.
            m_progress.Report((k + 1) * 100 / n);
            if (m_progress.Aborted()) return false;
        }
        return true;
    }

private:
    // Reports the 1-based row in which the data ran out, and the bitmap's height.
    bool Short(int32_t y, const char* what) {
        m_progress.Fail(TIEResultCode::Truncated, "raw bitmap: the data end in row " + std::to_string(y + 1) +
                                                      " of " + std::to_string(m_bitmap.Height()) +
                                                      " (too few " + what + " for the picture)");
        return false;
    }

    TSampleSource m_source;
    TIEBitmap& m_bitmap;
    const TIERawBitmapParams& m_raw;
    TIEProgressInfo& m_progress;
};

// The first and third sample of every pixel exchanged (R, G, B <-> B, G, R).
void SwapOuterSamples(TIEBitmap& bitmap, int sampleBytes) {
    // Touches every row, so it is called only after all rows were read successfully.
    for (int32_t y = 0; y < bitmap.Height(); ++y) {
        uint8_t* p = bitmap.Scanline(y);
        for (int32_t x = 0; x < bitmap.Width(); ++x, p += 3 * sampleBytes)
            for (int i = 0; i < sampleBytes; ++i) std::swap(p[i], p[2 * sampleBytes + i]);
    }
}

}  // namespace

void ReadRawBitmap(TStream& stream, TIEBitmap& bitmap, const TIERawBitmapParams& raw,
                   TIEProgressInfo& progress) {
    // The bitmap's size and layout are the only description of the data's dimensions, so an empty
    // bitmap cannot be read.
    if (bitmap.IsEmpty()) {
        progress.Fail(TIEResultCode::Invalid,
                      "raw bitmap: the bitmap must be allocated with the data's size and layout first");
        return;
    }
    const TIEPixelLayout layout = bitmap.Layout();
    const TSampleShape shape = ShapeOf(layout);
    if (shape.Channels == 0) {
        progress.Fail(TIEResultCode::Unsupported, "raw bitmap: pixel layout " + std::to_string(int(layout)) +
                                                      " cannot be read from raw data");
        return;
    }
    // Every option is checked before the stream moves, so a rejected call leaves the position
    // unchanged.
    if (raw.BmpRawDataFormat > 2) {
        progress.Fail(TIEResultCode::Invalid, "raw bitmap: data format " +
                                                  std::to_string(raw.BmpRawDataFormat) + " is not 0, 1 or 2");
        return;
    }
    // Number parses digits only, so decimal text for ie32f gives integer-valued floats;
    // hexadecimal text is refused for that layout.
    if (raw.BmpRawDataFormat == 2 && layout == ie32f) {
        progress.Fail(TIEResultCode::Unsupported, "Format unsupported: hexadecimal text for float samples");
        return;
    }
    if (raw.BmpRawPlanar > 1) {
        progress.Fail(TIEResultCode::Invalid,
                      "raw bitmap: planar mode " + std::to_string(raw.BmpRawPlanar) + " is not 0 or 1");
        return;
    }
    if (raw.BmpRawRowAlign <= 0 || raw.BmpRawDataOffset < 0) {
        progress.Fail(TIEResultCode::Invalid, "raw bitmap: row alignment " +
                                                  std::to_string(raw.BmpRawRowAlign) + " and data offset " +
                                                  std::to_string(raw.BmpRawDataOffset) +
                                                  " must be positive and not negative");
        return;
    }
    // The offset counts from the current position, not from the stream's start.
    if (raw.BmpRawDataOffset > 0) stream.Seek(raw.BmpRawDataOffset, soCurrent);

    TRawReader reader(stream, bitmap, raw, progress);
    // A planar request on a one-channel layout is read as interleaved, which for one channel is
    // the same data.
    const bool planar = raw.BmpRawPlanar == 1 && shape.Channels > 1;
    if (!(planar ? reader.Planes(shape) : reader.Interleaved(shape))) return;
    // ieRGB24 keeps blue first and ieRGB48 red first: R, G, B data are turned
    // round for the one, B, G, R data for the other.
    if (layout == ieRGB24 && !raw.BmpRawBGR) SwapOuterSamples(bitmap, 1);
    if (layout == ieRGB48 && raw.BmpRawBGR) SwapOuterSamples(bitmap, 2);
}

// Example: "640x480:rgb24:bgr:align=32:offset=512" splits into five parts. It gives width 640,
// height 480, ieRGB24, B, G, R order, rows padded to 32 bits and 512 bytes skipped.
bool ParseRawBitmapForm(const std::string& form, int32_t& width, int32_t& height, TIEPixelLayout& layout,
                        TIERawBitmapParams& raw, std::string& error) {
    std::vector<std::string> parts;
    for (size_t start = 0;;) {
        const size_t colon = form.find(':', start);
        // With no colon left, npos minus start still reaches past the end, so substr takes the
        // rest of the string.
        parts.push_back(form.substr(start, colon - start));
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    auto number = [](const std::string& s, int32_t& out) {
        const char* end = s.data() + s.size();
        auto [p, ec] = std::from_chars(s.data(), end, out);
        // The whole part must be digits with an optional leading minus; a '+' sign, spaces or
        // trailing text fail.
        return !s.empty() && ec == std::errc() && p == end;
    };
    // parts always has at least one element, so this lookup is valid before the size test. Only
    // the first 'x' separates width from height.
    const size_t x = parts[0].find('x');
    if (parts.size() < 2 || x == std::string::npos || !number(parts[0].substr(0, x), width) ||
        !number(parts[0].substr(x + 1), height) || width <= 0 || height <= 0) {
        error = "the raw data need WIDTHxHEIGHT:LAYOUT, not \"" + form + "\"";
        return false;
    }
    static const std::pair<const char*, TIEPixelLayout> kLayouts[] = {
        {"bw1", ieBW1},     {"pal8", iePal8}, {"gray8", ieGray8}, {"gray16", ieGray16},
        {"rgb24", ieRGB24}, {"32f", ie32f},   {"cmyk", ieCMYK},   {"rgb48", ieRGB48},
    };
    const auto found = std::find_if(std::begin(kLayouts), std::end(kLayouts),
                                    [&](const auto& l) { return parts[1] == l.first; });
    if (found == std::end(kLayouts)) {
        error = "unknown raw layout \"" + parts[1] + "\" (bw1, pal8, gray8, gray16, rgb24, 32f, cmyk, rgb48)";
        return false;
    }
    layout = found->second;
    // Options start from the defaults on each call, and a later option overrides an earlier one,
    // so "dec:hex" ends as hexadecimal.
    raw = TIERawBitmapParams{};
    for (size_t i = 2; i < parts.size(); ++i) {
        const std::string& o = parts[i];
        if (o == "bgr") {
            raw.BmpRawBGR = true;
        } else if (o == "planar") {
            raw.BmpRawPlanar = 1;
        } else if (o == "dec") {
            raw.BmpRawDataFormat = 1;
        } else if (o == "hex") {
            raw.BmpRawDataFormat = 2;
        } else if (o.rfind("align=", 0) == 0 && number(o.substr(6), raw.BmpRawRowAlign) &&
                   raw.BmpRawRowAlign > 0) {
        } else if (o.rfind("offset=", 0) == 0 && number(o.substr(7), raw.BmpRawDataOffset) &&
                   raw.BmpRawDataOffset >= 0) {
        } else {
            // The align and offset branches above do their work in the condition itself, where the
            // number is parsed into the parameter. A non-number, or a value out of range, falls
            // through to this error.
            error = "unknown raw option \"" + o + "\" (bgr, planar, dec, hex, align=BITS, offset=BYTES)";
            return false;
        }
    }
    return true;
}

}  // namespace velmora
