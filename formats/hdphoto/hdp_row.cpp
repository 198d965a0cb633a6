// The HD Photo row of the format table: registry entry, save list and
// detection; the codec is not part of this build yet.
#include <span>

#include "formats/tiff/tiff.h"
#include "io/format_table.h"

namespace velmora {

namespace {

const TIEFormatRow kRows[] = {{
    .Kind = fkHDP,
    .Name = "HDP",
    .Description = "Microsoft HD Photo",
    .Extensions = "WDP;HDP",
    .RegistryOrder = 26,
    .Readable = true,
    .Writable = true,
    .SaveExtensions = ".hdp.wdp.",
    .SaveOrder = 17,
    .Tests = {{detect_order::kHDP, [](TStream& s, const TIESniff&) { return ProbeHDP(s); }}},
}};

}  // namespace

std::span<const TIEFormatRow> HDPhotoFormatRows() { return kRows; }

}  // namespace velmora
