// The PostScript and PDF rows of the format table: registry entries and the
// save list; the writers are not part of this build yet.
#include <span>

#include "io/format_table.h"

namespace velmora {

namespace {

const TIEFormatRow kRows[] = {
    {
        .Kind = fkPS,
        .Name = "PS",
        .Description = "PostScript Level 2",
        .Extensions = "PS;EPS",
        .RegistryOrder = 18,
        .Writable = true,
        .SaveExtensions = ".ps.eps.",
        .SaveOrder = 14,
    },
    {
        .Kind = fkPDF,
        .Name = "PDF",
        .Description = "Adobe PDF",
        .Extensions = "PDF",
        .RegistryOrder = 19,
        .Writable = true,
        .SaveExtensions = ".pdf.",
        .SaveOrder = 15,
    },
};

}  // namespace

std::span<const TIEFormatRow> DocumentFormatRows() { return kRows; }

}  // namespace velmora
