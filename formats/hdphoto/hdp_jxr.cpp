// HD Photo through jxrlib: the stream bridge, the decoder with its pixel
// format converters and the encoder with its quality settings. This is the
// only file that sees jxrlib's headers (and their min and max macros).
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "formats/hdphoto/hdp.h"
#include "formats/params.h"
#include "formats/tiff/exif.h"
#include "image/bitmap.h"
#include "io/progress.h"
#include "io/stream.h"
#include "io/stream_util.h"

#include <JXRGlue.h>
// jxrlib's headers define these as macros; none of them is used here.
#undef min
#undef max
#undef Report
#undef Call
#undef CallIgnoreError
#undef Test
#undef FailIf

namespace velmora {

namespace {

// --- the stream bridge ------------------------------------------------------

// jxrlib's stream over one of ours. Positions count from where the image
// starts. The decoder reads whole packets, also past the end of the data: such
// reads succeed and give zeros. Close frees the bridge, never the stream.
struct TBridge {
    WMPStream Ws{};  // first, so that a WMPStream* is a TBridge*
    TStream* Stream = nullptr;
    int64_t Base = 0;
    int64_t Size = 0;  // bytes from Base to the end when reading
    size_t Pos = 0;
    bool Failed = false;  // a read or write the stream refused
    std::string Error;

    static TBridge* Of(WMPStream* ws) { return reinterpret_cast<TBridge*>(ws); }

    static ERR Close(WMPStream** pws) {
        if (pws && *pws) {
            delete Of(*pws);
            *pws = nullptr;
        }
        return WMP_errSuccess;
    }
    static Bool EOS(WMPStream* ws) { return Of(ws)->Pos >= size_t(Of(ws)->Size); }
    static ERR Read(WMPStream* ws, void* pv, size_t cb) {
        TBridge& b = *Of(ws);
        try {
            uint8_t* out = static_cast<uint8_t*>(pv);
            int64_t got = 0;
            if (int64_t(b.Pos) < b.Size) {
                const int64_t want = std::min<int64_t>(int64_t(cb), b.Size - int64_t(b.Pos));
                b.Stream->SetPosition(b.Base + int64_t(b.Pos));
                got = std::max<int64_t>(0, b.Stream->Read(out, want));
            }
            std::memset(out + got, 0, cb - size_t(got));
            b.Pos += cb;
            return WMP_errSuccess;
        } catch (const std::exception& e) {
            b.Failed = true;
            b.Error = e.what();
            return WMP_errFileIO;
        }
    }
    static ERR Write(WMPStream* ws, const void* pv, size_t cb) {
        TBridge& b = *Of(ws);
        try {
            b.Stream->SetPosition(b.Base + int64_t(b.Pos));
            if (b.Stream->Write(pv, int64_t(cb)) != int64_t(cb)) {
                b.Failed = true;
                b.Error = "short write";
                return WMP_errFileIO;
            }
            b.Pos += cb;
            return WMP_errSuccess;
        } catch (const std::exception& e) {
            b.Failed = true;
            b.Error = e.what();
            return WMP_errFileIO;
        }
    }
    static ERR SetPos(WMPStream* ws, size_t pos) {
        Of(ws)->Pos = pos;
        return WMP_errSuccess;
    }
    static ERR GetPos(WMPStream* ws, size_t* pos) {
        *pos = Of(ws)->Pos;
        return WMP_errSuccess;
    }

    static TBridge* Create(TStream& stream, int64_t base, int64_t size) {
        auto* b = new TBridge;
        b->Stream = &stream;
        b->Base = base;
        b->Size = size;
        b->Ws.Close = Close;
        b->Ws.EOS = EOS;
        b->Ws.Read = Read;
        b->Ws.Write = Write;
        b->Ws.SetPos = SetPos;
        b->Ws.GetPos = GetPos;
        return b;
    }
};
static_assert(std::is_standard_layout_v<TBridge>);

// --- pixel formats --------------------------------------------------------------

PKPixelFormatGUID GuidOf(const uint8_t bytes[16]) {
    PKPixelFormatGUID g;
    static_assert(sizeof g == 16);
    std::memcpy(&g, bytes, 16);  // stored little-endian, as it lies in memory here
    return g;
}

bool Same(const PKPixelFormatGUID& a, const PKPixelFormatGUID& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// How the decoded rows become the bitmap's.
enum class TSource {
    BlackWhite,
    Gray8,
    Gray16,
    BGR24,
    RGB24,
    BGRX32,  // 32bppBGR, BGRA, PBGRA
    RGBX32,  // 32bppRGB, RGBA, PRGBA
    RGB48,
    RGBX64,  // 64bppRGBA, PRGBA
    CMYK32,
    CMYK64,  // also with alpha after the inks
    CMYKA40,
    RGB555,
    RGB565,
    RGB101010,
    ByLibrary,  // a float, fixed-point or half format: jxrlib's converter to 8 bits
};

struct TFormatPlan {
    TSource Source = TSource::RGB24;
    TIEPixelLayout Layout = ieRGB24;  // what the bitmap becomes
    PKPixelFormatGUID Converted{};    // ByLibrary: the 8-bit format jxrlib converts to
};

bool PlanFor(const PKPixelFormatGUID& f, bool native, TFormatPlan& plan, std::string& why) {
    struct TRow {
        const PKPixelFormatGUID* Guid;
        TSource Source;
        TIEPixelLayout Native;  // the layout with NativePixelFormat
    };
    static const TRow kRows[] = {
        {&GUID_PKPixelFormatBlackWhite, TSource::BlackWhite, ieBW1},
        {&GUID_PKPixelFormat8bppGray, TSource::Gray8, ieGray8},
        {&GUID_PKPixelFormat16bppGray, TSource::Gray16, ieGray16},
        {&GUID_PKPixelFormat24bppBGR, TSource::BGR24, ieRGB24},
        {&GUID_PKPixelFormat24bppRGB, TSource::RGB24, ieRGB24},
        {&GUID_PKPixelFormat32bppBGR, TSource::BGRX32, ieRGB24},
        {&GUID_PKPixelFormat32bppBGRA, TSource::BGRX32, ieRGB24},
        {&GUID_PKPixelFormat32bppPBGRA, TSource::BGRX32, ieRGB24},
        {&GUID_PKPixelFormat32bppRGB, TSource::RGBX32, ieRGB24},
        {&GUID_PKPixelFormat32bppRGBA, TSource::RGBX32, ieRGB24},
        {&GUID_PKPixelFormat32bppPRGBA, TSource::RGBX32, ieRGB24},
        {&GUID_PKPixelFormat48bppRGB, TSource::RGB48, ieRGB48},
        {&GUID_PKPixelFormat64bppRGBA, TSource::RGBX64, ieRGB24},
        {&GUID_PKPixelFormat64bppPRGBA, TSource::RGBX64, ieRGB24},
        {&GUID_PKPixelFormat32bppCMYK, TSource::CMYK32, ieCMYK},
        {&GUID_PKPixelFormat64bppCMYK, TSource::CMYK64, ieRGB24},
        {&GUID_PKPixelFormat80bppCMYKAlpha, TSource::CMYK64, ieRGB24},
        {&GUID_PKPixelFormat40bppCMYKAlpha, TSource::CMYKA40, ieRGB24},
        {&GUID_PKPixelFormat16bppRGB555, TSource::RGB555, ieRGB24},
        {&GUID_PKPixelFormat16bppRGB565, TSource::RGB565, ieRGB24},
        {&GUID_PKPixelFormat32bppRGB101010, TSource::RGB101010, ieRGB24},
    };
    for (const TRow& r : kRows) {
        if (!Same(f, *r.Guid)) continue;
        plan.Source = r.Source;
        // Without the native choice only black and white keeps its own layout.
        plan.Layout = native || r.Native == ieBW1 ? r.Native : ieRGB24;
        return true;
    }
    // Float, fixed-point and half formats: jxrlib knows one 8-bit target for each.
    static const PKPixelFormatGUID* const kTargets[] = {
        &GUID_PKPixelFormat24bppRGB, &GUID_PKPixelFormat8bppGray, &GUID_PKPixelFormat32bppRGBA};
    for (const PKPixelFormatGUID* to : kTargets) {
        PKFormatConverter probe{};
        if (!Failed(PKFormatConverter_InitializeConvert(&probe, f, nullptr, *to))) {
            plan.Source = TSource::ByLibrary;
            plan.Converted = *to;
            plan.Layout = ieRGB24;
            return true;
        }
    }
    why = "pixel format is not one this library converts";
    return false;
}

inline uint8_t Expand5(unsigned v) { return uint8_t(v << 3 | v >> 2); }
inline uint8_t Expand6(unsigned v) { return uint8_t(v << 2 | v >> 4); }

// One decoded row into the bitmap's row of the plan's natural layout
// (ieCMYK for the CMYK kinds, ieRGB48 for 48-bit RGB, ieRGB24 otherwise).
void ConvertRow(TSource source, const uint8_t* s, uint8_t* d, int32_t w, bool whiteIsZero,
                const PKPixelFormatGUID& converted) {
    switch (source) {
        case TSource::BlackWhite: {
            const int32_t n = (w + 7) / 8;
            for (int32_t i = 0; i < n; ++i) d[i] = whiteIsZero ? uint8_t(~s[i]) : s[i];
            break;
        }
        case TSource::Gray8: std::memcpy(d, s, size_t(w)); break;
        case TSource::Gray16: std::memcpy(d, s, size_t(w) * 2); break;
        case TSource::BGR24: std::memcpy(d, s, size_t(w) * 3); break;
        case TSource::RGB24:
            for (int32_t x = 0; x < w; ++x, s += 3, d += 3) d[0] = s[2], d[1] = s[1], d[2] = s[0];
            break;
        case TSource::BGRX32:
            for (int32_t x = 0; x < w; ++x, s += 4, d += 3) d[0] = s[0], d[1] = s[1], d[2] = s[2];
            break;
        case TSource::RGBX32:
            for (int32_t x = 0; x < w; ++x, s += 4, d += 3) d[0] = s[2], d[1] = s[1], d[2] = s[0];
            break;
        case TSource::RGB48: std::memcpy(d, s, size_t(w) * 6); break;
        case TSource::RGBX64:
            // Red, green, blue words to blue, green, red bytes.
            for (int32_t x = 0; x < w; ++x, s += 8, d += 3) d[0] = s[5], d[1] = s[3], d[2] = s[1];
            break;
        case TSource::CMYK32:
            // jxrlib's 0 is no ink; the layout's 255 is.
            for (int32_t i = 0; i < w * 4; ++i) d[i] = uint8_t(255 - s[i]);
            break;
        case TSource::CMYK64:
        case TSource::CMYKA40: {
            const int step = source == TSource::CMYK64 ? 2 : 1;
            const int pixel = source == TSource::CMYK64 ? (converted.Data4[7] == 0x2D ? 10 : 8) : 5;
            for (int32_t x = 0; x < w; ++x, s += pixel, d += 4)
                for (int c = 0; c < 4; ++c) d[c] = uint8_t(255 - s[c * step + step - 1]);
            break;
        }
        case TSource::RGB555:
            for (int32_t x = 0; x < w; ++x, s += 2, d += 3) {
                const unsigned v = unsigned(s[0] | s[1] << 8);
                d[0] = Expand5(v & 31), d[1] = Expand5(v >> 5 & 31), d[2] = Expand5(v >> 10 & 31);
            }
            break;
        case TSource::RGB565:
            for (int32_t x = 0; x < w; ++x, s += 2, d += 3) {
                const unsigned v = unsigned(s[0] | s[1] << 8);
                d[0] = Expand5(v & 31), d[1] = Expand6(v >> 5 & 63), d[2] = Expand5(v >> 11 & 31);
            }
            break;
        case TSource::RGB101010:
            for (int32_t x = 0; x < w; ++x, s += 4, d += 3) {
                const uint32_t v = LoadLE32(s);
                d[0] = uint8_t(v >> 2), d[1] = uint8_t(v >> 12), d[2] = uint8_t(v >> 22);
            }
            break;
        case TSource::ByLibrary:
            if (Same(converted, GUID_PKPixelFormat8bppGray)) {
                for (int32_t x = 0; x < w; ++x, d += 3) d[0] = d[1] = d[2] = s[x];
            } else {
                const int pixel = Same(converted, GUID_PKPixelFormat32bppRGBA) ? 4 : 3;
                for (int32_t x = 0; x < w; ++x, s += pixel, d += 3) d[0] = s[2], d[1] = s[1], d[2] = s[0];
            }
            break;
    }
}

TIEPixelLayout NaturalLayout(TSource s) {
    switch (s) {
        case TSource::BlackWhite: return ieBW1;
        case TSource::Gray8: return ieGray8;
        case TSource::Gray16: return ieGray16;
        case TSource::RGB48: return ieRGB48;
        case TSource::CMYK32:
        case TSource::CMYK64:
        case TSource::CMYKA40: return ieCMYK;
        default: return ieRGB24;
    }
}

std::string ErrText(ERR err) { return "jxrlib error " + std::to_string(long(err)); }

// Releases what a decode made, also when it failed half-way.
struct TDecodeObjects {
    PKImageDecode* Decoder = nullptr;
    TBridge* Bridge = nullptr;  // freed here: the decoder does not own it
    PKFormatConverter* Converter = nullptr;
    ~TDecodeObjects() {
        if (Converter) Converter->Release(&Converter);
        if (Decoder) Decoder->Release(&Decoder);
        if (Bridge) {
            WMPStream* ws = &Bridge->Ws;
            TBridge::Close(&ws);
        }
    }
};

// What a run of jxrlib's decoder left in the shared area.
struct TJxrOutcome {
    enum : int32_t { kNone, kOk, kHeader, kSize, kDecode, kConvert } Status = kNone;
    long Err = 0;
    uint64_t CodedWidth = 0, CodedHeight = 0;
    int32_t BlackWhite = 0;
};

// Reads the image header and, unless headerOnly, decodes the whole frame into
// `buffer` (stride bytes a row, whole macroblock rows) and converts it to the
// plan's 8-bit format where jxrlib does that.
void RunJxr(const uint8_t* data, size_t size, bool headerOnly, const TFormatPlan& plan,
            const PKPixelFormatGUID& format, const THDPContainer& box, uint8_t* buffer, size_t stride,
            TJxrOutcome& out) {
    TIEMemStream mem(data, int64_t(size));
    TDecodeObjects o;
    ERR err = PKImageDecode_Create_WMP(&o.Decoder);
    if (Failed(err)) {
        out.Status = TJxrOutcome::kHeader, out.Err = err;
        return;
    }
    o.Bridge = TBridge::Create(mem, 0, int64_t(size));
    err = o.Decoder->Initialize(o.Decoder, &o.Bridge->Ws);
    if (Failed(err)) {
        out.Status = TJxrOutcome::kHeader, out.Err = err;
        return;
    }
    PKImageDecode& dec = *o.Decoder;
    out.CodedWidth = dec.WMP.wmiI.cWidth;
    out.CodedHeight = dec.WMP.wmiI.cHeight;
    out.BlackWhite = dec.WMP.wmiSCP.bBlackWhite ? 1 : 0;
    // The coded image must be the one the container describes: its size is
    // what the pixel limit was checked against.
    if (out.CodedWidth != box.Width || out.CodedHeight != box.Height) {
        out.Status = TJxrOutcome::kSize;
        return;
    }
    if (headerOnly) {
        out.Status = TJxrOutcome::kOk;
        return;
    }
    // As jxrlib's own decoder tool: the whole frame, upright as coded, every subband.
    PKPixelInfo pi{};
    pi.pGUIDPixFmt = &format;
    PixelFormatLookup(&pi, LOOKUP_FORWARD);
    dec.WMP.wmiSCP.uAlphaMode = (pi.grBit & PK_pixfmtHasAlpha) ? 2 : 0;
    dec.WMP.wmiSCP.sbSubband = SB_ALL;
    dec.WMP.bIgnoreOverlap = FALSE;
    dec.WMP.wmiI.cfColorFormat = pi.cfColorFormat;
    dec.WMP.wmiI.bdBitDepth = pi.bdBitDepth;
    dec.WMP.wmiI.cBitsPerUnit = pi.cbitUnit;
    dec.WMP.wmiI.cThumbnailWidth = dec.WMP.wmiI.cWidth;
    dec.WMP.wmiI.cThumbnailHeight = dec.WMP.wmiI.cHeight;
    dec.WMP.wmiI.bSkipFlexbits = FALSE;
    dec.WMP.wmiI.cROILeftX = 0;
    dec.WMP.wmiI.cROITopY = 0;
    dec.WMP.wmiI.cROIWidth = dec.WMP.wmiI.cWidth;
    dec.WMP.wmiI.cROIHeight = dec.WMP.wmiI.cHeight;
    dec.WMP.wmiI.oOrientation = O_NONE;
    dec.WMP.wmiI.cPostProcStrength = 0;
    dec.WMP.wmiSCP.bVerbose = FALSE;
    // One call for the frame: the decoder writes whole 16-row macroblocks.
    const PKRect rect{0, 0, int32_t(box.Width), int32_t(box.Height)};
    err = dec.Copy(&dec, &rect, buffer, uint32_t(stride));
    if (Failed(err)) {
        out.Status = TJxrOutcome::kDecode, out.Err = err;
        return;
    }
    if (plan.Source == TSource::ByLibrary) {
        err = PKCodecFactory_CreateFormatConverter(&o.Converter);
        if (!Failed(err))
            err = PKFormatConverter_InitializeConvert(o.Converter, format, nullptr, plan.Converted);
        if (!Failed(err)) err = o.Converter->Convert(o.Converter, &rect, buffer, uint32_t(stride));
        if (Failed(err)) {
            out.Status = TJxrOutcome::kConvert, out.Err = err;
            return;
        }
    }
    out.Status = TJxrOutcome::kOk;
}

// Memory shared with the process that runs jxrlib.
class TSharedArea {
public:
    explicit TSharedArea(size_t size) : m_size(size) {
        void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        m_data = p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
    }
    ~TSharedArea() {
        if (m_data) munmap(m_data, m_size);
    }
    TSharedArea(const TSharedArea&) = delete;
    TSharedArea& operator=(const TSharedArea&) = delete;
    uint8_t* Data() const { return m_data; }

private:
    uint8_t* m_data = nullptr;
    size_t m_size;
};

#if defined(__SANITIZE_ADDRESS__)
#define VELMORA_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VELMORA_ADDRESS_SANITIZER 1
#endif
#endif

// Bounds the decoder's process by what the image can need: jxrlib takes
// header fields of corrupt data at their word (a 10 x 10 image with
// thousands of tiles), and would otherwise spend minutes and gigabytes.
// CPU seconds: two, and one more per two million pixels. Address space:
// what the process holds now, plus 256 MB and 32 bytes a pixel (not under
// AddressSanitizer, whose shadow memory no such limit allows).
void LimitDecoderProcess(uint64_t pixels) {
    const rlim_t seconds = rlim_t(2 + pixels / 2000000);
    const struct rlimit cpu = {seconds, seconds + 1};
    setrlimit(RLIMIT_CPU, &cpu);
#ifndef VELMORA_ADDRESS_SANITIZER
    unsigned long long pages = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%llu", &pages) != 1) pages = 0;
        std::fclose(f);
    }
    const long pageSize = sysconf(_SC_PAGESIZE);
    if (pages > 0 && pageSize > 0) {
        const uint64_t bytes = uint64_t(pages) * uint64_t(pageSize) + (uint64_t(256) << 20) + 32 * pixels;
        const struct rlimit as = {rlim_t(bytes), rlim_t(bytes)};
        setrlimit(RLIMIT_AS, &as);
    }
#endif
}

// jxrlib's entropy decoder writes out of bounds on some corrupt data (and
// asserts on other), so it runs in a child process, within the bounds above: a crash there fails the
// load instead of ending the host. Returns false with the reason when the
// child did not finish; where no child can be started, runs here.
bool RunJxrIsolated(const uint8_t* data, size_t size, bool headerOnly, const TFormatPlan& plan,
                    const PKPixelFormatGUID& format, const THDPContainer& box, uint8_t* buffer, size_t stride,
                    TJxrOutcome& out, std::string& why) {
    const pid_t pid = fork();
    if (pid < 0) {
        RunJxr(data, size, headerOnly, plan, format, box, buffer, stride, out);
        return true;
    }
    if (pid == 0) {
        // jxrlib prints a line for every directory tag it does not use (all
        // the EXIF ones); the child's output is nobody's concern.
        const int null = open("/dev/null", O_WRONLY);
        if (null >= 0) dup2(null, STDERR_FILENO);
        LimitDecoderProcess(uint64_t(box.Width) * box.Height);
        int code = 0;
        try {
            RunJxr(data, size, headerOnly, plan, format, box, buffer, stride, out);
        } catch (...) {
            code = 2;
        }
        _exit(code);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            why = "the decoder process was lost";
            return false;
        }
    }
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGXCPU) {
        why = "jxrlib took longer than the image can need";
        return false;
    }
    if (WIFSIGNALED(status)) {
        why = "jxrlib broke down on the image data (signal " + std::to_string(WTERMSIG(status)) + ")";
        return false;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        why = "jxrlib stopped on the image data (exit " + std::to_string(WEXITSTATUS(status)) + ")";
        return false;
    }
    return true;
}

}  // namespace

void DecodeHDP(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, bool headerOnly,
               TIEProgressInfo& progress) {
    progress.Report(0);
    if (params.ImageIndex > 0) {
        progress.Fail(TIEResultCode::Unsupported, "HD Photo: the file holds one image; image " +
                                                      std::to_string(params.ImageIndex) + " was asked for");
        return;
    }
    const int64_t base = stream.Position();
    THDPContainer box;
    std::string why;
    if (!CheckHDPContainer(stream, box, why)) {
        progress.Fail(TIEResultCode::Invalid, "HD Photo container: " + why);
        return;
    }
    const PKPixelFormatGUID format = GuidOf(box.PixelFormat);
    PKPixelInfo info{};
    info.pGUIDPixFmt = &format;
    if (Failed(PixelFormatLookup(&info, LOOKUP_FORWARD))) {
        progress.Fail(TIEResultCode::Unsupported, "HD Photo: unknown pixel format");
        return;
    }
    const std::string formatName = HDPPixelFormatName(box.PixelFormat);
    TFormatPlan plan;
    if (!PlanFor(format, params.NativePixelFormat, plan, why)) {
        progress.Fail(TIEResultCode::Unsupported,
                      "HD Photo: " + (formatName.empty() ? std::string("this") : formatName) + " " + why);
        return;
    }
    const size_t stride = ((size_t(box.Width) * info.cbitUnit + 7) / 8 + 3) & ~size_t(3);
    const size_t rows = (size_t(box.Height) + 15) / 16 * 16;
    if (!IEImageSizeAllowed(box.Width, box.Height, plan.Layout) ||
        !IEBufferSizeAllowed(box.Width, int64_t(rows), std::max<int64_t>(info.cbitUnit, 32))) {
        progress.Fail(TIEResultCode::OverLimit, "HD Photo: " + std::to_string(box.Width) + " x " +
                                                    std::to_string(box.Height) +
                                                    " pixels exceed the pixel limit");
        return;
    }

    // The file in memory (the container check bounded every offset by it),
    // and an area the decoder's process shares: its outcome, then the rows.
    std::vector<uint8_t> data;
    try {
        data.resize(size_t(stream.Size() - base));
    } catch (const std::bad_alloc&) {
        progress.Fail(TIEResultCode::OverLimit, "HD Photo: no memory for the file");
        return;
    }
    stream.SetPosition(base);
    if (!ReadExact(stream, data.data(), int64_t(data.size()))) {
        progress.Fail(TIEResultCode::IOError, "HD Photo: the file could not be read");
        return;
    }
    const size_t header = 64;
    static_assert(sizeof(TJxrOutcome) <= header);
    const size_t pixels = headerOnly ? 0 : stride * rows;
    TSharedArea area(header + pixels);
    if (!area.Data()) {
        progress.Fail(TIEResultCode::OverLimit, "HD Photo: no memory for the decoded image");
        return;
    }
    auto* outcome = new (area.Data()) TJxrOutcome;
    uint8_t* buffer = area.Data() + header;
    if (!RunJxrIsolated(data.data(), data.size(), headerOnly, plan, format, box, buffer, stride, *outcome,
                        why)) {
        progress.Fail(TIEResultCode::Invalid, "HD Photo: " + why);
        return;
    }
    switch (outcome->Status) {
        case TJxrOutcome::kOk: break;
        case TJxrOutcome::kSize:
            progress.Fail(TIEResultCode::Invalid,
                          "HD Photo: the coded image is " + std::to_string(outcome->CodedWidth) + " x " +
                              std::to_string(outcome->CodedHeight) + ", the container says " +
                              std::to_string(box.Width) + " x " + std::to_string(box.Height));
            return;
        case TJxrOutcome::kConvert:
            progress.Fail(TIEResultCode::Unsupported,
                          "HD Photo: " + formatName + " cannot be converted (" + ErrText(outcome->Err) + ")");
            return;
        case TJxrOutcome::kDecode:
            progress.Fail(TIEResultCode::Invalid,
                          "HD Photo: the image data cannot be decoded (" + ErrText(outcome->Err) + ")");
            return;
        default:
            progress.Fail(TIEResultCode::Invalid,
                          "HD Photo: jxrlib cannot read the image header (" + ErrText(outcome->Err) + ")");
            return;
    }
    const int32_t width = int32_t(box.Width), height = int32_t(box.Height);
    const int32_t channels = int32_t(std::max<size_t>(info.cChannel, 1));

    if (!headerOnly) {
        const TIEPixelLayout natural = NaturalLayout(plan.Source);
        if (!bitmap.Allocate(width, height, natural)) {
            progress.Fail(TIEResultCode::OverLimit, "HD Photo: cannot allocate " + std::to_string(width) +
                                                        " x " + std::to_string(height) + " pixels");
            return;
        }
        // A set bit is white, unless the coded image says black is the foreground.
        const bool whiteIsZero = plan.Source == TSource::BlackWhite && outcome->BlackWhite != 0;
        const PKPixelFormatGUID& converted = plan.Source == TSource::ByLibrary ? plan.Converted : format;
        for (int32_t y = 0; y < height; ++y)
            ConvertRow(plan.Source, buffer + size_t(y) * stride, bitmap.Scanline(y), width, whiteIsZero,
                       converted);
        if (natural != plan.Layout) bitmap.ChangeLayout(plan.Layout);
    }

    // The container's directory is a TIFF directory: its EXIF fields, then
    // what the frame says.
    stream.SetPosition(base);
    ReadExifStream(stream, params);
    stream.SetPosition(base);
    params.BitsPerSample = int32_t(info.cbitUnit) / channels;
    params.SamplesPerPixel = channels;
    params.OriginalWidth = width;
    params.OriginalHeight = height;
    params.Width = headerOnly ? width : bitmap.Width();
    params.Height = headerOnly ? height : bitmap.Height();
    params.ImageCount = 1;
    // jxrlib reports 96 dpi for a file without resolution; ours is the library's default.
    params.SetDpiX(box.HasResolution ? int32_t(std::trunc(box.DpiX)) : kDefaultDpi);
    params.SetDpiY(box.HasResolution ? int32_t(std::trunc(box.DpiY)) : kDefaultDpi);
    progress.Report(0);
}

// --- encoding -----------------------------------------------------------------

namespace {

// Quantisation by image quality, as jxrlib's encoder tool chooses it: per
// tenth of quality the indexes for Y, U, V, Y high-pass, U high-pass and V
// high-pass, interpolated between rows.
constexpr int kQps420[11][6] = {{66, 65, 70, 72, 72, 77}, {59, 58, 63, 64, 63, 68}, {52, 51, 57, 56, 56, 61},
                                {48, 48, 54, 51, 50, 55}, {43, 44, 48, 46, 46, 49}, {37, 37, 42, 38, 38, 43},
                                {26, 28, 31, 27, 28, 31}, {16, 17, 22, 16, 17, 21}, {10, 11, 13, 10, 10, 13},
                                {5, 5, 6, 5, 5, 6},       {2, 2, 3, 2, 2, 2}};
constexpr int kQps8[12][6] = {{67, 79, 86, 72, 90, 98}, {59, 74, 80, 64, 83, 89}, {53, 68, 75, 57, 76, 83},
                              {49, 64, 71, 53, 70, 77}, {45, 60, 67, 48, 67, 74}, {40, 56, 62, 42, 59, 66},
                              {33, 49, 55, 35, 51, 58}, {27, 44, 49, 28, 45, 50}, {20, 36, 42, 20, 38, 44},
                              {13, 27, 34, 13, 28, 34}, {7, 17, 21, 8, 17, 21},   {2, 5, 6, 2, 5, 6}};
constexpr int kQps16[11][6] = {{197, 203, 210, 202, 207, 213},
                               {174, 188, 193, 180, 189, 196},
                               {152, 167, 173, 156, 169, 174},
                               {135, 152, 157, 137, 153, 158},
                               {119, 137, 141, 119, 138, 142},
                               {102, 120, 125, 100, 120, 124},
                               {82, 98, 104, 79, 98, 103},
                               {60, 76, 81, 58, 76, 81},
                               {39, 52, 58, 36, 52, 58},
                               {16, 27, 33, 14, 27, 33},
                               {5, 8, 9, 4, 7, 8}};

void SetQuality(CWMIStrCodecParam& scp, double quality, bool lossless, BITDEPTH_BITS depth, bool color,
                int32_t width) {
    if (lossless || quality < 0 || quality >= 1) {
        // Quality 1 (and no quality at all) is lossless: every index 1.
        scp.uiDefaultQPIndex = 1;
        scp.olOverlap = OL_ONE;
        if (color) scp.cfColorFormat = YUV_444;
        return;
    }
    // Two levels of overlap and subsampled chroma need two macroblocks of width.
    scp.olOverlap = quality >= 0.5 || width < 2 * MB_WIDTH_PIXEL ? OL_ONE : OL_TWO;
    if (color) scp.cfColorFormat = quality >= 0.5 || depth != BD_8 ? YUV_444 : YUV_420;
    if (depth == BD_1) {
        scp.uiDefaultQPIndex = U8(8 - 5.0F * float(quality) + 0.5F);
        return;
    }
    float q = float(quality);
    const bool subsampled = scp.cfColorFormat == YUV_420 || scp.cfColorFormat == YUV_422;
    // [0.8, 1) spreads over the 8-bit table's last rows.
    if (q > 0.8F && depth == BD_8 && !subsampled) q = 0.8F + (q - 0.8F) * 1.5F;
    const int rows = subsampled ? 11 : depth == BD_8 ? 12 : 11;
    const int qi = std::clamp(int(10.F * q), 0, rows - 2);
    const float qf = 10.F * q - float(qi);
    const int(*table)[6] = subsampled ? kQps420 : depth == BD_8 ? kQps8 : kQps16;
    const auto at = [&](int c) {
        return U8(0.5F + float(table[qi][c]) * (1.F - qf) + float(table[qi + 1][c]) * qf);
    };
    scp.uiDefaultQPIndex = at(0);
    scp.uiDefaultQPIndexU = at(1);
    scp.uiDefaultQPIndexV = at(2);
    scp.uiDefaultQPIndexYHP = at(3);
    scp.uiDefaultQPIndexUHP = at(4);
    scp.uiDefaultQPIndexVHP = at(5);
}

}  // namespace

void EncodeHDP(TStream& stream, TIEBitmap& bitmap, const TIOParamsVals& params, TIEProgressInfo& progress) {
    progress.Report(0);
    const PKPixelFormatGUID* format = nullptr;
    COLORFORMAT internal = Y_ONLY;
    switch (bitmap.Layout()) {
        case ieBW1: format = &GUID_PKPixelFormatBlackWhite; break;
        case ieGray8: format = &GUID_PKPixelFormat8bppGray; break;
        case ieGray16: format = &GUID_PKPixelFormat16bppGray; break;
        case ieRGB24: format = &GUID_PKPixelFormat24bppBGR, internal = YUV_444; break;
        case ieRGB48: format = &GUID_PKPixelFormat48bppRGB, internal = YUV_444; break;
        case ieCMYK: format = &GUID_PKPixelFormat32bppCMYK, internal = CMYK; break;
        default: break;
    }
    if (!format) {
        progress.Fail(TIEResultCode::Unsupported, std::string("HD Photo: the layout ") +
                                                      LayoutName(bitmap.Layout()) + " cannot be written");
        return;
    }
    const int32_t width = bitmap.Width(), height = bitmap.Height();
    if (width <= 0 || height <= 0) {
        progress.Fail(TIEResultCode::Invalid, "HD Photo: the image is empty");
        return;
    }
    PKPixelInfo pi{};
    pi.pGUIDPixFmt = format;
    PixelFormatLookup(&pi, LOOKUP_FORWARD);

    // The rows top-down, in jxrlib's order (inks as amounts), padded to
    // whole macroblock rows.
    const size_t rowBytes = (size_t(width) * pi.cbitUnit + 7) / 8;
    const size_t stride = (rowBytes + 3) & ~size_t(3);
    std::vector<uint8_t> pixels;
    try {
        pixels.assign(stride * ((size_t(height) + 15) / 16 * 16), 0);
    } catch (const std::bad_alloc&) {
        progress.Fail(TIEResultCode::OverLimit, "HD Photo: no memory for the rows to encode");
        return;
    }
    for (int32_t y = 0; y < height; ++y) {
        const uint8_t* s = bitmap.Scanline(y);
        uint8_t* d = pixels.data() + size_t(y) * stride;
        if (bitmap.Layout() == ieCMYK)
            for (size_t i = 0; i < rowBytes; ++i) d[i] = uint8_t(255 - s[i]);
        else
            std::memcpy(d, s, rowBytes);
    }

    TMemoryStream file;
    PKImageEncode* enc = nullptr;
    ERR err = PKImageEncode_Create_WMP(&enc);
    if (Failed(err)) {
        progress.Fail(TIEResultCode::OverLimit, "HD Photo: no encoder (" + ErrText(err) + ")");
        return;
    }
    TBridge* bridge = TBridge::Create(file, 0, 0);
    // As jxrlib's encoder tool sets it up: frequency order, progressive,
    // every subband, no alpha plane.
    CWMIStrCodecParam scp{};
    scp.cfColorFormat = internal;
    scp.bdBitDepth = BD_LONG;
    scp.bfBitstreamFormat = FREQUENCY;
    scp.bProgressiveMode = TRUE;
    scp.olOverlap = OL_ONE;
    scp.sbSubband = SB_ALL;
    scp.uAlphaMode = 0;
    scp.uiDefaultQPIndex = 1;
    scp.uiDefaultQPIndexAlpha = 1;
    err = enc->Initialize(enc, &bridge->Ws, &scp, sizeof scp);
    if (Failed(err)) {
        WMPStream* ws = &bridge->Ws;
        TBridge::Close(&ws);
        PKFree(reinterpret_cast<void**>(&enc));
        progress.Fail(TIEResultCode::Invalid,
                      "HD Photo: the encoder refused its settings (" + ErrText(err) + ")");
        return;
    }
    // The encoder now owns the bridge and closes it on release.
    SetQuality(enc->WMP.wmiSCP, params.HdpImageQuality, params.HdpLossless, pi.bdBitDepth,
               internal != Y_ONLY && internal != CMYK, width);
    const float dpiX = float(params.DpiX > 0 ? params.DpiX : kDefaultDpi);
    const float dpiY = float(params.DpiY > 0 ? params.DpiY : kDefaultDpi);
    err = enc->SetPixelFormat(enc, *format);
    if (!Failed(err)) err = enc->SetSize(enc, width, height);
    if (!Failed(err)) err = enc->SetResolution(enc, dpiX, dpiY);
    // One call for the whole image: jxrlib accepts no second.
    if (!Failed(err)) err = enc->WritePixels(enc, uint32_t(height), pixels.data(), uint32_t(stride));
    const bool writeFailed = bridge->Failed;
    const std::string writeError = bridge->Error;
    enc->Release(&enc);
    if (Failed(err) || writeFailed) {
        progress.Fail(writeFailed ? TIEResultCode::IOError : TIEResultCode::Invalid,
                      "HD Photo: encoding failed (" + (writeFailed ? writeError : ErrText(err)) + ")");
        return;
    }
    std::vector<uint8_t>& bytes = file.Bytes();
    if (params.ExifPresent) MergeExifIntoHDP(bytes, params);
    if (stream.Write(bytes.data(), int64_t(bytes.size())) != int64_t(bytes.size())) {
        progress.Fail(TIEResultCode::IOError, "HD Photo: the file could not be written whole");
        return;
    }
    progress.Report(0);
}

}  // namespace velmora
