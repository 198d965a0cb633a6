// TIEImageIO: loads an image (with its parameters) from a file or stream into
// a bitmap, reads only the parameters of a file, and saves the bitmap. Each
// operation picks the codec by extension, by content or by an explicit kind.
//
// No operation returns a result: success or failure is read from Aborted()
// and from Params().FileType, and LastResult() says what went wrong (or what
// a load survived, such as missing rows at the end). Every operation ends
// with its finish step (progress 100, then OnFinishWork), also after a
// failure.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "formats/params.h"
#include "io/file_kind.h"
#include "io/format_table.h"
#include "io/progress.h"
#include "io/result.h"

namespace velmora {

class TIEBitmap;
class TStream;
class TIEImageView;

class TIEImageIO {
public:
    TIEImageIO();
    ~TIEImageIO();
    TIEImageIO(const TIEImageIO&) = delete;
    TIEImageIO& operator=(const TIEImageIO&) = delete;

    // Loads into and saves from the view's bitmap instead of its own.
    void AttachView(TIEImageView* view);
    TIEImageView* AttachedView() const { return m_view; }

    TIEBitmap* Bitmap();
    TIOParamsVals& Params() { return m_params; }
    bool Aborted() const { return m_aborted; }
    void SetAborted(bool v) { m_aborted = v; }
    // The reason of the last operation's failure, or of what it survived.
    const TIEResult& LastResult() const { return m_result; }
    // Marks the operation failed, with a reason.
    void Fail(TIEResultCode code, std::string message);

    bool AutoAdjustDPI = true;
    bool FilteredAdjustDPI = false;
    bool StreamHeaders = false;
    bool NativePixelFormat() const { return m_params.NativePixelFormat; }
    void SetNativePixelFormat(bool v) { m_params.NativePixelFormat = v; }
    // Colour behind metafiles; the attached view's when attached.
    uint32_t Background() const;
    void SetBackground(uint32_t color);

    std::function<void(TIEImageIO&, int percent)> OnProgress;
    std::function<void(TIEImageIO&)> OnFinishWork;

    // --- parameters only -----------------------------------------------------
    void ProbeFileParams(const std::string& fileName);
    void ProbeFileParamsOfKind(const std::string& fileName, TIEFileKind kind);
    void ProbeStreamParams(TStream& stream);
    void ProbeStreamParamsOfKind(TStream& stream, TIEFileKind kind);

    // --- loads -----------------------------------------------------------------
    void LoadImageFile(const std::string& fileName);      // codec by extension
    void LoadImageFileAuto(const std::string& fileName);  // by content, else extension
    void LoadImageFileOfKind(const std::string& fileName, TIEFileKind kind);
    void LoadImageStream(TStream& stream);  // by content
    void LoadImageStreamOfKind(TStream& stream, TIEFileKind kind);
    void LoadImageBuffer(const void* data, int64_t size, TIEFileKind kind = fkUnknown);
    // Loads image `index` through a page reader (OpenPageReader) of `kind`.
    // `stream` is the one the reader was opened on.
    void LoadImagePage(TStream& stream, TIEPageReader& pages, int32_t index, TIEFileKind kind);
    // Draws a metafile into the bitmap; sets Aborted where metafiles cannot be drawn.
    void LoadMetafileScaled(const std::string& fileName, int32_t width, int32_t height, bool withAlpha);

    // --- saves -----------------------------------------------------------------
    // The extension picks the kind. The file is written beside the target and
    // renamed over it only when the save succeeded, so a failed save never
    // leaves a partial file or destroys an existing one.
    void SaveImageFile(const std::string& fileName);
    void SaveImageStream(TStream& stream, TIEFileKind kind);

    // The kind SaveImageFile writes for a file name, or fkUnknown.
    static TIEFileKind SaveKindOf(const std::string& fileName);

private:
    // Per-kind frames; both return the page count the codec reported.
    int32_t LoadKindFromFile(const std::string& fileName, TIEFileKind kind);
    int32_t LoadKindFromStream(TStream& stream, TIEFileKind kind, bool streamHeaders);
    // The common part of every load: the header pass, the size vetting, the
    // decode, the reasons of a failure.
    void RunLoad(TStream& stream, int64_t available, const TIEFormatRow& row, TIEFileKind kind,
                 const std::function<void(TIECodecContext&)>& decode);
    bool VetDeclaredSize(TStream& stream, int64_t available, const TIEFormatRow& row,
                         const std::function<void(TIECodecContext&)>& decode);
    void SaveKindToFile(const std::string& fileName, TIEFileKind kind);
    void SaveKindToStream(TStream& stream, TIEFileKind kind, bool streamHeaders);
    void ProbeKind(TStream& stream, TIEFileKind kind);
    void LoadWithReadFunction(const std::string& fileName, const struct TIEFileFormatInfo& entry);
    void ReadWithPlugIn(TStream& stream, const struct TIEFileFormatInfo& entry);
    void SaveWithWriteFunction(const std::string& fileName, const struct TIEFileFormatInfo& entry);
    TIEProgressInfo MakeProgress(bool withCallback);
    void FinishWork();
    static void ProgressThunk(void* data, void* sender, int percent);

    TIOParamsVals m_params;
    TIEResult m_result;
    std::unique_ptr<TIEBitmap> m_ownBitmap;
    TIEImageView* m_view = nullptr;
    bool m_aborted = false;
    uint32_t m_background = 0;
};

// The square-pixel correction: stretches the bitmap so that DpiX = DpiY.
// Skipped when a side would fall below 1 or the resolution ratio exceeds 16.
void AdjustToSquarePixels(TIEBitmap& bitmap, TIOParamsVals& params, bool filtered);

}  // namespace velmora
