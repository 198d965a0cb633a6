/*
 * Finds a stream's format from its content: the format rows' content tests form a chain sorted by
 * order, the registered plug-ins' own tests run once at a fixed place in it, and the first test
 * that passes names the kind. Every test starts from the original position. For files, the result
 * is then reconciled with the kind the extension names.
 */
#include "io/detect.h"

#include <algorithm>

#include "io/format_table.h"
#include "io/registry.h"
#include "io/stream.h"
#include "platform/platform.h"

namespace velmora {

namespace {

struct ChainLink {
    int order;
    TIEFileKind kind;
    TIEContentTestProc test;
};

// The content tests of every row, in chain order (rows registered earlier
// first among equal places).
std::vector<ChainLink> Chain() {
    std::vector<ChainLink> chain;
    for (const TIEFormatRow* row : FormatRows())
        for (const TIEContentTestRow& t : row->Tests)
            if (t.Order > 0 && t.Test) chain.push_back({t.Order, row->Kind, t.Test});
    // The stable sort keeps earlier-registered rows first among links of equal order.
    std::stable_sort(chain.begin(), chain.end(),
                     [](const ChainLink& a, const ChainLink& b) { return a.order < b.order; });
    return chain;
}

// One test from the start position; a test that raises has failed.
bool Passes(const ChainLink& link, TStream& stream, int64_t p, const TIESniff& head) {
    bool result = false;
    try {
        stream.SetPosition(p);
        result = link.test(stream, head);
    } catch (...) {
        result = false;
    }
    stream.SetPosition(p);
    return result;
}

// The plug-ins' own tests, which run at their place in the chain.
TIEFileKind RunPlugInTests(TStream& stream, int64_t p) {
    for (const TIEFileFormatInfo& e : RegisteredFormats()) {
        if (e.InternalFormat || !e.TryFunction) continue;
        stream.SetPosition(p);
        if (e.TryFunction(stream, e.FileKind)) return e.FileKind;
    }
    return fkUnknown;
}

TIEFileKind RunChain(TStream& stream, int64_t p) {
    uint8_t bytes[TIESniff::kSniffBytes] = {};
    stream.SetPosition(p);
    TIESniff head;
    head.Bytes = bytes;
    head.Size = stream.Size() - p;
    // Size counts bytes from the start position to the end; Count is what was actually read, at
    // most kSniffBytes, with a negative Read result taken as zero.
    head.Count = size_t(std::max<int64_t>(stream.Read(bytes, sizeof bytes), 0));
    bool plugInsDone = false;
    for (const ChainLink& link : Chain()) {
        // Plug-in tests run just before the first link ordered past kPlugIns, or after the whole
        // chain fails when no link is.
        if (!plugInsDone && link.order > detect_order::kPlugIns) {
            plugInsDone = true;
            if (TIEFileKind k = RunPlugInTests(stream, p); k != fkUnknown) return k;
        }
        if (Passes(link, stream, p, head)) return link.kind;
    }
    return plugInsDone ? fkUnknown : RunPlugInTests(stream, p);
}

}  // namespace

TIEFileKind DetectStreamKind(TStream& stream) {
    int64_t p = 0;
    TIEFileKind kind = fkUnknown;
    try {
        p = stream.Position();
        kind = RunChain(stream, p);
    } catch (...) {
        kind = fkUnknown;
    }
    // The position is restored even when detection raised; a failure to restore is ignored.
    try {
        stream.SetPosition(p);
    } catch (...) {
    }
    return kind;
}

TIEFileKind CheckKindAgainstExtension(TIEFileKind k, const std::string& fileName, bool checkExtension) {
    const TIEFileFormatInfo* e = FindFormatByExtension(platform::ExtractFileExt(fileName));
    // Camera raw files are TIFF-like, or (RAF) carry a JPEG preview that the
    // start-of-image search finds before the camera raw test runs.
    if (e && e->FileKind == fkRAW && (k == fkTIFF || k == fkJPEG)) k = fkRAW;
    // A plug-in's extension decides the kind whatever the content says, even when the file could
    // not be opened.
    if (e && !e->InternalFormat) return e->FileKind;
    // With checkExtension, "a.png" holding JPEG content gives fkUnknown, while ICO or CUR content
    // takes the extension's kind.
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

TIEFileKind DetectFileKind(const std::string& fileName, bool checkExtension) {
    // An empty name or a missing file returns without opening anything.
    if (fileName.empty() || !platform::FileExists(fileName)) return fkUnknown;
    TIEFileKind k = fkUnknown;
    try {
        TIEWideFileStream file(fileName, TIEWideFileStream::fmOpenRead | TIEWideFileStream::fmShareDenyWrite);
        TIEBufferedReadStream reader(file, false, 8192);
        k = DetectStreamKind(reader);
    } catch (...) {
        k = fkUnknown;
    }
    return CheckKindAgainstExtension(k, fileName, checkExtension);
}

}  // namespace velmora
