// The DICOM row of the format table: registry entry and detection; the codec
// is not part of this build yet.
#include <span>

#include "io/format_table.h"

namespace velmora {

namespace {

const TIEFormatRow kRows[] = {{
    .Kind = fkDICOM,
    .Name = "DICOM",
    .Description = "DICOM Bitmap",
    .Extensions = "DCM;DIC;DICOM",
    .RegistryOrder = 10,
    .Readable = true,
    .PagesByExtension = true,
    .Tests = {{detect_order::kDICOM, [](TStream&, const TIESniff& h) { return h.Has(128, "DICM", 4); }}},
}};

}  // namespace

std::span<const TIEFormatRow> DICOMFormatRows() { return kRows; }

}  // namespace velmora
