/*
 * TIEImageIO probes, loads and saves images for either an attached view's bitmap or a bitmap of
 * its own. It dispatches by file kind to the format table's codec row first and falls back to a
 * registry entry's plug-in read or write function. Every operation resets the shared m_params,
 * m_aborted and m_result, records failures through Fail, and ends with FinishWork, which reports
 * 100 percent and then calls OnFinishWork. Row loads go through LoadKindFromStream and RunLoad: an
 * optional buffered reader, the optional 12-byte header block, a header-only pass that vets the
 * declared size, then the real decode.
 */
#include "io/image_io.h"

#include <cerrno>
#include <cstring>
#include <optional>

#include "image/bitmap.h"
#include "io/detect.h"
#include "io/load_frame.h"
#include "io/registry.h"
#include "io/stream.h"
#include "io/stream_util.h"
#include "io/views.h"
#include "platform/platform.h"

namespace velmora {

namespace {

// The size of the buffered reader put in front of codecs that do not read directly, as
// TIECodecContext describes.
constexpr int32_t kReadBuffer = 8192;

// rfind from position 0 tests only the start of the name, and the prefixes are compared
// case-sensitively.
bool IsUrl(const std::string& name) {
    return name.rfind("http://", 0) == 0 || name.rfind("https://", 0) == 0 || name.rfind("ftp://", 0) == 0;
}

// The 4-byte tag written at the start of a stream save's header block; None yields null, so
// SaveKindToStream then writes no block.
const char* HeaderTag(TIEStreamHeader h) {
    switch (h) {
        case TIEStreamHeader::TIFF: return "TIFF";
        case TIEStreamHeader::PCX: return "PCX2";
        case TIEStreamHeader::JFIF: return "JFIF";
        default: return nullptr;
    }
}

// Runs the finish step when an operation leaves, also by an exception.
class FinishGuard {
public:
    // Holds the finish step so that every return path and every rethrown exception of a load or
    // save still reports completion.
    explicit FinishGuard(std::function<void()> f) : m_finish(std::move(f)) {}
    // Exceptions from the finish step are swallowed because one escaping a destructor during
    // unwinding would terminate the program.
    ~FinishGuard() {
        try {
            m_finish();
        } catch (...) {
        }
    }

private:
    std::function<void()> m_finish;
};

// Reading opens the file read-only and denies other writers while it is open.
constexpr uint32_t kReadMode = TIEWideFileStream::fmOpenRead | TIEWideFileStream::fmShareDenyWrite;

}  // namespace

// Rows are registered before any dispatch can look them up; with no view attached, the object
// starts with an empty bitmap of its own.
TIEImageIO::TIEImageIO() : m_params(this), m_ownBitmap(std::make_unique<TIEBitmap>()) {
    EnsureFormatsRegistered();
}

TIEImageIO::~TIEImageIO() = default;

// With a view, the view's bitmap becomes the target and the own bitmap is released; detaching
// creates a fresh, empty one.
void TIEImageIO::AttachView(TIEImageView* view) {
    m_view = view;
    if (view)
        m_ownBitmap.reset();
    else if (!m_ownBitmap)
        m_ownBitmap = std::make_unique<TIEBitmap>();
}

TIEBitmap* TIEImageIO::Bitmap() { return m_view ? &m_view->Bitmap() : m_ownBitmap.get(); }

// While a view is attached, its background is used and SetBackground has no effect.
uint32_t TIEImageIO::Background() const { return m_view ? m_view->Background : m_background; }

void TIEImageIO::SetBackground(uint32_t color) {
    if (!m_view) m_background = color;
}

// Adapts the C-style progress callback: data carries the TIEImageIO whose OnProgress is called.
void TIEImageIO::ProgressThunk(void* data, void*, int percent) {
    auto* io = static_cast<TIEImageIO*>(data);
    if (io->OnProgress) io->OnProgress(*io, percent);
}

// Probes pass false, so they get no progress callback but still share the abort flag and the
// result with the decoder.
TIEProgressInfo TIEImageIO::MakeProgress(bool withCallback) {
    TIEProgressInfo p;
    if (withCallback) {
        p.ProgressProc = &TIEImageIO::ProgressThunk;
        p.ProgressData = this;
        p.Sender = this;
    }
    p.AbortFlag = &m_aborted;
    p.Result = &m_result;
    return p;
}

// Records the failure and raises the abort flag together, so callers test m_aborted alone.
void TIEImageIO::Fail(TIEResultCode code, std::string message) {
    m_result.Set(code, std::move(message));
    m_aborted = true;
}

void TIEImageIO::FinishWork() {
    ProgressThunk(this, this, 100);
    if (OnFinishWork) OnFinishWork(*this);
}

// --- probes -------------------------------------------------------------------

void TIEImageIO::ProbeFileParams(const std::string& fileName) {
    // Detection checks the extension, so a content/extension mismatch probes fkUnknown; any
    // exception leaves FileType fkUnknown.
    TIEFileKind kind = fkUnknown;
    try {
        kind = DetectFileKind(fileName, true);
        ProbeFileParamsOfKind(fileName, kind);
    } catch (...) {
        m_params.FileType = fkUnknown;
    }
}

void TIEImageIO::ProbeFileParamsOfKind(const std::string& fileName, TIEFileKind kind) {
    m_params.FileType = kind;
    m_params.ResetInfo();
    // The flag starts raised so that a file that cannot be opened counts as a failure; it is
    // lowered only once both streams exist.
    m_aborted = true;
    m_result.Clear();
    try {
        TIEWideFileStream file(fileName, kReadMode);
        TIEBufferedReadStream reader(file, false, kReadBuffer);
        m_aborted = false;
        ProbeKind(reader, kind);
    } catch (const std::exception& e) {
        m_result.Set(ClassifyException(e), e.what());
        m_params.FileType = fkUnknown;
    } catch (...) {
        m_params.FileType = fkUnknown;
    }
    // A decoder that aborted without throwing also leaves FileType fkUnknown; FileName is recorded
    // in either case.
    if (m_aborted) m_params.FileType = fkUnknown;
    m_params.FileName = fileName;
    FinishWork();
}

void TIEImageIO::ProbeStreamParams(TStream& stream) {
    // DetectStreamKind restores the stream position, so the probe starts where the caller's stream
    // stood.
    ProbeStreamParamsOfKind(stream, DetectStreamKind(stream));
}

void TIEImageIO::ProbeStreamParamsOfKind(TStream& stream, TIEFileKind kind) {
    m_params.FileType = kind;
    m_params.ResetInfo();
    // Unlike the file probe, no open can fail here, so the flag starts lowered.
    m_aborted = false;
    m_result.Clear();
    try {
        TIEBufferedReadStream reader(stream, false, kReadBuffer);
        ProbeKind(reader, kind);
    } catch (...) {
        m_params.FileType = fkUnknown;
    }
    if (m_aborted) m_params.FileType = fkUnknown;
    FinishWork();
}

void TIEImageIO::ProbeKind(TStream& stream, TIEFileKind kind) {
    TIEProgressInfo progress = MakeProgress(false);
    try {
        // The row's loader runs with HeaderOnly set into a scratch bitmap; a kind with no row
        // falls back to the registry's read function in header-only mode.
        if (const TIEFormatRow* row = FindFormatRow(kind); row && row->Load) {
            TIEBitmap scratch;  // a probe never touches the caller's bitmap
            TIECodecContext ctx{stream, scratch, m_params, progress, true, this};
            row->Load(ctx);
            // A decoder that aborted without a message gets a generic Invalid result so that the
            // caller always has a reason.
            if (m_aborted && m_result.IsOk()) m_result.Set(TIEResultCode::Invalid, NotReadableText(*row));
        } else if (const TIEFileFormatInfo* e = FindFormatByKind(kind); e && e->ReadFunction) {
            TIEBitmap scratch;
            e->ReadFunction(stream, scratch, m_params, true, progress);
        }
    } catch (const std::exception& e) {
        m_result.Set(ClassifyException(e), e.what());
        m_params.FileType = fkUnknown;
    } catch (...) {
        m_params.FileType = fkUnknown;
    }
}

// --- loads ----------------------------------------------------------------------

void TIEImageIO::LoadImageFile(const std::string& fileName) {
    if (!Bitmap()) return;
    if (fileName.empty() || IsUrl(fileName)) {
        // Names of network resources need an internet client, which this
        // library does not carry.
        m_result.Clear();
        Fail(fileName.empty() ? TIEResultCode::IOError : TIEResultCode::Unsupported,
             fileName.empty() ? "no file name" : "URLs cannot be read");
        FinishWork();
        return;
    }
    // The extension is lower-cased with its dot, for example "Photo.JPG" gives ".jpg" for the
    // registry lookup.
    const std::string ext = platform::LowerCase(platform::ExtractFileExt(fileName));
    // ".avi" names a video, which this library does not read.
    const TIEFileFormatInfo* e = ext == ".avi" ? nullptr : FindFormatByExtension(ext);
    if (!e) {
        m_result.Clear();
        Fail(TIEResultCode::Unsupported, "no format is known by the extension \"" + ext + "\"");
        FinishWork();
        return;
    }
    LoadImageFileOfKind(fileName, e->FileKind);
}

void TIEImageIO::LoadImageFileAuto(const std::string& fileName) {
    // Content decides first; only an undetected file falls back to the extension through
    // LoadImageFile.
    const TIEFileKind kind = DetectFileKind(fileName, false);
    if (kind == fkUnknown)
        LoadImageFile(fileName);
    else
        LoadImageFileOfKind(fileName, kind);
}

void TIEImageIO::LoadImageFileOfKind(const std::string& fileName, TIEFileKind kind) {
    if (!Bitmap()) return;
    // Metafiles always go through LoadMetafileScaled with -1 for both sizes, which passes the
    // non-zero check there and reaches the import parameters unchanged.
    if (kind == fkWMF || kind == fkEMF) {
        LoadMetafileScaled(fileName, -1, -1, true);
        return;
    }
    if (const TIEFormatRow* row = FindFormatRow(kind); row && row->Load) {
        LoadKindFromFile(fileName, kind);
        return;
    }
    // A registry entry that is not InternalFormat is read by its plug-in ReadFunction.
    if (const TIEFileFormatInfo* e = FindFormatByKind(kind); e && !e->InternalFormat) {
        LoadWithReadFunction(fileName, *e);
        return;
    }
    // A built-in kind whose codec is not part of this build, or one that
    // cannot be read at all.
    m_result.Clear();
    Fail(TIEResultCode::Unsupported, NoDecoderText(kind));
    FinishWork();
}

void TIEImageIO::LoadImageStream(TStream& stream) {
    const TIEFileKind kind = DetectStreamKind(stream);
    switch (kind) {
        case fkUnknown:
        case fkWMF:
        case fkEMF:
        case fkAVI:
        case fkPS:
        case fkPDF:
            // Nothing here can load this stream: say so instead of leaving the
            // previous operation's flag standing.
            m_aborted = true;
            FinishWork();
            return;
        // Every other detected kind goes to the kind dispatch; the listed kinds end with the abort
        // flag raised and no result message.
        default: LoadImageStreamOfKind(stream, kind);
    }
}

void TIEImageIO::LoadImageStreamOfKind(TStream& stream, TIEFileKind kind) {
    if (!Bitmap()) return;
    if (const TIEFormatRow* row = FindFormatRow(kind); row && row->Load) {
        // The StreamHeaders property decides whether a 12-byte header block is expected before the
        // image.
        LoadKindFromStream(stream, kind, StreamHeaders);
        return;
    }
    if (const TIEFileFormatInfo* e = FindFormatByKind(kind); e && !e->InternalFormat) {
        // A stream has no file name, so none from an earlier load is left in the parameters.
        m_params.FileName.clear();
        ReadWithPlugIn(stream, *e);
        return;
    }
    m_result.Clear();
    Fail(TIEResultCode::Unsupported, NoDecoderText(kind));
    FinishWork();
}

void TIEImageIO::LoadImageBuffer(const void* data, int64_t size, TIEFileKind kind) {
    TIEMemStream stream(data, size);
    // fkUnknown means the kind is detected from the buffer's content.
    if (kind == fkUnknown)
        LoadImageStream(stream);
    else
        LoadImageStreamOfKind(stream, kind);
}

void TIEImageIO::LoadMetafileScaled(const std::string& fileName, int32_t width, int32_t height,
                                    bool withAlpha) {
    const TIEFileKind kind = DetectFileKind(fileName, false);
    if (kind != fkWMF && kind != fkEMF) {
        m_result.Clear();
        Fail(TIEResultCode::Invalid, "\"" + fileName + "\" is not a WMF or EMF file");
        FinishWork();
        return;
    }
    // A zero width or height only probes the metafile; the saved parameters are restored
    // afterwards and m_aborted reports whether the probe failed.
    if (width == 0 || height == 0) {
        // Nothing is drawn; only a picture without a size fails.
        TIOParamsVals header(m_params);
        ProbeFileParamsOfKind(fileName, kind);
        const bool empty = m_params.FileType == fkUnknown;
        m_params = header;
        m_aborted = empty;
        return;
    }
    // The import group holds the size for this load only.
    struct TRequest {
        TIOParamsVals& p;
        // The destructor restores the import group's defaults even when the load throws, so the
        // requested size never leaks into a later load.
        ~TRequest() { p.TIEImportParams::SetGroupDefaults(); }
    } request{m_params};
    m_params.MetafileWidth = width;
    m_params.MetafileHeight = height;
    m_params.MetafileWithAlpha = withAlpha;
    LoadKindFromFile(fileName, kind);
}

// Files never carry a stream header block; FileName is set after the load because RunLoad clears
// it.
int32_t TIEImageIO::LoadKindFromFile(const std::string& fileName, TIEFileKind kind) {
    TIEWideFileStream file(fileName, kReadMode);
    const int32_t pages = LoadKindFromStream(file, kind, false);
    m_params.FileName = fileName;
    return pages;
}

int32_t TIEImageIO::LoadKindFromStream(TStream& stream, TIEFileKind kind, bool streamHeaders) {
    // From here on every exit, including the early failures and rethrown decoder exceptions, runs
    // FinishWork exactly once through the guard.
    FinishGuard finish([this] { FinishWork(); });
    m_aborted = false;
    m_result.Clear();
    TIEBitmap* bitmap = Bitmap();
    if (!bitmap) return 0;
    const TIEFormatRow* row = FindFormatRow(kind);
    if (!row || !row->Load) {
        Fail(TIEResultCode::Unsupported, NoDecoderText(kind));
        return 0;
    }
    std::optional<TIEBufferedReadStream> buffered;
    TStream* s = &stream;
    // The buffered reader reads ahead of the caller's stream, so the caller's position is only set
    // again after it is destroyed.
    if (!row->DirectRead) {
        buffered.emplace(stream, false, kReadBuffer);
        s = &*buffered;
    }
    m_params.ResetInfo();

    // The 12-byte block of stream saves with headers.
    int64_t blockStart = -1;
    uint32_t blockLength = 0;
    // A JFIF row always looks for its optional block; other header kinds require streamHeaders.
    const bool checkBlock =
        row->Header == TIEStreamHeader::JFIF || (streamHeaders && row->Header != TIEStreamHeader::None);
    if (checkBlock) {
        const int64_t start = s->Position();
        uint8_t block[12] = {};
        const bool full = s->Read(block, 12) == 12;
        std::string tag;
        // The tag is the block's bytes up to the first zero, for example "PCX2" followed by zeros
        // gives "PCX2".
        for (int i = 0; i < 12 && block[i]; ++i) tag += char(block[i]);
        switch (row->Header) {
            case TIEStreamHeader::JFIF:
                // Without a "JFIF" block the reader rewinds, so a plain JPEG stream still loads.
                if (full && tag == "JFIF")
                    blockStart = start;
                else
                    s->SetPosition(start);
                break;
            case TIEStreamHeader::TIFF:
                if (!full || tag != "TIFF") {
                    Fail(TIEResultCode::Invalid, "the stream does not start with a \"TIFF\" header block");
                    return 0;
                }
                blockStart = start;
                break;
            case TIEStreamHeader::PCX:
                // Any tag starting with "PCX" is accepted: "PCX2" is a full block with a length,
                // while the older form is a 4-byte marker that is simply skipped.
                if (tag.rfind("PCX", 0) != 0) {
                    Fail(TIEResultCode::Invalid, "the stream does not start with a \"PCX\" header block");
                    return 0;
                }
                if (tag == "PCX2")
                    blockStart = start;
                else
                    s->SetPosition(start + 4);  // the older 4-byte form
                break;
            default: break;
        }
        // Bytes 8 to 11 hold the little-endian length of the image data that follows the block.
        if (blockStart >= 0) blockLength = LoadLE32(block + 8);
    }

    // The bytes the decoder may use run from the current position, behind any block, to the
    // stream's end.
    RunLoad(*s, s->Size() - s->Position(), *row, kind, row->Load);
    // With a block, the caller's stream ends just past the image, however far the decoder read: a
    // block at 100 with length 5000 leaves it at 5112.
    if (blockStart >= 0) {
        buffered.reset();
        stream.SetPosition(blockStart + 12 + int64_t(blockLength));
    }
    // The count is whatever the decoder put into ImageCount.
    return m_params.ImageCount;
}

void TIEImageIO::LoadImagePage(TStream& stream, TIEPageReader& pages, int32_t index, TIEFileKind kind) {
    FinishGuard finish([this] { FinishWork(); });
    m_aborted = false;
    m_result.Clear();
    TIEBitmap* bitmap = Bitmap();
    if (!bitmap) return;
    const TIEFormatRow* row = FindFormatRow(kind);
    // No row Load is required because the page reader decodes; the row is needed only for
    // RunLoad's size vetting and messages.
    if (!row) {
        Fail(TIEResultCode::Unsupported, NoDecoderText(kind));
        return;
    }
    m_params.ResetInfo();
    // The reader seeks in the stream it was opened on; any page may use the
    // whole of it.
    RunLoad(stream, stream.Size(), *row, kind, [&](TIECodecContext& ctx) { pages.Load(index, ctx); });
    // The index is set after the load, so the parameters name the page that was decoded.
    m_params.SetImageIndex(index);
}

// Returns false, with the failure recorded, when the declared image is too large for the limits or
// for the bytes available.
bool TIEImageIO::VetDeclaredSize(TStream& stream, int64_t available, const TIEFormatRow& row,
                                 const std::function<void(TIECodecContext&)>& decode) {
    // The header pass works on a copy, so that lists the decoder appends to
    // (markers, records) are filled once, by the real pass.
    TIOParamsVals header(m_params);
    // The header pass has its own bitmap, abort flag and result, so its failures never touch
    // m_aborted or m_result.
    TIEBitmap scratch;
    bool aborted = false;
    TIEResult result;
    TIEProgressInfo progress;
    progress.AbortFlag = &aborted;
    progress.Result = &result;
    const int64_t start = stream.Position();
    {
        TIECodecContext ctx{stream, scratch, header, progress, true, this};
        decode(ctx);
    }
    // The real pass must start where the header pass started.
    stream.SetPosition(start);
    if (aborted) return true;  // the real pass says what is wrong
    TIEDeclaredImage declared;
    declared.Width = header.Width;
    declared.Height = header.Height;
    // Bits per sample times samples per pixel, each raised to at least 1; for example 8-bit RGB
    // gives 24, and missing values give 1.
    declared.BitsPerPixel = int64_t(std::max(header.BitsPerSample, 1)) * std::max(header.SamplesPerPixel, 1);
    declared.Available = available;
    // A row without MaxExpansion passes 0, so only the pixel limit applies.
    declared.MaxExpansion = row.MaxExpansion ? row.MaxExpansion(header) : 0;
    declared.FormatName = row.Name;
    if (const std::optional<TIEResult> refusal = VetDeclaredImage(declared)) {
        Fail(refusal->Code, refusal->Message);
        return false;
    }
    return true;
}

void TIEImageIO::RunLoad(TStream& stream, int64_t available, const TIEFormatRow& row, TIEFileKind kind,
                         const std::function<void(TIECodecContext&)>& decode) {
    TIEBitmap& bitmap = *Bitmap();
    bitmap.RemoveAlphaChannel(false, 0xFFFFFF);
    // A refused image leaves an empty bitmap rather than the previous picture.
    if (!VetDeclaredSize(stream, available, row, decode)) {
        bitmap.Free();
        return;
    }
    TIEProgressInfo progress = MakeProgress(true);
    TIECodecContext ctx{stream, bitmap, m_params, progress, false, this};
    // The refusal record is cleared so that the check below sees only refusals made during this
    // decode.
    IEResetSizeRefusal();
    try {
        decode(ctx);
    } catch (const std::exception& e) {
        Fail(ClassifyException(e), e.what());
        // The failure is recorded and then rethrown; the caller's FinishGuard still runs
        // FinishWork.
        throw;
    }
    // An abort without a message becomes OverLimit if an allocation was refused, otherwise
    // Invalid.
    if (m_aborted && m_result.IsOk()) {
        // A decoder that was refused a buffer says only that it failed.
        const TIESizeRefusal refused = IELastSizeRefusal();
        if (refused.Bytes > 0)
            m_result.Set(TIEResultCode::OverLimit,
                         OverLimitText(refused.Width, refused.Height, refused.Bytes));
        else
            m_result.Set(TIEResultCode::Invalid, NotReadableText(row));
    }
    // A decoder that neither aborted nor produced pixels still counts as a failure.
    if (!m_aborted && bitmap.IsEmpty()) Fail(TIEResultCode::Invalid, NotReadableText(row));
    if (!m_aborted && AutoAdjustDPI) AdjustToSquarePixels(bitmap, m_params, FilteredAdjustDPI);
    // File loaders set FileName again after this; stream and page loads keep it empty.
    m_params.FileName.clear();
    m_params.FileType = kind;
}

void TIEImageIO::LoadWithReadFunction(const std::string& fileName, const TIEFileFormatInfo& entry) {
    m_params.FileName.clear();
    // A missing read function or bitmap ends with fkUnknown and the abort flag raised, without
    // opening the file.
    if (!entry.ReadFunction || !Bitmap()) {
        m_params.FileType = fkUnknown;
        m_params.ResetInfo();
        m_aborted = true;
        FinishWork();
        return;
    }
    TIEWideFileStream file(fileName, kReadMode);
    m_params.FileName = fileName;
    ReadWithPlugIn(file, entry);
}

// A plug-in's read function on a stream; its exceptions become Aborted.
void TIEImageIO::ReadWithPlugIn(TStream& stream, const TIEFileFormatInfo& entry) {
    m_params.ResetInfo();
    m_params.FileType = entry.FileKind;
    // Any exception from the plug-in becomes a plain abort with no result message.
    m_aborted = !entry.ReadFunction;
    if (entry.ReadFunction) {
        TIEProgressInfo progress = MakeProgress(true);
        try {
            entry.ReadFunction(stream, *Bitmap(), m_params, false, progress);
        } catch (...) {
            m_aborted = true;
        }
        if (!m_aborted && AutoAdjustDPI) AdjustToSquarePixels(*Bitmap(), m_params, FilteredAdjustDPI);
    }
    FinishWork();
}

// --- saves -------------------------------------------------------------------------

TIEFileKind TIEImageIO::SaveKindOf(const std::string& fileName) {
    return SaveKindOfExtension(platform::ExtractFileExt(fileName));
}

void TIEImageIO::SaveImageFile(const std::string& fileName) {
    if (fileName.empty()) return;
    m_result.Clear();
    // The fixed save list is consulted first, then the registry: plug-in kinds go to their write
    // function and built-in ones to the row codec.
    TIEFileKind kind = SaveKindOf(fileName);
    if (kind == fkUnknown) {
        const std::string ext = platform::ExtractFileExt(fileName);
        const TIEFileFormatInfo* e = FindFormatByExtension(ext);
        if (!e || !e->WriteFunction) {
            Fail(TIEResultCode::Unsupported, ext.empty()
                                                 ? "the output name has no extension to choose a format by"
                                                 : "no format is written for the extension \"" + ext + "\"");
            FinishWork();
            return;
        }
        if (!e->InternalFormat) {
            SaveWithWriteFunction(fileName, *e);
            return;
        }
        // A built-in kind the fixed list does not name (".xif", ".pix"):
        // written by its own codec rather than as an empty file.
        kind = e->FileKind;
    }
    SaveKindToFile(fileName, kind);
}

void TIEImageIO::SaveKindToFile(const std::string& fileName, TIEFileKind kind) {
    // The flag stays raised until the encoded file is committed, so every early exit reports
    // failure.
    m_aborted = true;
    m_result.Clear();
    const TIEFormatRow* row = FindFormatRow(kind);
    TIEBitmap* bitmap = Bitmap();
    if (!row || !row->Save || !bitmap || bitmap->IsEmpty()) {
        // Nothing would be written: no file at all.
        if (!row || !row->Save)
            m_result.Set(TIEResultCode::Unsupported, NoEncoderText(kind));
        else
            m_result.Set(TIEResultCode::Invalid, "there is no image to write");
        FinishWork();
        return;
    }
    platform::TReplacement replacement;
    // A negative descriptor means the output could not be begun; the result is set and FinishWork
    // runs before the throw.
    const int fd = replacement.Begin(fileName);
    if (fd < 0) {
        const std::string reason = replacement.Reason();
        m_result.Set(TIEResultCode::IOError, reason);
        FinishWork();
        throw EFCreateError("Cannot create file \"" + platform::FullPath(fileName) + "\". " + reason);
    }
    TIEWideFileStream out(fd);
    SaveKindToStream(out, kind, false);
    // An encoder failure returns without Commit.
    if (m_aborted) return;
    // errno is cleared so a flush failure's error can be told from a stale value.
    errno = 0;
    // An empty output counts as a failure, like a failed flush.
    if (!out.Flush() || out.Size() == 0) {
        m_result.Set(TIEResultCode::IOError,
                     errno ? platform::SystemErrorText(errno) : std::string("nothing was written"));
    } else if (!replacement.Commit()) {
        m_result.Set(TIEResultCode::IOError, replacement.Reason());
    } else {
        m_params.FileName = fileName;
        m_params.FileType = kind;
        return;
    }
    // Reached after a failed flush, an empty output or a failed Commit.
    m_aborted = true;
}

void TIEImageIO::SaveImageStream(TStream& stream, TIEFileKind kind) {
    m_result.Clear();
    if (const TIEFormatRow* row = FindFormatRow(kind); row && row->Save) {
        SaveKindToStream(stream, kind, StreamHeaders);
        return;
    }
    const TIEFileFormatInfo* e = FindFormatByKind(kind);
    TIEBitmap* bitmap = Bitmap();
    if (!e || !e->WriteFunction || e->InternalFormat || !bitmap) {
        Fail(TIEResultCode::Unsupported, NoEncoderText(kind));
        return;
    }
    m_aborted = false;
    // The plug-in receives only RGB24 or BW1 layouts; any other layout of the caller's bitmap is
    // converted in place.
    if (bitmap->Layout() != ieRGB24 && bitmap->Layout() != ieBW1) bitmap->ChangeLayout(ieRGB24);
    m_params.FileType = kind;
    TIEProgressInfo progress = MakeProgress(true);
    e->WriteFunction(stream, *bitmap, m_params, progress);
    FinishWork();
}

void TIEImageIO::SaveKindToStream(TStream& stream, TIEFileKind kind, bool streamHeaders) {
    FinishGuard finish([this] { FinishWork(); });
    m_aborted = false;
    TIEBitmap* bitmap = Bitmap();
    const TIEFormatRow* row = FindFormatRow(kind);
    if (!row || !row->Save) {
        Fail(TIEResultCode::Unsupported, NoEncoderText(kind));
        return;
    }
    if (!bitmap || bitmap->IsEmpty()) {
        Fail(TIEResultCode::Invalid, "there is no image to write");
        return;
    }
    const char* tag = streamHeaders ? HeaderTag(row->Header) : nullptr;
    int64_t blockPos = -1;
    // Twelve zero bytes reserve the block; after encoding it is rewritten with the tag and the
    // data length, then the position returns to the end.
    if (tag) {
        blockPos = stream.Position();
        const uint8_t zeros[12] = {};
        stream.WriteBuffer(zeros, 12);
    }
    TIEProgressInfo progress = MakeProgress(true);
    TIECodecContext ctx{stream, *bitmap, m_params, progress, false, this};
    try {
        row->Save(ctx);
    } catch (const std::exception& e) {
        Fail(ClassifyException(e), e.what());
        throw;
    }
    // An encoder that aborted without a message gets a reason naming the format.
    if (m_aborted && m_result.IsOk())
        m_result.Set(TIEResultCode::Invalid, std::string("the ") + row->Name + " writer refused the image");
    if (tag) {
        const int64_t end = stream.Position();
        uint8_t block[12] = {};
        std::memcpy(block, tag, 4);
        // The length counts only the encoded bytes: a block at 0 with the encoder ending at 5012
        // stores 5000.
        StoreLE32(block + 8, uint32_t(end - blockPos - 12));
        stream.SetPosition(blockPos);
        stream.WriteBuffer(block, 12);
        stream.SetPosition(end);
    }
}

void TIEImageIO::SaveWithWriteFunction(const std::string& fileName, const TIEFileFormatInfo& entry) {
    // Stays raised unless the output file is opened, so a missing bitmap or write function reports
    // failure.
    m_aborted = true;
    TIEBitmap* bitmap = Bitmap();
    if (!bitmap || bitmap->IsEmpty() || !entry.WriteFunction) {
        FinishWork();
        return;
    }
    if (bitmap->Layout() != ieRGB24 && bitmap->Layout() != ieBW1) bitmap->ChangeLayout(ieRGB24);
    {
        // The inner scope destroys the output stream before FinishWork runs.
        TIEWideFileStream out(fileName, TIEWideFileStream::fmCreate);
        m_aborted = false;
        m_params.FileName = fileName;
        m_params.FileType = entry.FileKind;
        TIEProgressInfo progress = MakeProgress(true);
        entry.WriteFunction(out, *bitmap, m_params, progress);
    }
    m_params.FileName = fileName;
    m_params.FileType = entry.FileKind;
    FinishWork();
}

}  // namespace velmora
