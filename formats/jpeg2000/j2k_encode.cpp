// JPEG 2000 encoding: one quality layer with the reversible 5/3 wavelet, the
// rate and progression taken from the option text of the parameter group.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <sstream>

#include "formats/jpeg2000/j2k.h"
#include "formats/jpeg2000/j2k_lib.h"
#include "formats/params.h"
#include "image/bitmap.h"
#include "io/progress.h"
#include "io/stream.h"

namespace velmora {

namespace {

// The largest number of resolutions (the library's default) and the number a
// side of `side` pixels can hold: each level halves the smallest side.
constexpr int kMaxResolutions = 6;
// Example: a smallest side of 20 can be halved while 20 >> n > 0, giving 5 resolutions. A side of
// 1 gives 1, and large images stop at 6.
int Resolutions(int32_t width, int32_t height) {
    int n = 1;
    for (int32_t side = std::min(width, height); n < kMaxResolutions && (side >> n) > 0;) ++n;
    return n;
}

// The opacity plane to write as a fourth component, or null.
const TIEBitmap* OpacityPlane(TIEBitmap& bitmap, TIEBitmap& converted) {
    // No plane is written when the image has no alpha channel, the channel is empty or fully
    // opaque, or its size differs from the image's. Gray8 alpha is used as is. Other layouts are
    // converted into the caller's converted bitmap, which must outlive the returned pointer.
    const TIEBitmap* alpha = bitmap.ExistingAlphaChannel();
    if (!alpha || alpha->IsEmpty() || alpha->AlphaFull() || alpha->Width() != bitmap.Width() ||
        alpha->Height() != bitmap.Height())
        return nullptr;
    if (alpha->Layout() == ieGray8) return alpha;
    if (!converted.Allocate(alpha->Width(), alpha->Height(), ieGray8)) return nullptr;
    converted.CopyAndConvert(*bitmap.AlphaChannel());
    return &converted;
}

}  // namespace

// Example: J2kRate 0.25 with J2kProgression 1 gives "rate=0.25 prg=rlcp". Fifteen significant
// digits keep the rate's value through ParseJ2kOptions.
std::string J2kOptionString(const TIOParamsVals& params) {
    char text[64];
    const auto end = std::to_chars(text, text + sizeof text, params.J2kRate, std::chars_format::general, 15);
    std::string options = "rate=" + std::string(text, end.ptr);
    // Written the same in every locale: a point, never a comma.
    std::replace(options.begin(), options.end(), ',', '.');
    if (params.J2kProgression == 0) options += " prg=lrcp";
    if (params.J2kProgression == 1) options += " prg=rlcp";
    return options;
}

// Example: "rate=0.25" gives Ratio 4, "rate=2" gives Ratio 0 (lossless), and "rate=0" or a
// negative rate is raised to 0.01, giving Ratio 100. Unknown words and a second prg word are
// ignored or overridden in order.
TIEJ2kEncoding ParseJ2kOptions(const std::string& options) {
    TIEJ2kEncoding e;
    std::istringstream words(options);
    std::string word;
    while (words >> word) {
        if (word.rfind("rate=", 0) == 0) {
            double rate = 0;
            const char* first = word.data() + 5;
            const auto r = std::from_chars(first, word.data() + word.size(), rate);
            if (r.ec == std::errc() && !std::isnan(rate)) e.Rate = rate;
        } else if (word == "prg=lrcp") {
            e.Progression = 0;
        } else if (word == "prg=rlcp") {
            e.Progression = 1;
        }
    }
    // Rate 0 would leave nothing but headers: the smallest rate still codes
    // the image. From rate 1 up the coding is lossless.
    e.Rate = std::max(e.Rate, TIEJ2kEncoding::kMinRate);
    e.Ratio = e.Rate >= 1 ? 0 : 1 / e.Rate;
    return e;
}

void EncodeJ2K(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TIEJ2kContainer container,
               TIEProgressInfo& progress) {
    const int32_t width = bitmap.Width(), height = bitmap.Height();
    // Layouts other than 24-bit RGB and bilevel are refused.
    if (bitmap.IsEmpty() || (bitmap.Layout() != ieRGB24 && bitmap.Layout() != ieBW1)) {
        progress.Fail(TIEResultCode::Unsupported,
                      "JPEG 2000: only 24-bit RGB and bilevel images are written");
        return;
    }
    // The precision follows the layout, whatever the parameter set held.
    const bool bilevel = bitmap.Layout() == ieBW1;
    // A bilevel bitmap always forces grey output, and the forced values are written back so the
    // caller's parameter set matches the file.
    if (bilevel) {
        params.BitsPerSample = 1;
        params.J2kColorSpace = 0;
    }
    const uint32_t prec = bilevel ? 1 : 8;
    // J2kColorSpace 0 means one grey component. Any other value means sRGB, with a fourth opacity
    // component when there is one.
    const bool gray = params.J2kColorSpace == 0;
    TIEBitmap convertedAlpha;
    const TIEBitmap* alpha = gray ? nullptr : OpacityPlane(bitmap, convertedAlpha);
    const uint32_t count = gray ? 1 : alpha ? 4 : 3;

    opj_image_cmptparm_t parms[4] = {};
    for (uint32_t i = 0; i < count; ++i) {
        parms[i].dx = parms[i].dy = 1;
        parms[i].w = uint32_t(width);
        parms[i].h = uint32_t(height);
        parms[i].prec = prec;
        parms[i].sgnd = 0;
    }
    // Every component is full-size and unsigned, and the library allocates their sample buffers
    // here.
    TIEJ2kImagePtr image(opj_image_create(count, parms, gray ? OPJ_CLRSPC_GRAY : OPJ_CLRSPC_SRGB));
    if (!image) {
        progress.Fail(TIEResultCode::OverLimit, "JPEG 2000: no memory for the library's image");
        return;
    }
    image->x0 = image->y0 = 0;
    image->x1 = uint32_t(width);
    image->y1 = uint32_t(height);
    if (alpha) image->comps[3].alpha = 1;

    progress.Begin(height);
    for (int32_t y = 0; y < height; ++y) {
        const uint8_t* row = bitmap.Scanline(y);
        const size_t at = size_t(y) * size_t(width);
        if (bilevel) {
            int32_t* g = image->comps[0].data + at;
            // Unpacks the bitmap's bits most significant first, giving samples of 0 or 1.
            for (int32_t x = 0; x < width; ++x) g[x] = (row[x >> 3] >> (7 - (x & 7))) & 1;
        } else if (gray) {
            int32_t* g = image->comps[0].data + at;
            for (int32_t x = 0; x < width; ++x, row += 3)
                g[x] = (21 * row[2] + 71 * row[1] + 8 * row[0]) / 100;
        } else {
            int32_t* r = image->comps[0].data + at;
            int32_t* g = image->comps[1].data + at;
            int32_t* b = image->comps[2].data + at;
            for (int32_t x = 0; x < width; ++x, row += 3) {
                r[x] = row[2];
                g[x] = row[1];
                b[x] = row[0];
            }
            if (alpha) {
                const uint8_t* a = alpha->Scanline(y);
                std::copy(a, a + width, image->comps[3].data + at);
            }
        }
        progress.Counter = y;
        progress.Step();
        // An abort returns before anything has been written to the stream.
        if (progress.Aborted()) return;
    }

    // The encoding settings go through the option text, so they get the same clamping and
    // rate-to-ratio rules as ParseJ2kOptions.
    const TIEJ2kEncoding enc = ParseJ2kOptions(J2kOptionString(params));
    opj_cparameters_t cp;
    opj_set_default_encoder_parameters(&cp);
    cp.tcp_numlayers = 1;
    cp.tcp_rates[0] = float(enc.Ratio);
    // With distortion allocation on, tcp_rates[0] is a compression ratio, and 0 asks for lossless
    // coding. irreversible = 0 selects the reversible 5/3 wavelet.
    cp.cp_disto_alloc = 1;
    cp.irreversible = 0;
    // The multi-component transform is used only for exactly three RGB components, not for grey or
    // when an opacity component is added.
    cp.tcp_mct = count == 3 ? 1 : 0;
    cp.numresolution = Resolutions(width, height);
    if (enc.Progression == 0) cp.prog_order = OPJ_LRCP;
    if (enc.Progression == 1) cp.prog_order = OPJ_RLCP;
    cp.cod_format = container == TIEJ2kContainer::JP2 ? 1 : 0;

    TIEJ2kStreamAdapter adapter(stream);
    TIEJ2kStreamPtr output = OpenJ2kWriteStream(adapter);
    TIEJ2kCodecPtr codec(
        opj_create_compress(container == TIEJ2kContainer::JP2 ? OPJ_CODEC_JP2 : OPJ_CODEC_J2K));
    if (!output || !codec) {
        progress.Fail(TIEResultCode::OverLimit, "JPEG 2000: no memory for the encoder");
        return;
    }
    TIEJ2kMessages messages;
    messages.Attach(codec.get());
    const bool ok = opj_setup_encoder(codec.get(), &cp, image.get()) &&
                    opj_start_compress(codec.get(), image.get(), output.get()) &&
                    opj_encode(codec.get(), output.get()) && opj_end_compress(codec.get(), output.get());
    // A write error from the stream takes precedence. Otherwise the library's own messages give
    // the reason.
    if (!ok) {
        progress.Fail(adapter.IOFailed ? TIEResultCode::IOError : TIEResultCode::Invalid,
                      std::string("JPEG 2000 encoder: ") +
                          (adapter.IOFailed ? "the stream refused a write" : messages.Reason()));
    }
}

}  // namespace velmora
