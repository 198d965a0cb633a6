/*
 * Keeps one parameter set per image of an attached TIEMultiView and loads multi-image files into
 * it. Attaching makes this object the view's observer, so the Image callbacks keep the parameter
 * list in step with the images; the destructor and re-attachment detach it. Each page goes through
 * a detached TIEImageIO, and its bitmap then moves into the view.
 */
#include "io/multi_io.h"

#include <algorithm>
#include <optional>

#include "image/bitmap.h"
#include "io/format_table.h"
#include "io/image_io.h"
#include "io/load_frame.h"
#include "io/progress.h"
#include "io/registry.h"
#include "io/stream.h"
#include "platform/platform.h"

namespace velmora {

namespace {

constexpr uint32_t kReadMode = TIEWideFileStream::fmOpenRead | TIEWideFileStream::fmShareDenyWrite;

// Strips leading and trailing bytes up to 32 (space and control characters); an all-blank name
// becomes empty.
std::string Trim(const std::string& s) {
    size_t a = 0, b = s.size();
    while (a < b && static_cast<unsigned char>(s[a]) <= 32) ++a;
    while (b > a && static_cast<unsigned char>(s[b - 1]) <= 32) --b;
    return s.substr(a, b - a);
}

}  // namespace

TIEMultiIO::~TIEMultiIO() {
    if (m_view) m_view->SetObserver(nullptr);
}

void TIEMultiIO::SetAttachedMView(TIEMultiView* view) {
    if (m_view) m_view->SetObserver(nullptr);
    m_view = view;
    if (!view) return;
    view->SetObserver(this);
    // Attaching only grows the list; sets beyond the view's count stay.
    while (int32_t(m_params.size()) < view->ImageCount())
        m_params.push_back(std::make_unique<TIOParamsVals>());
}

TIOParamsVals* TIEMultiIO::PageParams(int32_t index) {
    return index >= 0 && size_t(index) < m_params.size() ? m_params[size_t(index)].get() : nullptr;
}

// The new set copies the write options of the set at the position, or of the last set when
// inserting at the end. An empty list gives a default set, and negative positions count as 0.
void TIEMultiIO::ImageInserted(int32_t position) {
    auto set = std::make_unique<TIOParamsVals>();
    if (!m_params.empty()) {
        const size_t from = std::min(size_t(std::max(position, 0)), m_params.size() - 1);
        set->AssignCompressionInfo(*m_params[from]);
    }
    const size_t at = std::min(size_t(std::max(position, 0)), m_params.size());
    m_params.insert(m_params.begin() + ptrdiff_t(at), std::move(set));
}

void TIEMultiIO::ImageDeleted(int32_t position) {
    if (position >= 0 && size_t(position) < m_params.size()) m_params.erase(m_params.begin() + position);
}

void TIEMultiIO::ImageMoved(int32_t from, int32_t to) {
    if (from < 0 || size_t(from) >= m_params.size() || to < 0 || from == to) return;
    auto set = std::move(m_params[size_t(from)]);
    m_params.erase(m_params.begin() + from);
    const size_t at = std::min(size_t(to), m_params.size());
    m_params.insert(m_params.begin() + ptrdiff_t(at), std::move(set));
}

void TIEMultiIO::ImagesSwapped(int32_t a, int32_t b) {
    if (a < 0 || b < 0 || size_t(a) >= m_params.size() || size_t(b) >= m_params.size()) return;
    std::swap(m_params[size_t(a)], m_params[size_t(b)]);
}

void TIEMultiIO::Finish() {
    if (OnProgress) OnProgress(*this, 100);
    if (OnFinishWork) OnFinishWork(*this);
}

void TIEMultiIO::LoadPagesFromFile(const std::string& name) {
    const std::string fileName = Trim(name);
    // A blank name or a URL sets Aborted before it is cleared, and no finish step runs.
    if (fileName.empty() || fileName.rfind("http://", 0) == 0 || fileName.rfind("https://", 0) == 0 ||
        fileName.rfind("ftp://", 0) == 0) {
        Aborted = true;  // no internet client in this library
        return;
    }
    Aborted = false;
    const std::string ext = platform::LowerCase(platform::ExtractFileExt(fileName));
    const TIEFileKind kind = PageKindOfExtension(ext);
    if (kind == fkUnknown) {
        const TIEFileFormatInfo* e = FindFormatByExtension(ext);
        if (e && e->ReadFunction) LoadSingleImage(fileName);
        // Anything else (a video) is not read: no image.
        return;
    }
    TIEWideFileStream file(fileName, kReadMode);
    TIEBufferedReadStream reader(file, false, 8192);
    // m_currentFile goes into each page's FileName and is cleared on every exit, also when the
    // load throws.
    m_currentFile = fileName;
    try {
        LoadPagesFromStream(reader, kind);
    } catch (...) {
        m_currentFile.clear();
        throw;
    }
    m_currentFile.clear();
}

void TIEMultiIO::LoadSingleImage(const std::string& fileName) {
    if (!m_view) return;
    // A failed or empty load deletes this slot again and keeps the load's reason.
    const int32_t i =
        m_view->InsertImage(m_view->InsertionPosition < 0 ? m_view->ImageCount() : m_view->InsertionPosition);
    TIEImageIO io;
    io.AutoAdjustDPI = AutoAdjustDPI;
    io.FilteredAdjustDPI = FilteredAdjustDPI;
    io.SetNativePixelFormat(NativePixelFormat);
    io.LoadImageFile(fileName);
    if (io.Aborted() || io.Bitmap()->IsEmpty()) {
        Aborted = true;
        m_result = io.LastResult();
        m_view->DeleteImage(i);
        return;
    }
    m_view->TakeImage(i, *io.Bitmap());
    m_view->SetImageDelay(i, 100);
    if (TIOParamsVals* p = PageParams(i)) {
        p->Assign(io.Params());
        p->SetImageIndex(i);
    }
}

void TIEMultiIO::LoadPagesFromStream(TStream& stream, TIEFileKind kind) {
    Aborted = false;
    m_result.Clear();
    if (!m_view) return;
    // The guard runs Finish on every later return, the early failures and an exception included.
    struct FinishOnExit {
        TIEMultiIO& io;
        ~FinishOnExit() { io.Finish(); }
    } finish{*this};

    std::unique_ptr<TIEPageReader> pages = OpenPageReader(stream, kind);
    if (!pages) {
        Aborted = true;
        m_result.Set(TIEResultCode::Unsupported, NoDecoderText(kind));
        return;
    }
    const int32_t count = pages->Count();
    if (count <= 0) {
        Aborted = true;
        m_result.Set(TIEResultCode::Invalid, std::string("no image in the ") + KindName(kind) + " file");
        return;
    }
    // Each page goes through the load frame of a detached I/O object, which
    // vets its size and gives its reasons; the page then moves into the
    // container.
    TIEImageIO io;
    io.AutoAdjustDPI = false;  // done below, after the resolution defaults
    int32_t i = m_view->InsertionPosition < 0 ? m_view->ImageCount() : m_view->InsertionPosition;
    for (int32_t k = 0; k < count; ++k, ++i) {
        i = m_view->InsertImage(i);
        TIOParamsVals& p = *PageParams(i);
        // The page load starts from the set the container holds for that slot and writes the
        // result back, so per-image options go in and what the file gave comes out.
        io.Params().Assign(p);
        io.Params().NativePixelFormat = NativePixelFormat;
        io.LoadImagePage(stream, *pages, k, kind);
        p.Assign(io.Params());
        Aborted = io.Aborted();
        if (!io.LastResult().IsOk()) m_result = io.LastResult();
        TIEBitmap& bitmap = *io.Bitmap();
        // Resolutions below 2 get the default before the square-pixel correction, which is why the
        // detached object's own correction is off.
        if (p.DpiX < 2) p.SetDpiX(kDefaultDpi);
        if (p.DpiY < 2) p.SetDpiY(kDefaultDpi);
        if (AutoAdjustDPI && !Aborted) AdjustToSquarePixels(bitmap, p, FilteredAdjustDPI);
        p.SetImageIndex(i);
        p.FileType = kind;
        p.FileName = m_currentFile;
        // For a TIFF with ContinueOnError, a failed page is kept as far as it decoded. Otherwise
        // the slot is removed and the loop stops with Aborted set.
        if (Aborted) {
            if (kind == fkTIFF && ContinueOnError) {
                Aborted = false;
            } else {
                m_view->DeleteImage(i);
                break;
            }
        }
        // An empty bitmap removes the slot. For a TIFF with ContinueOnError, decrementing i lets
        // the next page reuse the position; otherwise the load stops aborted.
        if (bitmap.IsEmpty()) {
            m_view->DeleteImage(i);
            if (kind == fkTIFF && ContinueOnError) {
                --i;
                continue;
            }
            Aborted = true;
            break;
        }
        m_view->TakeImage(i, bitmap);
        m_view->SetImageDelay(i, pages->Delay(k, p));
        // Progress counts the pages done before this one: with 4 pages it reports 0, 25, 50 and
        // 75, and Finish sends 100.
        if (OnProgress) OnProgress(*this, int(int64_t(k) * 100 / std::max(count, 1)));
    }
}

}  // namespace velmora
