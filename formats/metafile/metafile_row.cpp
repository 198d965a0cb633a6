// The metafile rows of the format table: registry entries; the renderer is
// not part of this build yet.
#include <span>

#include "io/format_table.h"

namespace velmora {

namespace {

const TIEFormatRow kRows[] = {
    {
        .Kind = fkWMF,
        .Name = "WMF",
        .Description = "WMF - Windows Metafile",
        .Extensions = "WMF",
        .RegistryOrder = 11,
        .Readable = true,
    },
    {
        .Kind = fkEMF,
        .Name = "EMF",
        .Description = "EMF - Enhanced Windows Metafile",
        .Extensions = "EMF",
        .RegistryOrder = 12,
        .Readable = true,
    },
};

}  // namespace

std::span<const TIEFormatRow> MetafileFormatRows() { return kRows; }

}  // namespace velmora
