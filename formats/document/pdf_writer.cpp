// PDF 1.4: the document is built as a tree of objects in memory, one image
// XObject, content stream and page per image, and written in one pass with
// its cross-reference table when it is closed. Line ends are a single LF.
#include <cstdio>

#include "formats/document/document.h"
#include "formats/document/document_data.h"
#include "formats/document/pdf_objects.h"
#include "formats/params.h"
#include "io/progress.h"
#include "io/stream.h"
#include "platform/platform.h"

namespace velmora {

namespace {

std::unique_ptr<TIEPDFDictionaryObject> Dictionary() { return std::make_unique<TIEPDFDictionaryObject>(); }

// Rows through the parameters' LZW encoder hook; false when there is none.
bool LzwData(const TIEBitmap& image, bool bilevel, const TIOParamsVals& params, TIEProgressInfo& progress,
             std::vector<uint8_t>& data) {
    // The hook is called once per row with the same state pointer, and once more with null and 0
    // to finish.
    const TTiffLZWEncoder encode = params.TiffLZWEncoder;
    if (!encode) return false;
    TMemoryStream out;
    void* state = nullptr;
    // A row is packed bits for bilevel, e.g. width 10 gives (10+7)/8 = 2 bytes, and three bytes
    // per pixel for colour, e.g. 30.
    const size_t rowBytes = bilevel ? (size_t(image.Width()) + 7) / 8 : size_t(image.Width()) * 3;
    std::vector<uint8_t> rgb(bilevel ? 0 : rowBytes);
    progress.Begin(image.Height());
    for (int32_t y = 0; y < image.Height(); ++y) {
        const uint8_t* row = image.Scanline(y);
        if (!bilevel) {
            // Bitmap rows hold blue, green, red; the bytes are swapped into the RGB order that
            // DeviceRGB expects.
            for (size_t x = 0; x < rowBytes; x += 3) {
                rgb[x] = row[x + 2];
                rgb[x + 1] = row[x + 1];
                rgb[x + 2] = row[x];
            }
            row = rgb.data();
        }
        encode(row, int64_t(rowBytes), out, state);
        if (!progress.Advance()) break;
    }
    // The encoder is finished even after a cancel, so its state is released; the result is still
    // false when aborted.
    encode(nullptr, 0, out, state);
    data = std::move(out.Bytes());
    return !progress.Aborted();
}

std::vector<uint8_t> RgbRows(const TIEBitmap& image, TIEProgressInfo& progress) {
    const size_t rowBytes = size_t(image.Width()) * 3;
    // The whole image is held uncompressed, width × height × 3 bytes.
    std::vector<uint8_t> data(rowBytes * size_t(image.Height()));
    progress.Begin(image.Height());
    for (int32_t y = 0; y < image.Height(); ++y) {
        const uint8_t* row = image.Scanline(y);
        uint8_t* dst = data.data() + size_t(y) * rowBytes;
        for (size_t x = 0; x < rowBytes; x += 3) {
            dst[x] = row[x + 2];
            dst[x + 1] = row[x + 1];
            dst[x + 2] = row[x];
        }
        // On cancel the data is dropped; the caller sees the abort through progress.
        if (!progress.Advance()) return {};
    }
    return data;
}

void AddFaxParms(TIEPDFDictionaryObject& dict, bool group4, int32_t width, int32_t height) {
    dict.Add("Filter", PdfName("CCITTFaxDecode"));
    auto parms = Dictionary();
    // K -1 marks Group 4 data and K 1 Group 3 with two-dimensional lines; this must match the
    // group4 flag that FaxData was given.
    parms->Add("K", PdfNumber(group4 ? -1 : 1));
    parms->Add("BlackIs1", std::make_unique<TIEPDFBooleanObject>(true));
    parms->Add("Columns", PdfNumber(width));
    parms->Add("Rows", PdfNumber(height));
    parms->Add("EndOfLine", std::make_unique<TIEPDFBooleanObject>(false));
    parms->Add("Uncompressed", std::make_unique<TIEPDFBooleanObject>(true));
    parms->Add("EncodedByteAlign", std::make_unique<TIEPDFBooleanObject>(false));
    parms->Add("EndOfBlock", std::make_unique<TIEPDFBooleanObject>(false));
    dict.Add("DecodeParms", std::move(parms));
}

// The image XObject of a page; null after progress.Fail or a cancel.
std::unique_ptr<TIEPDFStreamObject> ImageObject(const TIEBitmap& image, bool bilevel,
                                                const TIOParamsVals& params, TIEProgressInfo& progress) {
    auto object = std::make_unique<TIEPDFStreamObject>();
    TIEPDFDictionaryObject& dict = object->Dictionary();
    std::vector<uint8_t>& data = object->Data();
    // For bilevel pages: 1 run-length, 2 Group 4, 3 Group 3, 5 LZW, and anything else uncompressed
    // packed rows.
    uint8_t compression = params.PdfCompression;
    if (bilevel) {
        // 4 (DCT) is for colour: a bilevel image takes Group 3 two-dimensional.
        if (compression == 4) compression = 3;
        switch (compression) {
            case 1: {
                const std::vector<uint8_t> rows = PackedRows(image);
                data = RunLengthEncode(rows.data(), rows.size());
                auto filters = std::make_unique<TIEPDFArrayObject>();
                filters->Add(PdfName("RunLengthDecode"));
                dict.Add("Filter", std::move(filters));
                break;
            }
            case 2:
            case 3:
                data = FaxData(image, compression == 2, progress);
                AddFaxParms(dict, compression == 2, image.Width(), image.Height());
                break;
            case 5:
                // Without an LZW hook, and also after a cancel, the page falls through to
                // uncompressed rows.
                if (LzwData(image, true, params, progress, data)) {
                    dict.Add("Filter", PdfName("LZWDecode"));
                    break;
                }
                [[fallthrough]];
            default: data = PackedRows(image);
        }
        dict.Add("ColorSpace", PdfName("DeviceGray"));
        dict.Add("BitsPerComponent", PdfNumber(1));
    } else {
        // Any DocumentQuality of 0 or above forces DCT, whatever PdfCompression says.
        if (params.DocumentQuality >= 0) compression = 4;
        const char* space = "DeviceRGB";
        if (compression == 4) {
            int32_t components = 0;
            data = JpegData(image, params, params.DocumentQuality, progress, components);
            dict.Add("Filter", PdfName("DCTDecode"));
            // Labelled by the datastream actually written.
            if (components == 1) space = "DeviceGray";
        } else if (compression == 5 && LzwData(image, false, params, progress, data)) {
            dict.Add("Filter", PdfName("LZWDecode"));
        } else {
            data = RgbRows(image, progress);
        }
        dict.Add("ColorSpace", PdfName(space));
        dict.Add("BitsPerComponent", PdfNumber(8));
    }
    // One check after encoding covers every path, so a failed or cancelled page yields no object.
    if (progress.Aborted()) return nullptr;
    // Type and Subtype are put ahead of /Length, which the stream placed first.
    dict.Insert(0, "Type", PdfName("XObject"));
    dict.Insert(1, "Subtype", PdfName("Image"));
    dict.Add("Width", PdfNumber(image.Width()));
    dict.Add("Height", PdfNumber(image.Height()));
    return object;
}

std::string DateText() {
    const std::tm t = platform::CurrentCalendarTime();
    char buf[80];
    // tm_year counts from 1900 and tm_mon from 0; no time-zone suffix is written.
    std::snprintf(buf, sizeof buf, "D:%04d%02d%02d%02d%02d%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                  t.tm_hour, t.tm_min, t.tm_sec);
    return buf;
}

std::string XrefEntry(int64_t offset) {
    char buf[32];
    // Each entry is exactly 20 bytes: ten-digit offset, space, five-digit generation, space, "n",
    // space and LF.
    std::snprintf(buf, sizeof buf, "%010lld 00000 n \n", static_cast<long long>(offset));
    return buf;
}

}  // namespace

std::unique_ptr<TIEPDFDocument> BeginPDF() {
    auto doc = std::make_unique<TIEPDFDocument>();
    auto catalog = Dictionary();
    catalog->Add("Type", PdfName("Catalog"));
    // The catalog is registered first and so is object 1, which the trailer's /Root relies on;
    // Resources is object 2.
    doc->Catalog = doc->Register(std::move(catalog));
    auto resources = Dictionary();
    auto procSet = std::make_unique<TIEPDFArrayObject>();
    procSet->Add(PdfName("PDF"));
    procSet->Add(PdfName("ImageB"));
    // Raw pointers are kept so that later pages can append to these members after Resources takes
    // ownership of them.
    doc->ProcSet = procSet.get();
    resources->Add("ProcSet", std::move(procSet));
    auto xobjects = Dictionary();
    doc->XObjects = xobjects.get();
    resources->Add("XObject", std::move(xobjects));
    doc->Resources = doc->Register(std::move(resources));
    return doc;
}

void AddPDFPage(TIEPDFDocument& doc, const TIEBitmap& bitmap, const TIOParamsVals& params,
                TIEProgressInfo& callerProgress) {
    TPageProgress pageProgress(callerProgress);
    TIEProgressInfo& progress = *pageProgress;
    const TDocumentImage source(bitmap);
    const TIEBitmap& image = source.Image();
    const int32_t pageWidth = params.PdfPageWidth, pageHeight = params.PdfPageHeight;
    if (!CheckPage(image, pageWidth, pageHeight, "PDF", progress)) return;
    std::unique_ptr<TIEPDFStreamObject> imageObject = ImageObject(image, source.Bilevel(), params, progress);
    // An image that fails returns before anything is registered, so a failed page adds no objects
    // to the document.
    if (!imageObject) return;
    // ImageC is added to the shared ProcSet once, on the first colour page.
    if (!source.Bilevel() && !doc.HasColour) {
        doc.ProcSet->Add(PdfName("ImageC"));
        doc.HasColour = true;
    }
    // Each page registers its image, its content and its page dictionary in that order, e.g.
    // objects 3, 4 and 5 for the first page.
    TIEPDFStreamObject* registered = doc.Register(std::move(imageObject));
    const int32_t imageNumber = registered->Number;
    doc.Images.push_back(registered);
    // Names run lm1, lm2 and so on, by the count of images so far.
    const std::string name = "lm" + std::to_string(doc.Images.size());

    const TFittedSize fit = FitToPage(image.Width(), image.Height(), pageWidth, pageHeight);
    auto content = std::make_unique<TIEPDFStreamObject>();
    // The matrix scales the unit square to the fitted size and lifts it so the image sits at the
    // top-left, e.g. page height 842 and fit height 421 give a y of 421.
    const std::string text = "q\n" + std::to_string(fit.Width) + " 0 0 " + std::to_string(fit.Height) +
                             " 0 " + std::to_string(int64_t(pageHeight) - fit.Height) + " cm\n/" + name +
                             " Do\nQ";
    content->Data().assign(text.begin(), text.end());
    TIEPDFStreamObject* contentObject = doc.Register(std::move(content));
    doc.Contents.push_back(contentObject);
    // Every page shares one Resources, whose XObject dictionary gathers every image; each content
    // stream draws only its own.
    doc.XObjects->Add(name, PdfRef(imageNumber));

    auto page = Dictionary();
    page->Add("Type", PdfName("Page"));
    page->Add("Resources", PdfRef(doc.Resources->Number));
    auto box = std::make_unique<TIEPDFArrayObject>();
    for (int32_t v : {0, 0, pageWidth, pageHeight}) box->Add(PdfNumber(v));
    page->Add("MediaBox", std::move(box));
    page->Add("Contents", PdfRef(contentObject->Number));
    doc.Pages.push_back(doc.Register(std::move(page)));
}

void EndPDF(std::unique_ptr<TIEPDFDocument> doc, TStream& stream, const TIOParamsVals& params) {
    // The page tree is registered after all pages, so its number and the pages' /Parent links are
    // known only here.
    auto tree = Dictionary();
    tree->Add("Type", PdfName("Pages"));
    auto kids = std::make_unique<TIEPDFArrayObject>();
    for (const TIEPDFDictionaryObject* page : doc->Pages) kids->Add(PdfRef(page->Number));
    tree->Add("Kids", std::move(kids));
    tree->Add("Count", PdfNumber(double(doc->Pages.size())));
    const int32_t treeNumber = doc->Register(std::move(tree))->Number;
    for (TIEPDFDictionaryObject* page : doc->Pages) page->Add("Parent", PdfRef(treeNumber));
    doc->Catalog->Add("Pages", PdfRef(treeNumber));

    auto info = Dictionary();
    const std::pair<const char*, const std::string*> entries[] = {
        {"Title", &params.PdfTitle},       {"Author", &params.PdfAuthor},   {"Subject", &params.PdfSubject},
        {"Keywords", &params.PdfKeywords}, {"Creator", &params.PdfCreator}, {"Producer", &params.PdfProducer},
    };
    // Empty strings are skipped; the others become text strings, UTF-16 when not ASCII.
    for (const auto& [key, value] : entries)
        if (!value->empty()) info->Add(key, TIEPDFStringObject::Text(*value));
    info->Add("CreationDate", std::make_unique<TIEPDFStringObject>(DateText()));
    const int32_t infoNumber = doc->Register(std::move(info))->Number;

    TPDFSink out(stream);
    // The second header line is a comment of bytes above 0x7F, which marks the file as binary.
    out.Put("%PDF-1.4\n%\xC8\xD2\xF0\xFE\n");
    // Objects are written in registration order, so object n is the nth xref entry.
    for (const TPDFObjectPtr& object : doc->Objects()) {
        // Offsets count from where this sink began writing.
        object->Offset = out.Offset();
        out.Put(std::to_string(object->Number) + " 0 obj\n");
        object->Write(out);
        out.Put("\nendobj\n");
    }
    const int64_t xref = out.Offset();
    const size_t count = doc->Objects().size();
    // The subsection starts at object 0, the free-list head with generation 65535, hence count + 1
    // entries.
    std::string table = "xref\n0 " + std::to_string(count + 1) + "\n0000000000 65535 f \n";
    for (const TPDFObjectPtr& object : doc->Objects()) table += XrefEntry(object->Offset);
    table += "trailer\n<< /Size " + std::to_string(count + 1) + "\n/Root 1 0 R\n/Info " +
             std::to_string(infoNumber) + " 0 R\n>>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    out.Put(table);
    // Only the sink's buffer is flushed here.
    out.Flush();
}

void EncodePDF(TStream& stream, const TIEBitmap& bitmap, const TIOParamsVals& params,
               TIEProgressInfo& progress) {
    std::unique_ptr<TIEPDFDocument> doc = BeginPDF();
    AddPDFPage(*doc, bitmap, params, progress);
    // When the page fails, nothing at all is written to the stream.
    if (!progress.Aborted()) EndPDF(std::move(doc), stream, params);
}

}  // namespace velmora
