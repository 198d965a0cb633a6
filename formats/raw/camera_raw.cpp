#include "formats/raw/camera_raw.h"

#include <libraw/libraw.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "formats/params.h"
#include "image/bitmap.h"
#include "image/image_proc.h"
#include "io/format_table.h"
#include "io/progress.h"
#include "io/stream.h"

namespace velmora {

namespace {

// Files up to this size are read into memory for the development, where
// LibRaw's own buffer reader is fastest; larger ones are read through the
// stream.
constexpr int64_t kInMemoryLimit = int64_t(1) << 30;

// LibRaw's reader over one of our streams, from the position it stood at when
// the reader was made to the stream's end. No exception leaves it: a failing
// stream reads as the end of the data.
class TStreamDatastream : public LibRaw_abstract_datastream {
public:
    explicit TStreamDatastream(TStream& stream) : m_stream(stream) {
        m_base = stream.Position();
        m_size = std::max<int64_t>(stream.Size() - m_base, 0);
    }

    int valid() override { return 1; }

    // Whole items only, as many as the data hold.
    int read(void* buffer, size_t size, size_t count) override {
        if (size == 0 || count == 0 || m_pos >= m_size) return 0;
        const uint64_t items =
            std::min<uint64_t>({count, uint64_t(m_size - m_pos) / size, uint64_t(INT32_MAX)});
        return int(Fetch(buffer, int64_t(items * size)) / int64_t(size));
    }

    // Positions outside the data are clamped to it.
    int seek(INT64 offset, int whence) override {
        int64_t from = 0;
        switch (whence) {
            case SEEK_SET: from = 0; break;
            case SEEK_CUR: from = m_pos; break;
            case SEEK_END: from = m_size; break;
            default: return -1;
        }
        const int64_t step = std::clamp<int64_t>(offset, -m_size - 1, m_size + 1);
        m_pos = std::clamp<int64_t>(from + step, 0, m_size);
        return 0;
    }

    INT64 tell() override { return m_pos; }
    INT64 size() override { return m_size; }

    int get_char() override {
        uint8_t c = 0;
        return Fetch(&c, 1) == 1 ? c : -1;
    }

    char* gets(char* s, int size) override {
        if (size <= 0 || m_pos >= m_size) return nullptr;
        int n = 0;
        while (n < size - 1) {
            const int c = get_char();
            if (c < 0) break;
            s[n++] = char(c);
            if (c == '\n') break;
        }
        s[n] = 0;
        return s;
    }

    // One number (an integer or a float, as the format says); at most 24
    // characters of it are looked at.
    int scanf_one(const char* format, void* value) override {
        char text[32] = {};
        int n = 0;
        int c = get_char();
        while (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == 0) c = get_char();
        while (c >= 0 && n < 24 && c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != 0) {
            text[n++] = char(c);
            c = get_char();
        }
        if (n == 0) return -1;
        return std::sscanf(text, format, value);
    }

    int eof() override { return m_pos >= m_size; }
    void* make_jas_stream() override { return nullptr; }

private:
    int64_t Fetch(void* buffer, int64_t count) {
        if (count <= 0 || m_pos >= m_size) return 0;
        int64_t got = 0;
        try {
            m_stream.SetPosition(m_base + m_pos);
            got = std::max<int64_t>(m_stream.Read(buffer, count), 0);
        } catch (...) {
            got = 0;
        }
        m_pos += got;
        return got;
    }

    TStream& m_stream;
    int64_t m_base = 0;
    int64_t m_size = 0;
    int64_t m_pos = 0;
};

// What LibRaw's callbacks report during one decode.
struct TCallbackState {
    TIEProgressInfo* Progress = nullptr;
    int DataErrors = 0;
    int64_t FirstErrorOffset = -1;
    std::string ExifMake, ExifModel;  // the file's own strings, as the camera wrote them
};

void OnDataError(void* data, const char*, const int offset) {
    auto* state = static_cast<TCallbackState*>(data);
    if (state->DataErrors++ == 0) state->FirstErrorOffset = offset;
}

// Keeps the first Make and Model text of the file's TIFF-style directories:
// LibRaw's own names are normalised ("Nikon" for "NIKON CORPORATION").
void OnExifTag(void* data, int tag, int type, int len, unsigned int, void* ifp, INT64) {
    auto* state = static_cast<TCallbackState*>(data);
    const int code = tag & 0xFFFF;
    if (type != 2 || len <= 0 || (code != 271 && code != 272)) return;
    std::string& target = code == 271 ? state->ExifMake : state->ExifModel;
    if (!target.empty()) return;
    auto* stream = static_cast<LibRaw_abstract_datastream*>(ifp);
    const INT64 saved = stream->tell();
    char text[128] = {};
    const int n = stream->read(text, 1, size_t(std::min(len, int(sizeof text) - 1)));
    stream->seek(saved, SEEK_SET);
    target.assign(text, size_t(std::max(n, 0)));
    target.erase(std::find(target.begin(), target.end(), '\0'), target.end());
    while (!target.empty() && target.back() == ' ') target.pop_back();
}

// LibRaw's stages as percentages; a non-zero answer cancels the decode.
int OnProgress(void* data, enum LibRaw_progress stage, int, int) {
    auto* state = static_cast<TCallbackState*>(data);
    if (!state->Progress) return 0;
    int bit = 0;
    for (unsigned s = unsigned(stage); s > 1; s >>= 1) ++bit;
    const int percent = std::min(99, bit * 5);
    if (percent != state->Progress->LastPercent) state->Progress->Report(percent);
    return state->Progress->Aborted() ? 1 : 0;
}

TIEResultCode CodeOf(int error) {
    switch (error) {
        case LIBRAW_FILE_UNSUPPORTED: return TIEResultCode::Unsupported;
        case LIBRAW_IO_ERROR: return TIEResultCode::Truncated;
        case LIBRAW_UNSUFFICIENT_MEMORY:
        case LIBRAW_TOO_BIG:
        case LIBRAW_MEMPOOL_OVERFLOW: return TIEResultCode::OverLimit;
        default: return TIEResultCode::Invalid;
    }
}

void FailWith(TIEProgressInfo& progress, const char* step, int error) {
    progress.Fail(CodeOf(error), std::string("camera raw: ") + step + ": " + LibRaw::strerror(error));
}

// One LibRaw processor with our callbacks and development choices.
std::unique_ptr<LibRaw> MakeProcessor(TCallbackState& state, const TIOParamsVals& params) {
    auto raw = std::make_unique<LibRaw>(LIBRAW_OPTIONS_NONE);
    raw->set_dataerror_handler(OnDataError, &state);
    raw->set_exifparser_handler(OnExifTag, &state);
    raw->set_progress_handler(OnProgress, &state);
    // Our own handler keeps LibRaw from printing to stderr; the failing call
    // returns LIBRAW_UNSUFFICIENT_MEMORY, which becomes the reason.
    raw->set_memerror_handler([](void*, const char*, const char*) {}, nullptr);
    libraw_output_params_t& o = raw->imgdata.params;
    o.use_camera_wb = params.RawAutoWhiteBalance ? 0 : 1;
    o.use_auto_wb = params.RawAutoWhiteBalance ? 1 : 0;
    o.half_size = params.RawHalfSize ? 1 : 0;
    o.output_color = 1;   // sRGB primaries
    o.gamm[0] = 1 / 2.4;  // the sRGB tone curve
    o.gamm[1] = 12.92;
    o.no_auto_bright = 1;
    o.output_bps = params.NativePixelFormat ? 16 : 8;
    // LibRaw's own ceiling on what it allocates for the sensor data, from the
    // pixel limit (the development's buffers are checked before unpacking).
    const int64_t limitMB = std::max<int64_t>(TIEBitmapSettings::PixelLimit() >> 20, 1);
    raw->imgdata.params.max_raw_memory_mb = unsigned(std::min<int64_t>(limitMB, 1 << 30));
    return raw;
}

// "YYYY:MM:DD HH:MM:SS", as EXIF writes a date.
std::string ExifTime(const std::tm& tm) {
    char text[80];
    std::snprintf(text, sizeof text, "%04d:%02d:%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return text;
}

// LibRaw turns the file's local capture time into a time_t with mktime;
// localtime gives the same clock reading back.
std::string CaptureTime(time_t t) {
    std::tm tm{};
    if (t <= 0 || !localtime_r(&t, &tm)) return {};
    return ExifTime(tm);
}

// LibRaw keeps exposure values as floats: 5.6 is 5.5999999 there. Six
// significant digits give the value the camera wrote back.
double Tidy(float v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.6g", double(v));
    return std::atof(text);
}

// The size, camera and exposure into the parameter set. The orientation is
// applied by the development, so the image is described as upright.
void FillParams(LibRaw& raw, const TCallbackState& state, TIOParamsVals& params) {
    const libraw_image_sizes_t& s = raw.imgdata.sizes;
    params.Width = s.iwidth;
    params.Height = s.iheight;
    params.OriginalWidth = s.raw_width;
    params.OriginalHeight = s.raw_height;
    params.BitsPerSample = params.NativePixelFormat ? 16 : 8;
    params.SamplesPerPixel = 3;
    params.ImageCount = std::max<int32_t>(int32_t(raw.imgdata.idata.raw_count), 1);

    const libraw_iparams_t& id = raw.imgdata.idata;
    const libraw_imgother_t& o = raw.imgdata.other;
    params.ExifPresent = true;
    params.ExifMake = state.ExifMake.empty() ? id.make : state.ExifMake;
    params.ExifModel = state.ExifModel.empty() ? id.model : state.ExifModel;
    if (o.iso_speed > 0 && std::isfinite(o.iso_speed))
        params.ExifISOSpeedRatings[0] = int32_t(std::lround(std::min(o.iso_speed, 1e9f)));
    if (o.shutter > 0 && std::isfinite(o.shutter))
        params.SetExifField(33434, Tidy(o.shutter));  // ExposureTime
    if (o.aperture > 0 && std::isfinite(o.aperture)) params.SetExifField(33437, Tidy(o.aperture));  // FNumber
    if (o.focal_len > 0 && std::isfinite(o.focal_len))
        params.SetExifField(37386, Tidy(o.focal_len));  // FocalLength
    const std::string when = CaptureTime(o.timestamp);
    if (!when.empty()) {
        params.ExifDateTimeOriginal = when;
        params.ExifDateTime = when;
    }
    params.SetOrientation(1);
}

// Copies LibRaw's top-down RGB rows into the bitmap: ieRGB24 (blue first) or
// ieRGB48 (red first).
bool StoreImage(const libraw_processed_image_t& image, TIEBitmap& bitmap, TIEProgressInfo& progress) {
    if (image.type != LIBRAW_IMAGE_BITMAP || (image.colors != 3 && image.colors != 1) ||
        (image.bits != 8 && image.bits != 16)) {
        progress.Fail(TIEResultCode::Unsupported, "camera raw: LibRaw delivered an image of " +
                                                      std::to_string(image.colors) + " channels of " +
                                                      std::to_string(image.bits) + " bits");
        return false;
    }
    const int64_t rowBytes = int64_t(image.width) * image.colors * (image.bits / 8);
    if (rowBytes * image.height > int64_t(image.data_size)) {
        progress.Fail(TIEResultCode::Invalid, "camera raw: LibRaw's image is shorter than its size");
        return false;
    }
    const TIEPixelLayout layout = image.bits == 16 ? ieRGB48 : ieRGB24;
    if (!IEImageSizeAllowed(image.width, image.height, layout) ||
        !bitmap.Allocate(image.width, image.height, layout)) {
        progress.Fail(TIEResultCode::OverLimit,
                      "camera raw: the developed image of " + std::to_string(image.width) + " x " +
                          std::to_string(image.height) + " exceeds the pixel limit");
        return false;
    }
    for (int32_t y = 0; y < image.height; ++y) {
        const uint8_t* src = image.data + y * rowBytes;
        uint8_t* dst = bitmap.Scanline(y);
        if (image.bits == 8) {
            for (int32_t x = 0; x < image.width; ++x, dst += 3) {
                const uint8_t* p = src + int64_t(x) * image.colors;
                const uint8_t r = p[0], g = p[image.colors == 3 ? 1 : 0], b = p[image.colors == 3 ? 2 : 0];
                dst[0] = b;
                dst[1] = g;
                dst[2] = r;
            }
        } else {
            const auto* words = reinterpret_cast<const uint16_t*>(src);
            auto* out = reinterpret_cast<uint16_t*>(dst);
            for (int32_t x = 0; x < image.width; ++x, out += 3) {
                const uint16_t* p = words + int64_t(x) * image.colors;
                out[0] = p[0];
                out[1] = p[image.colors == 3 ? 1 : 0];
                out[2] = p[image.colors == 3 ? 2 : 0];
            }
        }
    }
    return true;
}

// The embedded preview as the image: a JPEG goes through our JPEG decoder, a
// bitmap is copied.
bool LoadPreview(LibRaw& raw, TIEBitmap& bitmap, TIOParamsVals& params, TIEProgressInfo& progress) {
    if (const int err = raw.unpack_thumb(); err != LIBRAW_SUCCESS) {
        FailWith(progress, "reading the embedded preview", err);
        return false;
    }
    int err = 0;
    libraw_processed_image_t* thumb = raw.dcraw_make_mem_thumb(&err);
    if (!thumb) {
        FailWith(progress, "reading the embedded preview", err ? err : LIBRAW_NO_THUMBNAIL);
        return false;
    }
    std::unique_ptr<libraw_processed_image_t, void (*)(libraw_processed_image_t*)> hold(
        thumb, LibRaw::dcraw_clear_mem);
    if (thumb->type == LIBRAW_IMAGE_JPEG) {
        const TIEFormatRow* jpeg = FindFormatRow(fkJPEG);
        if (!jpeg || !jpeg->Load) {
            progress.Fail(TIEResultCode::Unsupported,
                          "camera raw: the embedded preview is a JPEG, which this "
                          "build cannot read");
            return false;
        }
        TIEMemStream stream(thumb->data, thumb->data_size);
        TIOParamsVals preview;
        bool aborted = false;
        TIEResult result;
        TIEProgressInfo inner;
        inner.AbortFlag = &aborted;
        inner.Result = &result;
        TIECodecContext ctx{stream, bitmap, preview, inner, false, nullptr};
        jpeg->Load(ctx);
        if (aborted || bitmap.IsEmpty()) {
            progress.Fail(result.IsOk() ? TIEResultCode::Invalid : result.Code,
                          "camera raw: the embedded preview: " +
                              (result.IsOk() ? std::string("not a readable JPEG") : result.Message));
            return false;
        }
        if (bitmap.Layout() != ieRGB24) bitmap.ChangeLayout(ieRGB24);
    } else if (!StoreImage(*thumb, bitmap, progress)) {
        return false;
    }
    // Previews are stored as the sensor saw them; turn them as the
    // development turns the image (LibRaw's flip: 3 half, 5 a quarter
    // counter-clockwise, 6 a quarter clockwise).
    switch (raw.imgdata.sizes.flip) {
        case 3: IERotate(bitmap, 180, 0); break;
        case 5: IERotate(bitmap, 90, 0); break;
        case 6: IERotate(bitmap, 270, 0); break;
        default: break;
    }
    params.Width = bitmap.Width();
    params.Height = bitmap.Height();
    params.BitsPerSample = bitmap.Layout() == ieRGB48 ? 16 : 8;
    params.SamplesPerPixel = 3;
    return true;
}

// Refuses sensor data whose buffers would exceed the pixel limit, before
// LibRaw allocates them: the sensor plane (up to four 16-bit samples a
// photosite) and the development's image of four 16-bit channels.
bool RawSizeAllowed(const LibRaw& raw, TIEProgressInfo& progress) {
    const libraw_image_sizes_t& s = raw.imgdata.sizes;
    const int64_t samples = raw.imgdata.idata.filters ? 1 : std::max<int64_t>(raw.imgdata.idata.colors, 1);
    const bool sensorOk = IEBufferSizeAllowed(s.raw_width, s.raw_height, 16 * std::max<int64_t>(samples, 1));
    const bool imageOk = IEBufferSizeAllowed(s.width, s.height, 64);
    if (sensorOk && imageOk) return true;
    progress.Fail(TIEResultCode::OverLimit, "camera raw: the sensor data of " + std::to_string(s.raw_width) +
                                                " x " + std::to_string(s.raw_height) +
                                                " photosites exceed the pixel limit");
    return false;
}

// --- headers LibRaw does not read -------------------------------------------

uint32_t LE32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

bool ReadAt(LibRaw_abstract_datastream& s, int64_t offset, void* out, int64_t count) {
    if (offset < 0 || count < 0 || offset > s.size() - count) return false;
    s.seek(offset, SEEK_SET);
    return s.read(out, 1, size_t(count)) == int(count);
}

bool IsX3F(const uint8_t* head, size_t n) { return n >= 4 && std::memcmp(head, "FOVb", 4) == 0; }

// Sigma's X3F: this LibRaw no longer develops it, but the header gives the
// size and the property list (UTF-16 name and value pairs) the camera and the
// exposure.
bool ReadX3FHeader(LibRaw_abstract_datastream& s, TIOParamsVals& params) {
    uint8_t head[40];
    if (!ReadAt(s, 0, head, sizeof head) || !IsX3F(head, sizeof head)) return false;
    const uint32_t columns = LE32(head + 28), rows = LE32(head + 32);
    if (columns == 0 || rows == 0 || columns > 1000000 || rows > 1000000) return false;
    params.Width = int32_t(columns);
    params.Height = int32_t(rows);
    params.BitsPerSample = 8;
    params.SamplesPerPixel = 3;

    const int64_t size = s.size();
    uint8_t word[4], dir[12];
    if (!ReadAt(s, size - 4, word, 4)) return true;
    const int64_t dirAt = LE32(word);
    if (!ReadAt(s, dirAt, dir, 12) || std::memcmp(dir, "SECd", 4) != 0) return true;
    const int64_t entries = std::min<int64_t>(LE32(dir + 8), (size - dirAt - 12) / 12);
    for (int64_t i = 0; i < entries; ++i) {
        uint8_t e[12], sec[24];
        if (!ReadAt(s, dirAt + 12 + 12 * i, e, 12) || std::memcmp(e + 8, "PROP", 4) != 0) continue;
        const int64_t at = LE32(e), length = LE32(e + 4);
        if (!ReadAt(s, at, sec, 24) || std::memcmp(sec, "SECp", 4) != 0 || LE32(sec + 12) != 0) continue;
        const int64_t count = LE32(sec + 8), chars = LE32(sec + 20);
        const int64_t textAt = at + 24 + 8 * count;
        if (count > 4096 || chars > (1 << 20) || textAt + 2 * chars > std::min(size, at + length)) continue;
        std::vector<uint8_t> pairs(size_t(8 * count)), text(size_t(2 * chars));
        if (!ReadAt(s, at + 24, pairs.data(), int64_t(pairs.size())) ||
            !ReadAt(s, textAt, text.data(), int64_t(text.size())))
            continue;
        // The UTF-16 string from character `from` (the names and values here are ASCII).
        auto string = [&](uint32_t from) {
            std::string out;
            for (int64_t c = from; c < chars; ++c) {
                const uint16_t u = uint16_t(text[size_t(2 * c)] | text[size_t(2 * c + 1)] << 8);
                if (u == 0) break;
                out += u < 0x80 ? char(u) : '?';
            }
            return out;
        };
        for (int64_t k = 0; k < count; ++k) {
            const std::string name = string(LE32(&pairs[size_t(8 * k)]));
            const std::string value = string(LE32(&pairs[size_t(8 * k + 4)]));
            const double number = std::atof(value.c_str());
            if (name == "CAMMANUF") params.ExifMake = value;
            if (name == "CAMMODEL") params.ExifModel = value;
            if (name == "ISO" && number > 0)
                params.ExifISOSpeedRatings[0] = int32_t(std::lround(std::min(number, 1e9)));
            if (name == "SHUTTER" && number > 0) params.SetExifField(33434, number);
            if (name == "APERTURE" && number > 0) params.SetExifField(33437, number);
            if (name == "FLENGTH" && number > 0) params.SetExifField(37386, number);
            if (name == "TIME" && number > 0) {
                const time_t t = time_t(number);
                std::tm tm{};
                if (gmtime_r(&t, &tm)) params.ExifDateTimeOriginal = ExifTime(tm);
            }
        }
        params.ExifPresent = !params.ExifMake.empty() || !params.ExifModel.empty();
        break;
    }
    return true;
}

// A TIFF-structured raw file LibRaw does not identify (a CR2 without its
// sensor data): our TIFF reader's header pass gives the camera and the
// exposure, and the EXIF pixel dimensions the size of the picture.
bool ReadTIFFHeader(TStream& stream, TIOParamsVals& params) {
    const TIEFormatRow* tiff = FindFormatRow(fkTIFF);
    if (!tiff || !tiff->Load) return false;
    const int64_t start = stream.Position();
    bool aborted = false;
    TIEResult result;
    TIEProgressInfo progress;
    progress.AbortFlag = &aborted;
    progress.Result = &result;
    TIEBitmap scratch;
    TIECodecContext ctx{stream, scratch, params, progress, true, nullptr};
    try {
        tiff->Load(ctx);
    } catch (...) {
        aborted = true;
    }
    stream.SetPosition(start);
    if (aborted || params.Width <= 0 || params.ExifMake.empty()) return false;
    if (params.ExifPixelXDimension > 0 && params.ExifPixelYDimension > 0) {
        params.Width = params.ExifPixelXDimension;
        params.Height = params.ExifPixelYDimension;
    }
    // The directory's own image is the preview, not the sensor data.
    params.OriginalWidth = params.OriginalHeight = 0;
    params.ImageCount = 1;
    params.BitsPerSample = 8;
    params.SamplesPerPixel = 3;
    return true;
}

}  // namespace

void DecodeCameraRaw(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, bool headerOnly,
                     TIEProgressInfo& progress) {
    const int64_t base = stream.Position();
    TCallbackState state;
    if (!headerOnly) state.Progress = &progress;
    std::unique_ptr<LibRaw> raw = MakeProcessor(state, params);
    auto source = std::make_unique<TStreamDatastream>(stream);
    const int64_t size = source->size();
    std::vector<uint8_t> data;
    int err = LIBRAW_SUCCESS;
    if (!headerOnly && size <= kInMemoryLimit) {
        data.resize(size_t(size));
        if (source->read(data.data(), 1, data.size()) != int(size)) {
            progress.Fail(TIEResultCode::IOError, "camera raw: the file could not be read");
            return;
        }
        source.reset();
        err = raw->open_buffer(data.data(), data.size());
    } else {
        err = raw->open_datastream(source.get());
    }
    if (err != LIBRAW_SUCCESS) {
        // A header pass still describes the files whose headers we read
        // ourselves; their development fails below with LibRaw's reason.
        if (headerOnly && source) {
            bool described = ReadX3FHeader(*source, params);
            if (!described) {
                stream.SetPosition(base);
                described = ReadTIFFHeader(stream, params);
            }
            stream.SetPosition(base);
            if (described) return;
        }
        FailWith(progress, "identifying the file", err);
        return;
    }
    if (headerOnly) {
        // The developed size (half size, orientation and Fuji's rotation
        // applied); this spoils the processor for unpacking, which a header
        // pass does not do.
        if (err = raw->adjust_sizes_info_only(); err != LIBRAW_SUCCESS) {
            FailWith(progress, "reading the image size", err);
            return;
        }
        FillParams(*raw, state, params);
        if (params.LoadExifThumbnail()) {
            // The load will decode the preview: its size is the one to vet.
            params.Width = raw->imgdata.thumbnail.twidth;
            params.Height = raw->imgdata.thumbnail.theight;
        }
        return;
    }
    FillParams(*raw, state, params);
    progress.Report(0);

    if (params.LoadExifThumbnail()) {
        LoadPreview(*raw, bitmap, params, progress);
        return;
    }
    if (!RawSizeAllowed(*raw, progress)) return;
    if (err = raw->unpack(); err != LIBRAW_SUCCESS) {
        FailWith(progress, "reading the sensor data", err);
        return;
    }
    if (state.DataErrors > 0) {
        progress.Fail(TIEResultCode::Truncated,
                      "camera raw: the sensor data are damaged or cut short (first fault at byte " +
                          std::to_string(state.FirstErrorOffset) + ")");
        return;
    }
    if (err = raw->dcraw_process(); err != LIBRAW_SUCCESS) {
        FailWith(progress, "developing the image", err);
        return;
    }
    libraw_processed_image_t* image = raw->dcraw_make_mem_image(&err);
    if (!image) {
        FailWith(progress, "developing the image", err ? err : LIBRAW_UNSUFFICIENT_MEMORY);
        return;
    }
    std::unique_ptr<libraw_processed_image_t, void (*)(libraw_processed_image_t*)> hold(
        image, LibRaw::dcraw_clear_mem);
    raw->recycle();  // the development's buffers go before the bitmap is made
    if (!StoreImage(*image, bitmap, progress)) return;
    params.Width = bitmap.Width();
    params.Height = bitmap.Height();
}

bool ProbeCameraRaw(TStream& stream) {
    const int64_t start = stream.Position();
    bool found = false;
    {
        TCallbackState state;
        TIOParamsVals defaults;
        std::unique_ptr<LibRaw> raw = MakeProcessor(state, defaults);
        raw->set_exifparser_handler(nullptr, nullptr);
        TStreamDatastream source(stream);
        found = raw->open_datastream(&source) == LIBRAW_SUCCESS;
        uint8_t head[4];
        if (!found) found = ReadAt(source, 0, head, 4) && IsX3F(head, 4);
    }
    stream.SetPosition(start);
    return found;
}

}  // namespace velmora
