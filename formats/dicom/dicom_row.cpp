// The DICOM row of the format table: the frame loader, the frame count for
// multi-image loading and the lines of `velmora info`.
#include <cstdio>
#include <span>

#include "formats/dicom/dicom.h"
#include "formats/params.h"
#include "image/bitmap.h"
#include "io/format_table.h"
#include "io/progress.h"

namespace velmora {

namespace {

// Forwards the context's stream, parameters, bitmap, HeaderOnly flag and progress to the decoder
// unchanged, so a header-only load fills the parameters without pixels.
void LoadDICOM(TIECodecContext& ctx) {
    DecodeDICOM(ctx.Stream, ctx.Params, ctx.Bitmap, ctx.HeaderOnly, ctx.Progress);
}

// Linear scan in stored order, so the first element with a matching group and element wins;
// nullptr when none matches. The pointer refers into the vector and is valid only while the tag
// list is unchanged.
const TIEDICOMTags::TElement* FindTag(const TIEDICOMTags& tags, uint16_t group, uint16_t element) {
    for (const TIEDICOMTags::TElement& e : tags.Items())
        if (e.Group == group && e.Element == element) return &e;
    return nullptr;
}

// Returns "" both for a missing tag and for a value made only of padding.
std::string TagText(const TIEDICOMTags& tags, uint16_t group, uint16_t element) {
    const TIEDICOMTags::TElement* e = FindTag(tags, group, element);
    if (!e) return "";
    // The value bytes are taken as text; trailing spaces and NULs and leading spaces are then
    // removed, e.g. "CT " becomes "CT".
    std::string s(e->Data.begin(), e->Data.end());
    while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
    while (!s.empty() && s.front() == ' ') s.erase(s.begin());
    return s;
}

// Native data holds every decoded byte; RLE repeats a byte 128 times at most;
// a lossless JPEG code can stand for a 16-bit sample in one bit. The DCT
// syntaxes are left to their library's own limits.
double MaxExpansion(const TIOParamsVals& header) {
    // Group 0x0002, element 0x0010 is the transfer syntax; a file without it is treated like the
    // native syntaxes, factor 1.
    const std::string syntax = TagText(header.DicomTags, 0x0002, 0x0010);
    if (syntax.empty() || syntax == dicom_syntax::kImplicitLittle ||
        syntax == dicom_syntax::kExplicitLittle || syntax == dicom_syntax::kExplicitBig)
        return 1;
    if (syntax == dicom_syntax::kRLE) return 128;
    if (syntax == dicom_syntax::kJPEGLossless || syntax == dicom_syntax::kJPEGLosslessSV1) return 16;
    // Any other or unknown syntax gives 0.
    return 0;
}

// The given parameters are ignored: the header is decoded from the stream's current position into
// a fresh parameter set. The abort flag is local, so nothing outside can stop this decode.
void Details(TStream& stream, const TIOParamsVals&, std::vector<TIEDetail>& out) {
    TIOParamsVals params;
    TIEBitmap none;
    bool aborted = false;
    TIEProgressInfo progress;
    progress.AbortFlag = &aborted;
    DecodeDICOM(stream, params, none, true, progress);
    const TIEDICOMTags& tags = params.DicomTags;
    out.push_back({"modality", TagText(tags, 0x0008, 0x0060)});
    out.push_back({"rows", std::to_string(params.Height)});
    out.push_back({"columns", std::to_string(params.Width)});
    out.push_back({"frames", std::to_string(params.ImageCount)});
    const std::string syntax = TagText(tags, 0x0002, 0x0010);
    // An empty syntax shows its name alone. When the name equals the syntax text it is shown once;
    // otherwise it shows as "name (syntax)".
    out.push_back({"transfer syntax", syntax.empty() ? DicomSyntaxName(syntax)
                                      : DicomSyntaxName(syntax) == syntax
                                          ? syntax
                                          : DicomSyntaxName(syntax) + " (" + syntax + ")"});
    out.push_back({"photometric", TagText(tags, 0x0028, 0x0004)});
    const std::string centre = TagText(tags, 0x0028, 0x1050), width = TagText(tags, 0x0028, 0x1051);
    // "none" only when both values are missing; with one missing the text is partial, e.g. "40 /
    // ".
    out.push_back({"window", centre.empty() && width.empty() ? "none" : centre + " / " + width});
    out.push_back({"elements", std::to_string(tags.Count())});
}

// The single DICOM row; its test matches the 4 bytes "DICM" at offset 128, after the 128-byte
// preamble.
const TIEFormatRow kRows[] = {{
    .Kind = fkDICOM,
    .Name = "DICOM",
    .Description = "DICOM Bitmap",
    .Extensions = "DCM;DIC;DICOM",
    .RegistryOrder = 10,
    .Readable = true,
    .PagesByExtension = true,
    .Tests = {{detect_order::kDICOM, [](TStream&, const TIESniff& h) { return h.Has(128, "DICM", 4); }}},
    .Load = LoadDICOM,
    .PageCount = DicomFrameCount,
    .MaxExpansion = MaxExpansion,
    .Details = Details,
}};

}  // namespace

// A view over the static one-row table, valid for the program's lifetime.
std::span<const TIEFormatRow> DICOMFormatRows() { return kRows; }

}  // namespace velmora
