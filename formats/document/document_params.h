// The PostScript and PDF groups of the parameter set.
#pragma once

#include <cstdint>
#include <string>

namespace velmora {

struct TIEDocumentParams {
    int32_t PsPageWidth = 595, PsPageHeight = 842;
    uint8_t PsCompression = 1;
    std::string PsTitle = "No Title";

    int32_t PdfPageWidth = 595, PdfPageHeight = 842;
    uint8_t PdfCompression = 2;
    std::string PdfTitle, PdfAuthor, PdfSubject, PdfKeywords, PdfCreator, PdfProducer;

    void SetGroupDefaults() { *this = TIEDocumentParams{}; }
    void ResetGroupInfo() {}
    void AssignGroupCompression(const TIEDocumentParams&) {}
};

}  // namespace velmora
