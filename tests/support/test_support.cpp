/*
 * Finds the shared test corpus and reads its tab-separated manifest, maps manifest format names to
 * file kinds, and asks the format table what this build can detect or decode. It also supplies
 * scratch folders, shell quoting and command running, so external tools such as ImageMagick can
 * act as independent decoders. Their PNM/PAM output is read into PixelImage, bitmaps are turned
 * into the same form, and MaxDifference and PSNR compare the two.
 */
#include "tests/support/test_support.h"

#include "io/format_table.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <sstream>

namespace velmora::test {

fs::path CorpusDir() {
    // A non-empty VELMORA_CORPUS wins; otherwise the corpus sits in shared/corpus under the parent
    // of the source folder.
    if (const char* env = std::getenv("VELMORA_CORPUS"); env && *env) return env;
    return fs::path(VELMORA_SOURCE_DIR).parent_path() / "shared" / "corpus";
}

bool HaveCorpus() { return fs::exists(CorpusDir() / "MANIFEST.tsv"); }

bool CorpusRequired() {
    const char* env = std::getenv("VELMORA_CORPUS_REQUIRED");
    // An unset, empty or "0" value means not required.
    return env && *env && std::string(env) != "0";
}

std::vector<CorpusEntry> CorpusManifest() {
    std::vector<CorpusEntry> out;
    std::ifstream in(CorpusDir() / "MANIFEST.tsv");
    std::string line;
    // The first line is skipped as a header; if the manifest cannot be opened, every getline fails
    // and the result is empty.
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        CorpusEntry e;
        // Missing trailing fields stay empty; rows with no file name, such as blank lines, are
        // dropped.
        std::getline(fields, e.file, '\t');
        std::getline(fields, e.format, '\t');
        std::getline(fields, e.feature, '\t');
        if (!e.file.empty()) out.push_back(e);
    }
    return out;
}

TIEFileKind ManifestKind(const std::string& format) {
    static const std::map<std::string, TIEFileKind> kinds = {
        {"BMP", fkBMP},
        {"CUR", fkCUR},
        {"DCX", fkDCX},
        {"DICOM", fkDICOM},
        {"EMF", fkEMF},
        {"GIF", fkGIF},
        {"ICO", fkICO},
        {"JP2", fkJP2},
        {"JPEG", fkJPEG},
        {"PCX", fkPCX},
        {"PNG", fkPNG},
        {"PSD", fkPSD},
        {"TIFF", fkTIFF},
        {"Targa", fkTGA},
        {"WBMP", fkWBMP},
        {"WMF", fkWMF},
        {"JPEG 2000 code stream", fkJ2K},
        {"HD Photo / JPEG XR", fkHDP},
    };
    // Exact names are tried first, then prefixes: rfind(x, 0) == 0 tests whether the name starts
    // with x, so "PGM (ASCII)" gives fkPXM.
    if (auto it = kinds.find(format); it != kinds.end()) return it->second;
    if (format.rfind("PBM", 0) == 0 || format.rfind("PGM", 0) == 0 || format.rfind("PPM", 0) == 0)
        return fkPXM;
    if (format.rfind("camera raw", 0) == 0) return fkRAW;
    return fkUnknown;
}

bool DetectableInThisBuild(TIEFileKind kind) {
    EnsureFormatsRegistered();
    const TIEFormatRow* row = FindFormatRow(kind);
    if (!row) return false;
    // A row counts only when at least one of its tests has a nonzero Order and a non-null Test.
    for (const auto& t : row->Tests)
        if (t.Order != 0 && t.Test) return true;
    return false;
}

bool HasCodec(TIEFileKind kind) {
    EnsureFormatsRegistered();
    const TIEFormatRow* row = FindFormatRow(kind);
    return row && row->Load;
}

ScopedFormatRow::~ScopedFormatRow() {
    // Restores the copy taken when the object was built, or removes the row it added when none
    // existed before.
    if (m_hadRow)
        RegisterFormatRow(m_previous);
    else
        UnregisterFormatRow(m_kind);
}

std::vector<CorpusEntry> CorpusFiles(const std::string& folder) {
    std::vector<CorpusEntry> out;
    for (auto& e : CorpusManifest())
        if (e.file.rfind(folder + "/", 0) == 0) out.push_back(e);
    return out;
}

TempDir::TempDir() {
    std::random_device rd;
    for (;;) {
        // create_directory returns false when the name already exists, so the loop draws another
        // random suffix until it makes a new folder.
        m_path = fs::temp_directory_path() / ("velmora-test-" + std::to_string(rd()));
        if (fs::create_directory(m_path)) break;
    }
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing when removal fails.
    fs::remove_all(m_path, ec);
}

std::string Quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) {
        // Each quote closes the quoted text, adds an escaped quote and reopens it: it's becomes
        // 'it'\''s'.
        if (c == '\'')
            q += "'\\''";
        else
            q += c;
    }
    return q + "'";
}

int Run(const std::string& command, std::string* out) {
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return -1;
    char buf[4096];
    size_t n;
    // The pipe is read to its end even when out is null, so the child cannot block on a full pipe
    // before pclose waits for it.
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        if (out) out->append(buf, n);
    const int status = ::pclose(p);
    // Gives -1 when popen failed or the child did not exit normally, for example when a signal
    // killed it.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool HaveTool(const std::string& tool) { return Run("command -v " + Quote(tool) + " >/dev/null 2>&1") == 0; }

std::string ImageMagickConvert() {
    // The first of these paths that is executable is returned.
    for (const char* c : {"/usr/bin/convert-im6.q16", "/usr/bin/convert"})
        if (::access(c, X_OK) == 0) return c;
    return {};
}

fs::path VelmoraCli() {
    const char* env = std::getenv("VELMORA_BINARY_DIR");
    // A non-empty VELMORA_BINARY_DIR overrides the build folder compiled in; the two functions
    // below do the same.
    return fs::path(env && *env ? env : VELMORA_BINARY_DIR) / "cli" / "velmora";
}

fs::path VelmoraSharedLib() {
    const char* env = std::getenv("VELMORA_BINARY_DIR");
    return fs::path(env && *env ? env : VELMORA_BINARY_DIR) / "entry" / "libvelmora.so";
}

fs::path VelmoraHost() {
    const char* env = std::getenv("VELMORA_BINARY_DIR");
    return fs::path(env && *env ? env : VELMORA_BINARY_DIR) / "examples" / "velmora_host";
}

namespace {

bool NextToken(std::istream& in, std::string& tok) {
    tok.clear();
    int c;
    while ((c = in.get()) != EOF) {
        // A '#' skips to the end of the line, newline included.
        if (c == '#') {
            while ((c = in.get()) != EOF && c != '\n') {
            }
            continue;
        }
        // The whitespace that ends a token is consumed, so after the last header token of P4-P6
        // the stream stands on the first raster byte.
        if (std::isspace(c)) {
            if (!tok.empty()) return true;
            continue;
        }
        tok += char(c);
    }
    return !tok.empty();
}

}  // namespace

bool ReadPNM(const fs::path& path, PixelImage& img) {
    std::ifstream in(path, std::ios::binary);
    std::string magic, tok;
    if (!NextToken(in, magic) || magic.size() != 2 || magic[0] != 'P') return false;
    const char kind = magic[1];
    if (kind == '7') {
        int depth = 0;
        // PAM headers are KEY value pairs up to ENDHDR.
        while (NextToken(in, tok) && tok != "ENDHDR") {
            std::string v;
            if (tok == "TUPLTYPE") {
                // TUPLTYPE's value may contain spaces, so the rest of its line is taken whole.
                std::getline(in, v);
                continue;
            }
            if (!NextToken(in, v)) return false;
            if (tok == "WIDTH")
                img.width = std::stoi(v);
            else if (tok == "HEIGHT")
                img.height = std::stoi(v);
            else if (tok == "DEPTH")
                depth = std::stoi(v);
            else if (tok == "MAXVAL")
                img.maxval = std::stoi(v);
        }
        // With no DEPTH line, channels stays 0 and no samples are read.
        img.channels = depth;
    } else {
        if (!NextToken(in, tok)) return false;
        img.width = std::stoi(tok);
        if (!NextToken(in, tok)) return false;
        img.height = std::stoi(tok);
        img.maxval = 1;
        // PBM headers carry no maxval; every other kind has one.
        if (kind != '1' && kind != '4') {
            if (!NextToken(in, tok)) return false;
            img.maxval = std::stoi(tok);
        }
        img.channels = (kind == '3' || kind == '6') ? 3 : 1;
    }
    const size_t count = size_t(img.width) * img.height * img.channels;
    img.samples.assign(count, 0);
    if (kind == '1' || kind == '2' || kind == '3') {
        for (size_t i = 0; i < count; ++i) {
            if (kind == '1') {
                int c;
                // P1 digits may run together with no spaces, so single '0' or '1' characters are
                // read and anything else is skipped; at end of file the sample becomes 1.
                while ((c = in.get()) != EOF && c != '0' && c != '1') {
                }
                // PBM inverts the usual sense: a 1 (black) is stored as 0, a 0 (white) as 1.
                img.samples[i] = c == '1' ? 0 : 1;  // PBM: 1 = black
            } else {
                if (!NextToken(in, tok)) return false;
                img.samples[i] = uint16_t(std::stoi(tok));
            }
        }
    } else if (kind == '4') {
        // P4 rows are padded to whole bytes: width 10 takes 2 bytes per row.
        const size_t rowBytes = (size_t(img.width) + 7) / 8;
        std::vector<uint8_t> row(rowBytes);
        for (int y = 0; y < img.height; ++y) {
            in.read(reinterpret_cast<char*>(row.data()), std::streamsize(rowBytes));
            for (int x = 0; x < img.width; ++x)
                img.samples[size_t(y) * img.width + x] = ((row[x >> 3] >> (7 - (x & 7))) & 1) ? 0 : 1;
        }
    } else {
        // A maxval above 255 means two bytes per sample, high byte first.
        const int bytes = img.maxval > 255 ? 2 : 1;
        std::vector<uint8_t> raw(count * bytes);
        in.read(reinterpret_cast<char*>(raw.data()), std::streamsize(raw.size()));
        // A short raster fails the read instead of leaving zeros behind.
        if (size_t(in.gcount()) != raw.size()) return false;
        for (size_t i = 0; i < count; ++i)
            img.samples[i] = bytes == 2 ? uint16_t(raw[2 * i] << 8 | raw[2 * i + 1]) : raw[i];
    }
    if (kind == '1' || kind == '4') img.maxval = 1;
    return true;
}

bool DecodeWithImageMagick(const fs::path& file, PixelImage& out, const std::string& extraArgs) {
    const std::string convert = ImageMagickConvert();
    if (convert.empty()) return false;
    // The folder and ref.ppm are removed when the function returns, after ReadPNM has read them.
    TempDir tmp;
    const fs::path ppm = tmp / "ref.ppm";
    // extraArgs goes in unquoted, so it can carry several options; output is forced to an 8-bit
    // PPM, and stderr is discarded.
    const std::string cmd = convert + " " + Quote(file.string()) + " " + extraArgs + " -depth 8 " +
                            Quote("ppm:" + ppm.string()) + " 2>/dev/null";
    if (Run(cmd) != 0) return false;
    return ReadPNM(ppm, out);
}

PixelImage BitmapToRGB(const TIEBitmap& bmp) {
    PixelImage img;
    img.width = bmp.Width();
    img.height = bmp.Height();
    img.channels = 3;
    img.samples.resize(size_t(img.width) * img.height * 3);
    for (int y = 0; y < img.height; ++y)
        for (int x = 0; x < img.width; ++x) {
            // Each pixel is read as TRGB whatever the bitmap's layout.
            const TRGB c = bmp.ReadPixelAsColor(x, y);
            uint16_t* p = &img.samples[(size_t(y) * img.width + x) * 3];
            p[0] = c.r;
            p[1] = c.g;
            p[2] = c.b;
        }
    return img;
}

PixelImage BitmapAlpha(const TIEBitmap& bmp) {
    PixelImage img;
    const TIEBitmap* a = bmp.ExistingAlphaChannel();
    img.width = bmp.Width();
    img.height = bmp.Height();
    img.channels = 1;
    // Without an alpha channel, or with an empty one, every pixel is fully opaque (255).
    img.samples.assign(size_t(img.width) * img.height, 255);
    if (!a || a->IsEmpty()) return img;
    for (int y = 0; y < img.height; ++y)
        for (int x = 0; x < img.width; ++x)
            img.samples[size_t(y) * img.width + x] =
                a->Layout() == ieBW1 ? (a->PixelBit(x, y) ? 255 : 0) : a->PixelByte(x, y);
    return img;
}

int MaxDifference(const PixelImage& a, const PixelImage& b) {
    // Only width, height and channel count must agree; maxval is not compared.
    if (a.width != b.width || a.height != b.height || a.channels != b.channels) return -1;
    int worst = 0;
    for (size_t i = 0; i < a.samples.size(); ++i)
        worst = std::max(worst, std::abs(int(a.samples[i]) - int(b.samples[i])));
    return worst;
}

double PSNR(const PixelImage& a, const PixelImage& b) {
    // Images of different shapes give a PSNR of 0.
    if (MaxDifference(a, b) < 0) return 0;
    double sum = 0;
    for (size_t i = 0; i < a.samples.size(); ++i) {
        const double d = double(a.samples[i]) - double(b.samples[i]);
        sum += d * d;
    }
    // Identical images would divide by zero, so they return a fixed 99 dB.
    if (sum == 0) return 99.0;
    const double mse = sum / double(a.samples.size());
    const double peak = std::max(a.maxval, b.maxval);
    // The larger maxval is the peak: 8-bit images with MSE 1 give 10 * log10(65025), about 48.1
    // dB.
    return 10.0 * std::log10(peak * peak / mse);
}

std::vector<uint8_t> ReadFileBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    // Reads the whole file; an unreadable path gives an empty vector.
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void WriteFileBytes(const fs::path& path, const std::vector<uint8_t>& bytes) {
    // An existing file is truncated and overwritten.
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

}  // namespace velmora::test
