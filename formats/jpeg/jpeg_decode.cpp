// DecodeJPEG: one datastream through the library's decompressor into a bitmap
// and the parameter set.
#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <jerror.h>

#include "formats/jpeg/jpeg.h"
#include "formats/jpeg/jpeg_exif.h"
#include "formats/jpeg/jpeg_lib.h"
#include "formats/jpeg/jpeg_markers.h"
#include "formats/params.h"
#include "image/bitmap.h"
#include "image/colorspace.h"
#include "io/load_frame.h"
#include "io/progress.h"

namespace velmora {

namespace {

// A progressive stream with more scans than this is hostile: every scan costs
// a pass over the whole coefficient buffer.
constexpr int kMaxScans = 500;
// Rows handed to the library per read call.
constexpr int kRowBatch = 16;

// How decoded rows reach the bitmap.
enum class TRowPath {
    Direct,     // the library writes the bitmap's rows (B,G,R, grey, CMYK, raw components)
    CMYKToBGR,  // CMYK through the row buffer and the CMYK rule into ieRGB24
};

// The library objects of one decode. The destructor releases the
// decompressor with everything the library allocated for it.
struct TDecodeState {
    jpeg_decompress_struct Info{};
    TJpegErrorMgr Err;
    TJpegSourceMgr Source;
    jpeg_progress_mgr Monitor{};
    bool Created = false;

    TDecodeState() = default;
    TDecodeState(const TDecodeState&) = delete;
    TDecodeState& operator=(const TDecodeState&) = delete;
    ~TDecodeState() {
        if (Created) jpeg_destroy_decompress(&Info);
    }
};

void LimitScans(j_common_ptr cinfo) {
    auto* info = reinterpret_cast<j_decompress_ptr>(cinfo);
    if (info->input_scan_number > kMaxScans) ERREXIT(cinfo, JERR_BAD_PROGRESSION);
}

// Everything one decode needs besides the library objects.
struct TDecodeJob {
    TStream& Stream;
    TStream* Tables;
    TIEBitmap& Bitmap;
    bool NativeLayout;
    int32_t RowLimit;
    bool InvertCMYK;
    bool KeepComponents;
    bool HeaderOnly;
    TIEProgressInfo& Progress;
    TIOParamsVals& Params;
    bool* Abort;
    bool Aborted() const { return *Abort; }
    void Fail() const { *Abort = true; }
};

bool CreateDecompressor(TDecodeState& st, const TDecodeJob& job) {
    InitJpegErrorMgr(st.Err, job.Abort);
    st.Info.err = &st.Err.Pub;
    if (!JpegCall(st.Err, [&] { jpeg_create_decompress(&st.Info); })) return false;
    st.Created = true;
    // The library's own buffers (whole-image coefficients of progressive
    // streams) stay within a bound related to the bitmap limit; beyond it
    // the library fails instead of allocating.
    st.Info.mem->max_memory_to_use =
        long(std::min<int64_t>(2 * TIEBitmapSettings::PixelLimit() + (64 << 20), int64_t(LONG_MAX / 2)));
    st.Monitor.progress_monitor = LimitScans;
    st.Info.progress = &st.Monitor;
    return true;
}

// A stream of several scans (progressive ones) keeps every coefficient of
// the image until its last scan: 128 bytes per 8 x 8 block of each
// component, the blocks padded to whole MCUs. That store counts against the
// pixel limit like the picture itself; false (and the reason given) when it
// is over.
bool CoefficientsWithinLimit(jpeg_decompress_struct& info, const TDecodeJob& job) {
    if (!jpeg_has_multiple_scans(&info)) return true;
    int64_t bytes = 0;
    for (int c = 0; c < info.num_components; ++c) {
        const jpeg_component_info& comp = info.comp_info[c];
        const int64_t h = std::max(comp.h_samp_factor, 1), v = std::max(comp.v_samp_factor, 1);
        const int64_t across = (int64_t(comp.width_in_blocks) + h - 1) / h * h;
        const int64_t down = (int64_t(comp.height_in_blocks) + v - 1) / v * v;
        bytes += across * down * 128;
    }
    if (bytes <= TIEBitmapSettings::PixelLimit()) return true;
    job.Progress.Fail(TIEResultCode::OverLimit,
                      "the progressive image of " + std::to_string(info.image_width) + " x " +
                          std::to_string(info.image_height) + " pixels holds " + ByteCountText(bytes) +
                          " of coefficients while it decodes, above the pixel limit of " +
                          ByteCountText(TIEBitmapSettings::PixelLimit()) +
                          "; raise it with VELMORA_PIXEL_LIMIT or --pixel-limit");
    return false;
}

// Steps through the tables stream and the image header; false when the
// decode cannot go on.
bool ReadHeaders(TDecodeState& st, const TDecodeJob& job) {
    if (job.Tables && job.Tables != &job.Stream) {
        AttachJpegSource(&st.Info, st.Source, *job.Tables, job.Abort);
        if (!JpegCall(st.Err, [&] { jpeg_read_header(&st.Info, FALSE); }) || job.Aborted()) return false;
    }
    AttachJpegSource(&st.Info, st.Source, job.Stream, job.Abort);
    const bool ok = JpegCall(st.Err, [&] {
        jpeg_save_markers(&st.Info, JPEG_COM, 0xFFFF);
        for (int m = 0; m < 16; ++m) jpeg_save_markers(&st.Info, JPEG_APP0 + m, 0xFFFF);
        jpeg_read_header(&st.Info, TRUE);
    });
    return ok && !job.Aborted();
}

// The parameters the header gives (colour space, resolution, sizes, scale).
void TakeHeaderParams(jpeg_decompress_struct& info, const TDecodeJob& job) {
    TIOParamsVals& p = job.Params;
    p.ImageCount = 1;
    p.BitsPerSample = 8;
    switch (info.jpeg_color_space) {
        case JCS_GRAYSCALE:
            p.JpegColorSpace = 1;
            p.SamplesPerPixel = 1;
            break;
        case JCS_RGB:
            p.JpegColorSpace = 0;
            p.SamplesPerPixel = 3;
            break;
        case JCS_YCbCr:
            p.JpegColorSpace = 2;
            p.SamplesPerPixel = 3;
            break;
        case JCS_CMYK:
            p.JpegColorSpace = 3;
            p.SamplesPerPixel = 4;
            break;
        case JCS_YCCK:
            p.JpegColorSpace = 4;
            p.SamplesPerPixel = 4;
            break;
        default: break;
    }
    switch (p.JpegDctMethod) {
        case 0: info.dct_method = JDCT_ISLOW; break;
        case 1: info.dct_method = JDCT_IFAST; break;
        case 2: info.dct_method = JDCT_FLOAT; break;
        default: break;
    }
    // Unit 0 (or no JFIF header) gives no resolution: the library default
    // stands in, as for any format without one, until EXIF gives one.
    p.JpegDensityUnit = info.saw_JFIF_marker ? info.density_unit : 0;
    p.JpegAspectX = info.saw_JFIF_marker ? info.X_density : 1;
    p.JpegAspectY = info.saw_JFIF_marker ? info.Y_density : 1;
    if (p.JpegDensityUnit == 0) {
        p.SetDpiX(kDefaultDpi);
        p.SetDpiY(kDefaultDpi);
    } else if (info.density_unit == 1) {
        p.SetDpiX(int32_t(info.X_density));
        p.SetDpiY(int32_t(info.Y_density));
    } else if (info.density_unit == 2) {
        // Dots per centimetre: Trunc(density x 2.54), in integers.
        p.SetDpiX(int32_t(int64_t(info.X_density) * 254 / 100));
        p.SetDpiY(int32_t(int64_t(info.Y_density) * 254 / 100));
    }
    p.FreeColorMap();
    p.JpegProgressive = info.progressive_mode != 0;
    p.JpegArithmetic = info.arith_code != 0;
    p.OriginalWidth = int32_t(info.image_width);
    p.OriginalHeight = int32_t(info.image_height);

    unsigned denom = 0;
    switch (p.JpegScale) {
        case 1: denom = 1; break;
        case 2: denom = 2; break;
        case 3: denom = 4; break;
        case 4: denom = 8; break;
        case 0: {
            denom = 1;
            if (p.Width > 0 && p.Height > 0) {
                for (int n = 3; n >= 0; --n) {
                    if (int64_t(info.image_width >> n) >= p.Width &&
                        int64_t(info.image_height >> n) >= p.Height) {
                        denom = 1u << n;
                        break;
                    }
                }
            }
            break;
        }
        default: break;
    }
    if (denom) {
        info.scale_num = 1;
        info.scale_denom = denom;
    }
    p.JpegScaleUsed = int32_t(denom ? denom : 1);
}

// Picks the output colour space, the bitmap layout and the row path, and
// allocates the bitmap. False for a stream the library cannot convert, or an
// image too large.
bool PrepareOutput(TDecodeState& st, const TDecodeJob& job, TRowPath& path) {
    jpeg_decompress_struct& info = st.Info;
    TIEPixelLayout layout = ieRGB24;
    path = TRowPath::Direct;
    switch (info.jpeg_color_space) {
        case JCS_GRAYSCALE:
            info.out_color_space = job.NativeLayout ? JCS_GRAYSCALE : JCS_EXT_BGR;
            layout = job.NativeLayout ? ieGray8 : ieRGB24;
            break;
        case JCS_RGB:
        case JCS_YCbCr:
            // Kept components arrive as the stream holds them (a null
            // conversion), in stream order; the caller reorders them.
            info.out_color_space = job.KeepComponents ? info.jpeg_color_space : JCS_EXT_BGR;
            break;
        case JCS_CMYK:
        case JCS_YCCK:
            info.out_color_space = JCS_CMYK;
            layout = job.NativeLayout ? ieCMYK : ieRGB24;
            break;
        default:
            // Two components, more than four, or an unknown transform: there
            // is nothing the image model could hold, so the decode fails.
            return false;
    }
    if (!JpegCall(st.Err, [&] { jpeg_calc_output_dimensions(&info); })) return false;
    const int64_t w = info.output_width, h = info.output_height;
    if (!IEImageSizeAllowed(w, h, layout) || !IEBufferSizeAllowed(w, kRowBatch, 32)) return false;
    job.Bitmap.Allocate(int32_t(w), int32_t(h), layout);
    if (layout == ieCMYK && (job.Bitmap.Layout() != ieCMYK || job.Bitmap.IsEmpty())) {
        // The bitmap's storage cannot hold CMYK (a platform raster).
        layout = ieRGB24;
        job.Bitmap.Allocate(int32_t(w), int32_t(h), layout);
    }
    if (job.Bitmap.Width() != w || job.Bitmap.Height() != h || job.Bitmap.Layout() != layout) return false;
    if (info.out_color_space == JCS_CMYK && layout == ieRGB24) path = TRowPath::CMYKToBGR;
    return true;
}

// Reads rows until the image, the row limit or the abort flag ends it.
// Returns the number of rows delivered.
int32_t ReadRows(TDecodeState& st, const TDecodeJob& job, TRowPath path) {
    jpeg_decompress_struct& info = st.Info;
    TIEBitmap& bmp = job.Bitmap;
    const int32_t width = int32_t(info.output_width);
    const int32_t height = int32_t(info.output_height);
    const int32_t limit = job.RowLimit < 0 ? bmp.Height() : std::min(job.RowLimit, height);
    std::vector<uint8_t> buffer;
    if (path == TRowPath::CMYKToBGR) buffer.resize(size_t(4) * size_t(width) * kRowBatch);
    job.Progress.Begin(height);
    int32_t delivered = 0;
    JSAMPROW rows[kRowBatch];
    while (int32_t(info.output_scanline) < height && delivered < limit && !job.Aborted()) {
        const int32_t y0 = int32_t(info.output_scanline);
        const int32_t want = std::min({kRowBatch, limit - delivered, height - y0});
        for (int32_t i = 0; i < want; ++i)
            rows[i] = path == TRowPath::Direct ? bmp.Scanline(y0 + i) : buffer.data() + size_t(i) * 4 * width;
        JDIMENSION got = 0;
        if (!JpegCall(st.Err, [&] { got = jpeg_read_scanlines(&info, rows, JDIMENSION(want)); })) break;
        if (path == TRowPath::CMYKToBGR) {
            for (JDIMENSION i = 0; i < got; ++i) {
                uint8_t* cmyk = rows[i];
                if (job.InvertCMYK)
                    for (size_t k = 0; k < size_t(4) * width; ++k) cmyk[k] = uint8_t(255 - cmyk[k]);
                IEConvertColorRow(cmyk, csCMYK, bmp.Scanline(y0 + int32_t(i)), csBGR, width, &job.Params);
            }
        }
        if (got == 0) break;  // cannot happen with a source that never suspends
        delivered += int32_t(got);
        job.Progress.Counter += int32_t(got);
        if (job.Progress.ProgressProc) job.Progress.Step();
    }
    if (delivered < limit) job.Fail();
    return delivered;
}

// Copies the kept markers in stream order, all but the first APP0 (the
// JFIF header, which the encoder writes itself).
void KeepMarkers(jpeg_decompress_struct& info, TIOParamsVals& params) {
    params.JpegMarkers.Clear();
    bool firstApp0 = true;
    for (jpeg_saved_marker_ptr m = info.marker_list; m; m = m->next) {
        if (m->marker == JPEG_APP0 && firstApp0) {
            firstApp0 = false;
            continue;
        }
        params.JpegMarkers.AddMarker(uint8_t(m->marker), m->data, int64_t(m->data_length));
    }
}

// Steps 5 to 15 of a decode on a located stream; returns the rows delivered.
// The teardown runs once the decompressor exists, whatever happened.
int32_t DecodeStream(const TDecodeJob& job) {
    auto st = std::make_unique<TDecodeState>();
    if (!CreateDecompressor(*st, job)) {
        job.Fail();
        return 0;
    }
    int32_t rows = 0;
    bool started = false;
    if (!job.Aborted() && ReadHeaders(*st, job)) {
        TakeHeaderParams(st->Info, job);
        if (job.HeaderOnly) {
            job.Params.Width = int32_t(st->Info.image_width);
            job.Params.Height = int32_t(st->Info.image_height);
        } else {
            TRowPath path;
            if (!CoefficientsWithinLimit(st->Info, job)) {
                // Refused with its reason; nothing was started.
            } else if (!PrepareOutput(*st, job, path)) {
                job.Fail();
            } else if (JpegCall(st->Err, [&] { jpeg_start_decompress(&st->Info); }) && !job.Aborted()) {
                started = true;
                job.Params.Width = int32_t(st->Info.output_width);
                job.Params.Height = int32_t(st->Info.output_height);
                rows = ReadRows(*st, job, path);
            }
        }
    } else {
        job.Fail();
    }

    // Teardown.
    KeepMarkers(st->Info, job.Params);
    if (started && !job.Aborted()) {
        // Whatever the library says while finishing does not matter any more.
        st->Err.AbortFlag = nullptr;
        JpegCall(st->Err, [&] { jpeg_finish_decompress(&st->Info); });
    }
    const int32_t warnings = st->Err.Warnings;
    const int32_t lastWarning = st->Err.LastWarning;
    // The library's own words reach the caller: its error when the decode
    // failed, else its last complaint about the data.
    if (job.Aborted() && st->Err.ErrorCode >= 0) {
        job.Progress.Fail(TIEResultCode::Invalid, std::string("libjpeg: ") + st->Err.Message);
    } else if (!job.Aborted() && warnings > 0 && !job.HeaderOnly) {
        char text[JMSG_LENGTH_MAX];
        FormatJpegMessage(st->Err.Pub, lastWarning, text, sizeof text);
        job.Progress.Warn(lastWarning == JWRN_JPEG_EOF ? TIEResultCode::Truncated : TIEResultCode::Invalid,
                          std::string("libjpeg: ") + text);
    }
    st.reset();
    if (warnings > 0) {
        job.Params.JpegWarningCount = warnings;
        job.Params.JpegWarningCode = lastWarning;
    }
    return rows;
}

}  // namespace

int32_t DecodeJPEG(TStream& stream, TStream* tablesStream, TIEBitmap& bitmap, bool nativeLayout,
                   int32_t rowLimit, bool readICC, bool invertCMYK, bool readMetadata, bool keepComponents,
                   bool headerOnly, TIEProgressInfo& progress, TIOParamsVals& params) {
    bool ownFlag = false;
    bool* abort = progress.AbortFlag ? progress.AbortFlag : &ownFlag;
    // The JPEG data may start anywhere in the stream (inside a TIFF or PSD
    // file): every rewind goes back to where it was handed over.
    const int64_t start = stream.Position();

    if (params.JpegLoadExifThumbnail) {
        params.JpegLoadExifThumbnail = false;
        const int32_t requestedW = params.Width, requestedH = params.Height;
        {
            TIEBitmap scratch;
            DecodeJPEG(stream, tablesStream, scratch, nativeLayout, -1, readICC, invertCMYK, true,
                       keepComponents, true, progress, params);
        }
        stream.SetPosition(start);
        params.JpegLoadExifThumbnail = true;
        if (TIEBitmap* thumb = JpegExifThumbnail(params); thumb && !thumb->IsEmpty()) {
            bitmap.Assign(*thumb);
            return 0;
        }
        stream.SetPosition(start);
        params.Width = requestedW;
        params.Height = requestedH;
    }

    params.JpegWarningCount = 0;
    params.JpegWarningCode = 0;
    const int64_t soi = LocateJPEGStart(stream, true);
    if (soi < 0) {
        *abort = true;
        return 0;
    }
    stream.SetPosition(soi);
    if (readICC) ReadJPEGICCProfile(stream, params);

    const TDecodeJob job{stream,         tablesStream, bitmap,   nativeLayout, rowLimit, invertCMYK,
                         keepComponents, headerOnly,   progress, params,       abort};
    const int32_t rows = DecodeStream(job);

    if (readMetadata) {
        const bool exif = ReadMarkerMetadata(params);
        if (exif && params.JpegAutoRotate && !headerOnly && !bitmap.IsEmpty()) {
            TurnUpright(bitmap, params.ExifOrientation);
            params.SetOrientation(1);
        }
    }
    return rows;
}

}  // namespace velmora
