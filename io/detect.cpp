#include "io/detect.h"

#include <cstring>

#include "io/codec.h"
#include "io/registry.h"
#include "io/stream.h"
#include "platform/platform.h"

namespace velmora {

namespace {

// The first `n` bytes read as text up to the first zero byte.
std::string LeadingText(const uint8_t* bytes, size_t available, size_t n) {
    std::string s;
    for (size_t i = 0; i < n && i < available && bytes[i] != 0; ++i) s += char(bytes[i]);
    return s;
}

uint32_t BE32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

TIEFileKind RunChain(TStream& stream, int64_t p, int64_t s) {
    uint8_t head[132] = {};
    stream.SetPosition(p);
    const size_t got = size_t(std::max<int64_t>(stream.Read(head, sizeof head), 0));
    stream.SetPosition(p);
    const std::string text5 = LeadingText(head, got, 5);
    const std::string text4 = LeadingText(head, got, 4);
    auto test = [&](TIEContentTest t) { return RunContentTest(t, stream); };

    if (s > 12 && text5 == "JFIF") return fkJPEG;
    if (s > 13 && got >= 3 && std::memcmp(head, "GIF", 3) == 0) return fkGIF;
    if (s > 12 && text5 == "PCX2") return fkPCX;
    if (s > 4 && text4 == "PCX") return fkPCX;
    if (s > 14 && got >= 2 && head[0] == 'B' && head[1] == 'M') return fkBMP;
    if (s > 128 && got >= 2 && head[0] == 0x0A && head[1] <= 5) return fkPCX;
    if (s > 12 && text5 == "TIFF") return fkTIFF;
    if (test(TIEContentTest::HDP)) return fkHDP;
    if (test(TIEContentTest::TIFF) && !test(TIEContentTest::CameraRawTIFF)) return fkTIFF;
    if (s > 8 && got >= 4 && head[0] == 137 && head[1] == 80 && head[2] == 78 && head[3] == 71) return fkPNG;
    if (got >= 132 && std::memcmp(head + 128, "DICM", 4) == 0) return fkDICOM;
    if (test(TIEContentTest::ICO)) return fkICO;
    if (test(TIEContentTest::CUR)) return fkCUR;
    if (test(TIEContentTest::TGA)) return fkTGA;
    if (test(TIEContentTest::PXM)) return fkPXM;
    if (got >= 12 && BE32(head) == 12 && BE32(head + 4) == 0x6A502020 && BE32(head + 8) == 0x0D0A870A)
        return fkJP2;
    if (got >= 4 && head[0] == 0xFF && head[1] == 0x4F && head[2] == 0xFF && head[3] == 0x51) return fkJ2K;
    if (got >= 12 && std::memcmp(head, "RIFF", 4) == 0 && std::memcmp(head + 8, "AVI ", 4) == 0) return fkAVI;
    if (test(TIEContentTest::DCX)) return fkDCX;
    if (test(TIEContentTest::WMF)) return fkWMF;
    if (test(TIEContentTest::EMF)) return fkEMF;
    if (test(TIEContentTest::PSD)) return fkPSD;
    // The vector, layer and layer-and-object kinds belong to components this
    // library does not have; they are never detected.
    if (test(TIEContentTest::JPEGSearch)) return fkJPEG;
    for (const TIEFileFormatInfo& e : RegisteredFormats()) {
        if (!e.TryFunction) continue;
        stream.SetPosition(p);
        if (e.TryFunction(stream, e.FileKind)) return e.FileKind;
    }
    stream.SetPosition(p);
    if (test(TIEContentTest::CameraRaw)) return fkRAW;
    return fkUnknown;
}

}  // namespace

TIEFileKind DetectStreamKind(TStream& stream) {
    int64_t p = 0;
    TIEFileKind kind = fkUnknown;
    try {
        p = stream.Position();
        const int64_t s = stream.Size() - p;
        kind = RunChain(stream, p, s);
    } catch (...) {
        kind = fkUnknown;
    }
    try {
        stream.SetPosition(p);
    } catch (...) {
    }
    return kind;
}

TIEFileKind DetectFileKind(const std::string& fileName, bool checkExtension) {
    if (fileName.empty() || !platform::FileExists(fileName)) return fkUnknown;
    TIEFileKind k = fkUnknown;
    try {
        TIEWideFileStream file(fileName, TIEWideFileStream::fmOpenRead | TIEWideFileStream::fmShareDenyWrite);
        k = DetectStreamKind(file);
    } catch (...) {
        k = fkUnknown;
    }
    const TIEFileFormatInfo* e = FindFormatByExtension(platform::ExtractFileExt(fileName));
    if (e && e->FileKind == fkRAW && k == fkTIFF) k = fkRAW;
    if (e && !e->InternalFormat) return e->FileKind;
    if (checkExtension && k != fkUnknown) {
        if (!e)
            k = fkUnknown;
        else if (k == fkICO || k == fkCUR)
            k = e->FileKind;
        else if (e->FileKind != k)
            k = fkUnknown;
    }
    return k;
}

}  // namespace velmora
