// The format registry: one process-wide ordered list of file kinds with their
// descriptions, extensions and read/write capabilities.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "io/file_kind.h"

namespace velmora {

class TStream;
class TIEBitmap;
class TIOParamsVals;
struct TIEProgressInfo;

using TIEReadFunction = void (*)(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, bool headerOnly,
                                 TIEProgressInfo& progress);
using TIEWriteFunction = void (*)(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params,
                                  TIEProgressInfo& progress);
using TIETryFunction = bool (*)(TStream& stream, TIEFileKind kind);

struct TIEFileFormatInfo {
    TIEFileKind FileKind = fkUnknown;
    std::string FullName;
    std::string Extensions;  // upper case, no dots, separated by ';'
    bool InternalFormat = false;
    uint16_t DialogPages = 0;
    // For built-in entries these only mark a capability (the format table's
    // rows do the work); for plug-ins they do the work.
    TIEReadFunction ReadFunction = nullptr;
    TIEWriteFunction WriteFunction = nullptr;
    TIETryFunction TryFunction = nullptr;
};

// Appends an entry (the registry owns it).
void RegisterFormat(std::unique_ptr<TIEFileFormatInfo> info);
// Removes the first entry of that kind.
void UnregisterFormat(TIEFileKind kind);
// The first entry of that kind, or null.
const TIEFileFormatInfo* FindFormatByKind(TIEFileKind kind);
// The first entry listing `ext` ("tif", ".TIF"...), or null.
const TIEFileFormatInfo* FindFormatByExtension(const std::string& ext);
int ExtensionCount(TIEFileKind kind);
std::string ExtensionOf(TIEFileKind kind, int index);
// A snapshot of the registry, in order.
std::vector<TIEFileFormatInfo> RegisteredFormats();

// The items of an extension list ("TIF;TIFF" gives TIF and TIFF).
std::vector<std::string> SplitExtensionList(const std::string& list);

// True when the HD Photo codec is part of this build (entry 26 then exists).
bool HDPhotoAvailable();

// For the format table, which fills the registry with the built-in rows'
// entries while it is being set up.
namespace registry_detail {
bool HasEntry(TIEFileKind kind);
void Append(std::unique_ptr<TIEFileFormatInfo> info);
}  // namespace registry_detail

}  // namespace velmora
