#include "entry/convert.h"

#include <cmath>
#include <exception>
#include <memory>

#include "image/bitmap.h"
#include "image/image_proc.h"
#include "io/image_io.h"
#include "io/multi_io.h"
#include "io/params.h"
#include "io/views.h"
#include "platform/platform.h"

namespace velmora {

namespace {

constexpr const char* kMessageCaption = "VelmoraDLL";

TIEImageProc MakeProc(TIEImageView& doc) {
    TIEImageProc proc(&doc.Bitmap());
    proc.SetBackground(doc.Background);
    return proc;
}

// Turns the document's image as `rotation` asks; clears the orientation of an
// image with EXIF data once it has been turned.
void RotationStep(TIEImageView& doc, int32_t rotation) {
    TIOParamsVals& params = doc.IO().Params();
    TIEImageProc proc = MakeProc(doc);
    auto turn = [&](double angle) { proc.Rotate(false, 0, -1, angle); };
    auto clearOrientation = [&] { params.SetOrientation(0); };
    switch (rotation) {
        case 1: turn(90); break;
        case 2: turn(270); break;
        case 3: turn(180); break;
        case 4:
            if (!params.ExifPresent) return;
            switch (params.ExifOrientation) {
                case 3: turn(180); break;
                case 6: turn(270); break;
                case 8: turn(90); break;
                default: break;
            }
            clearOrientation();
            return;
        default: return;
    }
    if (params.ExifPresent) clearOrientation();
}

void ResizeStep(TIEImageView& doc, int32_t newWidth, int32_t newHeight) {
    TIEBitmap& bmp = doc.Bitmap();
    if (bmp.IsEmpty()) return;
    int32_t w, h;
    if (!ResizeTarget(bmp.Width(), bmp.Height(), newWidth, newHeight, w, h)) return;
    MakeProc(doc).Resample(w, h, rfFastLinear);
}

bool LoadFailed(TIEImageView& doc) { return doc.IO().Aborted() || doc.Bitmap().IsEmpty(); }

void LoadSingle(TIEImageView& doc, const std::string& input) {
    TIEImageIO& io = doc.IO();
    if (io.Params().FileType == fkWMF) {
        // Drawn at eight times its width, then brought to twice its size with
        // a smoothing filter.
        const int64_t width8 = 8 * int64_t(io.Params().Width);
        if (width8 <= 0 || width8 > INT32_MAX) {
            io.SetAborted(true);
            return;
        }
        io.LoadMetafileScaled(input, int32_t(width8), -1, false);
        if (LoadFailed(doc)) return;
        const auto w = static_cast<long double>(doc.Bitmap().Width());
        const auto h = static_cast<long double>(doc.Bitmap().Height());
        const auto nw = int32_t(std::max(1.0L, std::nearbyint(2 * w / 8)));
        const auto nh = int32_t(std::max(1.0L, std::nearbyint(2 * h / 8)));
        MakeProc(doc).Resample(nw, nh, rfHermite);
        return;
    }
    io.LoadImageFile(input);
}

// Saves the document's image; false when nothing was written.
bool Save(TIEImageView& doc, const std::string& output, TIEConvertResult& result) {
    doc.IO().SaveImageFile(output);
    if (doc.IO().Aborted()) return false;
    result.Written.push_back(output);
    return true;
}

// `onThrow` says what an exception at the current step means.
void RunSingle(TIEImageView& doc, const TIEConvertRequest& rq, const std::string& in, const std::string& out,
               const std::string& ext, TIEConvertResult& result, TIEConvertStatus& onThrow) {
    onThrow = TIEConvertStatus::CannotRead;
    LoadSingle(doc, in);
    if (LoadFailed(doc)) {
        // A failed load writes nothing.
        result.Status = TIEConvertStatus::CannotRead;
        return;
    }
    onThrow = TIEConvertStatus::CannotWrite;
    ApplyOutputOptions(doc.IO().Params(), ext, rq.ColorMode, rq.Quality);
    RotationStep(doc, rq.Rotation);
    ResizeStep(doc, rq.NewWidth, rq.NewHeight);
    if (!Save(doc, out, result)) result.Status = TIEConvertStatus::CannotWrite;
}

void RunPages(TIEImageView& doc, const TIEConvertRequest& rq, const std::string& in, const std::string& out,
              const std::string& ext, TIEConvertResult& result, TIEConvertStatus& onThrow) {
    onThrow = TIEConvertStatus::CannotRead;
    TIEMultiView pages;
    TIEMultiIO multi;
    multi.SetAttachedMView(&pages);
    multi.LoadPagesFromFile(in);
    const int32_t count = pages.ImageCount();
    if (count == 0) {
        result.Status = TIEConvertStatus::CannotRead;
        return;
    }
    onThrow = TIEConvertStatus::CannotWrite;
    for (int32_t i = 0; i < count; ++i) {
        if (rq.PageNumber != 0 && rq.PageNumber != i + 1) continue;
        if (rq.OnPage) rq.OnPage(i + 1, count);
        doc.Bitmap().Assign(*pages.GetBitmap(i));
        // Each page is saved with its own parameter set, so that a colour page
        // after a bilevel one keeps its depth and every page its resolution.
        doc.IO().Params().Assign(*multi.PageParams(i));
        ApplyOutputOptions(doc.IO().Params(), ext, rq.ColorMode, rq.Quality);
        RotationStep(doc, rq.Rotation);
        ResizeStep(doc, rq.NewWidth, rq.NewHeight);
        if (!Save(doc, PageOutputName(out, i + 1), result)) result.Status = TIEConvertStatus::CannotWrite;
    }
}

}  // namespace

std::string TrimPath(const std::string& path) {
    size_t a = 0, b = path.size();
    while (a < b && static_cast<unsigned char>(path[a]) <= 32) ++a;
    while (b > a && static_cast<unsigned char>(path[b - 1]) <= 32) --b;
    return path.substr(a, b - a);
}

void ApplyOutputOptions(TIOParamsVals& params, const std::string& ext, int32_t colorMode, int32_t quality) {
    const bool qualityInRange = quality >= 0 && quality <= 100;
    const bool modeInRange = colorMode >= 1 && colorMode <= 7;
    if (ext == ".jp2") {
        if (colorMode >= 1 && colorMode <= 3) params.J2kColorSpace = uint8_t(colorMode - 1);
        if (qualityInRange) params.J2kRate = quality / 100.0;
    } else if (ext == ".jpg" || ext == ".jpeg") {
        if (colorMode >= 1 && colorMode <= 5) params.JpegColorSpace = uint8_t(colorMode - 1);
        if (qualityInRange) params.JpegQuality = quality;
    } else if (ext == ".tif" || ext == ".tiff") {
        // ColorMode 5 gives photometric 5 (never the mask value 4), and
        // Quality 7 gives new-style JPEG (never the old style, 6).
        static constexpr uint8_t kPhotometric[8] = {0,          tfpWhiteIsZero, tfpBlackIsZero, tfpRGB,
                                                    tfpPalette, tfpCMYK,        tfpYCbCr,       tfpCIELab};
        static constexpr uint8_t kCompression[11] = {0,           tfcNone, tfcHuffman, tfcFax3,
                                                     tfcFax3TwoD, tfcFax4, tfcLZW,     tfcJpeg,
                                                     tfcPackBits, tfcZip,  tfcDeflate};
        if (modeInRange) params.TiffPhotometric = kPhotometric[colorMode];
        if (quality >= 1 && quality <= 10) params.TiffCompression = kCompression[quality];
    }
}

bool ResizeTarget(int32_t width, int32_t height, int32_t newWidth, int32_t newHeight, int32_t& outWidth,
                  int32_t& outHeight) {
    if (newWidth <= 0 || newHeight < 0 || width <= 0 || height <= 0) return false;
    if (newHeight > 0) {
        outWidth = newWidth;
        outHeight = newHeight;
        return true;
    }
    // The longer side becomes newWidth; the quotients in extended precision,
    // rounded to nearest with ties to even. A side that would vanish stays 1.
    const auto w = static_cast<long double>(width), h = static_cast<long double>(height);
    if (width >= height) {
        outWidth = newWidth;
        outHeight = int32_t(std::max(1.0L, std::nearbyint(newWidth / (w / h))));
    } else {
        outHeight = newWidth;
        outWidth = int32_t(std::max(1.0L, std::nearbyint(newWidth / (h / w))));
    }
    return true;
}

std::string PageOutputName(const std::string& outputFile, int32_t page) {
    return platform::ExtractFileDir(outputFile) + platform::ExtractFileNameNoExt(outputFile) + "-page-" +
           std::to_string(page) + platform::ExtractFileExt(outputFile);
}

TIEConvertResult RunConversion(const TIEConvertRequest& rq) {
    TIEConvertResult result;
    const std::string input = TrimPath(rq.InputFile);
    const std::string output = TrimPath(rq.OutputFile);
    if (!platform::FileExists(input)) {
        const std::string text = "The file \"" + input + "\" not found.";
        if (rq.ShowMissingMessage) platform::ShowMessage(kMessageCaption, text);
        result.Status = TIEConvertStatus::MissingInput;
        result.Message = text;
        return result;
    }
    TIEImageView doc;
    TIEImageIO& io = doc.IO();
    io.ProbeFileParams(input);
    int32_t pageCount = 1;
    if (io.Params().FileType == fkTIFF && io.Params().TiffImageCount > 1)
        pageCount = io.Params().TiffImageCount;
    const std::string ext = platform::LowerCase(platform::ExtractFileExt(output));
    TIEConvertStatus onThrow = TIEConvertStatus::CannotRead;
    try {
        if (pageCount == 1)
            RunSingle(doc, rq, input, output, ext, result, onThrow);
        else
            RunPages(doc, rq, input, output, ext, result, onThrow);
    } catch (const std::exception& e) {
        // An exception ends the conversion; pages after it are not written.
        result.Status = onThrow;
        result.Message = e.what();
    } catch (...) {
        result.Status = onThrow;
    }
    if (result.Message.empty()) {
        switch (result.Status) {
            case TIEConvertStatus::CannotRead: result.Message = "cannot read \"" + input + "\""; break;
            case TIEConvertStatus::CannotWrite: result.Message = "cannot write \"" + output + "\""; break;
            default: break;
        }
    }
    return result;
}

}  // namespace velmora
