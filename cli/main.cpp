// velmora: the command-line face of the library.
//
//   velmora convert IN... --to FORMAT [-o DIR] [-r] [-j N] [--no-clobber] [-q] [options]
//   velmora convert IN OUT [options]
//   velmora convert - --to FORMAT [-]
//   velmora convert --raw WxH:LAYOUT[:options] IN OUT
//   velmora info FILE... [--json]
//   velmora formats [--extensions]
//   velmora help [COMMAND]
//
// Exit codes: 0 success, 2 usage error, 3 missing input, 4 input that cannot
// be read, 5 output that cannot be written, 130 interrupted.
#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "cli/convert_command.h"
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

using cli::kExitMissing;
using cli::kExitOk;
using cli::kExitRead;
using cli::kExitUsage;

// The top-level usage block. main prints it alone on stderr when run with no arguments, and on
// stdout ahead of kHelp for help. UsageError below passes it on by default.
constexpr const char* kUsage =
    "usage: velmora convert IN... --to FORMAT [-o DIR] [-r] [-j N] [--no-clobber] [-q] [options]\n"
    "       velmora convert IN OUT [options]\n"
    "       velmora info FILE... [--json]\n"
    "       velmora formats [--extensions]\n"
    "       velmora help [convert | info | formats]\n"
    "       velmora --version\n";

constexpr const char* kHelp =
    "Converts images between formats, one file, many or whole folder trees at a\n"
    "time; the input's format is found from its content.\n"
    "\n"
    "commands:\n"
    "  convert   convert files (velmora help convert lists its options)\n"
    "  info      print the kind, size, pages, resolution and metadata of files\n"
    "  formats   list the file kinds the library knows\n"
    "  help      the options of a command\n"
    "\n"
    "--pixel-limit N (any command): the largest image to decode, in bytes of\n"
    "pixels (K, M, G allowed; default 2G, or VELMORA_PIXEL_LIMIT)\n"
    "\n"
    "exit codes: 0 success, 2 usage error, 3 missing input, 4 unreadable input,\n"
    "5 output that cannot be written, 130 interrupted\n";

constexpr const char* kInfoUsage = "usage: velmora info FILE... [--json] [--pixel-limit N]\n";
constexpr const char* kInfoHelp =
    "Prints the kind, size, bits and samples, page count, resolution and metadata\n"
    "(EXIF, IPTC, XMP, ICC, annotations) of each FILE, and the kind's own details\n"
    "(a TIFF's tags).\n"
    "\n"
    "  --json   one JSON object per file, one per line (JSON Lines)\n"
    "\n"
    "A file that cannot be read prints one line on stderr (with --json also an\n"
    "object whose \"error\" says why); the exit code is that of the first failure.\n";

constexpr const char* kFormatsUsage = "usage: velmora formats [--extensions]\n";
constexpr const char* kFormatsHelp =
    "Lists the registry: kind number, description, extensions, whether the kind\n"
    "can be read and written, and which of the two this build's codec does.\n"
    "\n"
    "  --extensions   the extensions convert --to takes, one per line\n";

// Lets a top-level error give only its message, while info and formats pass their own usage text.
int UsageError(const std::string& what, const char* usage = kUsage) { return cli::UsageError(what, usage); }

// Help is honoured wherever -h or --help appears among the arguments, even after "--", so it takes
// precedence over any other error in them.
bool WantsHelp(const std::vector<std::string>& args) {
    return std::any_of(args.begin(), args.end(),
                       [](const std::string& a) { return a == "--help" || a == "-h"; });
}

// A JSON string. Text from files and paths need not be UTF-8: a byte that
// does not start a well-formed sequence is taken as Latin-1, so the output
// stays valid JSON.
std::string JsonString(const std::string& s) {
    std::string out = "\"";
    // The index moves by hand: a well-formed multi-byte sequence moves it by its full length, and
    // every other byte moves it by one at the bottom of the loop.
    for (size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            // DecodeUtf8 returns the length of a well-formed sequence starting at i, or zero. On
            // success the bytes are copied unchanged; on zero the byte falls through to the
            // escaping below.
            if (uint32_t cp = 0; const size_t n = platform::DecodeUtf8(s, i, cp)) {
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
    // Only kinds whose row supplies a Details callback have extra lines. Every other kind,
    // including an unknown one, gets an empty list.
    const TIEFormatRow* row = FindFormatRow(params.FileType);
    if (!row || !row->Details) return details;
    // A failure to open the file or inside the callback is swallowed, so info still prints the
    // common fields, and the list is returned as it stands.
    try {
        TIEWideFileStream stream(file, TIEWideFileStream::fmOpenRead | TIEWideFileStream::fmShareDenyWrite);
        row->Details(stream, params, details);
    } catch (...) {
    }
    return details;
}

std::string JsonNumber(double v) {
    // JSON has no literal for NaN or infinity, so such values print as null.
    if (!std::isfinite(v)) return "null";
    if (v == 0) v = 0;  // no "-0"
    char buf[40];
    // Ten significant digits in the shortest form, so 51.51 prints as "51.51" and 1e-12 prints as
    // "1e-12".
    std::snprintf(buf, sizeof buf, "%.10g", v);
    return buf;
}

// Degrees, minutes and seconds as signed decimal degrees ("S" and "W" are
// negative).
double DecimalDegrees(const double (&dms)[3], const std::string& ref) {
    // For example, 51, 30 and 36 give 51 + 0.5 + 0.01 = 51.51, and a reference of "S" turns that
    // into -51.51. Only the reference's first character is checked.
    const double v = dms[0] + dms[1] / 60 + dms[2] / 3600;
    return !ref.empty() && (ref[0] == 'S' || ref[0] == 'W') ? -v : v;
}

// The "metadata" object of `info --json`.
std::string JsonMetadata(const TIOParamsVals& p) {
    std::string tags;
    // A tag with a known name goes in as a JSON string and one without goes in as a bare number,
    // so exifTags can mix both.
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
    // Text fields kept in their own members are listed by their EXIF tag numbers when non-empty,
    // ahead of the tags in ExifPresentTags.
    for (const auto& [tag, text] : texts)
        if (!text->empty()) addTag(tag);
    for (uint16_t tag : p.ExifPresentTags) addTag(tag);
    std::string gps = "null";
    // GPS is reported only when a GPS version ID was read; otherwise the field stays the JSON
    // null.
    if (!p.ExifGPSVersionID.empty()) {
        double altitude = p.ExifGPSAltitude;
        // In EXIF an altitude reference of 1 means below sea level, so the altitude is negated.
        if (p.ExifGPSAltitudeRef == "1") altitude = -altitude;
        gps = "{\"latitude\": " + JsonNumber(DecimalDegrees(p.ExifGPSLatitude, p.ExifGPSLatitudeRef)) +
              ", \"longitude\": " + JsonNumber(DecimalDegrees(p.ExifGPSLongitude, p.ExifGPSLongitudeRef)) +
              ", \"altitude\": " + JsonNumber(altitude) + "}";
    }
    std::string iptc;
    for (const auto& r : p.IptcInfo.Items()) {
        if (!iptc.empty()) iptc += ", ";
        // IPTC data bytes go through JsonString, so binary or non-UTF-8 values still give valid
        // JSON.
        iptc += "{\"record\": " + std::to_string(r.Record) + ", \"dataset\": " + std::to_string(r.Dataset) +
                ", \"value\": " + JsonString(std::string(r.Data.begin(), r.Data.end())) + "}";
    }
    const TIEICC* icc = p.InputICC.Peek();
    // Peek can give null, so hasIcc guards the Description call below.
    const bool hasIcc = icc && icc->HasProfile();
    return "{\"exif\": " + std::string(p.ExifPresent ? "true" : "false") + ", \"exifTags\": [" + tags +
           "], \"gps\": " + gps + ", \"iptcRecords\": " + std::to_string(p.IptcInfo.Count()) +
           ", \"iptc\": [" + iptc + "], \"xmpLength\": " + std::to_string(p.XmpText.size()) +
           ", \"icc\": " + (hasIcc ? "true" : "false") +
           ", \"iccDescription\": " + (hasIcc ? JsonString(icc->Description()) : std::string("null")) +
           ", \"annotations\": " + (p.HasImagingAnnotations() ? "true" : "false") + "}";
}

// One file's report; returns its exit code. A file that is missing or
// cannot be read still gets its JSON object, with the reason in "error".
int InfoOne(const std::string& file, bool json) {
    // A missing file is never probed, and the text report prints nothing on stdout for it; only
    // the stderr line appears.
    const bool missing = !platform::FileExists(file);
    TIEImageIO io;
    if (!missing) io.ProbeFileParams(file);
    // Only an unrecognised file gets the extension fallback, and only when its extension maps to
    // WBMP. For any other extension the unknown result stands.
    if (!missing && io.Params().FileType == fkUnknown) {
        // WBMP has no signature the content chain could recognise: such a
        // file is probed as the kind its extension names.
        const TIEFileFormatInfo* e = FindFormatByExtension(platform::ExtractFileExt(file));
        if (e && e->FileKind == fkWBMP) io.ProbeFileParamsOfKind(file, e->FileKind);
    }
    const TIOParamsVals& p = io.Params();
    const TIEFileKind kind = p.FileType;
    // A TIFF keeps its page count in its own field; every other kind uses ImageCount.
    const int32_t pages = kind == fkTIFF ? p.TiffImageCount : p.ImageCount;
    const int32_t iptc = p.IptcInfo.Count();
    const bool icc = p.InputICC.Exists() && p.InputICC.Peek()->HasProfile();
    const bool annotations = p.HasImagingAnnotations();
    const std::vector<TIEDetail> details = missing ? std::vector<TIEDetail>() : KindDetails(file, p);
    // A probe that failed carries its own message. A probe that ran without error yet matched no
    // kind is reported as unknown or damaged.
    const std::string reason = missing                  ? "file not found"
                               : io.LastResult().IsOk() ? "unknown or damaged format"
                                                        : io.LastResult().Message;
    if (json) {
        std::string detailList;
        for (const TIEDetail& d : details) {
            if (!detailList.empty()) detailList += ", ";
            detailList += "{\"name\": " + JsonString(d.Name) + ", \"value\": " + JsonString(d.Value) + "}";
        }
        // The pages value is raised to at least 1 for a recognised kind and to at least 0
        // otherwise. "error" is filled only when the kind is unknown; otherwise it is the JSON
        // null.
        std::printf(
            "{\"file\": %s, \"kind\": %s, \"kindCode\": %d, \"width\": %d, \"height\": %d, "
            "\"bitsPerSample\": %d, \"samplesPerPixel\": %d, \"pages\": %d, \"dpiX\": %d, \"dpiY\": %d, "
            "\"metadata\": %s, \"details\": [%s], \"error\": %s}\n",
            JsonString(file).c_str(), JsonString(KindName(kind)).c_str(), int(kind), p.Width, p.Height,
            p.BitsPerSample, p.SamplesPerPixel, std::max(pages, kind == fkUnknown ? 0 : 1), p.DpiX, p.DpiY,
            JsonMetadata(p).c_str(), detailList.c_str(),
            kind == fkUnknown ? JsonString(reason).c_str() : "null");
    } else if (!missing) {
        std::printf("file:        %s\n", file.c_str());
        std::printf("kind:        %s (%d)\n", KindName(kind), int(kind));
        // An unrecognised file prints only its name, its kind and any detail lines before the
        // error goes to stderr.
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
            // A detail without a name is printed indented on its own line. Named details are
            // padded to line up with the fixed labels above.
            if (d.Name.empty())
                std::printf("  %s\n", d.Value.c_str());
            else
                std::printf("%-12s %s\n", (d.Name + ":").c_str(), d.Value.c_str());
        }
    }
    if (missing) {
        // Flushing stdout first keeps the report ahead of the error line when both streams go to
        // the same terminal or file.
        std::fflush(stdout);
        std::fprintf(stderr, "velmora: input file not found: %s\n", file.c_str());
        return kExitMissing;
    }
    if (kind == fkUnknown) {
        std::fflush(stdout);
        std::fprintf(stderr, "velmora: cannot read \"%s\": %s\n", file.c_str(), reason.c_str());
        return kExitRead;
    }
    return kExitOk;
}

int Info(const std::vector<std::string>& args) {
    std::vector<std::string> files;
    bool json = false, onlyNames = false;
    for (const std::string& a : args) {
        // After "--" every argument is a file name, even one starting with '-'. A lone "-" is also
        // a file name, because options need more than one character.
        if (!onlyNames && a == "--json")
            json = true;
        else if (!onlyNames && a == "--")
            onlyNames = true;
        else if (!onlyNames && a.size() > 1 && a[0] == '-')
            return UsageError("unknown option " + a, kInfoUsage);
        else
            files.push_back(a);
    }
    if (files.empty()) return UsageError("info needs a file", kInfoUsage);
    int code = kExitOk;
    // Every file is reported even after a failure, and the exit code is the first non-zero one.
    // Text reports are separated by a blank line.
    for (size_t i = 0; i < files.size(); ++i) {
        if (i > 0 && !json) std::printf("\n");
        const int c = InfoOne(files[i], json);
        if (code == kExitOk) code = c;
    }
    return code;
}

// The extensions convert --to takes, lower case, one per line.
int FormatExtensions() {
    std::set<std::string> seen;
    for (const TIEFileFormatInfo& e : RegisteredFormats())
        for (const std::string& ext : SplitExtensionList(e.Extensions)) {
            const std::string lower = platform::LowerCase(ext);
            // The dummy name "x.<ext>" asks whether convert can save to that extension, so only
            // writable extensions are listed. The set prints an extension shared by several kinds
            // only once, at its first appearance.
            if (TIEImageIO::SaveKindOf("x." + lower) != fkUnknown && seen.insert(lower).second)
                std::printf("%s\n", lower.c_str());
        }
    return kExitOk;
}

int Formats(const std::vector<std::string>& args) {
    // --extensions must be the only argument; combining it with anything else is a usage error.
    if (args.size() == 1 && args[0] == "--extensions") return FormatExtensions();
    if (!args.empty()) return UsageError("formats takes no argument but --extensions", kFormatsUsage);
    std::printf("%-5s %-34s %-52s %-4s %-5s %s\n", "kind", "description", "extensions", "read", "write",
                "codec");
    for (const TIEFileFormatInfo& e : RegisteredFormats()) {
        const TIEFormatRow* row = FindFormatRow(e.FileKind);
        // The codec column shows what this build's row implements: "r" for a loader, "w" for a
        // saver, "rw" for both, and "-" for neither or for no row. It is separate from the
        // registry's read and write columns.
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
    // Runs before command dispatch, so the limit applies to any command and the consumed words
    // never reach a command's own parser.
    for (size_t i = 0; i < args.size(); ++i) {
        std::string value;
        size_t used = 1;
        if (args[i] == "--pixel-limit") {
            if (i + 1 >= args.size()) {
                error = "option --pixel-limit needs a value";
                return false;
            }
            // The next word is taken as the value even if it starts with '-'.
            value = args[i + 1];
            used = 2;
        } else if (args[i].rfind("--pixel-limit=", 0) == 0) {
            // 14 is the length of "--pixel-limit=", so "--pixel-limit=500M" yields "500M", which
            // is 500 × 1024 × 1024 = 524288000 bytes.
            value = args[i].substr(14);
        } else {
            continue;
        }
        int64_t bytes = 0;
        // Zero and negative counts are refused along with any text that ParseByteCount rejects.
        if (!platform::ParseByteCount(value, bytes) || bytes <= 0) {
            error = "--pixel-limit needs a byte count such as 4G or 500M, not \"" + value + "\"";
            return false;
        }
        // Each occurrence is applied in turn, so when several are given the last one wins.
        TIEBitmapSettings::SetPixelLimit(bytes);
        args.erase(args.begin() + ptrdiff_t(i), args.begin() + ptrdiff_t(i + used));
        // Steps back so the loop re-examines the word that has moved into index i. At i == 0 the
        // unsigned wrap and the loop's ++i bring it back to 0.
        --i;
    }
    return true;
}

}  // namespace

// Ctrl-C or a kill while a file is written leaves no hidden partial file:
// the handler removes them, then lets the signal end the process as usual.
extern "C" void OnInterrupt(int signal) {
    velmora::platform::RemovePendingFiles();
    // Restoring the default action and raising again ends the process by the signal itself, so the
    // parent sees the usual signal status, which a shell reports as 130 for Ctrl-C.
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

int main(int argc, char** argv) {
    // Installed before anything else, so an interrupt at any later point goes through the cleanup
    // handler.
    std::signal(SIGINT, OnInterrupt);
    std::signal(SIGTERM, OnInterrupt);
    std::vector<std::string> args(argv + 1, argv + argc);
    // The pixel limit is taken out first, so it may come before the command name: "velmora
    // --pixel-limit 1G info a.png" leaves "info a.png".
    if (std::string error; !TakePixelLimit(args, error)) return UsageError(error);
    if (args.empty()) {
        std::fputs(kUsage, stderr);
        return kExitUsage;
    }
    const std::string command = args[0];
    args.erase(args.begin());
    // "help" with a topic shows that command's usage and help on stdout; an unknown topic is a
    // usage error with exit code 2.
    if (command == "--help" || command == "-h" || command == "help") {
        const std::string topic = args.empty() ? "" : args[0];
        if (topic.empty())
            std::printf("%s\n%s", kUsage, kHelp);
        else if (topic == "convert")
            std::printf("%s\n%s", cli::kConvertUsage, cli::kConvertHelp);
        else if (topic == "info")
            std::printf("%s\n%s", kInfoUsage, kInfoHelp);
        else if (topic == "formats")
            std::printf("%s\n%s", kFormatsUsage, kFormatsHelp);
        else
            return UsageError("no command \"" + topic + "\"");
        return kExitOk;
    }
    if (command == "--version") {
        std::printf("velmora %s\n", VELMORA_VERSION);
        return kExitOk;
    }
    // convert gets its arguments untouched and handles its own help and usage errors.
    if (command == "convert") return cli::ConvertCommand(args);
    if (command == "info") {
        // The comma operator prints the help and returns kExitOk in one statement.
        if (WantsHelp(args)) return std::printf("%s\n%s", kInfoUsage, kInfoHelp), kExitOk;
        return Info(args);
    }
    if (command == "formats") {
        if (WantsHelp(args)) return std::printf("%s\n%s", kFormatsUsage, kFormatsHelp), kExitOk;
        return Formats(args);
    }
    return UsageError("unknown command \"" + command + "\"");
}
