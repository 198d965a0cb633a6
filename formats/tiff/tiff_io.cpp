// The TIFF row of the format table: the per-kind load and save, the
// detection tests, the conversion's options and the tag listing of `info`.
#include <cstdio>
#include <memory>
#include <span>

#include "formats/params.h"
#include "formats/tiff/tiff.h"
#include "formats/tiff/tiff_writer.h"
#include "image/bitmap.h"
#include "image/mask.h"
#include "io/format_table.h"
#include "io/progress.h"

namespace velmora {

namespace {

void LoadPage(TIECodecContext& ctx, const std::vector<int64_t>* chain) {
    int32_t pages = 0;
    std::unique_ptr<TIEMask> mask;
    // Offsets count from where the TIFF data starts, so that a stream with a
    // header block before it reads alike; a header-only read ignores alpha.
    DecodeTIFF(ctx.Bitmap, ctx.Stream, pages, false, ctx.HeaderOnly, true, mask, ctx.HeaderOnly, ctx.Progress,
               &ctx.Params, chain);
    if (ctx.HeaderOnly || !mask || mask->Full() || ctx.Bitmap.IsEmpty()) return;
    if (TIEBitmap* alpha = ctx.Bitmap.AlphaChannel()) alpha->AlphaFromMask(mask.get());
}

void LoadTIFF(TIECodecContext& ctx) { LoadPage(ctx, nullptr); }

// Walks the directory chain once; each page then reads only its own directory.
class TTIFFPageReader : public TIEPageReader {
public:
    explicit TTIFFPageReader(TStream& stream) : m_stream(stream), m_start(stream.Position()) {
        m_chain = TIFFChain(stream);
    }
    int32_t Count() override { return int32_t(m_chain.size()); }
    void Load(int32_t index, TIECodecContext& ctx) override {
        m_stream.SetPosition(m_start);
        ctx.Params.SetImageIndex(index);
        LoadPage(ctx, &m_chain);
    }

private:
    TStream& m_stream;
    int64_t m_start;
    std::vector<int64_t> m_chain;
};

std::unique_ptr<TIEPageReader> OpenPages(TStream& stream) {
    return std::make_unique<TTIFFPageReader>(stream);
}

// The decoded bytes one file byte can give at most, by compression. Fax codes
// can describe a whole blank row in one bit; JPEG's end-of-band runs are
// unbounded too (its own memory limit guards it).
double MaxExpansion(const TIOParamsVals& p) {
    const double rowBits = double(p.Width) * p.BitsPerSample * p.SamplesPerPixel;
    switch (p.TiffCompression) {
        case tfcNone: return 1;
        case tfcPackBits: return 64;
        case tfcLZW: return 1400;
        case tfcZip:
        case tfcDeflate: return 1032;
        case tfcHuffman:
        case tfcFax3:
        case tfcFax3TwoD:
        case tfcFax4: return std::max(256.0, rowBits);
        default: return 0;
    }
}

void ApplyOptions(TIOParamsVals& params, const std::string& ext, int32_t colorMode, int32_t quality) {
    if (ext != ".tif" && ext != ".tiff") return;
    // ColorMode 5 gives photometric 5 (never the mask value 4), and Quality 7
    // gives new-style JPEG (never the old style, 6).
    static constexpr uint8_t kPhotometric[8] = {0,          tfpWhiteIsZero, tfpBlackIsZero, tfpRGB,
                                                tfpPalette, tfpCMYK,        tfpYCbCr,       tfpCIELab};
    static constexpr uint8_t kCompression[11] = {0,      tfcNone, tfcHuffman,  tfcFax3, tfcFax3TwoD, tfcFax4,
                                                 tfcLZW, tfcJpeg, tfcPackBits, tfcZip,  tfcDeflate};
    if (colorMode >= 1 && colorMode <= 7) params.TiffPhotometric = kPhotometric[colorMode];
    if (quality >= 1 && quality <= 10) params.TiffCompression = kCompression[quality];
}

// The entries of the first directory.
void Details(TStream& stream, const TIOParamsVals&, std::vector<TIEDetail>& out) {
    const std::vector<TTIFFTagListing> tags = ListTIFFTags(stream);
    out.push_back({"tags", std::to_string(tags.size()) + " in the first directory"});
    for (const TTIFFTagListing& t : tags) {
        char line[96];
        std::snprintf(line, sizeof line, "%5u  %-28s %-9s %u", unsigned(t.Tag),
                      t.Name.empty() ? "?" : t.Name.c_str(), t.TypeName.c_str(), unsigned(t.Count));
        out.push_back({"", line});
    }
}

const TIEFormatRow kRows[] = {{
    .Kind = fkTIFF,
    .Name = "TIFF",
    .Description = "TIFF",
    .Extensions = "TIF;TIFF;FAX;G3N;G3F;XIF",
    .DialogPages = 8,
    .RegistryOrder = 1,
    .Readable = true,
    .Writable = true,
    .SaveExtensions = ".tif.tiff.fax.g3f.g3n.",
    .SaveOrder = 7,
    .PagesByExtension = true,
    .Tests = {{detect_order::kTIFFBlock,
               [](TStream&, const TIESniff& h) { return h.Size > 12 && h.Text(5) == "TIFF"; }},
              {detect_order::kTIFF,
               [](TStream& s, const TIESniff&) { return ProbeTIFF(s) && !ProbeCameraRawTIFF(s); }}},
    .Load = LoadTIFF,
    .Save = SaveTIFF,
    .OpenPages = OpenPages,
    .Header = TIEStreamHeader::TIFF,
    .MaxExpansion = MaxExpansion,
    .ApplyOptions = ApplyOptions,
    .Details = Details,
}};

}  // namespace

std::span<const TIEFormatRow> TIFFFormatRows() { return kRows; }

}  // namespace velmora
