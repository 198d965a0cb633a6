// The JPEG 2000 rows of the format table: JP2 files and raw code streams,
// both read and written through OpenJPEG.
#include <span>

#include "formats/jpeg2000/j2k.h"
#include "formats/jpeg2000/j2k_lib.h"
#include "formats/params.h"
#include "image/bitmap.h"
#include "io/format_table.h"
#include "io/stream.h"

namespace velmora {

namespace {

// Options affect only the .jp2 extension. Colour modes 1 to 3 become J2kColorSpace 0 to 2, and a
// quality of 0 to 100 becomes a rate of 0.0 to 1.0 (75 gives 0.75). Values outside those ranges
// leave the parameters as they were.
void ApplyOptions(TIOParamsVals& params, const std::string& ext, int32_t colorMode, int32_t quality) {
    if (ext != ".jp2") return;
    if (colorMode >= 1 && colorMode <= 3) params.J2kColorSpace = uint8_t(colorMode - 1);
    if (quality >= 0 && quality <= 100) params.J2kRate = quality / 100.0;
}

void Load(TIECodecContext& ctx) {
    DecodeJ2K(ctx.Stream, ctx.Bitmap, ctx.Params, ctx.HeaderOnly, ctx.Progress);
}

// The context's own bitmap is converted. Any layout other than RGB24 or one-bit black and white is
// changed to RGB24 before encoding, so the caller sees the new layout afterwards.
void Save(TIECodecContext& ctx, TIEJ2kContainer container) {
    TIEBitmap& bitmap = ctx.Bitmap;
    if (bitmap.Layout() != ieRGB24 && bitmap.Layout() != ieBW1) bitmap.ChangeLayout(ieRGB24);
    EncodeJ2K(ctx.Stream, bitmap, ctx.Params, container, ctx.Progress);
}
// The two save entries differ only in the container they ask the encoder for.
void SaveJP2(TIECodecContext& ctx) { Save(ctx, TIEJ2kContainer::JP2); }
void SaveJ2K(TIECodecContext& ctx) { Save(ctx, TIEJ2kContainer::CodeStream); }

// A code stream of empty code blocks costs a few bytes per tile and packet,
// whatever the image's size; a flat image of many megapixels comes to a few
// hundred bytes.
double MaxExpansion(const TIOParamsVals&) { return 0; }

// Names for the Details list. Values the switch does not know read "unknown", and in the colour
// space switch "unspecified".
const char* ProgressionName(OPJ_PROG_ORDER prg) {
    switch (prg) {
        case OPJ_LRCP: return "LRCP";
        case OPJ_RLCP: return "RLCP";
        case OPJ_RPCL: return "RPCL";
        case OPJ_PCRL: return "PCRL";
        case OPJ_CPRL: return "CPRL";
        default: return "unknown";
    }
}

const char* ColourSpaceName(OPJ_COLOR_SPACE cs) {
    switch (cs) {
        case OPJ_CLRSPC_SRGB: return "sRGB";
        case OPJ_CLRSPC_GRAY: return "grey";
        case OPJ_CLRSPC_SYCC: return "sYCC";
        case OPJ_CLRSPC_EYCC: return "e-sYCC";
        case OPJ_CLRSPC_CMYK: return "CMYK";
        default: return "unspecified";
    }
}

// The coding of the main header: tiles, resolutions, progression, layers,
// wavelet, colour transform, and the components.
void Details(TStream& stream, const TIOParamsVals&, std::vector<TIEDetail>& out) {
    // The JP2 probe is tried first and decides which codec reads the header, and a stream matching
    // neither gets no details. The adapter is built after probing, so its origin is the stream's
    // position at that point.
    const bool jp2 = ProbeJP2(stream);
    if (!jp2 && !ProbeJ2K(stream)) return;
    TIEJ2kStreamAdapter adapter(stream);
    TIEJ2kStreamPtr input = OpenJ2kReadStream(adapter);
    TIEJ2kCodecPtr codec(opj_create_decompress(jp2 ? OPJ_CODEC_JP2 : OPJ_CODEC_J2K));
    if (!input || !codec) return;
    TIEJ2kMessages messages;
    messages.Attach(codec.get());
    opj_dparameters_t dparams;
    opj_set_default_decoder_parameters(&dparams);
    opj_image_t* raw = nullptr;
    // Only the main header is read, not the tile data. On failure, the image the library may have
    // created is released and the captured messages become the single detail.
    if (!opj_setup_decoder(codec.get(), &dparams) || !opj_read_header(input.get(), codec.get(), &raw)) {
        opj_image_destroy(raw);
        out.push_back({"Header", messages.Reason()});
        return;
    }
    TIEJ2kImagePtr image(raw);
    out.push_back({"Container", jp2 ? "JP2" : "code stream"});
    out.push_back({"Colour space", ColourSpaceName(image->color_space)});
    std::string comps;
    // At most 16 components are listed, each as its precision, plus "signed" where set and its
    // subsampling when not 1x1. Three 8-bit components with the second at 2x2 give "3: 8 bits, 8
    // bits (2x2), 8 bits". More than 16 components add ", ...".
    for (uint32_t i = 0; i < image->numcomps && i < 16; ++i) {
        const opj_image_comp_t& c = image->comps[i];
        if (i) comps += ", ";
        comps += std::to_string(c.prec) + (c.sgnd ? " bits signed" : " bits");
        if (c.dx != 1 || c.dy != 1) comps += " (" + std::to_string(c.dx) + "x" + std::to_string(c.dy) + ")";
    }
    if (image->numcomps > 16) comps += ", ...";
    out.push_back({"Components", std::to_string(image->numcomps) + ": " + comps});
    // The code-stream info belongs to this function and is destroyed at the end. None of the steps
    // before that returns early.
    opj_codestream_info_v2_t* info = opj_get_cstr_info(codec.get());
    if (!info) return;
    // Reads as the tile grid, then the tile size, for example "4 x 3 of 512 x 512".
    out.push_back({"Tiles", std::to_string(info->tw) + " x " + std::to_string(info->th) + " of " +
                                std::to_string(info->tdx) + " x " + std::to_string(info->tdy)});
    const opj_tile_info_v2_t& tile = info->m_default_tile_info;
    out.push_back({"Progression", ProgressionName(tile.prg)});
    out.push_back({"Layers", std::to_string(tile.numlayers)});
    out.push_back({"Colour transform", tile.mct ? "yes" : "no"});
    // Resolutions and wavelet come from the first component's coding parameters only. A qmfbid of
    // 1 is shown as 5/3 reversible, and any other value as 9/7 irreversible.
    if (tile.tccp_info && info->nbcomps > 0) {
        out.push_back({"Resolutions", std::to_string(tile.tccp_info[0].numresolutions)});
        out.push_back({"Wavelet", tile.tccp_info[0].qmfbid == 1 ? "5/3 reversible" : "9/7 irreversible"});
    }
    opj_destroy_cstr_info(&info);
}

constexpr uint8_t kJP2Signature[12] = {0, 0, 0, 12, 'j', 'P', ' ', ' ', 0x0D, 0x0A, 0x87, 0x0A};
constexpr uint8_t kJ2KStart[4] = {0xFF, 0x4F, 0xFF, 0x51};

// Both rows share Load and Details, and Details probes the container itself. Only the JP2 row has
// ApplyOptions. SaveExtensions lists its extensions between dots.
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
                       // Detection compares the first bytes of the file with the signature tables
                       // above.
                       return h.StartsWith(kJP2Signature, sizeof kJP2Signature);
                   }}},
        .Load = Load,
        .Save = SaveJP2,
        .DirectRead = true,
        .MaxExpansion = MaxExpansion,
        .ApplyOptions = ApplyOptions,
        .Details = Details,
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
        .Load = Load,
        .Save = SaveJ2K,
        .DirectRead = true,
        .MaxExpansion = MaxExpansion,
        .Details = Details,
    },
};

}  // namespace

// The span refers to the static table, so it stays valid for the whole run.
std::span<const TIEFormatRow> JPEG2000FormatRows() { return kRows; }

}  // namespace velmora
