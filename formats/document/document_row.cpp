// The PostScript and PDF rows of the format table (write only), the
// conversion's Quality for these outputs, and documents of several pages
// written to a file.

#include <cerrno>
#include <cstdio>
#include <span>

#include "formats/document/document.h"
#include "formats/params.h"
#include "image/bitmap.h"
#include "io/format_table.h"
#include "io/progress.h"
#include "io/stream.h"
#include "platform/platform.h"

namespace velmora {

namespace {

// What the pages of a document hold: 1-bit grey or 8-bit RGB.
void NoteLayout(const TIEBitmap& bitmap, TIOParamsVals& params) {
    // Any layout other than ieBW1 is recorded as 8 bits and three samples, so the parameters
    // describe what was written rather than what the source held.
    const bool bilevel = bitmap.Layout() == ieBW1;
    params.BitsPerSample = bilevel ? 1 : 8;
    params.SamplesPerPixel = bilevel ? 1 : 3;
}

void SavePS(TIECodecContext& ctx) {
    EncodePS(ctx.Stream, ctx.Bitmap, ctx.Params, ctx.Progress);
    // The layout is recorded only when encoding was not aborted, so a failed or cancelled save
    // leaves the parameters as they were.
    if (!ctx.Progress.Aborted()) NoteLayout(ctx.Bitmap, ctx.Params);
}

void SavePDF(TIECodecContext& ctx) {
    EncodePDF(ctx.Stream, ctx.Bitmap, ctx.Params, ctx.Progress);
    if (!ctx.Progress.Aborted()) NoteLayout(ctx.Bitmap, ctx.Params);
}

// Quality 0..100 makes colour pages DCT-coded at that quality; without it the
// compression fields decide (uncompressed colour by default).
void ApplyOptions(TIOParamsVals& params, const std::string& ext, int32_t, int32_t quality) {
    // Only these three lower-case extensions pass; for any other extension the parameters are
    // untouched.
    if (ext != ".pdf" && ext != ".ps" && ext != ".eps") return;
    // A quality outside 0..100, such as -1 or 150, leaves DocumentQuality at its previous value.
    if (quality >= 0 && quality <= 100) params.DocumentQuality = quality;
}

// SaveExtensions lists each extension between dots, with a dot at both ends.
const TIEFormatRow kRows[] = {
    {
        .Kind = fkPS,
        .Name = "PS",
        .Description = "PostScript Level 2",
        .Extensions = "PS;EPS",
        .RegistryOrder = 18,
        .Writable = true,
        .SaveExtensions = ".ps.eps.",
        .SaveOrder = 14,
        .Save = SavePS,
        .ApplyOptions = ApplyOptions,
    },
    {
        .Kind = fkPDF,
        .Name = "PDF",
        .Description = "Adobe PDF",
        .Extensions = "PDF",
        .RegistryOrder = 19,
        .Writable = true,
        .SaveExtensions = ".pdf.",
        .SaveOrder = 15,
        .Save = SavePDF,
        .ApplyOptions = ApplyOptions,
    },
};

}  // namespace

// The span views the static table, so it stays valid for the whole run.
std::span<const TIEFormatRow> DocumentFormatRows() { return kRows; }

// --- documents written to a file ---------------------------------------------------

struct TIEDocumentFile::TState {
    // Begin yields the descriptor the stream writes to, and Commit puts the written file in place.
    platform::TReplacement Replacement;
    TIEFileKind Kind = fkUnknown;
    // Null once Close has finished; AddPage and Close then return false.
    std::unique_ptr<TIEWideFileStream> File;
    // Only one of PS and PDF is used, chosen by Kind.
    TIEPSDocument PS;
    std::unique_ptr<TIEPDFDocument> PDF;
    // Sticky: after one failed or cancelled page, every later AddPage fails and Close refuses to
    // finish the document.
    bool Failed = false;
};

TIEDocumentFile::TIEDocumentFile(const std::string& fileName, TIEFileKind kind, const TIOParamsVals& params)
    : m_state(std::make_unique<TState>()) {
    TState& st = *m_state;
    st.Kind = kind;
    const int fd = st.Replacement.Begin(fileName);
    if (fd < 0)
        throw EFCreateError("Cannot create file \"" + platform::FullPath(fileName) + "\". " +
                            st.Replacement.Reason());
    st.File = std::make_unique<TIEWideFileStream>(fd);
    try {
        // Every kind other than fkPS takes the PDF path.
        if (kind == fkPS)
            st.PS = BeginPS(*st.File, params);
        else
            st.PDF = BeginPDF();
    } catch (...) {
        // The stream is closed before the exception leaves the constructor, and the state with its
        // uncommitted replacement is then destroyed.
        st.File.reset();
        throw;
    }
}

// The replacement removes a file it did not put in place.
TIEDocumentFile::~TIEDocumentFile() = default;

bool TIEDocumentFile::AddPage(const TIEBitmap& bitmap, const TIOParamsVals& params,
                              TIEProgressInfo& progress) {
    TState& st = *m_state;
    if (!st.File || st.Failed) return false;
    try {
        // A page is written at once for PostScript but only kept in memory for PDF until Close.
        if (st.Kind == fkPS)
            AddPSPage(st.PS, *st.File, bitmap, progress, params);
        else
            AddPDFPage(*st.PDF, bitmap, params, progress);
    } catch (const std::exception& e) {
        // Exceptions are turned into a progress failure, so both failure paths end in the same
        // Aborted check below.
        progress.Fail(TIEResultCode::IOError, e.what());
    }
    st.Failed = progress.Aborted();
    // m_pages counts only pages that were added successfully.
    if (!st.Failed) ++m_pages;
    return !st.Failed;
}

bool TIEDocumentFile::Close(const TIOParamsVals& params, TIEResult& result) {
    TState& st = *m_state;
    if (!st.File) return false;
    if (st.Failed || m_pages == 0) {
        // An error that result already holds is kept; otherwise the empty or failed document is
        // reported as having no page.
        if (result.IsOk()) result.Set(TIEResultCode::Invalid, "the document has no page");
        return false;
    }
    try {
        if (st.Kind == fkPS)
            EndPS(st.PS, *st.File);
        else
            EndPDF(std::move(st.PDF), *st.File, params);
    } catch (const std::exception& e) {
        result.Set(TIEResultCode::IOError, e.what());
        return false;
    }
    // errno is cleared so that a non-zero value after Flush comes from this flush; otherwise a
    // generic text is used.
    errno = 0;
    if (!st.File->Flush()) {
        result.Set(TIEResultCode::IOError, errno ? platform::SystemErrorText(errno) : "a write was refused");
        return false;
    }
    // The file is put in place only after every write and the flush succeeded, and the stream is
    // released only after that.
    const bool placed = st.Replacement.Commit();
    st.File.reset();
    if (!placed) result.Set(TIEResultCode::IOError, st.Replacement.Reason());
    return placed;
}

}  // namespace velmora
