// The camera raw row of the format table: registry entry; the decoder is not
// part of this build yet.
#include <span>

#include "io/format_table.h"

namespace velmora {

namespace {

const TIEFormatRow kRows[] = {{
    .Kind = fkRAW,
    .Name = "RAW",
    .Description = "Camera RAW",
    .Extensions = "CRW;CR2;NEF;RAW;PEF;RAF;X3F;BAY;ORF;SRF;MRW;DCR;SR2",
    .RegistryOrder = 21,
    .Readable = true,
}};

}  // namespace

std::span<const TIEFormatRow> CameraRawFormatRows() { return kRows; }

}  // namespace velmora
