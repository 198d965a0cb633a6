// The Photoshop row of the format table: the per-kind load and save, the
// header test of content detection, and the section listing of `info`.
#include <span>
#include <string>

#include "formats/params.h"
#include "formats/psd/psd.h"
#include "formats/psd/psd_file.h"
#include "image/bitmap.h"
#include "io/format_table.h"
#include "io/progress.h"
#include "io/stream.h"

namespace velmora {

namespace {

// Passes the context's stream, bitmap, parameters, header-only flag and progress to the decoder.
void LoadPSD(TIECodecContext& ctx) {
    DecodePSD(ctx.Stream, ctx.Bitmap, ctx.Params, ctx.HeaderOnly, ctx.Progress);
}

// Passes the context's stream, parameters, bitmap and progress to the encoder.
void SavePSD(TIECodecContext& ctx) { EncodePSD(ctx.Stream, ctx.Params, ctx.Bitmap, ctx.Progress); }

// A PackBits repeat run gives 128 bytes from 2.
double MaxExpansion(const TIOParamsVals&) { return 64; }

// Each detail is a label and a text; when the structure cannot be read the listing has only one
// row, holding the error message.
void Details(TStream& stream, const TIOParamsVals&, std::vector<TIEDetail>& out) {
    TPsdFile file;
    TIEResult error;
    if (!ReadPsdStructure(stream, file, error)) {
        out.push_back({"structure", error.Message});
        return;
    }
    out.push_back({"colour mode", PsdModeName(file.Header.Mode)});
    // Only compression 1 is named PackBits; any other value shows as none.
    out.push_back({"compression", file.Compression == 1 ? "PackBits" : "none"});
    std::string ids;
    // Resource ids in file order separated by spaces, e.g. "1005 1039 1060".
    for (const TPsdResource& r : file.Resources) ids += (ids.empty() ? "" : " ") + std::to_string(r.Id);
    // Blocks past the listing's limit are only counted, e.g. "1005 1039 and 3 more".
    if (file.ResourcesNotListed > 0) ids += " and " + std::to_string(file.ResourcesNotListed) + " more";
    out.push_back({"resources", ids.empty() ? "none" : ids});
    if (file.ResourcesCut) out.push_back({"", "a resource block runs past its section; the rest is ignored"});
    out.push_back({"layer section", std::to_string(file.LayerLength) + " bytes"});
}

// The single table row; detection calls ProbePSD at detect_order::kPSD and load and save go
// through the two wrappers above.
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
    .Tests = {{detect_order::kPSD, [](TStream& s, const TIESniff&) { return ProbePSD(s); }}},
    .Load = LoadPSD,
    .Save = SavePSD,
    .MaxExpansion = MaxExpansion,
    .Details = Details,
}};

}  // namespace

// Hands out a span over the static table, so it stays valid for the program's lifetime.
std::span<const TIEFormatRow> PSDFormatRows() { return kRows; }

}  // namespace velmora
