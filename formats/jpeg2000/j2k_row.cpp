// The JPEG 2000 rows of the format table: registry entries, save list and
// detection; the codec is not part of this build yet.
#include <span>

#include "formats/params.h"
#include "io/format_table.h"

namespace velmora {

namespace {

void ApplyOptions(TIOParamsVals& params, const std::string& ext, int32_t colorMode, int32_t quality) {
    if (ext != ".jp2") return;
    if (colorMode >= 1 && colorMode <= 3) params.J2kColorSpace = uint8_t(colorMode - 1);
    if (quality >= 0 && quality <= 100) params.J2kRate = quality / 100.0;
}

constexpr uint8_t kJP2Signature[12] = {0, 0, 0, 12, 'j', 'P', ' ', ' ', 0x0D, 0x0A, 0x87, 0x0A};
constexpr uint8_t kJ2KStart[4] = {0xFF, 0x4F, 0xFF, 0x51};

const TIEFormatRow kRows[] = {
    {
        .Kind = fkJP2,
        .Name = "JP2",
        .Description = "JPEG2000",
        .Extensions = "JP2",
        .DialogPages = 512,
        .RegistryOrder = 16,
        .Readable = true,
        .Writable = true,
        .SaveExtensions = ".jp2.",
        .SaveOrder = 2,
        .Tests = {{detect_order::kJP2,
                   [](TStream&, const TIESniff& h) {
                       return h.StartsWith(kJP2Signature, sizeof kJP2Signature);
                   }}},
        .ApplyOptions = ApplyOptions,
    },
    {
        .Kind = fkJ2K,
        .Name = "J2K",
        .Description = "JPEG2000 Code Stream",
        .Extensions = "J2K;JPC;J2C",
        .DialogPages = 512,
        .RegistryOrder = 17,
        .Readable = true,
        .Writable = true,
        .SaveExtensions = ".j2k.jpc.j2c.",
        .SaveOrder = 3,
        .Tests = {{detect_order::kJ2K,
                   [](TStream&, const TIESniff& h) { return h.StartsWith(kJ2KStart, sizeof kJ2KStart); }}},
    },
};

}  // namespace

std::span<const TIEFormatRow> JPEG2000FormatRows() { return kRows; }

}  // namespace velmora
