// The kinds the I/O layer knows without a codec folder: video files (detected,
// never read), and the registry's object and layer kinds, which have no codec
// here. Headerless raw pixels have their row in formats/raw.
#include <span>

#include "io/format_table.h"

namespace velmora {

namespace {

const TIEFormatRow kRows[] = {
    {
        .Kind = fkAVI,
        .Name = "AVI",
        .Tests = {{detect_order::kAVI,
                   [](TStream&, const TIESniff& h) {
                       return h.StartsWith("RIFF", 4) && h.Has(8, "AVI ", 4);
                   }}},
    },
    {.Kind = fkIEV,
     .Name = "IEV",
     .Description = "Vectorial objects",
     .Extensions = "IEV",
     .RegistryOrder = 23,
     .Readable = true,
     .Writable = true},
    {.Kind = fkLYR,
     .Name = "LYR",
     .Description = "Layers",
     .Extensions = "LYR",
     .RegistryOrder = 24,
     .Readable = true,
     .Writable = true},
    {.Kind = fkALL,
     .Name = "ALL",
     .Description = "Layers and objects",
     .Extensions = "ALL",
     .RegistryOrder = 25,
     .Readable = true,
     .Writable = true},
};

}  // namespace

std::span<const TIEFormatRow> IOFormatRows() { return kRows; }

}  // namespace velmora
