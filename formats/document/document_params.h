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

    // -1: the compression fields decide. 0..100: colour pages of either kind
    // are DCT-coded at this JPEG quality (the conversion's Quality for a
    // .pdf, .ps or .eps output); bilevel pages keep their compression.
    int32_t DocumentQuality = -1;

    void SetGroupDefaults() { *this = TIEDocumentParams{}; }
    void ResetGroupInfo() {}
    void AssignGroupCompression(const TIEDocumentParams&) {}
};

}  // namespace velmora
