// Content detection: the kind of a stream or file from its first bytes.
#pragma once

#include <string>

#include "io/file_kind.h"

namespace velmora {

class TStream;

// Runs the signature chain; leaves the stream position unchanged and never
// raises (a failing test ends the chain with fkUnknown).
TIEFileKind DetectStreamKind(TStream& stream);

// Detects an existing file's kind. With checkExtension, a kind that disagrees
// with the file's extension (or an unregistered extension) gives fkUnknown;
// the weak icon and cursor tests give way to the extension.
TIEFileKind DetectFileKind(const std::string& fileName, bool checkExtension);

// The extension rules of DetectFileKind applied to a kind found from content.
TIEFileKind CheckKindAgainstExtension(TIEFileKind kind, const std::string& fileName, bool checkExtension);

}  // namespace velmora
