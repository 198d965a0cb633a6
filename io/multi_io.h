// TIEMultiIO: loads every image of a multi-image file (the pages of a TIFF or
// DCX file, the images of an icon, the frames of a DICOM or GIF file) into a
// TIEMultiView, keeping one parameter set per image beside it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "formats/params.h"
#include "io/file_kind.h"
#include "io/result.h"
#include "io/views.h"

namespace velmora {

class TStream;

class TIEMultiIO : public TIEMultiViewObserver {
public:
    TIEMultiIO() = default;
    ~TIEMultiIO() override;
    TIEMultiIO(const TIEMultiIO&) = delete;
    TIEMultiIO& operator=(const TIEMultiIO&) = delete;

    // Attaches to a container and grows the parameter list to its length.
    void SetAttachedMView(TIEMultiView* view);
    TIEMultiView* AttachedMView() const { return m_view; }
    // The parameter set of image `index`, or null outside the list.
    TIOParamsVals* PageParams(int32_t index);

    // Loads every image of the file and appends them (the extension decides
    // which loader runs).
    void LoadPagesFromFile(const std::string& fileName);
    // The page loop over a stream of one multi-image kind (TIFF, DCX, ICO,
    // DICOM; other kinds give one image).
    void LoadPagesFromStream(TStream& stream, TIEFileKind kind);

    bool Aborted = false;
    // The reason of the last failure (or of what a page load survived).
    const TIEResult& LastResult() const { return m_result; }
    bool ContinueOnError = false;  // TIFF pages: keep going after a bad page
    bool AutoAdjustDPI = true;
    bool FilteredAdjustDPI = false;
    bool NativePixelFormat = false;
    std::function<void(TIEMultiIO&, int percent)> OnProgress;
    std::function<void(TIEMultiIO&)> OnFinishWork;

    // TIEMultiViewObserver: keep the parameter list aligned with the images.
    void ImageInserted(int32_t position) override;
    void ImageDeleted(int32_t position) override;
    void ImageMoved(int32_t from, int32_t to) override;
    void ImagesSwapped(int32_t a, int32_t b) override;

private:
    void LoadSingleImage(const std::string& fileName);
    void Finish();

    TIEMultiView* m_view = nullptr;
    std::vector<std::unique_ptr<TIOParamsVals>> m_params;
    std::string m_currentFile;
    TIEResult m_result;
};

}  // namespace velmora
