// The Photoshop row of the format table: registry entry and save list; the
// codec is not part of this build yet.
#include <span>

#include "io/format_table.h"

namespace velmora {

namespace {

const TIEFormatRow kRows[] = {{
    .Kind = fkPSD,
    .Name = "PSD",
    .Description = "Photoshop PSD",
    .Extensions = "PSD",
    .RegistryOrder = 22,
    .Readable = true,
    .Writable = true,
    .SaveExtensions = ".psd.",
    .SaveOrder = 16,
}};

}  // namespace

std::span<const TIEFormatRow> PSDFormatRows() { return kRows; }

}  // namespace velmora
