// velmora: the command-line face of the library.
//
//   velmora convert IN OUT [--width N] [--height N] [--rotate 0-4]
//                          [--color-mode N] [--quality N] [--page N]
//                          [--one-document]
//   velmora convert --raw WxH:LAYOUT[:options] IN OUT
//   velmora info FILE [--json]
//   velmora formats
//
// Exit codes: 0 success, 2 usage error, 3 missing input, 4 input that cannot
// be read, 5 output that cannot be written.
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "entry/convert.h"
#include "formats/params.h"
#include "image/bitmap.h"
#include "io/format_table.h"
#include "io/image_io.h"
#include "io/registry.h"
#include "io/stream.h"
#include "platform/platform.h"

namespace {

using namespace velmora;

constexpr int kExitOk = 0;
constexpr int kExitUsage = 2;
constexpr int kExitMissing = 3;
constexpr int kExitRead = 4;
constexpr int kExitWrite = 5;

constexpr const char* kUsage =
    "usage: velmora convert IN OUT [--width N] [--height N] [--rotate 0-4]\n"
    "                              [--color-mode N] [--quality N] [--page N]\n"
    "                              [--pixel-limit N] [--one-document]\n"
    "       velmora convert --raw WxH:LAYOUT[:option...] IN OUT\n"
    "       velmora info FILE [--json] [--pixel-limit N]\n"
    "       velmora formats\n"
    "       velmora --help | --version\n";

constexpr const char* kHelp =
    "Converts images between formats; the input's format is found from its content,\n"
    "the output's from its extension. A multi-page TIFF becomes one file per page\n"
    "(OUT with -page-N before its extension).\n"
    "\n"
    "convert options (an option not given leaves that property as read):\n"
    "  --width N        target width; with --height 0, the length of the longer side\n"
    "  --height N       target height (0: keep the proportion)\n"
    "  --rotate R       1 turn by 90 degrees, 2 by 270, 3 by 180 (counter-clockwise),\n"
    "                   4 as the EXIF orientation says\n"
    "  --color-mode M   JPEG: 1 RGB, 2 gray, 3 YCbCr, 4 CMYK, 5 YCCK;\n"
    "                   JPEG 2000: 1 gray, 2 RGB, 3 YCbCr;\n"
    "                   TIFF: 1 white-is-zero, 2 black-is-zero, 3 RGB, 4 palette,\n"
    "                   5 CMYK, 6 YCbCr, 7 CIE L*a*b*\n"
    "  --quality Q      JPEG quality / JPEG 2000 rate in percent (0-100); TIFF\n"
    "                   compression: 1 none, 2 Huffman, 3 Fax3, 4 Fax3 2-D, 5 Fax4,\n"
    "                   6 LZW, 7 JPEG, 8 PackBits, 9 ZIP, 10 Deflate; HD Photo\n"
    "                   (.wdp, .hdp, an addition of this tool): image quality in\n"
    "                   percent, 100 lossless; PDF and PostScript: colour pages\n"
    "                   JPEG-coded at quality Q (0-100; without it they are stored\n"
    "                   uncompressed or as the input's settings say), bilevel\n"
    "                   pages keep fax coding\n"
    "  --page N         convert only page N of a multi-page TIFF (default: all)\n"
    "  --one-document   with a .pdf, .ps or .eps output, write all pages of a\n"
    "                   multi-page TIFF into OUT as one document\n"
    "  --pixel-limit N  largest image to decode, in bytes of pixels (K, M, G allowed;\n"
    "                   default 2G, or VELMORA_PIXEL_LIMIT)\n"
    "  --raw FORM       IN holds headerless pixels: WxH:LAYOUT with LAYOUT one of bw1,\n"
    "                   pal8, gray8, gray16, rgb24, 32f, cmyk, rgb48, then any of\n"
    "                   :bgr :planar :dec :hex :align=BITS :offset=BYTES\n"
    "\n"
    "info prints the kind, size, depth, pages, resolution and metadata of FILE.\n"
    "formats lists the file kinds the library knows.\n"
    "\n"
    "exit codes: 0 success, 2 usage error, 3 missing input, 4 unreadable input,\n"
    "5 output that cannot be written\n";

int UsageError(const std::string& what) {
    std::fprintf(stderr, "velmora: %s\n%s", what.c_str(), kUsage);
    return kExitUsage;
}

bool ParseInt(const std::string& s, int32_t& out) {
    const char* end = s.data() + s.size();
    auto [p, ec] = std::from_chars(s.data(), end, out);
    return ec == std::errc() && p == end;
}

// Draws "[#####     ] 3/12" on stderr, in place.
void ShowProgress(int32_t page, int32_t pages) {
    constexpr int kWidth = 30;
    const int filled = pages > 0 ? int(int64_t(page) * kWidth / pages) : kWidth;
    std::fprintf(stderr, "\r[%s%s] %d/%d", std::string(size_t(filled), '#').c_str(),
                 std::string(size_t(kWidth - filled), ' ').c_str(), page, pages);
    std::fflush(stderr);
}

// Headerless pixels of a size and layout the user gives, written as OUT.
int ConvertRaw(const std::string& form, const std::vector<std::string>& positional) {
    int32_t width = 0, height = 0;
    TIEPixelLayout layout = ieNone;
    TIERawBitmapParams raw;
    if (std::string error; !ParseRawBitmapForm(form, width, height, layout, raw, error))
        return UsageError(error);
    if (positional.size() != 2) return UsageError("convert needs an input and an output file");
    const std::string& input = positional[0];
    if (!platform::FileExists(input)) {
        std::fprintf(stderr, "velmora: input file not found: %s\n", input.c_str());
        return kExitMissing;
    }
    TIEImageIO io;
    io.AutoAdjustDPI = false;
    if (!io.Bitmap()->Allocate(width, height, layout)) {
        std::fprintf(stderr, "velmora: cannot read \"%s\": %d x %d exceeds the pixel limit\n", input.c_str(),
                     width, height);
        return kExitRead;
    }
    static_cast<TIERawBitmapParams&>(io.Params()) = raw;
    io.LoadImageFileOfKind(input, fkBMPRAW);
    if (io.Aborted()) {
        std::fprintf(stderr, "velmora: cannot read \"%s\": %s\n", input.c_str(),
                     io.LastResult().Message.c_str());
        return kExitRead;
    }
    io.SaveImageFile(positional[1]);
    if (io.Aborted()) {
        std::fprintf(stderr, "velmora: cannot write \"%s\": %s\n", positional[1].c_str(),
                     io.LastResult().Message.c_str());
        return kExitWrite;
    }
    return kExitOk;
}

// PostScript and PDF outputs can hold several pages.
bool IsDocument(TIEFileKind kind) { return kind == fkPS || kind == fkPDF; }

int Convert(const std::vector<std::string>& args) {
    std::vector<std::string> positional;
    std::string rawSpec;
    bool otherOptions = false;
    TIEConvertRequest rq;
    const std::map<std::string, int32_t*> options = {
        {"--width", &rq.NewWidth},       {"--height", &rq.NewHeight}, {"--rotate", &rq.Rotation},
        {"--color-mode", &rq.ColorMode}, {"--quality", &rq.Quality},  {"--page", &rq.PageNumber},
    };
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a.rfind("--", 0) != 0) {
            positional.push_back(a);
            continue;
        }
        if (a == "--one-document") {
            rq.OneDocument = true;
            continue;
        }
        std::string name = a, value;
        if (size_t eq = a.find('='); eq != std::string::npos) {
            name = a.substr(0, eq);
            value = a.substr(eq + 1);
        } else if (i + 1 < args.size()) {
            value = args[++i];
        } else {
            return UsageError("option " + a + " needs a value");
        }
        if (name == "--raw") {
            rawSpec = value;
            continue;
        }
        auto it = options.find(name);
        if (it == options.end()) return UsageError("unknown option " + name);
        otherOptions = true;
        if (!ParseInt(value, *it->second))
            return UsageError("option " + name + " needs an integer, not \"" + value + "\"");
    }
    if (!rawSpec.empty()) {
        if (otherOptions) return UsageError("--raw takes no other option");
        return ConvertRaw(rawSpec, positional);
    }
    if (positional.size() != 2) return UsageError("convert needs an input and an output file");
    if (TrimPath(positional[0]).empty() || TrimPath(positional[1]).empty())
        return UsageError("the input and output file names must not be blank");
    if (rq.Rotation < 0 || rq.Rotation > 4) return UsageError("--rotate takes 0 to 4");
    if (rq.PageNumber < 0) return UsageError("--page takes a page number from 1 (0: all pages)");
    if (rq.OneDocument && !IsDocument(TIEImageIO::SaveKindOf(positional[1])))
        return UsageError("--one-document needs a .pdf, .ps or .eps output");
    rq.InputFile = positional[0];
    rq.OutputFile = positional[1];
    rq.ShowMissingMessage = false;
    const bool tty = ::isatty(STDERR_FILENO);
    bool drew = false;
    rq.OnPage = [&](int32_t page, int32_t pages) {
        if (tty && pages > 3) {
            ShowProgress(page, pages);
            drew = true;
        }
    };
    const TIEConvertResult result = RunConversion(rq);
    if (drew) std::fputc('\n', stderr);
    for (const std::string& w : result.Warnings) std::fprintf(stderr, "velmora: warning: %s\n", w.c_str());
    switch (result.Status) {
        case TIEConvertStatus::Ok:
            if (result.Written.empty()) {
                std::fprintf(stderr, "velmora: no page %d in \"%s\"\n", rq.PageNumber, rq.InputFile.c_str());
                return kExitRead;
            }
            return kExitOk;
        case TIEConvertStatus::MissingInput:
            std::fprintf(stderr, "velmora: input file not found: %s\n", TrimPath(rq.InputFile).c_str());
            return kExitMissing;
        case TIEConvertStatus::CannotRead:
            std::fprintf(stderr, "velmora: %s\n", result.Message.c_str());
            return kExitRead;
        case TIEConvertStatus::CannotWrite:
            std::fprintf(stderr, "velmora: %s\n", result.Message.c_str());
            return kExitWrite;
    }
    return kExitWrite;
}

// The length of the well-formed UTF-8 sequence at s[i], or 0.
size_t Utf8SequenceLength(const std::string& s, size_t i) {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = byte(i);
    size_t n = 0;
    uint32_t cp = 0;
    if (c >= 0xC2 && c <= 0xDF)
        n = 2, cp = c & 0x1F;
    else if (c >= 0xE0 && c <= 0xEF)
        n = 3, cp = c & 0x0F;
    else if (c >= 0xF0 && c <= 0xF4)
        n = 4, cp = c & 0x07;
    else
        return 0;
    if (i + n > s.size()) return 0;
    for (size_t k = 1; k < n; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
        cp = cp << 6 | (byte(i + k) & 0x3F);
    }
    const bool overlong = (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000);
    return overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF) ? 0 : n;
}

// A JSON string. Text from files and paths need not be UTF-8: a byte that
// does not start a well-formed sequence is taken as Latin-1, so the output
// stays valid JSON.
std::string JsonString(const std::string& s) {
    std::string out = "\"";
    for (size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            if (const size_t n = Utf8SequenceLength(s, i)) {
                out.append(s, i, n);
                i += n;
                continue;
            }
        }
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c >= 0x7F) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out += char(c);
                }
        }
        ++i;
    }
    return out + "\"";
}

// The kind's own lines (a TIFF's tags), from its row.
std::vector<TIEDetail> KindDetails(const std::string& file, const TIOParamsVals& params) {
    std::vector<TIEDetail> details;
    const TIEFormatRow* row = FindFormatRow(params.FileType);
    if (!row || !row->Details) return details;
    try {
        TIEWideFileStream stream(file, TIEWideFileStream::fmOpenRead | TIEWideFileStream::fmShareDenyWrite);
        row->Details(stream, params, details);
    } catch (...) {
    }
    return details;
}

std::string JsonNumber(double v) {
    if (!std::isfinite(v)) return "null";
    if (v == 0) v = 0;  // no "-0"
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.10g", v);
    return buf;
}

// Degrees, minutes and seconds as signed decimal degrees ("S" and "W" are
// negative).
double DecimalDegrees(const double (&dms)[3], const std::string& ref) {
    const double v = dms[0] + dms[1] / 60 + dms[2] / 3600;
    return !ref.empty() && (ref[0] == 'S' || ref[0] == 'W') ? -v : v;
}

// The "metadata" object of `info --json`.
std::string JsonMetadata(const TIOParamsVals& p) {
    std::string tags;
    auto addTag = [&](uint16_t tag) {
        const char* name = ExifTagName(tag);
        if (!tags.empty()) tags += ", ";
        tags += name ? JsonString(name) : std::to_string(tag);
    };
    const std::pair<uint16_t, const std::string*> texts[] = {
        {270, &p.ExifImageDescription},
        {271, &p.ExifMake},
        {272, &p.ExifModel},
        {305, &p.ExifSoftware},
        {306, &p.ExifDateTime},
        {315, &p.ExifArtist},
        {33432, &p.ExifCopyright},
        {36867, &p.ExifDateTimeOriginal},
        {36868, &p.ExifDateTimeDigitized},
    };
    for (const auto& [tag, text] : texts)
        if (!text->empty()) addTag(tag);
    for (uint16_t tag : p.ExifPresentTags) addTag(tag);
    std::string gps = "null";
    if (!p.ExifGPSVersionID.empty()) {
        double altitude = p.ExifGPSAltitude;
        if (p.ExifGPSAltitudeRef == "1") altitude = -altitude;
        gps = "{\"latitude\": " + JsonNumber(DecimalDegrees(p.ExifGPSLatitude, p.ExifGPSLatitudeRef)) +
              ", \"longitude\": " + JsonNumber(DecimalDegrees(p.ExifGPSLongitude, p.ExifGPSLongitudeRef)) +
              ", \"altitude\": " + JsonNumber(altitude) + "}";
    }
    std::string iptc;
    for (const auto& r : p.IptcInfo.Items()) {
        if (!iptc.empty()) iptc += ", ";
        iptc += "{\"record\": " + std::to_string(r.Record) + ", \"dataset\": " + std::to_string(r.Dataset) +
                ", \"value\": " + JsonString(std::string(r.Data.begin(), r.Data.end())) + "}";
    }
    const TIEICC* icc = p.InputICC.Peek();
    const bool hasIcc = icc && icc->HasProfile();
    return "{\"exif\": " + std::string(p.ExifPresent ? "true" : "false") + ", \"exifTags\": [" + tags +
           "], \"gps\": " + gps + ", \"iptcRecords\": " + std::to_string(p.IptcInfo.Count()) +
           ", \"iptc\": [" + iptc + "], \"xmpLength\": " + std::to_string(p.XmpText.size()) +
           ", \"icc\": " + (hasIcc ? "true" : "false") +
           ", \"iccDescription\": " + (hasIcc ? JsonString(icc->Description()) : std::string("null")) +
           ", \"annotations\": " + (p.HasImagingAnnotations() ? "true" : "false") + "}";
}

int Info(const std::vector<std::string>& args) {
    std::string file;
    bool json = false;
    for (const std::string& a : args) {
        if (a == "--json")
            json = true;
        else if (a.rfind("--", 0) == 0)
            return UsageError("unknown option " + a);
        else if (file.empty())
            file = a;
        else
            return UsageError("info takes one file");
    }
    if (file.empty()) return UsageError("info needs a file");
    if (!platform::FileExists(file)) {
        std::fprintf(stderr, "velmora: input file not found: %s\n", file.c_str());
        return kExitMissing;
    }
    TIEImageIO io;
    io.ProbeFileParams(file);
    if (io.Params().FileType == fkUnknown) {
        // WBMP has no signature the content chain could recognise: such a
        // file is probed as the kind its extension names.
        const TIEFileFormatInfo* e = FindFormatByExtension(platform::ExtractFileExt(file));
        if (e && e->FileKind == fkWBMP) io.ProbeFileParamsOfKind(file, e->FileKind);
    }
    const TIOParamsVals& p = io.Params();
    const TIEFileKind kind = p.FileType;
    const int32_t pages = kind == fkTIFF ? p.TiffImageCount : p.ImageCount;
    const int32_t iptc = p.IptcInfo.Count();
    const bool icc = p.InputICC.Exists() && p.InputICC.Peek()->HasProfile();
    const bool annotations = p.HasImagingAnnotations();
    const std::vector<TIEDetail> details = KindDetails(file, p);
    const std::string reason = io.LastResult().IsOk() ? "unknown or damaged format" : io.LastResult().Message;
    if (json) {
        std::string detailList;
        for (const TIEDetail& d : details) {
            if (!detailList.empty()) detailList += ", ";
            detailList += "{\"name\": " + JsonString(d.Name) + ", \"value\": " + JsonString(d.Value) + "}";
        }
        std::printf(
            "{\"file\": %s, \"kind\": %s, \"kindCode\": %d, \"width\": %d, \"height\": %d, "
            "\"bitsPerSample\": %d, \"samplesPerPixel\": %d, \"pages\": %d, \"dpiX\": %d, \"dpiY\": %d, "
            "\"metadata\": %s, \"details\": [%s], \"error\": %s}\n",
            JsonString(file).c_str(), JsonString(KindName(kind)).c_str(), int(kind), p.Width, p.Height,
            p.BitsPerSample, p.SamplesPerPixel, std::max(pages, kind == fkUnknown ? 0 : 1), p.DpiX, p.DpiY,
            JsonMetadata(p).c_str(), detailList.c_str(),
            kind == fkUnknown ? JsonString(reason).c_str() : "null");
    } else {
        std::printf("file:        %s\n", file.c_str());
        std::printf("kind:        %s (%d)\n", KindName(kind), int(kind));
        if (kind != fkUnknown) {
            std::printf("size:        %d x %d\n", p.Width, p.Height);
            std::printf("samples:     %d x %d bits\n", p.SamplesPerPixel, p.BitsPerSample);
            std::printf("pages:       %d\n", std::max(pages, 1));
            std::printf("resolution:  %d x %d dpi\n", p.DpiX, p.DpiY);
            std::printf("metadata:    EXIF %s, IPTC %d records, XMP %zu bytes, ICC %s, annotations %s\n",
                        p.ExifPresent ? "yes" : "no", iptc, p.XmpText.size(), icc ? "yes" : "no",
                        annotations ? "yes" : "no");
        }
        for (const TIEDetail& d : details) {
            if (d.Name.empty())
                std::printf("  %s\n", d.Value.c_str());
            else
                std::printf("%-12s %s\n", (d.Name + ":").c_str(), d.Value.c_str());
        }
    }
    if (kind == fkUnknown) {
        std::fprintf(stderr, "velmora: cannot read \"%s\": %s\n", file.c_str(), reason.c_str());
        return kExitRead;
    }
    return kExitOk;
}

int Formats() {
    std::printf("%-5s %-34s %-52s %-4s %-5s %s\n", "kind", "description", "extensions", "read", "write",
                "codec");
    for (const TIEFileFormatInfo& e : RegisteredFormats()) {
        const TIEFormatRow* row = FindFormatRow(e.FileKind);
        std::string built = row ? std::string(row->Load ? "r" : "") + (row->Save ? "w" : "") : "";
        if (built.empty()) built = "-";
        std::printf("%-5d %-34s %-52s %-4s %-5s %s\n", int(e.FileKind), e.FullName.c_str(),
                    e.Extensions.c_str(), e.ReadFunction ? "yes" : "no", e.WriteFunction ? "yes" : "no",
                    built.c_str());
    }
    return kExitOk;
}

// Takes "--pixel-limit N" (or "=N") out of the arguments and applies it. N is
// a byte count with an optional K, M or G (binary multiples).
bool TakePixelLimit(std::vector<std::string>& args, std::string& error) {
    for (size_t i = 0; i < args.size(); ++i) {
        std::string value;
        size_t used = 1;
        if (args[i] == "--pixel-limit") {
            if (i + 1 >= args.size()) {
                error = "option --pixel-limit needs a value";
                return false;
            }
            value = args[i + 1];
            used = 2;
        } else if (args[i].rfind("--pixel-limit=", 0) == 0) {
            value = args[i].substr(14);
        } else {
            continue;
        }
        int64_t bytes = 0;
        if (!platform::ParseByteCount(value, bytes) || bytes <= 0) {
            error = "--pixel-limit needs a byte count such as 4G or 500M, not \"" + value + "\"";
            return false;
        }
        TIEBitmapSettings::SetPixelLimit(bytes);
        args.erase(args.begin() + ptrdiff_t(i), args.begin() + ptrdiff_t(i + used));
        --i;
    }
    return true;
}

}  // namespace

// Ctrl-C or a kill while a file is written leaves no hidden partial file:
// the handler removes them, then lets the signal end the process as usual.
extern "C" void OnInterrupt(int signal) {
    velmora::platform::RemovePendingFiles();
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

int main(int argc, char** argv) {
    std::signal(SIGINT, OnInterrupt);
    std::signal(SIGTERM, OnInterrupt);
    std::vector<std::string> args(argv + 1, argv + argc);
    if (std::string error; !TakePixelLimit(args, error)) return UsageError(error);
    if (args.empty()) {
        std::fputs(kUsage, stderr);
        return kExitUsage;
    }
    const std::string command = args[0];
    args.erase(args.begin());
    if (command == "--help" || command == "-h" || command == "help") {
        std::printf("%s\n%s", kUsage, kHelp);
        return kExitOk;
    }
    if (command == "--version") {
        std::printf("velmora %s\n", VELMORA_VERSION);
        return kExitOk;
    }
    if (command == "convert") return Convert(args);
    if (command == "info") return Info(args);
    if (command == "formats") return args.empty() ? Formats() : UsageError("formats takes no argument");
    return UsageError("unknown command \"" + command + "\"");
}
