// The DICOM reader: the element walk, the frames of the pixel data, the
// decoders of the transfer syntaxes and the value pipeline.
#include "formats/dicom/dicom.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "formats/jpeg/jpeg.h"
#include "formats/params.h"
#include "image/bitmap.h"
#include "io/progress.h"
#include "io/stream.h"
#include "io/stream_util.h"

namespace velmora {

namespace {

// A length field of all ones marks an element or item whose end is found by a delimiter instead of
// by counting bytes.
constexpr uint32_t kUndefinedLength = 0xFFFFFFFF;
// Bounds the recursion of SkipUndefined through nested undefined-length sequences.
constexpr int kMaxNesting = 32;

// True when two header bytes spell a listed representation code. Header uses it on bytes 4 and 5
// to tell an explicit element from an implicit one, whose bytes there are part of its length.
bool IsVR(uint8_t a, uint8_t b) {
    static const char* const kVRs[] = {"AE", "AS", "AT", "CS", "DA", "DS", "DT", "FD", "FL", "IS", "LO", "LT",
                                       "OB", "OD", "OF", "OL", "OV", "OW", "PN", "SH", "SL", "SQ", "SS", "ST",
                                       "SV", "TM", "UC", "UI", "UL", "UN", "UR", "US", "UT", "UV"};
    for (const char* vr : kVRs)
        if (vr[0] == a && vr[1] == b) return true;
    return false;
}

// Explicit representations with a 32-bit length after two reserved bytes.
bool HasLongLength(const std::string& vr) {
    // For these codes the header is 12 bytes: tag, code, two reserved bytes and a 32-bit length.
    // Other codes keep a 16-bit length at bytes 6 and 7.
    static const char* const kLong[] = {"OB", "OD", "OF", "OL", "OV", "OW", "SQ",
                                        "SV", "UC", "UN", "UR", "UT", "UV"};
    for (const char* v : kLong)
        if (vr == v) return true;
    return false;
}

std::string Trimmed(const std::string& s) {
    // Bytes up to 32 (spaces, NULs and control bytes) are stripped from both ends, which also
    // removes the padding of text values.
    size_t a = 0, b = s.size();
    while (a < b && (uint8_t(s[a]) <= 32)) ++a;
    while (b > a && (uint8_t(s[b - 1]) <= 32)) --b;
    return s.substr(a, b - a);
}

std::string Upper(std::string s) {
    // Only ASCII letters change; every other byte passes through as it is.
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = char(c - 32);
    return s;
}

// The first value of a multi-valued text ("40\\400" gives "40").
std::string FirstValue(const std::vector<uint8_t>& data) {
    std::string s(data.begin(), data.end());
    // The value is cut at its first NUL, then at its first backslash, and then trimmed, so "
    // 40\400 " gives "40".
    const size_t nul = s.find('\0');
    if (nul != std::string::npos) s.resize(nul);
    const size_t bs = s.find('\\');
    if (bs != std::string::npos) s.resize(bs);
    return Trimmed(s);
}

bool ParseDecimal(const std::vector<uint8_t>& data, double& out) {
    const std::string s = FirstValue(data);
    // On any failure `out` keeps its earlier value, and Apply relies on this for defaults. strtod
    // takes a leading number, so "1.5 mm" reads 1.5; text without digits, infinities and NaN are
    // refused.
    if (s.empty()) return false;
    char* end = nullptr;
    const double v = std::strtod(s.c_str(), &end);
    if (end == s.c_str() || !std::isfinite(v)) return false;
    out = v;
    return true;
}

// The state of one walk.
struct TWalk {
    TWalk(TStream& stream, TIOParamsVals& params, TIEProgressInfo& progress)
        : Stream(stream), Params(params), Progress(progress) {}

    TStream& Stream;
    TIOParamsVals& Params;
    TIEProgressInfo& Progress;
    // Set by Walk to the stream size; every length is checked against it before a seek or a read.
    int64_t End = 0;
    bool BigEndian = false;  // the data set after the meta group
    // The transfer syntax UID. It stays empty when the file has no such element, and
    // IsNativeSyntax treats that as native.
    std::string Syntax;
    std::string Photometric;
    // Defaults for missing elements: one sample and one frame, and Slope 1 with Intercept 0 leaves
    // the stored values unchanged.
    int32_t Samples = 1, Planar = 0, Frames = 1, Rows = 0, Columns = 0;
    int32_t BitsAllocated = 0, BitsStored = 0, PixelRepresentation = 0;
    // A window is applied only when both the centre and the width parsed.
    bool HaveCentre = false, HaveWidth = false;
    double Centre = 0, Width = 0, Intercept = 0, Slope = 1;
    // Palette colour look-up tables: entries, first value mapped, bits per
    // entry, and the entries (red, green, blue).
    uint32_t PaletteDescriptor[3][3] = {};
    bool HaveDescriptor[3] = {};
    std::vector<uint8_t> PaletteData[3];
    // Set by any segmented table element; PaletteUsable then refuses the image.
    bool SegmentedPalette = false;
    // The pixel data element: where its value starts and its length.
    int64_t PixelStart = -1;
    uint32_t PixelLength = 0;
    std::string PixelVR;

    // Meta elements (group 2) are always little-endian; all others follow BigEndian.
    uint16_t U16(const uint8_t* p, bool meta) const { return BigEndian && !meta ? LoadBE16(p) : LoadLE16(p); }
    uint32_t U32(const uint8_t* p, bool meta) const { return BigEndian && !meta ? LoadBE32(p) : LoadLE32(p); }

    // Records the failure on the progress with a "DICOM: " prefix and returns false, so callers
    // can return its result directly.
    bool Fail(TIEResultCode code, const std::string& why) {
        Progress.Fail(code, "DICOM: " + why);
        return false;
    }

    // Reads one element header: tag, representation and length.
    bool Header(uint16_t& group, uint16_t& element, std::string& vr, uint32_t& length) {
        uint8_t b[8];
        // Every element header starts with 8 bytes: group and element, then either a code with a
        // 16-bit length or a 32-bit length.
        if (!ReadExact(Stream, b, 8)) return false;
        group = LoadLE16(b);
        element = LoadLE16(b + 2);
        // The tag is first read little-endian so that group 2 is recognised in any syntax; other
        // groups are read again big-endian when the data set is big-endian.
        if (group != 2 && BigEndian) {
            group = LoadBE16(b);
            element = LoadBE16(b + 2);
        }
        const bool meta = group == 2;
        // The dictionary's representation serves implicit elements. An answer of "!!" forces the
        // implicit reading even when bytes 4 and 5 spell a code.
        vr = DicomDictionaryVR(group, element);
        // Meta elements are always explicit; others are explicit when bytes 4 and 5 spell a code
        // that IsVR lists.
        const bool explicitVR = vr != "!!" && (meta || IsVR(b[4], b[5]));
        if (explicitVR) {
            vr.assign(reinterpret_cast<const char*>(b + 4), 2);
            if (HasLongLength(vr)) {
                uint8_t l[4];
                // The long form's length follows the first 8 bytes, so the element's value starts
                // 12 bytes after its tag.
                if (!ReadExact(Stream, l, 4)) return false;
                length = U32(l, meta);
            } else {
                length = U16(b + 6, meta);
            }
        } else {
            // In the implicit case, bytes 4 to 7 are the length and vr keeps the dictionary's
            // answer.
            length = U32(b + 4, meta);
        }
        return true;
    }

    // Skips the items of a sequence (or the fragments of encapsulated data)
    // of undefined length up to its delimiter, nested ones included.
    bool SkipUndefined(int depth) {
        // Each nested undefined length recurses once; nesting deeper than kMaxNesting fails
        // instead of exhausting the call stack.
        if (depth > kMaxNesting) return Fail(TIEResultCode::Invalid, "sequences nested too deeply");
        while (true) {
            uint16_t g, e;
            std::string vr;
            uint32_t length;
            if (!Header(g, e, vr, length))
                return Fail(TIEResultCode::Truncated, "the file ends inside a sequence");
            if (g == 0xFFFE && (e == 0xE0DD || e == 0xE00D)) return true;  // end of the sequence or item
            // An item or nested sequence of undefined length is skipped to its own delimiter
            // before this level carries on.
            if (length == kUndefinedLength) {
                if (!SkipUndefined(depth + 1)) return false;
                continue;
            }
            // Checked before seeking, so a length past the end fails as truncation instead of
            // moving the stream beyond the file.
            if (length > End - Stream.Position())
                return Fail(TIEResultCode::Truncated, "an element inside a sequence reaches past the end");
            Stream.Seek(length, soCurrent);
        }
    }

    // Copies the few elements that describe the pixels into the walk's fields; Walk only records
    // every other element.
    void Apply(uint16_t group, uint16_t element, const std::vector<uint8_t>& v, bool meta) {
        const auto u16 = [&](int32_t& out) {
            // A value shorter than 2 bytes leaves the field at its previous value.
            if (v.size() >= 2) out = U16(v.data(), meta);
        };
        // This is (0002,0010), the transfer syntax. Explicit big endian switches the byte order of
        // every later element outside group 2.
        if (group == 2 && element == 0x10) {
            Syntax = FirstValue(v);
            if (Syntax == dicom_syntax::kExplicitBig) BigEndian = true;
            return;
        }
        // Every other field comes from group 0x28.
        if (group != 0x28) return;
        switch (element) {
            case 0x0002: u16(Samples); break;
            case 0x0004: Photometric = Upper(FirstValue(v)); break;
            case 0x0006: u16(Planar); break;
            case 0x0008: {
                const std::string s = FirstValue(v);
                char* end = nullptr;
                // Parsed as base-10 text, so "3" gives 3. A value without digits, or one that is
                // zero, negative or above int32, gives 0, which Run refuses as an invalid frame
                // count.
                const long long n = std::strtoll(s.c_str(), &end, 10);
                Frames =
                    end != s.c_str() && n > 0 && n <= std::numeric_limits<int32_t>::max() ? int32_t(n) : 0;
                break;
            }
            case 0x0010: u16(Rows); break;
            case 0x0011: u16(Columns); break;
            case 0x0100: u16(BitsAllocated); break;
            case 0x0101: u16(BitsStored); break;
            case 0x0103: u16(PixelRepresentation); break;
            case 0x1050: HaveCentre = ParseDecimal(v, Centre); break;
            case 0x1051: HaveWidth = ParseDecimal(v, Width); break;
            case 0x1052: ParseDecimal(v, Intercept); break;
            case 0x1053:
                // A slope that does not parse is reset to 1 instead of keeping an earlier value,
                // so the rescale leaves stored values as they are.
                if (!ParseDecimal(v, Slope)) Slope = 1;
                break;
            case 0x1101:
            case 0x1102:
            case 0x1103:
                // The descriptor needs three 16-bit values: entries, first mapped value and bits
                // per entry. Element 0x1101 fills table 0 and 0x1103 fills table 2.
                if (v.size() >= 6) {
                    const int k = element - 0x1101;
                    for (int i = 0; i < 3; ++i) PaletteDescriptor[k][i] = U16(v.data() + 2 * i, meta);
                    HaveDescriptor[k] = true;
                }
                break;
            case 0x1201:
            case 0x1202:
            // The table data is kept whole; Palette decodes it later with the descriptor.
            case 0x1203: PaletteData[element - 0x1201] = v; break;
            case 0x1221:
            case 0x1222:
            case 0x1223: SegmentedPalette = true; break;
            default: break;
        }
    }

    // Walks to the pixel data element; false when the walk failed (the
    // reason is set) or found no pixel data.
    bool Walk() {
        // Kept so the stream can return here when the file has no preamble.
        const int64_t start = Stream.Position();
        End = Stream.Size();
        uint8_t head[132];
        // A preamble is 128 bytes followed by "DICM"; when it is found, the walk starts at byte
        // 132.
        const bool full = End - start >= 132 && ReadExact(Stream, head, 132);
        if (!full || std::memcmp(head + 128, "DICM", 4) != 0) {
            // No preamble: the data set must start with a meta or an
            // identifying (group 8) element.
            Stream.SetPosition(start);
            uint8_t g[2];
            // The bytes 02 00 or 08 00 are group 2 or group 8 read little-endian. Anything else,
            // or fewer than 2 bytes, is refused before the walk starts.
            if (!ReadExact(Stream, g, 2) || !((g[0] == 2 || g[0] == 8) && g[1] == 0))
                return Fail(TIEResultCode::Invalid,
                            "no \"DICM\" at offset 128 and no group 2 or 8 element at the start");
            // Back to the first byte, because the element whose group was just checked is the
            // first one the walk reads.
            Stream.SetPosition(start);
        }
        TIEDICOMTags& tags = Params.DicomTags;
        // Each pass needs a full 8-byte header; a shorter tail ends the walk without pixel data.
        while (End - Stream.Position() >= 8) {
            uint16_t group, element;
            std::string vr;
            uint32_t length;
            if (!Header(group, element, vr, length)) break;
            const bool meta = group == 2;
            // The pixel data ends the walk with the stream at its value, and its length may be
            // undefined for encapsulated data. Its entry is recorded without a value.
            if (group == 0x7FE0 && element == 0x0010) {
                PixelStart = Stream.Position();
                PixelLength = length;
                PixelVR = vr;
                tags.Items().push_back({group, element, vr, {}});
                return true;
            }
            TIEDICOMTags::TElement item{group, element, vr, {}};
            if (length == kUndefinedLength) {
                // A sequence (or undefined-length data) of its own: its items
                // never describe the image.
                tags.Items().push_back(std::move(item));
                // SkipUndefined(1) consumes the whole sequence, its delimiter included.
                if (!SkipUndefined(1)) return false;
                continue;
            }
            // Compared in 64 bits, so a length near 2^32 cannot wrap.
            const bool fits = int64_t(length) <= End - Stream.Position();
            if (group == 0xFFFE) {
                // A stray item or delimiter: its contents describe nothing.
                if (!fits) break;
                Stream.Seek(length, soCurrent);
                continue;
            }
            if (!fits) {
                // Recorded without its value; nothing can follow it.
                tags.Items().push_back(std::move(item));
                break;
            }
            // The whole value is read and kept in the tag list; only values that are not sequences
            // feed Apply.
            item.Data.resize(length);
            if (!ReadExact(Stream, item.Data.data(), length)) break;
            // A sequence of defined length is stored as raw bytes, and its nested elements never
            // reach Apply.
            if (vr != "SQ") Apply(group, element, item.Data, meta);
            tags.Items().push_back(std::move(item));
        }
        // Reached by every break and by running out of elements, so a file without pixel data is
        // invalid even after a truncated or unreadable element.
        return Fail(TIEResultCode::Invalid, "no pixel data element");
    }
};

// An empty syntax counts as native, and its elements are read little-endian because BigEndian then
// stays false.
bool IsNativeSyntax(const std::string& s) {
    return s.empty() || s == dicom_syntax::kImplicitLittle || s == dicom_syntax::kExplicitLittle ||
           s == dicom_syntax::kExplicitBig;
}

bool IsKnownSyntax(const std::string& s) {
    // These syntaxes pass Run's first check. JPEG 2000 is then refused, so only native, RLE,
    // baseline JPEG and lossless JPEG data decode.
    return IsNativeSyntax(s) || s == dicom_syntax::kJPEGBaseline || s == dicom_syntax::kJPEGLossless ||
           s == dicom_syntax::kJPEGLosslessSV1 || s == dicom_syntax::kJPEG2000Lossless ||
           s == dicom_syntax::kJPEG2000 || s == dicom_syntax::kRLE;
}

// One frame as samples: Rows x Columns x Samples values, interleaved,
// top-down, each already masked to the stored bits and sign-extended.
struct TFrame {
    // Bits and Signed tell Output and Palette how to read Values, which hold the frame sample by
    // sample.
    int32_t Width = 0, Height = 0, Samples = 1, Bits = 8;
    bool Signed = false;
    std::vector<int64_t> Values;
};

// Native sample bytes (interleaved or planar) in the given byte order.
void UnpackNative(const uint8_t* data, const TWalk& w, int32_t bytesPerSample, bool bigEndian, TFrame& f) {
    // Expects `data` to hold Rows × Columns × Samples samples of `bytesPerSample` bytes each, as
    // Native and RLE size it.
    const size_t n = size_t(w.Rows) * w.Columns;
    const int32_t spp = w.Samples;
    f.Values.resize(n * spp);
    // Clamping keeps the mask and the sign shift within the sample. With 12 stored bits in 2 bytes
    // the mask is 0xFFF, and a stored 0xFFF that is signed becomes -1.
    const int bits = std::clamp(w.BitsStored, 1, bytesPerSample * 8);
    const uint32_t mask = bits >= 32 ? 0xFFFFFFFFu : (1u << bits) - 1;
    for (size_t i = 0; i < n * spp; ++i) {
        // Planar data holds each sample's plane after the other.
        const size_t src = w.Planar == 1 && spp > 1 ? (i % spp) * n + i / spp : i;
        const uint8_t* p = data + src * bytesPerSample;
        uint32_t v = 0;
        for (int b = 0; b < bytesPerSample; ++b) {
            // Bytes are gathered most significant first, so for little-endian input the last byte
            // of the sample is taken first.
            const int k = bigEndian ? b : bytesPerSample - 1 - b;
            v = (v << 8) | p[k];
        }
        v &= mask;
        int64_t s = v;
        if (f.Signed && (v >> (bits - 1)) & 1) s = int64_t(v) - (int64_t(1) << bits);
        f.Values[i] = s;
    }
}

// PackBits as DICOM's RLE uses it, into exactly `out.size()` bytes; false
// when the segment ends first.
bool UnpackRLESegment(const uint8_t* p, const uint8_t* end, std::vector<uint8_t>& out) {
    // A control byte n from 0 to 127 copies the next n + 1 bytes. From -127 to -1 it repeats the
    // next byte 1 - n times, so FE 07 gives three 07 bytes, and -128 is skipped. Runs are cut at
    // the end of the output, and input left after the output is full is ignored.
    size_t o = 0;
    while (o < out.size() && p < end) {
        const int8_t n = int8_t(*p++);
        if (n >= 0) {
            const size_t count = std::min<size_t>(size_t(n) + 1, out.size() - o);
            if (size_t(end - p) < count) return false;
            std::memcpy(&out[o], p, count);
            p += n + 1 > end - p ? end - p : n + 1;
            o += count;
        } else if (n != -128) {
            if (p >= end) return false;
            const size_t count = std::min<size_t>(size_t(1 - n), out.size() - o);
            std::memset(&out[o], *p++, count);
            o += count;
        }
    }
    // True only when the output was filled.
    return o == out.size();
}

class TDecoder {
public:
    // A target that keeps its pixels in a platform raster (which holds no
    // 16-bit grey) gets the decoded frame as ieRGB24 at the end.
    TDecoder(TWalk& w, TIEBitmap& bitmap)
        : W(w), m_target(bitmap), Bitmap(bitmap.Location() == ieTBitmap ? m_local : bitmap) {}
    // Copies the frame decoded into m_local to the target when the target is a platform raster,
    // and grey layouts become ieRGB24 on the way. Nothing is copied when decoding went straight to
    // the target, produced nothing or was aborted.
    ~TDecoder() {
        if (&Bitmap == &m_target || Bitmap.IsEmpty() || W.Progress.Aborted()) return;
        if (Bitmap.Layout() != ieRGB24 && Bitmap.Layout() != ieBW1) Bitmap.ChangeLayout(ieRGB24);
        if (!m_target.Allocate(Bitmap.Width(), Bitmap.Height(), Bitmap.Layout())) {
            Fail(TIEResultCode::OverLimit, "cannot allocate the image");
            return;
        }
        // One row's bytes for the layout; both bitmaps share width and layout, so rows copy
        // directly.
        const size_t bytes = size_t(RowLength(Bitmap.Width(), LayoutBits(Bitmap.Layout()), 8));
        for (int32_t y = 0; y < Bitmap.Height(); ++y)
            std::memcpy(m_target.Scanline(y), Bitmap.Scanline(y), bytes);
    }

    void Run();

private:
    bool Fail(TIEResultCode code, const std::string& why) { return W.Fail(code, why); }
    bool ReadFrameBytes(int32_t index, std::vector<uint8_t>& out);
    bool Native(int32_t index);
    bool RLE(const std::vector<uint8_t>& data);
    bool Lossless(const std::vector<uint8_t>& data);
    bool JPEG(const std::vector<uint8_t>& data);
    void Output(TFrame& f, bool pipeline);
    bool PaletteUsable();
    void Palette(const TFrame& f);

    bool Allocate(int32_t width, int32_t height, TIEPixelLayout layout) {
        // Success needs the requested layout as well as an allocation; otherwise the failure is
        // recorded and false is returned.
        if (Bitmap.Allocate(width, height, layout) && Bitmap.Layout() == layout) return true;
        return Fail(TIEResultCode::OverLimit,
                    "cannot allocate a " + std::to_string(width) + " x " + std::to_string(height) + " image");
    }

    TWalk& W;
    TIEBitmap& m_target;
    TIEBitmap m_local;
    // Declared after m_local so that, in the constructor, it binds to a member that is already
    // constructed.
    TIEBitmap& Bitmap;
};

// The bytes of frame `index` of encapsulated pixel data: its fragments, found
// through the basic offset table or, without one, one fragment per frame.
bool TDecoder::ReadFrameBytes(int32_t index, std::vector<uint8_t>& out) {
    TStream& s = W.Stream;
    // Each call rewinds to the pixel data value and scans every fragment again, so frames can be
    // read in any order.
    s.SetPosition(W.PixelStart);
    struct TFragment {
        int64_t Offset;  // from the first byte after the offset table
        int64_t Position;
        uint32_t Length;
    };
    uint8_t h[8];
    // The first item is the offset table, which may have length 0.
    if (!ReadExact(s, h, 8))
        return Fail(TIEResultCode::Truncated, "the pixel data ends before its offset table");
    if (LoadLE16(h) != 0xFFFE || LoadLE16(h + 2) != 0xE000)
        return Fail(TIEResultCode::Invalid, "encapsulated pixel data does not start with an item");
    const uint32_t tableLength = LoadLE32(h + 4);
    // Entries are 32-bit, so the table's length must be a multiple of 4 and fit in what remains of
    // the stream.
    if (tableLength % 4 != 0 || tableLength > W.End - s.Position())
        return Fail(TIEResultCode::Invalid, "an offset table of " + std::to_string(tableLength) + " bytes");
    std::vector<int64_t> offsets(tableLength / 4);
    for (int64_t& o : offsets) {
        uint32_t v = 0;  // the length was checked: every read succeeds
        ReadLE(s, v);
        o = v;
    }
    const int64_t base = s.Position();
    std::vector<TFragment> fragments;
    bool truncated = false;
    while (true) {
        if (!ReadExact(s, h, 8)) {
            truncated = true;
            break;
        }
        const uint16_t g = LoadLE16(h), e = LoadLE16(h + 2);
        const uint32_t len = LoadLE32(h + 4);
        // The sequence delimiter ends the list of fragments.
        if (g == 0xFFFE && e == 0xE0DD) break;
        if (g != 0xFFFE || e != 0xE000)
            return Fail(TIEResultCode::Invalid, "an unexpected tag in the encapsulated pixel data");
        const int64_t pos = s.Position();
        // A fragment that runs past the end is kept with the bytes that exist and marks the data
        // as cut.
        if (len > W.End - pos) {
            fragments.push_back({pos - 8 - base, pos, uint32_t(W.End - pos)});
            truncated = true;
            break;
        }
        // Offset counts to the fragment's item tag, as the offset table does. With the table
        // ending at byte 1000, a first fragment of 500 bytes has offset 0 and the next one has
        // offset 508.
        fragments.push_back({pos - 8 - base, pos, len});
        s.SetPosition(pos + len);
    }
    if (fragments.empty()) return Fail(TIEResultCode::Truncated, "the pixel data has no fragments");

    size_t first = 0, last = fragments.size();  // fragments [first, last) make the frame
    if (W.Frames == 1) {
        // Every fragment belongs to the one frame.
    } else if (!offsets.empty()) {
        if (offsets.size() < size_t(W.Frames))
            return Fail(TIEResultCode::Invalid, "the offset table lists " + std::to_string(offsets.size()) +
                                                    " frames of " + std::to_string(W.Frames));
        // Frame `index` runs from its own table offset to the next frame's offset; the last frame
        // runs to the final fragment.
        const int64_t from = offsets[size_t(index)];
        const int64_t to = size_t(index) + 1 < offsets.size() ? offsets[size_t(index) + 1]
                                                              : std::numeric_limits<int64_t>::max();
        first = last = fragments.size();
        for (size_t i = 0; i < fragments.size(); ++i) {
            if (fragments[i].Offset == from) first = i;
            // `last` becomes the first fragment at or past the next frame's offset.
            if (first != fragments.size() && fragments[i].Offset >= to) {
                last = i;
                break;
            }
        }
        if (first == fragments.size())
            return Fail(TIEResultCode::Invalid, "the offset of frame " + std::to_string(index + 1) +
                                                    " is not the start of a fragment");
    } else if (fragments.size() == size_t(W.Frames)) {
        // Without an offset table, frames map one to one onto fragments only when their counts
        // match.
        first = size_t(index);
        last = first + 1;
    } else if (fragments.size() < size_t(W.Frames)) {
        return Fail(TIEResultCode::Truncated, std::to_string(fragments.size()) + " fragments for " +
                                                  std::to_string(W.Frames) + " frames");
    } else {
        return Fail(TIEResultCode::Unsupported, "frames of several fragments without an offset table");
    }
    int64_t total = 0;
    for (size_t i = first; i < last; ++i) total += fragments[i].Length;
    out.resize(size_t(total));
    size_t at = 0;
    for (size_t i = first; i < last; ++i) {
        s.SetPosition(fragments[i].Position);
        if (!ReadExact(s, out.data() + at, fragments[i].Length))
            return Fail(TIEResultCode::Truncated, "the pixel data ends early");
        at += fragments[i].Length;
    }
    // A cut fails only a frame that used the final, clipped fragment; earlier frames still load.
    if (truncated && last == fragments.size())
        return Fail(TIEResultCode::Truncated, "the encapsulated pixel data ends early");
    return true;
}

bool TDecoder::Native(int32_t index) {
    // Gives 1, 2 or 4 bytes per sample, because Run admits only 8, 16 and 32 bits allocated.
    const int32_t bytes = W.BitsAllocated / 8;
    const int64_t frameBytes = int64_t(W.Rows) * W.Columns * W.Samples * bytes;
    // The frame may use only the element's length or the bytes left in the stream, whichever is
    // smaller.
    const int64_t available =
        std::min<int64_t>(W.PixelLength == kUndefinedLength ? 0 : W.PixelLength, W.End - W.PixelStart);
    if (W.PixelLength == kUndefinedLength)
        return Fail(TIEResultCode::Invalid, "native pixel data of undefined length");
    // Frame k starts k × frameBytes into the value: for 512 × 512 one-sample 16-bit frames, the
    // second frame starts at byte 524288.
    const int64_t start = int64_t(index) * frameBytes;
    if (start >= available)
        return Fail(TIEResultCode::Truncated,
                    "frame " + std::to_string(index + 1) + " lies past the end of the data");
    std::vector<uint8_t> data(size_t(frameBytes), 0);
    const int64_t have = std::min(frameBytes, available - start);
    W.Stream.SetPosition(W.PixelStart + start);
    // Only the bytes present are read. A short frame is refused below, with rows reported in
    // proportion: half of a 512-row frame gives 256 of 512.
    if (!ReadExact(W.Stream, data.data(), have))
        return Fail(TIEResultCode::Truncated, "the pixel data ends early");
    // A partial medical picture is worse than none: a frame must be whole.
    if (have < frameBytes)
        return Fail(TIEResultCode::Truncated,
                    "the pixel data ends after " + std::to_string(have * W.Rows / frameBytes) + " of " +
                        std::to_string(W.Rows) + " rows of frame " + std::to_string(index + 1));
    // Big-endian OW data swaps 8-bit samples in pairs, as the words they are
    // stored in (an odd start in the frame would split a word).
    if (W.BigEndian && bytes == 1 && W.PixelVR == "OW") {
        if (start % 2)
            return Fail(TIEResultCode::Unsupported, "8-bit frames that start inside a 16-bit word");
        for (size_t i = 0; i + 1 < data.size(); i += 2) std::swap(data[i], data[i + 1]);
    }
    TFrame f;
    f.Width = W.Columns;
    f.Height = W.Rows;
    f.Samples = W.Samples;
    f.Bits = W.BitsStored;
    f.Signed = W.PixelRepresentation == 1;
    UnpackNative(data.data(), W, bytes, W.BigEndian, f);
    // Native 8-bit grey only gets its MONOCHROME1 inversion.
    Output(f, W.BitsAllocated > 8);
    return true;
}

bool TDecoder::RLE(const std::vector<uint8_t>& data) {
    // The frame starts with a 64-byte header: the segment count, then one 32-bit offset per
    // segment.
    if (data.size() < 64) return Fail(TIEResultCode::Invalid, "an RLE frame without its 64-byte header");
    const uint32_t segments = LoadLE32(data.data());
    const int32_t bytes = W.BitsAllocated / 8;
    // One segment per byte of each sample, so 16-bit grey needs 2 segments and 8-bit RGB needs 3.
    const uint32_t needed = uint32_t(W.Samples * bytes);
    if (segments != needed)
        return Fail(TIEResultCode::Invalid, "an RLE frame of " + std::to_string(segments) + " segments for " +
                                                std::to_string(needed));
    const size_t n = size_t(W.Rows) * W.Columns;
    // Back to native layout: planar samples, most significant byte first.
    std::vector<uint8_t> native(n * needed);
    std::vector<uint8_t> plane(n);
    for (uint32_t k = 0; k < segments; ++k) {
        const uint32_t from = LoadLE32(data.data() + 4 + 4 * k);
        // A segment ends where the next one begins; the last segment runs to the end of the frame.
        const uint32_t to = k + 1 < segments ? LoadLE32(data.data() + 8 + 4 * k) : uint32_t(data.size());
        // Offsets must lie after the header, must not decrease and must stay within the frame.
        if (from < 64 || from > to || to > data.size())
            return Fail(TIEResultCode::Invalid, "RLE segment " + std::to_string(k + 1) + " has a bad offset");
        std::fill(plane.begin(), plane.end(), 0);
        if (!UnpackRLESegment(data.data() + from, data.data() + to, plane))
            return Fail(TIEResultCode::Truncated, "RLE segment " + std::to_string(k + 1) + " ends early");
        // Segment k holds byte k % bytes (most significant first) of sample k / bytes.
        const uint32_t sample = k / uint32_t(bytes), byte = k % uint32_t(bytes);
        // With 2 bytes per sample, segment 0 holds the high bytes of sample 0 and segment 1 its
        // low bytes, placed at byte 0 and byte 1 of each value in plane 0.
        for (size_t i = 0; i < n; ++i) native[(sample * n + i) * bytes + byte] = plane[i];
    }
    // The rebuilt buffer is planar and big-endian whatever the file's planar configuration, so a
    // copy of the walk with Planar 1 unpacks it.
    TWalk planar = W;
    planar.Planar = 1;
    TFrame f;
    f.Width = W.Columns;
    f.Height = W.Rows;
    f.Samples = W.Samples;
    f.Bits = W.BitsStored;
    f.Signed = W.PixelRepresentation == 1;
    UnpackNative(native.data(), planar, bytes, true, f);
    Output(f, true);
    return true;
}

bool TDecoder::Lossless(const std::vector<uint8_t>& data) {
    TLosslessJPEGImage image;
    std::string error;
    const bool ok = DecodeLosslessJPEG(data.data(), data.size(), image, error, &W.Progress);
    if (!ok) return Fail(TIEResultCode::Invalid, "lossless JPEG: " + error);
    // Width and component count must match the header; a taller frame passes, and samples beyond
    // Width × Rows × Samples are not copied.
    if (image.Width != W.Columns || image.Height < W.Rows || image.Components != W.Samples)
        return Fail(TIEResultCode::Invalid, "the lossless JPEG frame is " + std::to_string(image.Width) +
                                                " x " + std::to_string(image.Height) + " with " +
                                                std::to_string(image.Components) +
                                                " components; the header says " + std::to_string(W.Columns) +
                                                " x " + std::to_string(W.Rows));
    TFrame f;
    f.Width = image.Width;
    f.Height = W.Rows;
    f.Samples = image.Components;
    // Uses the stored bits capped at the JPEG precision, so 16 stored bits with precision 12 give
    // 12; with no stored bits the precision is used.
    f.Bits = std::min(W.BitsStored > 0 ? W.BitsStored : image.Precision, image.Precision);
    f.Signed = W.PixelRepresentation == 1;
    const int bits = f.Bits;
    f.Values.assign(size_t(f.Width) * f.Height * f.Samples, 0);
    const size_t count = std::min(f.Values.size(), image.Samples.size());
    for (size_t i = 0; i < count; ++i) {
        // Masked to the bits and sign-extended the same way UnpackNative does it.
        uint32_t v = image.Samples[i] & ((1u << bits) - 1);
        f.Values[i] = f.Signed && (v >> (bits - 1)) & 1 ? int64_t(v) - (int64_t(1) << bits) : int64_t(v);
    }
    if (image.Height < W.Rows)
        return Fail(TIEResultCode::Truncated, "the lossless JPEG frame has fewer rows than the header");
    Output(f, true);
    return true;
}

bool TDecoder::JPEG(const std::vector<uint8_t>& data) {
    // Decodes with its own parameters, progress, abort flag and result. The inner decoder's
    // outcome is read back here and reported through the walk's progress.
    TIEMemStream mem(data.data(), int64_t(data.size()));
    TIOParamsVals own;
    TIEBitmap decoded;
    bool aborted = false;
    TIEResult result;
    TIEProgressInfo progress;
    progress.AbortFlag = &aborted;
    progress.Result = &result;
    DecodeJPEG(mem, nullptr, decoded, true, -1, false, false, false, false, false, progress, own);
    // An abort or an empty bitmap fails. An inner failure's code and message are passed on;
    // otherwise the frame is reported as invalid.
    if (aborted || decoded.IsEmpty())
        return Fail(result.IsOk() ? TIEResultCode::Invalid : result.Code,
                    "JPEG pixel data: " + (result.IsOk() ? std::string("not decoded") : result.Message));
    // Colour output is copied straight into the bitmap and skips Output, so neither a window nor
    // the MONOCHROME1 inversion applies to it.
    if (decoded.Layout() != ieGray8) {
        if (decoded.Layout() != ieRGB24) decoded.ChangeLayout(ieRGB24);
        if (!Allocate(decoded.Width(), decoded.Height(), ieRGB24)) return false;
        for (int32_t y = 0; y < decoded.Height(); ++y)
            std::memcpy(Bitmap.Scanline(y), decoded.Scanline(y), size_t(decoded.Width()) * 3);
        return true;
    }
    TFrame f;
    f.Width = decoded.Width();
    f.Height = decoded.Height();
    f.Samples = 1;
    f.Bits = 8;
    f.Signed = W.PixelRepresentation == 1;
    f.Values.resize(size_t(f.Width) * f.Height);
    for (int32_t y = 0; y < f.Height; ++y) {
        const uint8_t* row = decoded.Scanline(y);
        for (int32_t x = 0; x < f.Width; ++x)
            f.Values[size_t(y) * f.Width + x] = f.Signed ? int64_t(int8_t(row[x])) : int64_t(row[x]);
    }
    Output(f, true);
    return true;
}

// Puts a frame into the bitmap. Grey frames with `pipeline` are rescaled,
// then windowed (when the file gives a window) or stretched from their
// minimum to their maximum; MONOCHROME1 is complemented last. Colour frames
// are reduced to 8 bits.
void TDecoder::Output(TFrame& f, bool pipeline) {
    TIEProgressInfo& progress = W.Progress;
    const size_t n = size_t(f.Width) * f.Height;
    const bool monochrome1 = Trimmed(W.Photometric) == "MONOCHROME1";
    // Progress counts rows, and a false Advance in any branch stops the output at that row.
    progress.Begin(f.Height);
    // Palette colour goes through the tables whatever the pipeline flag says.
    if (W.Photometric == "PALETTE COLOR") {
        Palette(f);
        return;
    }
    if (f.Samples == 3) {
        if (!Allocate(f.Width, f.Height, ieRGB24)) return;
        const bool ybr = W.Photometric == "YBR_FULL";
        // Colour samples are scaled to 8 bits. Six bits shift up by 2 (63 gives 252), twelve bits
        // shift down by 4 (4095 gives 255), and negative values clamp to 0.
        const int shift = f.Bits < 8 ? 8 - f.Bits : 0;
        const int down = f.Bits > 8 ? f.Bits - 8 : 0;
        for (int32_t y = 0; y < f.Height; ++y) {
            uint8_t* row = Bitmap.Scanline(y);
            for (int32_t x = 0; x < f.Width; ++x) {
                const int64_t* v = &f.Values[(size_t(y) * f.Width + x) * 3];
                int c[3];
                for (int k = 0; k < 3; ++k) c[k] = int(std::clamp<int64_t>((v[k] << shift) >> down, 0, 255));
                // Full-range YCbCr to RGB: Y 128 with both chroma values at 128 gives grey 128.
                if (ybr) {
                    // PS3.3 C.7.6.3.1.2, full range.
                    const double Y = c[0], cb = c[1] - 128.0, cr = c[2] - 128.0;
                    c[0] = std::clamp(int(std::lround(Y + 1.402 * cr)), 0, 255);
                    c[1] = std::clamp(int(std::lround(Y - 0.344136 * cb - 0.714136 * cr)), 0, 255);
                    c[2] = std::clamp(int(std::lround(Y + 1.772 * cb)), 0, 255);
                }
                // The first component goes to the pixel's third byte, the same byte where Palette
                // puts table 0.
                row[3 * x] = uint8_t(c[2]);
                row[3 * x + 1] = uint8_t(c[1]);
                row[3 * x + 2] = uint8_t(c[0]);
            }
            if (!progress.Advance()) return;
        }
        return;
    }
    if (!pipeline) {
        // Native 8-bit grey: the stored bits scaled to 8.
        if (!Allocate(f.Width, f.Height, ieGray8)) return;
        // Fewer than 8 stored bits are moved to the top of the byte, so 6 bits holding 63 give
        // 252.
        const int shift = 8 - std::clamp(f.Bits, 1, 8);
        for (int32_t y = 0; y < f.Height; ++y) {
            uint8_t* row = Bitmap.Scanline(y);
            for (int32_t x = 0; x < f.Width; ++x) {
                const uint8_t v = uint8_t((uint32_t(f.Values[size_t(y) * f.Width + x]) << shift) & 0xFF);
                row[x] = monochrome1 ? uint8_t(255 - v) : v;
            }
            if (!progress.Advance()) return;
        }
        return;
    }
    // More than 8 stored bits give a 16-bit grey bitmap, with 65535 as the top value.
    const bool wide = f.Bits > 8;
    const double top = wide ? 65535.0 : 255.0;
    if (!Allocate(f.Width, f.Height, wide ? ieGray16 : ieGray8)) return;
    // Rescale first, over the whole frame, so that the bounds of the stretch
    // are global.
    std::vector<double> v(n);
    double lo = std::numeric_limits<double>::max(), hi = std::numeric_limits<double>::lowest();
    for (size_t i = 0; i < n; ++i) {
        // Rescale is slope × value + intercept; lo and hi are taken afterwards, so the stretch
        // spans the rescaled range.
        v[i] = double(f.Values[i]) * W.Slope + W.Intercept;
        lo = std::min(lo, v[i]);
        hi = std::max(hi, v[i]);
    }
    const bool window = W.HaveCentre && W.HaveWidth && W.Width >= 1;
    // With centre 40 and width 400 on 8-bit output, c is 39.5 and wm1 is 399. Values up to -160
    // give 0, 39.5 gives 127 after truncation, and 239 and above give 255.
    const double c = W.Centre - 0.5, wm1 = W.Width - 1;
    for (int32_t y = 0; y < f.Height; ++y) {
        for (int32_t x = 0; x < f.Width; ++x) {
            const double s = v[size_t(y) * f.Width + x];
            double out;
            if (window) {
                // The linear window of PS3.3 C.11.2.1.2; a width of 1 is a step.
                if (wm1 <= 0)
                    out = s <= c ? 0 : top;
                else
                    out = std::clamp(((s - c) / wm1 + 0.5) * top, 0.0, top);
            } else {
                // Without a window, lo maps to 0 and hi to top. With a range of -1000 to 3000 on
                // 16 bits, 1000 gives 32767, and a flat frame is all 0.
                out = hi > lo ? (s - lo) / (hi - lo) * top : 0;
            }
            // Truncated toward zero and clamped, so neither the step case nor the stretch can
            // leave the range.
            uint32_t q = uint32_t(std::clamp(std::trunc(out), 0.0, top));
            // MONOCHROME1 is complemented after the mapping, so the window still works on the
            // stored values.
            if (monochrome1) q = uint32_t(top) - q;
            if (wide) {
                // 16-bit samples are stored little-endian in the row.
                StoreLE16(Bitmap.Scanline(y) + 2 * x, uint16_t(q));
            } else {
                Bitmap.Scanline(y)[x] = uint8_t(q);
            }
        }
        if (!progress.Advance()) return;
    }
}

bool TDecoder::PaletteUsable() {
    // All three tables need a descriptor, data and entries of 8 or 16 bits. Any failure is
    // recorded and ends the decode before a pixel is read.
    if (W.SegmentedPalette) return Fail(TIEResultCode::Unsupported, "segmented palette colour tables");
    for (int k = 0; k < 3; ++k) {
        if (!W.HaveDescriptor[k] || W.PaletteData[k].empty())
            return Fail(TIEResultCode::Invalid, "a palette colour image without its colour tables");
        const uint32_t bits = W.PaletteDescriptor[k][2];
        if (bits != 8 && bits != 16)
            return Fail(TIEResultCode::Unsupported, "palette entries of " + std::to_string(bits) + " bits");
    }
    return true;
}

// Maps each stored value through the three tables; values outside a table
// take its first or last entry (PS3.3 C.7.6.3.1.5). 16-bit entries keep their
// high byte.
void TDecoder::Palette(const TFrame& f) {
    if (!Allocate(f.Width, f.Height, ieRGB24)) return;
    std::vector<uint8_t> lut[3];
    int64_t first[3];
    for (int k = 0; k < 3; ++k) {
        // A descriptor count of 0 is read as 65536 entries.
        const uint32_t entries = W.PaletteDescriptor[k][0] ? W.PaletteDescriptor[k][0] : 65536;
        const uint32_t d1 = W.PaletteDescriptor[k][1];
        // The first mapped value is signed when the pixels are, so a descriptor value of 0xFFF0
        // gives -16.
        first[k] = W.PixelRepresentation == 1 ? int64_t(int16_t(d1)) : int64_t(d1);
        const std::vector<uint8_t>& data = W.PaletteData[k];
        // Entries are read as 16-bit words when the descriptor says 16 bits or the data has two
        // bytes per entry, and 8-bit entries in words keep their low byte. For example, 256 8-bit
        // entries in 512 bytes take the low byte of each word.
        const bool words = W.PaletteDescriptor[k][2] == 16 || data.size() >= 2 * size_t(entries);
        // The entry count is limited to what the data actually holds.
        const size_t have = std::min<size_t>(entries, words ? data.size() / 2 : data.size());
        // At least one entry is kept, so the clamp below always has a valid range.
        lut[k].resize(std::max<size_t>(have, 1), 0);
        for (size_t i = 0; i < have; ++i) {
            if (!words) {
                lut[k][i] = data[i];
                continue;
            }
            // Read in the data set's byte order, not the meta group's.
            const uint16_t v = W.U16(&data[2 * i], false);
            lut[k][i] = W.PaletteDescriptor[k][2] == 16 ? uint8_t(v >> 8) : uint8_t(v);
        }
    }
    for (int32_t y = 0; y < f.Height; ++y) {
        uint8_t* row = Bitmap.Scanline(y);
        for (int32_t x = 0; x < f.Width; ++x) {
            const int64_t v = f.Values[size_t(y) * f.Width + x];
            for (int k = 0; k < 3; ++k) {
                // With first at 100, the value 50 takes entry 0, and a value past the table takes
                // its last entry.
                const int64_t i = std::clamp<int64_t>(v - first[k], 0, int64_t(lut[k].size()) - 1);
                row[3 * x + 2 - k] = lut[k][size_t(i)];
            }
        }
        if (!W.Progress.Advance()) return;
    }
}

void TDecoder::Run() {
    const std::string& syntax = W.Syntax;
    // The checks run in this order before any pixel is read; each failure is recorded on the
    // progress and ends the decode.
    if (!IsKnownSyntax(syntax)) {
        Fail(TIEResultCode::Unsupported, "unsupported transfer syntax " + syntax);
        return;
    }
    // These syntaxes are known but refused here, because this decoder has no JPEG 2000 path.
    if (syntax == dicom_syntax::kJPEG2000 || syntax == dicom_syntax::kJPEG2000Lossless) {
        Fail(TIEResultCode::Unsupported, "JPEG 2000 pixel data (transfer syntax " + syntax +
                                             ") needs the JPEG 2000 codec, not in this build");
        return;
    }
    if (W.Rows <= 0 || W.Columns <= 0) {
        Fail(TIEResultCode::Invalid,
             "an image of " + std::to_string(W.Columns) + " x " + std::to_string(W.Rows));
        return;
    }
    if (W.Samples != 1 && W.Samples != 3) {
        Fail(TIEResultCode::Unsupported, std::to_string(W.Samples) + " samples per pixel");
        return;
    }
    const std::string& pi = W.Photometric;
    const bool palette = W.Samples == 1 && pi == "PALETTE COLOR";
    if (palette && !PaletteUsable()) return;
    // With one sample, an empty photometric interpretation is read as grey.
    if (W.Samples == 1 && !palette && !pi.empty() && pi != "MONOCHROME1" && pi != "MONOCHROME2") {
        Fail(TIEResultCode::Unsupported, "photometric interpretation " + pi + " with one sample");
        return;
    }
    const bool encapsulatedJPEG = syntax == dicom_syntax::kJPEGBaseline;
    // Baseline JPEG decides its own colour, so any interpretation passes for it.
    if (W.Samples == 3 && !encapsulatedJPEG && pi != "RGB" && pi != "YBR_FULL") {
        Fail(TIEResultCode::Unsupported, "photometric interpretation " + pi + " for native or lossless data");
        return;
    }
    if (W.BitsAllocated != 8 && W.BitsAllocated != 16 && W.BitsAllocated != 32) {
        Fail(TIEResultCode::Unsupported, std::to_string(W.BitsAllocated) + " bits allocated per sample");
        return;
    }
    if (W.Samples == 3 && W.BitsAllocated != 8 && !encapsulatedJPEG) {
        Fail(TIEResultCode::Unsupported, "colour samples of " + std::to_string(W.BitsAllocated) + " bits");
        return;
    }
    // The layout the frame will take, used here only for the size limits.
    const TIEPixelLayout layout = W.Samples == 3 || palette ? ieRGB24
                                  : W.BitsAllocated > 8     ? ieGray16
                                                            : ieGray8;
    // IEBufferSizeAllowed is checked at 64 bits per sample, the size of the int64_t each value
    // takes in a TFrame.
    if (!IEImageSizeAllowed(W.Columns, W.Rows, layout) ||
        !IEBufferSizeAllowed(W.Columns, W.Rows, int64_t(W.Samples) * 64)) {
        Fail(TIEResultCode::OverLimit, "a frame of " + std::to_string(W.Columns) + " x " +
                                           std::to_string(W.Rows) + " pixels, above the pixel limit");
        return;
    }
    if (W.Frames < 1) {
        Fail(TIEResultCode::Invalid, "an invalid number of frames");
        return;
    }
    // All frames together, as a multi-image load holds them, stay within the
    // pixel limit (each factor is below 2^31: the product fits a long double
    // exactly enough to compare).
    const long double allFrames =
        static_cast<long double>(RowLength(W.Columns, LayoutBits(layout))) * W.Rows * W.Frames;
    if (allFrames > static_cast<long double>(TIEBitmapSettings::PixelLimit())) {
        Fail(TIEResultCode::OverLimit,
             std::to_string(W.Frames) + " frames of " + std::to_string(W.Columns) + " x " +
                 std::to_string(W.Rows) +
                 " pixels, above the pixel limit; raise it with VELMORA_PIXEL_LIMIT or "
                 "--pixel-limit");
        return;
    }
    // An out-of-range request is clamped and the index actually used is written back, so asking
    // for frame 10 of 4 loads index 3.
    const int32_t index = std::clamp(W.Params.ImageIndex, 0, W.Frames - 1);
    W.Params.SetImageIndex(index);
    if (IsNativeSyntax(syntax)) {
        Native(index);
        return;
    }
    // Encapsulated data must have undefined length, because its fragments are found through item
    // tags.
    if (W.PixelLength != kUndefinedLength) {
        Fail(TIEResultCode::Invalid,
             "encapsulated pixel data (" + DicomSyntaxName(syntax) + ") of defined length");
        return;
    }
    std::vector<uint8_t> data;
    if (!ReadFrameBytes(index, data)) return;
    // The syntaxes left at this point are RLE, baseline JPEG and the two lossless JPEG ones.
    if (syntax == dicom_syntax::kRLE)
        RLE(data);
    else if (syntax == dicom_syntax::kJPEGBaseline)
        JPEG(data);
    else
        Lossless(data);
}

}  // namespace

bool ProbeDICOM(TStream& stream) {
    // The guard restores the stream position. Only files with the 128-byte preamble and "DICM" are
    // recognised here, though Walk also reads data sets that lack them.
    TStreamPositionGuard guard(stream);
    uint8_t b[132];
    return ReadExact(stream, b, 132) && std::memcmp(b + 128, "DICM", 4) == 0;
}

std::string DicomSyntaxName(const std::string& uid) {
    static const struct {
        const char* Uid;
        const char* Name;
    } kNames[] = {{dicom_syntax::kImplicitLittle, "Implicit VR Little Endian"},
                  {dicom_syntax::kExplicitLittle, "Explicit VR Little Endian"},
                  {dicom_syntax::kExplicitBig, "Explicit VR Big Endian"},
                  {dicom_syntax::kJPEGBaseline, "JPEG Baseline"},
                  {"1.2.840.10008.1.2.4.51", "JPEG Extended"},
                  {dicom_syntax::kJPEGLossless, "JPEG Lossless"},
                  {dicom_syntax::kJPEGLosslessSV1, "JPEG Lossless SV1"},
                  {"1.2.840.10008.1.2.4.80", "JPEG-LS Lossless"},
                  {"1.2.840.10008.1.2.4.81", "JPEG-LS"},
                  {dicom_syntax::kJPEG2000Lossless, "JPEG 2000 Lossless"},
                  {dicom_syntax::kJPEG2000, "JPEG 2000"},
                  {dicom_syntax::kRLE, "RLE Lossless"},
                  {"1.2.840.10008.1.2.1.99", "Deflated Explicit VR Little Endian"}};
    for (const auto& n : kNames)
        if (uid == n.Uid) return n.Name;
    // UIDs missing from the table come back unchanged, and an empty one is named as the native
    // default.
    return uid.empty() ? "none (Implicit VR Little Endian)" : uid;
}

void DecodeDICOM(TStream& stream, TIOParamsVals& params, TIEBitmap& bitmap, bool headerOnly,
                 TIEProgressInfo& progress) {
    // Cleared so that each decode lists only its own file's elements.
    params.DicomTags.Clear();
    TWalk w(stream, params, progress);
    if (!w.Walk()) return;
    // Missing bit counts take each other's value, and stored bits never exceed allocated bits:
    // allocated 16 with stored 0 gives 16 and 16.
    if (w.BitsStored == 0) w.BitsStored = w.BitsAllocated;
    if (w.BitsAllocated == 0) w.BitsAllocated = w.BitsStored;
    if (w.BitsStored > w.BitsAllocated) w.BitsStored = w.BitsAllocated;
    params.BitsPerSample = w.BitsStored;
    params.SamplesPerPixel = w.Samples;
    params.Width = params.OriginalWidth = w.Columns;
    params.Height = params.OriginalHeight = w.Rows;
    // Set before the header-only return, so a frame count probe sees it.
    params.SetImageCount(w.Frames);
    if (headerOnly) return;
    // The decoder is a temporary, so its destructor copies the result to a platform raster target
    // as soon as Run returns.
    TDecoder(w, bitmap).Run();
    params.SetImageCount(w.Frames);
}

int32_t DicomFrameCount(TStream& stream) {
    // A header-only decode on fresh parameters and a fresh bitmap leaves the caller's state
    // untouched, and the guard restores the stream position.
    TStreamPositionGuard guard(stream);
    TIOParamsVals params;
    TIEBitmap bitmap;
    bool aborted = false;
    TIEProgressInfo progress;
    progress.AbortFlag = &aborted;
    DecodeDICOM(stream, params, bitmap, true, progress);
    // Returns 0 when the walk was aborted.
    return aborted ? 0 : params.ImageCount;
}

}  // namespace velmora
