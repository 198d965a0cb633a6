#include "entry/convert.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>

#include "formats/document/document.h"
#include "formats/params.h"
#include "image/bitmap.h"
#include "image/image_proc.h"
#include "io/detect.h"
#include "io/format_table.h"
#include "io/image_io.h"
#include "io/load_frame.h"
#include "io/stream.h"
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
            // All eight values: the mirrored ones (2, 4, 5, 7) are flipped
            // as well as turned, or the picture would come out mirrored.
            if (!params.ExifPresent) return;
            IETurnUpright(doc.Bitmap(), params.ExifOrientation);
            clearOrientation();
            return;
        default: return;
    }
    if (params.ExifPresent) clearOrientation();
}

// Resizes as asked; a size the bitmap cannot take fails the conversion
// rather than writing the picture unresized.
bool ResizeStep(TIEImageView& doc, const TIEConvertRequest& rq, const std::string& input,
                TIEConvertResult& result) {
    TIEBitmap& bmp = doc.Bitmap();
    if (bmp.IsEmpty()) return true;
    int32_t w, h;
    if (!ResizeTarget(bmp.Width(), bmp.Height(), rq.NewWidth, rq.NewHeight, w, h)) return true;
    // Layouts without a resampler of their own go through 24-bit colour.
    const bool allowed = IEImageSizeAllowed(w, h, bmp.Layout()) && IEImageSizeAllowed(w, h, ieRGB24);
    if (allowed) MakeProc(doc).Resample(w, h, rfFastLinear);
    if (allowed && bmp.Width() == w && bmp.Height() == h) return true;
    result.Status = TIEConvertStatus::CannotRead;
    const int64_t bytes = int64_t(w) * h * 3;
    result.Message = "cannot resize \"" + input + "\" to " + std::to_string(w) + " x " + std::to_string(h) +
                     (allowed ? ": not enough memory" : ": " + OverLimitText(w, h, bytes));
    return false;
}

bool LoadFailed(TIEImageView& doc) { return doc.IO().Aborted() || doc.Bitmap().IsEmpty(); }

// What the load survived (rows missing at the end) becomes a warning.
void NoteWarning(TIEImageView& doc, const std::string& input, TIEConvertResult& result) {
    const TIEResult& r = doc.IO().LastResult();
    if (!doc.IO().Aborted() && !r.IsOk()) result.Warnings.push_back("\"" + input + "\": " + r.Message);
}

// The input, opened once for the probe and every load: a file, or the
// caller's stream.
struct TInput {
    std::string Name;
    std::unique_ptr<TIEWideFileStream> Opened;
    TStream& File;
    TIEFileKind Kind = fkUnknown;
    bool FromStream = false;

    explicit TInput(const std::string& name)
        : Name(name),
          Opened(std::make_unique<TIEWideFileStream>(
              name, TIEWideFileStream::fmOpenRead | TIEWideFileStream::fmShareDenyWrite)),
          File(*Opened) {}
    TInput(const std::string& name, TStream& stream) : Name(name), File(stream), FromStream(true) {}
};

void LoadSingle(TIEImageView& doc, TInput& in) {
    TIEImageIO& io = doc.IO();
    if (in.FromStream && (in.Kind == fkUnknown || io.Params().FileType == fkWMF)) {
        // Without a file there is no extension to fall back on, and metafiles
        // are drawn from files.
        io.Fail(in.Kind == fkUnknown ? TIEResultCode::Invalid : TIEResultCode::Unsupported,
                in.Kind == fkUnknown ? "the content is of no known format"
                                     : "a metafile is drawn from a file, not from a stream");
        return;
    }
    if (io.Params().FileType == fkWMF) {
        // Drawn at eight times its width, then brought to twice its size with
        // a smoothing filter.
        const int64_t width8 = 8 * int64_t(io.Params().Width);
        if (width8 <= 0 || width8 > INT32_MAX) {
            io.Fail(TIEResultCode::Invalid, "the metafile has no usable size");
            return;
        }
        io.LoadMetafileScaled(in.Name, int32_t(width8), -1, false);
        if (LoadFailed(doc)) return;
        const auto w = static_cast<long double>(doc.Bitmap().Width());
        const auto h = static_cast<long double>(doc.Bitmap().Height());
        const auto nw = int32_t(std::max(1.0L, std::nearbyint(2 * w / 8)));
        const auto nh = int32_t(std::max(1.0L, std::nearbyint(2 * h / 8)));
        MakeProc(doc).Resample(nw, nh, rfHermite);
        return;
    }
    if (in.Kind == fkUnknown) {
        // Content and extension disagree: the extension's codec tries.
        io.LoadImageFile(in.Name);
        return;
    }
    // The kind the probe found, on the file already open.
    in.File.SetPosition(0);
    io.LoadImageStreamOfKind(in.File, in.Kind);
    io.Params().FileName = in.Name;
}

// A path as the file system takes it: the names are UTF-8.
std::filesystem::path PathOf(const std::string& utf8) {
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

// True (and the conversion fails) when `output` names the input file itself,
// under any name: writing it would destroy the input.
bool IsInputFile(const std::string& input, const std::string& output, TIEConvertResult& result) {
    std::error_code ec;
    if (!std::filesystem::equivalent(PathOf(input), PathOf(output), ec) || ec) return false;
    result.Status = TIEConvertStatus::CannotWrite;
    result.Message = "cannot write \"" + output + "\": it is the input file";
    return true;
}

// Saves the document's image (to `stream` when the request gives one);
// false when nothing was written.
bool Save(TIEImageView& doc, const std::string& input, const std::string& output, TStream* stream,
          const std::string& ext, TIEConvertResult& result) {
    if (!stream && IsInputFile(input, output, result)) return false;
    std::string reason;
    try {
        if (stream)
            doc.IO().SaveImageStream(*stream, SaveKindOfExtension(ext));
        else
            doc.IO().SaveImageFile(output);
    } catch (const std::bad_alloc&) {
        reason = "not enough memory";
    } catch (const std::exception& e) {
        // Said here, with this file's own name (a page's, in a split).
        reason = e.what();
    }
    if (doc.IO().Aborted() || !reason.empty()) {
        const TIEResult& r = doc.IO().LastResult();
        result.Status = TIEConvertStatus::CannotWrite;
        result.Message = "cannot write \"" + output + "\": " + (r.IsOk() ? reason : r.Message);
        return false;
    }
    result.Written.push_back(output);
    return true;
}

void ReadFailed(TIEImageView& doc, const std::string& input, TIEConvertResult& result) {
    result.Status = TIEConvertStatus::CannotRead;
    const TIEResult& r = doc.IO().LastResult();
    result.Message = "cannot read \"" + input + "\": " + (r.IsOk() ? "no image was decoded" : r.Message);
}

// `onThrow` says what an exception at the current step means.
void RunSingle(TIEImageView& doc, const TIEConvertRequest& rq, TInput& in, const std::string& out,
               const std::string& ext, TIEConvertResult& result, TIEConvertStatus& onThrow) {
    onThrow = TIEConvertStatus::CannotRead;
    // A multi-frame DICOM file is not split: the page number chooses the
    // frame, and a frame it does not have writes nothing.
    if (in.Kind == fkDICOM && rq.PageNumber > 0) {
        if (rq.PageNumber > std::max(doc.IO().Params().ImageCount, 1)) return;
        doc.IO().Params().SetImageIndex(rq.PageNumber - 1);
    }
    LoadSingle(doc, in);
    if (LoadFailed(doc)) {
        // A failed load writes nothing.
        ReadFailed(doc, in.Name, result);
        return;
    }
    NoteWarning(doc, in.Name, result);
    onThrow = TIEConvertStatus::CannotWrite;
    ApplyOutputOptions(doc.IO().Params(), ext, rq.ColorMode, rq.Quality);
    RotationStep(doc, rq.Rotation);
    if (ResizeStep(doc, rq, in.Name, result)) Save(doc, in.Name, out, rq.OutputStream, ext, result);
}

// Loads the pages the request asks for one after the other through the
// kind's page reader, turns and resizes each, and hands it (1-based number)
// to `write`, which frees it: only one page is ever held, and the page reader
// keeps the file's directory offsets, so no page walks the file from its
// start. Stops at the first page that fails to load or to be written; false
// when it stopped on a failure.
bool ForEachPage(TIEImageView& doc, const TIEConvertRequest& rq, TInput& in, const std::string& ext,
                 TIEConvertResult& result, TIEConvertStatus& onThrow,
                 const std::function<bool(int32_t)>& write) {
    onThrow = TIEConvertStatus::CannotRead;
    in.File.SetPosition(0);
    TIEBufferedReadStream reader(in.File, false, 8192);
    std::unique_ptr<TIEPageReader> pages = OpenPageReader(reader, in.Kind);
    const int32_t count = pages ? pages->Count() : 0;
    if (count == 0) {
        ReadFailed(doc, in.Name, result);
        return false;
    }
    TIEImageIO& io = doc.IO();
    for (int32_t i = 0; i < count; ++i) {
        if (rq.PageNumber != 0 && rq.PageNumber != i + 1) continue;
        if (rq.OnPage) rq.OnPage(i + 1, count);
        onThrow = TIEConvertStatus::CannotRead;
        io.LoadImagePage(reader, *pages, i, in.Kind);
        io.Params().FileName = in.Name;
        if (LoadFailed(doc)) {
            // The pages after a failing one are not written.
            result.Status = TIEConvertStatus::CannotRead;
            result.Message = "cannot read page " + std::to_string(i + 1) + " of \"" + in.Name + "\": " +
                             (io.LastResult().IsOk() ? "no image was decoded" : io.LastResult().Message);
            return false;
        }
        NoteWarning(doc, in.Name, result);
        onThrow = TIEConvertStatus::CannotWrite;
        ApplyOutputOptions(io.Params(), ext, rq.ColorMode, rq.Quality);
        RotationStep(doc, rq.Rotation);
        if (!ResizeStep(doc, rq, in.Name, result) || !write(i + 1)) return false;
    }
    return true;
}

// Each page to its own file.
void RunPages(TIEImageView& doc, const TIEConvertRequest& rq, TInput& in, const std::string& out,
              const std::string& ext, TIEConvertResult& result, TIEConvertStatus& onThrow) {
    ForEachPage(doc, rq, in, ext, result, onThrow, [&](int32_t page) {
        if (!Save(doc, in.Name, PageOutputName(out, page), rq.OutputStream, ext, result)) return false;
        doc.Bitmap().Free();
        return true;
    });
}

// The pages of a multi-page input as the pages of one PDF or PostScript
// document. Pages are loaded, added and freed one at a time; the document is
// put in place only when every page made it.
void RunOneDocument(TIEImageView& doc, const TIEConvertRequest& rq, TInput& in, const std::string& out,
                    const std::string& ext, TIEConvertResult& result, TIEConvertStatus& onThrow) {
    TIEImageIO& io = doc.IO();
    std::unique_ptr<TIEDocumentFile> document;
    TIEResult writeResult;
    bool writeFailed = false;
    auto cannotWrite = [&](const std::string& reason) {
        result.Status = TIEConvertStatus::CannotWrite;
        result.Message = "cannot write \"" + out + "\": " + reason;
    };
    const bool pagesOk = ForEachPage(doc, rq, in, ext, result, onThrow, [&](int32_t page) {
        if (!document) {
            if (IsInputFile(in.Name, out, result)) return false;
            document = std::make_unique<TIEDocumentFile>(out, SaveKindOfExtension(ext), io.Params());
        }
        TIEProgressInfo progress;
        progress.AbortFlag = &writeFailed;
        progress.Result = &writeResult;
        if (!document->AddPage(doc.Bitmap(), io.Params(), progress)) {
            cannotWrite(writeResult.IsOk() ? "page " + std::to_string(page) + " was refused"
                                           : writeResult.Message);
            return false;
        }
        doc.Bitmap().Free();
        return true;
    });
    if (!pagesOk || !document) return;  // a failure, or no page of that number
    if (!document->Close(io.Params(), writeResult)) {
        cannotWrite(writeResult.Message);
        return;
    }
    result.Written.push_back(out);
}

}  // namespace

std::string TrimPath(const std::string& path) {
    size_t a = 0, b = path.size();
    while (a < b && static_cast<unsigned char>(path[a]) <= 32) ++a;
    while (b > a && static_cast<unsigned char>(path[b - 1]) <= 32) --b;
    return path.substr(a, b - a);
}

void ApplyOutputOptions(TIOParamsVals& params, const std::string& ext, int32_t colorMode, int32_t quality) {
    const TIEFileKind kind = SaveKindOfExtension(ext);
    if (const TIEFormatRow* row = kind == fkUnknown ? nullptr : FindFormatRow(kind); row && row->ApplyOptions)
        row->ApplyOptions(params, ext, colorMode, quality);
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
    if (!rq.InputStream && !platform::FileExists(input)) {
        const std::string text = "The file \"" + input + "\" not found.";
        if (rq.ShowMissingMessage) platform::ShowMessage(kMessageCaption, text);
        result.Status = TIEConvertStatus::MissingInput;
        result.Message = text;
        return result;
    }
    // A pipe would block the open and a device never end: only files are read.
    if (std::error_code ec; !rq.InputStream && !std::filesystem::is_regular_file(PathOf(input), ec)) {
        result.Status = TIEConvertStatus::CannotRead;
        result.Message = "cannot read \"" + input + "\": not a regular file";
        return result;
    }
    TIEImageView doc;
    TIEImageIO& io = doc.IO();
    const std::string ext =
        platform::LowerCase(rq.OutputStream ? rq.OutputExtension : platform::ExtractFileExt(output));
    TIEConvertStatus onThrow = TIEConvertStatus::CannotRead;
    try {
        std::optional<TInput> opened;
        if (rq.InputStream)
            opened.emplace(input, *rq.InputStream);
        else
            opened.emplace(input);
        TInput& in = *opened;
        in.File.SetPosition(0);
        in.Kind = DetectStreamKind(in.File);
        if (!in.FromStream) in.Kind = CheckKindAgainstExtension(in.Kind, input, true);
        io.ProbeStreamParamsOfKind(in.File, in.Kind);
        io.Params().FileName = input;
        int32_t pageCount = 1;
        if (io.Params().FileType == fkTIFF && io.Params().TiffImageCount > 1)
            pageCount = io.Params().TiffImageCount;
        if (rq.OutputStream && pageCount > 1 && (rq.PageNumber == 0 || rq.OneDocument)) {
            // A stream takes one image.
            result.Status = TIEConvertStatus::CannotWrite;
            result.Message = "cannot write \"" + output + "\": \"" + input + "\" has " +
                             std::to_string(pageCount) + " pages and a stream takes one";
        } else if (pageCount == 1) {
            RunSingle(doc, rq, in, output, ext, result, onThrow);
        } else if (rq.OneDocument && IsDocumentKind(SaveKindOfExtension(ext))) {
            RunOneDocument(doc, rq, in, output, ext, result, onThrow);
        } else {
            RunPages(doc, rq, in, output, ext, result, onThrow);
        }
    } catch (const std::exception& e) {
        // An exception ends the conversion; pages after it are not written.
        result.Status = onThrow;
        const TIEResult& r = io.LastResult();
        const std::string reason = !r.IsOk() && io.Aborted() ? r.Message : e.what();
        result.Message = onThrow == TIEConvertStatus::CannotRead
                             ? "cannot read \"" + input + "\": " + reason
                             : "cannot write \"" + output + "\": " + reason;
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
