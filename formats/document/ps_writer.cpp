// PostScript Level 2 following the Document Structuring Conventions: text
// lines end with CR LF, each page draws its image with `image` (bilevel) or
// `colorimage` from ASCII85 data, and the "%%Pages:" line is rewritten in
// place as pages are added.
#include <cstring>
#include <string>

#include "formats/document/document.h"
#include "formats/document/document_data.h"
#include "formats/params.h"
#include "io/progress.h"
#include "io/stream.h"
#include "platform/platform.h"

namespace velmora {

namespace {

// The "%%Pages:" count is padded to this width so that it can be rewritten
// without moving what follows it.
constexpr int kPagesWidth = 6;
constexpr int32_t kMaxPages = 999999;

void PutLine(std::string& out, const std::string& line) {
    out += line;
    out += "\r\n";
}

void Write(TStream& stream, const std::string& text) {
    if (!text.empty()) stream.WriteBuffer(text.data(), int64_t(text.size()));
}

std::string PagesLine(int32_t pages) {
    std::string count = std::to_string(pages);
    count.resize(std::max<size_t>(count.size(), kPagesWidth), ' ');
    return "%%Pages: " + count;
}

// "Sun Dec 13 06:05:00 2026", in English whatever the locale.
std::string CreationDate() {
    static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::tm t = platform::CurrentCalendarTime();
    char buf[128];
    std::snprintf(buf, sizeof buf, "%s %s %02d %02d:%02d:%02d %04d", kDays[t.tm_wday % 7],
                  kMonths[t.tm_mon % 12], t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, t.tm_year + 1900);
    return buf;
}

// A comment's text: as it is when it is plain printable ASCII, else as a
// PostScript string with octal escapes, so that a line end in a title cannot
// end the comment and the document stays 7-bit clean.
std::string CommentText(const std::string& text) {
    bool plain = !text.empty() && text[0] != '(';
    for (unsigned char c : text) plain = plain && c >= 32 && c < 127;
    if (plain) return text;
    std::string out = "(";
    for (unsigned char c : text) {
        if (c >= 32 && c < 127 && c != '(' && c != ')' && c != '\\') {
            out += char(c);
        } else {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\%03o", c);
            out += esc;
        }
    }
    return out + ")";
}

// The image data of one page and the number of ASCII85 characters in it.
struct TPageData {
    std::string Text;
    int64_t Characters = 0;
    int32_t Components = 3;  // of a DCT page
};

bool ColourData(const TIEBitmap& image, const TIOParamsVals& params, bool dct, TIEProgressInfo& progress,
                TPageData& page) {
    if (dct) {
        const std::vector<uint8_t> jpeg =
            JpegData(image, params, params.DocumentQuality, progress, page.Components);
        if (jpeg.empty()) return false;
        AppendASCII85(page.Text, jpeg.data(), jpeg.size(), page.Characters);
        return true;
    }
    // One run-length block per plane row, each read by its own procedure.
    const int32_t width = image.Width();
    std::vector<uint8_t> plane(size_t(width), 0);
    progress.Begin(image.Height());
    for (int32_t y = 0; y < image.Height(); ++y) {
        const uint8_t* row = image.Scanline(y);
        for (int c = 2; c >= 0; --c) {  // the row holds blue, green, red
            for (int32_t x = 0; x < width; ++x) plane[size_t(x)] = row[size_t(x) * 3 + size_t(c)];
            const std::vector<uint8_t> rle = RunLengthEncode(plane.data(), plane.size());
            AppendASCII85(page.Text, rle.data(), rle.size(), page.Characters);
        }
        if (!progress.Advance()) return false;
    }
    return true;
}

bool BilevelData(const TIEBitmap& image, uint8_t compression, TIEProgressInfo& progress, TPageData& page) {
    std::vector<uint8_t> data;
    if (compression == 1 || compression == 2) {
        data = FaxData(image, compression == 1, progress);
        if (progress.Aborted()) return false;
    } else {
        const std::vector<uint8_t> rows = PackedRows(image);
        data = RunLengthEncode(rows.data(), rows.size());
    }
    AppendASCII85(page.Text, data.data(), data.size(), page.Characters);
    return true;
}

std::string BeginData(int64_t characters) {
    return "%%BeginData:      " + std::to_string(characters) + " ASCII Bytes";
}

}  // namespace

TIEPSDocument BeginPS(TStream& stream, const TIOParamsVals& params) {
    TIEPSDocument doc;
    std::string head;
    PutLine(head, "%!PS-Adobe-3.0");
    PutLine(head, "%%Creator: VelmoraDLL");
    PutLine(head, "%%Title: " + CommentText(params.PsTitle));
    PutLine(head, "%%CreationDate: " + CreationDate());
    PutLine(head, "%%DocumentData: Clean7Bit");
    PutLine(head, "%%LanguageLevel: 2");
    const int64_t start = stream.Position();
    doc.PagesLine = start + int64_t(head.size());
    PutLine(head, PagesLine(0));
    PutLine(head, "%%BoundingBox: 0 0 " + std::to_string(int64_t(params.PsPageWidth) - 1) + " " +
                      std::to_string(int64_t(params.PsPageHeight) - 1));
    PutLine(head, "%%EndComments");
    Write(stream, head);
    doc.End = start + int64_t(head.size());
    return doc;
}

void AddPSPage(TIEPSDocument& doc, TStream& stream, const TIEBitmap& bitmap, TIEProgressInfo& callerProgress,
               const TIOParamsVals& params) {
    TPageProgress pageProgress(callerProgress);
    TIEProgressInfo& progress = *pageProgress;
    const TDocumentImage source(bitmap);
    const TIEBitmap& image = source.Image();
    if (!CheckPage(image, params.PsPageWidth, params.PsPageHeight, "PostScript", progress)) return;
    if (doc.Pages >= kMaxPages) {
        progress.Fail(TIEResultCode::OverLimit,
                      "a PostScript document holds at most " + std::to_string(kMaxPages) + " pages");
        return;
    }
    const bool bilevel = source.Bilevel();
    // The depth is the one of the data written here, not whatever the
    // parameters say of the source.
    const int bits = bilevel ? 1 : 8;
    // DCT is for colour; a bilevel page with PsCompression 3 is Group 4.
    uint8_t compression = params.PsCompression;
    const bool dct = !bilevel && (compression == 3 || params.DocumentQuality >= 0);
    if (bilevel && compression > 2) compression = 1;

    TPageData data;
    data.Text.reserve(1 << 16);
    const bool ok = bilevel ? BilevelData(image, compression, progress, data)
                            : ColourData(image, params, dct, progress, data);
    if (!ok || progress.Aborted()) return;

    const int32_t w = image.Width(), h = image.Height();
    const TFittedSize fit = FitToPage(w, h, params.PsPageWidth, params.PsPageHeight);
    const int32_t n = doc.Pages + 1;
    const std::string W = std::to_string(w), H = std::to_string(h);
    std::string page;
    PutLine(page, "%%Page: " + std::to_string(n) + " " + std::to_string(n));
    PutLine(page, "0 " + std::to_string(params.PsPageHeight) + " translate");
    PutLine(page, std::to_string(fit.Width) + " -" + std::to_string(fit.Height) + " scale");
    PutLine(page, W + " " + H + " " + std::to_string(bits));
    PutLine(page, "[ " + W + " 0 0 " + H + " 0 0 ]");
    if (!bilevel && dct) {
        PutLine(page, "currentfile /ASCII85Decode filter << >> /DCTDecode filter");
        PutLine(page, "false " + std::to_string(data.Components));
        PutLine(page, BeginData(data.Characters));
        PutLine(page, "colorimage");
    } else if (!bilevel) {
        for (const char* s : {"rstr", "gstr", "bstr"})
            PutLine(page, "/" + std::string(s) + " " + W + " string def");
        for (const char* s : {"rstr", "gstr", "bstr"})
            PutLine(page, "{currentfile /ASCII85Decode filter /RunLengthDecode filter " + std::string(s) +
                              " readstring pop}");
        PutLine(page, "true 3");
        PutLine(page, BeginData(data.Characters));
        PutLine(page, "colorimage");
    } else {
        if (compression == 0) {
            PutLine(page, "currentfile /ASCII85Decode filter /RunLengthDecode filter");
        } else {
            PutLine(page,
                    std::string("currentfile /ASCII85Decode filter << /K ") +
                        (compression == 1 ? "-1" : "1") + " /BlackIs1 true /Columns " + W + " /Rows " + H +
                        " /EndOfLine false /Uncompressed true /EncodedByteAlign false /EndOfBlock false >> "
                        "/CCITTFaxDecode filter");
        }
        PutLine(page, BeginData(data.Characters));
        PutLine(page, "image");
    }
    std::string tail;
    PutLine(tail, "%%EndData");
    PutLine(tail, "showpage");

    stream.SetPosition(doc.PagesLine);
    Write(stream, PagesLine(n));
    stream.SetPosition(doc.End);
    Write(stream, page);
    Write(stream, data.Text);
    Write(stream, tail);
    doc.End += int64_t(page.size() + data.Text.size() + tail.size());
    doc.Pages = n;
}

void EndPS(TIEPSDocument& doc, TStream& stream) {
    std::string tail;
    PutLine(tail, "%%Trailer");
    PutLine(tail, "%%EOF");
    stream.SetPosition(doc.End);
    Write(stream, tail);
    doc.End += int64_t(tail.size());
}

void EncodePS(TStream& stream, const TIEBitmap& bitmap, const TIOParamsVals& params,
              TIEProgressInfo& progress) {
    TIEPSDocument doc = BeginPS(stream, params);
    AddPSPage(doc, stream, bitmap, progress, params);
    if (!progress.Aborted()) EndPS(doc, stream);
}

}  // namespace velmora
