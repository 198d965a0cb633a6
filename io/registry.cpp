#include "io/registry.h"

#include <mutex>

#include "platform/platform.h"

namespace velmora {

namespace {

// Built-in entries only mark capabilities; the dispatch calls the codecs.
void ReadPlaceholder(TStream&, TIEBitmap&, TIOParamsVals&, bool, TIEProgressInfo&) {}
void WritePlaceholder(TStream&, TIEBitmap&, TIOParamsVals&, TIEProgressInfo&) {}
bool TryPlaceholder(TStream&, TIEFileKind) { return false; }

struct BuiltIn {
    TIEFileKind kind;
    const char* name;
    const char* extensions;
    uint16_t dialogPages;
};

constexpr BuiltIn kBuiltIns[] = {
    {fkTIFF, "TIFF", "TIF;TIFF;FAX;G3N;G3F;XIF", 8},
    {fkGIF, "CompuServe GIF", "GIF", 16},
    {fkJPEG, "JPEG", "JPG;JPEG;JPE;JIF", 4},
    {fkPCX, "PCX - PaintBrush", "PCX", 64},
    {fkBMP, "BMP - Windows Bitmap", "BMP;DIB;RLE", 32},
    {fkBMPRAW, "Camera RAW", "", 0},
    {fkICO, "ICO - Windows Icon", "ICO", 0},
    {fkCUR, "CUR - Windows Cursor", "CUR", 0},
    {fkPNG, "PNG - Portable Network Graphics", "PNG", 128},
    {fkDICOM, "DICOM Bitmap", "DCM;DIC;DICOM", 0},
    {fkWMF, "WMF - Windows Metafile", "WMF", 0},
    {fkEMF, "EMF - Enhanced Windows Metafile", "EMF", 0},
    {fkTGA, "Targa Bitmap", "TGA;TARGA;VDA;ICB;VST;PIX", 256},
    {fkPXM, "Portable Pixmap, GrayMap, BitMap", "PXM;PPM;PGM;PBM", 0},
    {fkWBMP, "WBMP - Wireless Bitmap", "WBMP", 0},
    {fkJP2, "JPEG2000", "JP2", 512},
    {fkJ2K, "JPEG2000 Code Stream", "J2K;JPC;J2C", 512},
    {fkPS, "PostScript Level 2", "PS;EPS", 0},
    {fkPDF, "Adobe PDF", "PDF", 0},
    {fkDCX, "Multipage PCX", "DCX", 0},
    {fkRAW, "Camera RAW", "CRW;CR2;NEF;RAW;PEF;RAF;X3F;BAY;ORF;SRF;MRW;DCR;SR2", 0},
    {fkPSD, "Photoshop PSD", "PSD", 0},
    {fkIEV, "Vectorial objects", "IEV", 0},
    {fkLYR, "Layers", "LYR", 0},
    {fkALL, "Layers and objects", "ALL", 0},
    {fkHDP, "Microsoft HD Photo", "WDP;HDP", 0},
};

bool WithoutReader(TIEFileKind k) { return k == fkPS || k == fkPDF; }
bool WithoutWriter(TIEFileKind k) {
    return k == fkCUR || k == fkDICOM || k == fkWMF || k == fkEMF || k == fkRAW;
}

struct Registry {
    std::mutex mutex;
    std::vector<std::unique_ptr<TIEFileFormatInfo>> entries;

    Registry() {
        for (const BuiltIn& b : kBuiltIns) {
            if (b.kind == fkHDP && !HDPhotoAvailable()) continue;
            auto e = std::make_unique<TIEFileFormatInfo>();
            e->FileKind = b.kind;
            e->FullName = b.name;
            e->Extensions = b.extensions;
            e->InternalFormat = true;
            e->DialogPages = b.dialogPages;
            e->ReadFunction = WithoutReader(b.kind) ? nullptr : ReadPlaceholder;
            e->WriteFunction = WithoutWriter(b.kind) ? nullptr : WritePlaceholder;
            e->TryFunction = TryPlaceholder;
            entries.push_back(std::move(e));
        }
    }
};

Registry& TheRegistry() {
    static Registry registry;
    return registry;
}

std::vector<std::string> SplitExtensions(const std::string& list) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= list.size()) {
        size_t end = list.find(';', start);
        if (end == std::string::npos) end = list.size();
        if (end > start) out.push_back(list.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

}  // namespace

bool HDPhotoAvailable() {
#ifdef VELMORA_HAVE_JXR
    return true;
#else
    return false;
#endif
}

void RegisterFormat(std::unique_ptr<TIEFileFormatInfo> info) {
    if (!info) return;
    Registry& r = TheRegistry();
    std::lock_guard lock(r.mutex);
    r.entries.push_back(std::move(info));
}

void UnregisterFormat(TIEFileKind kind) {
    Registry& r = TheRegistry();
    std::lock_guard lock(r.mutex);
    for (auto it = r.entries.begin(); it != r.entries.end(); ++it) {
        if ((*it)->FileKind == kind) {
            r.entries.erase(it);
            return;
        }
    }
}

const TIEFileFormatInfo* FindFormatByKind(TIEFileKind kind) {
    Registry& r = TheRegistry();
    std::lock_guard lock(r.mutex);
    for (const auto& e : r.entries)
        if (e->FileKind == kind) return e.get();
    return nullptr;
}

const TIEFileFormatInfo* FindFormatByExtension(const std::string& extension) {
    std::string ext = platform::LowerCase(extension);
    if (!ext.empty() && ext[0] == '.') ext.erase(0, 1);
    if (ext.empty()) return nullptr;
    Registry& r = TheRegistry();
    std::lock_guard lock(r.mutex);
    for (const auto& e : r.entries)
        for (const std::string& item : SplitExtensions(e->Extensions))
            if (platform::LowerCase(item) == ext) return e.get();
    return nullptr;
}

int ExtensionCount(TIEFileKind kind) {
    const TIEFileFormatInfo* e = FindFormatByKind(kind);
    return e ? int(SplitExtensions(e->Extensions).size()) : 0;
}

std::string ExtensionOf(TIEFileKind kind, int index) {
    const TIEFileFormatInfo* e = FindFormatByKind(kind);
    if (!e) return {};
    const auto items = SplitExtensions(e->Extensions);
    return index >= 0 && size_t(index) < items.size() ? items[size_t(index)] : std::string();
}

std::vector<TIEFileFormatInfo> RegisteredFormats() {
    Registry& r = TheRegistry();
    std::lock_guard lock(r.mutex);
    std::vector<TIEFileFormatInfo> out;
    for (const auto& e : r.entries) out.push_back(*e);
    return out;
}

}  // namespace velmora
