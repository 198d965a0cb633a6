// PostScript Level 2 and PDF 1.4 documents: one page per image, each image
// fitted to the page and placed at its top-left corner.
//
// A single save writes a one-page document; the Begin/Add/End operations keep
// a document open and add pages one by one. Pages take an ieBW1 or ieRGB24
// image; any other layout is drawn from an ieRGB24 copy (the caller's bitmap
// is left as it is). Failures go through the progress record (Fail); a short
// write raises EWriteError from the stream.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "formats/document/pdf_objects.h"
#include "io/file_kind.h"
#include "io/result.h"

namespace velmora {

class TStream;
class TIEBitmap;
class TIOParamsVals;
struct TIEProgressInfo;

// --- PostScript ----------------------------------------------------------------

// An open PostScript document: where the "%%Pages:" line starts, where the
// next page (or the trailer) goes, and the pages written so far.
struct TIEPSDocument {
    int64_t PagesLine = 0;
    int64_t End = 0;
    int32_t Pages = 0;
};

// Writes the header comments at the stream's position.
TIEPSDocument BeginPS(TStream& stream, const TIOParamsVals& params);
// Writes one page at the document's end and counts it in the header.
void AddPSPage(TIEPSDocument& doc, TStream& stream, const TIEBitmap& bitmap, TIEProgressInfo& progress,
               const TIOParamsVals& params);
// Writes the trailer.
void EndPS(TIEPSDocument& doc, TStream& stream);
// A whole one-page document.
void EncodePS(TStream& stream, const TIEBitmap& bitmap, const TIOParamsVals& params,
              TIEProgressInfo& progress);

// --- PDF -----------------------------------------------------------------------

// An open PDF document (TIEPDFDocument) lives in memory until EndPDF writes it.
std::unique_ptr<TIEPDFDocument> BeginPDF();
// Adds the image, its content stream and its page.
void AddPDFPage(TIEPDFDocument& doc, const TIEBitmap& bitmap, const TIOParamsVals& params,
                TIEProgressInfo& progress);
// Adds the page tree and the information dictionary and writes the file at
// the stream's position.
void EndPDF(std::unique_ptr<TIEPDFDocument> doc, TStream& stream, const TIOParamsVals& params);
void EncodePDF(TStream& stream, const TIEBitmap& bitmap, const TIOParamsVals& params,
               TIEProgressInfo& progress);

// --- documents written to a file ---------------------------------------------------

// One document of several pages written to a file (the conversion's
// --one-document). The file is written beside the target and renamed over it
// by Close, so a failed document leaves no partial file behind.
class TIEDocumentFile {
public:
    // Creates the file (raises EFCreateError when it cannot); kind fkPS or fkPDF.
    TIEDocumentFile(const std::string& fileName, TIEFileKind kind, const TIOParamsVals& params);
    ~TIEDocumentFile();
    TIEDocumentFile(const TIEDocumentFile&) = delete;
    TIEDocumentFile& operator=(const TIEDocumentFile&) = delete;

    // False when the page could not be written (the reason in progress.Result).
    bool AddPage(const TIEBitmap& bitmap, const TIOParamsVals& params, TIEProgressInfo& progress);
    // Ends the document and puts the file in place; false with the reason in `result`.
    bool Close(const TIOParamsVals& params, TIEResult& result);
    int32_t Pages() const { return m_pages; }

private:
    struct TState;
    std::unique_ptr<TState> m_state;
    int32_t m_pages = 0;
};

// True for the kinds TIEDocumentFile writes.
inline bool IsDocumentKind(TIEFileKind kind) { return kind == fkPS || kind == fkPDF; }

// --- the encodings the documents share ----------------------------------------------

// PostScript RunLengthDecode data for `data`, ending with the byte 128.
std::vector<uint8_t> RunLengthEncode(const uint8_t* data, size_t count);
// Appends the ASCII85 form of `data` in lines of at most 79 characters ended
// by CR LF, and "~>" CR LF. `characters` counts the encoded characters (line
// ends and the end marker not included).
void AppendASCII85(std::string& out, const uint8_t* data, size_t count, int64_t& characters);

}  // namespace velmora
