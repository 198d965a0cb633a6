// EncodeJPEG: a bitmap through the library's compressor into one complete
// datastream, with the markers of the parameter set.
#include <algorithm>
#include <memory>
#include <vector>

#include "formats/jpeg/jpeg.h"
#include "formats/jpeg/jpeg_lib.h"
#include "formats/jpeg/jpeg_markers.h"
#include "formats/params.h"
#include "image/bitmap.h"
#include "image/colorspace.h"
#include "io/progress.h"

namespace velmora {

namespace {

// Rows handed to jpeg_write_scanlines per call. It also sizes the `rows` array and the CMYK
// conversion buffer.
constexpr int kRowBatch = 16;
constexpr int32_t kDefaultDensity = 300;

// Holds the compressor with its error and destination managers. `Info.err` and `Info.dest` point
// into the same object, so it cannot be copied. `Created` turns true only after
// jpeg_create_compress succeeds, so the destructor never destroys a compressor that was not
// created.
struct TEncodeState {
    jpeg_compress_struct Info{};
    TJpegErrorMgr Err;
    TJpegDestMgr Dest;
    bool Created = false;

    TEncodeState() = default;
    TEncodeState(const TEncodeState&) = delete;
    TEncodeState& operator=(const TEncodeState&) = delete;
    ~TEncodeState() {
        if (Created) jpeg_destroy_compress(&Info);
    }
};

// Codes 1 to 4 pick a stored colour space. Code 0 and any unknown code give RGB.
J_COLOR_SPACE TargetColorSpace(uint8_t code) {
    switch (code) {
        case 1: return JCS_GRAYSCALE;
        case 2: return JCS_YCbCr;
        case 3: return JCS_CMYK;
        case 4: return JCS_YCCK;
        default: return JCS_RGB;
    }
}

// A resolution of 0 becomes 300. Other values are clamped to 0..65535, so -5 gives 0 and 72000
// gives 65535.
uint16_t Density(int32_t dpi) {
    if (dpi == 0) dpi = kDefaultDensity;
    return uint16_t(std::clamp(dpi, 0, 65535));
}

// Library defaults, then the settings of the parameter set (steps 4 to 7).
void Configure(jpeg_compress_struct& info, const TIEBitmap& image, const TIOParamsVals& p) {
    const J_COLOR_SPACE target = TargetColorSpace(p.JpegColorSpace);
    const bool cmykInput = target == JCS_CMYK || target == JCS_YCCK;
    info.image_width = JDIMENSION(image.Width());
    info.image_height = JDIMENSION(image.Height());
    // The bitmap's rows go in as they are (B,G,R); CMYK targets get CMYK rows.
    info.input_components = cmykInput ? 4 : 3;
    info.in_color_space = cmykInput ? JCS_CMYK : JCS_EXT_BGR;
    // jpeg_set_defaults reads `in_color_space`, so the input fields must be set first.
    // jpeg_set_colorspace then resets the component table for the target.
    jpeg_set_defaults(&info);
    jpeg_set_colorspace(&info, target);
    if (p.JpegDensityUnit == 0) {
        // Read from a JPEG that gave no resolution: its aspect ratio again.
        info.density_unit = 0;
        // The library expects nonzero densities, so a missing aspect of 0 becomes 1.
        info.X_density = std::max<uint16_t>(p.JpegAspectX, 1);
        info.Y_density = std::max<uint16_t>(p.JpegAspectY, 1);
    } else {
        info.density_unit = 1;
        info.X_density = Density(p.DpiX);
        info.Y_density = Density(p.DpiY);
    }
    // Any other code keeps the DCT method that jpeg_set_defaults chose.
    switch (p.JpegDctMethod) {
        case 0: info.dct_method = JDCT_ISLOW; break;
        case 1: info.dct_method = JDCT_IFAST; break;
        case 2: info.dct_method = JDCT_FLOAT; break;
        default: break;
    }
    info.optimize_coding = p.JpegOptimizeCoding ? TRUE : FALSE;
    info.smoothing_factor = std::clamp(p.JpegSmoothing, 0, 100);
    // TRUE forces baseline-compatible quantisation tables.
    jpeg_set_quality(&info, p.JpegQuality, TRUE);
    // Subsampling applies to YCbCr only. Code 0 gives 2x1, code 1 gives 2x2 and code 2 gives 1x1
    // on luma, with chroma left at 1x1. Any other code keeps the library's factors. This has to
    // come after jpeg_set_colorspace, which rewrites comp_info.
    if (target == JCS_YCbCr) {
        int h = 0, v = 0;
        switch (p.JpegChromaSubsampling) {
            case 0:
                h = 2;
                v = 1;
                break;
            case 1:
                h = 2;
                v = 2;
                break;
            case 2:
                h = 1;
                v = 1;
                break;
            default: break;
        }
        if (h) {
            info.comp_info[0].h_samp_factor = h;
            info.comp_info[0].v_samp_factor = v;
            for (int c = 1; c < 3; ++c) info.comp_info[c].h_samp_factor = info.comp_info[c].v_samp_factor = 1;
        }
    }
    if (target == JCS_CMYK) info.write_JFIF_header = TRUE;
    // This comes last because the progression script depends on the component count that the
    // colour space fixed.
    if (p.JpegProgressive) jpeg_simple_progression(&info);
}

// Writes the (sorted) marker list. The library writes its own Adobe marker,
// so a kept one is left out; a payload too long for one segment is dropped
// rather than failing the whole image.
void WriteMarkers(jpeg_compress_struct& info, const TIEMarkerList& markers) {
    for (const auto& m : markers.Items()) {
        if (m.Type == kMarkerAPP14 || m.Data.size() > size_t(kMaxMarkerPayload)) continue;
        jpeg_write_marker(&info, m.Type, m.Data.data(), unsigned(m.Data.size()));
    }
}

// Each pass resumes at `next_scanline`, so a height of 40 goes in as 16, 16 and 8 rows. The loop
// also stops when the abort flag is set or when the library raises an error.
void WriteRows(TEncodeState& st, TIEBitmap& image, TIEProgressInfo& progress, const bool* abort,
               bool plainInks) {
    jpeg_compress_struct& info = st.Info;
    const int32_t width = image.Width();
    const int32_t height = image.Height();
    const bool cmyk = info.in_color_space == JCS_CMYK;
    std::vector<uint8_t> buffer;
    if (cmyk) buffer.resize(size_t(4) * size_t(width) * kRowBatch);
    progress.Begin(height);
    JSAMPROW rows[kRowBatch];
    while (int32_t(info.next_scanline) < height && !*abort) {
        const int32_t y0 = int32_t(info.next_scanline);
        const int32_t n = std::min(kRowBatch, height - y0);
        for (int32_t i = 0; i < n; ++i) {
            if (cmyk) {
                rows[i] = buffer.data() + size_t(i) * 4 * width;
                IEConvertColorRow(image.Scanline(y0 + i), csBGR, rows[i], csCMYK, width, nullptr);
                // Each ink byte is inverted, so 0 becomes 255 and 200 becomes 55.
                if (plainInks)
                    for (size_t k = 0; k < size_t(4) * width; ++k) rows[i][k] = uint8_t(255 - rows[i][k]);
            } else {
                // RGB24 rows are B,G,R in memory and match JCS_EXT_BGR, so they are passed without
                // a copy.
                rows[i] = image.Scanline(y0 + i);
            }
        }
        JDIMENSION done = 0;
        // On a library error this simply returns. EncodeJPEG sees the failure through
        // `Err.ErrorCode`.
        if (!JpegCall(st.Err, [&] { done = jpeg_write_scanlines(&info, rows, JDIMENSION(n)); })) return;
        if (done == 0) return;  // cannot happen with a destination that never suspends
        progress.Counter += int32_t(done);
        if (progress.ProgressProc) progress.Step();
    }
}

}  // namespace

void EncodeJPEG(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TIEProgressInfo& progress) {
    EncodeJPEG(stream, bitmap, params, progress, false);
}

void EncodeJPEG(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TIEProgressInfo& progress,
                bool plainInks) {
    bool ownFlag = false;
    // A local flag stands in when the caller gave none, so every abort write has a target.
    bool* abort = progress.AbortFlag ? progress.AbortFlag : &ownFlag;

    TIEBitmap converted;
    TIEBitmap* image = &bitmap;
    // Conversion works on a copy, so the caller's bitmap keeps its layout.
    if (bitmap.Layout() != ieRGB24) {
        converted.Assign(bitmap);
        converted.ChangeLayout(ieRGB24);
        image = &converted;
    }
    // An empty image, or one that could not be converted, only sets the abort flag; nothing is
    // thrown.
    if (image->IsEmpty() || image->Layout() != ieRGB24) {
        *abort = true;
        return;
    }

    auto st = std::make_unique<TEncodeState>();
    InitJpegErrorMgr(st->Err, abort);
    // The error manager must be in place before jpeg_create_compress, which reports through it.
    st->Info.err = &st->Err.Pub;
    bool ok = JpegCall(st->Err, [&] { jpeg_create_compress(&st->Info); });
    if (ok) {
        st->Created = true;
        AttachJpegDest(&st->Info, st->Dest, stream, abort);
    }
    if (ok && !*abort) {
        // Sorting changes the caller's list. It must happen before WriteMarkers walks it in order.
        params.JpegMarkers.SortMarkers();
        ok = JpegCall(st->Err, [&] {
            Configure(st->Info, *image, params);
            // Markers may be written only between jpeg_start_compress and the first scanline.
            jpeg_start_compress(&st->Info, TRUE);
            WriteMarkers(st->Info, params.JpegMarkers);
        });
        if (ok) WriteRows(*st, *image, progress, abort, plainInks);
        // ErrorCode stays -1 unless ErrorExit recorded an error. An abort without an error keeps
        // `ok` true but skips jpeg_finish_compress.
        ok = st->Err.ErrorCode < 0;
        if (ok && !*abort) ok = JpegCall(st->Err, [&] { jpeg_finish_compress(&st->Info); });
    }
    // The message lives inside `st`, so it is copied before `st` is destroyed.
    const std::string message = st->Err.ErrorCode >= 0 ? std::string(st->Err.Message) : std::string();
    st.reset();  // the compressor and the destination manager go first
    if (!ok) {
        *abort = true;
        // Only library errors throw. A user abort or a short write returns quietly with the abort
        // flag set.
        if (!message.empty()) throw EIEJpegException(message);
    }
}

}  // namespace velmora
