/*
 * Implements the parameter set's copy, reset and setter logic. Each setter writes the common field
 * and then forwards the value to every format group through the OnAll hooks, so the groups' own
 * copies stay equal to it. The copy constructor and assignment both go through Assign, which
 * leaves the owner untouched.
 */
#include "formats/params.h"

namespace velmora {

TIOParamsVals::TIOParamsVals(TIEImageIO* owner) : m_owner(owner) { SetDefaults(); }

// The bases are default-constructed and m_owner keeps its null default before Assign copies the
// rest.
TIOParamsVals::TIOParamsVals(const TIOParamsVals& other) : TIECommonParams(), TIEFormatGroups() {
    Assign(other);
}

void TIOParamsVals::SetDefaults() {
    FreeColorMap();
    FileName.clear();
    FileType = fkUnknown;
    BitsPerSample = 8;
    SamplesPerPixel = 3;
    NativePixelFormat = false;
    SetAllGroupDefaults();
    // A set without an owner leaves DpiX and DpiY as they were.
    if (m_owner) {
        SetDpiX(kDefaultDpi);
        SetDpiY(kDefaultDpi);
    }
    ImageIndex = 0;
    ImageCount = 0;
    m_loadExifThumbnail = false;
    m_autoRotate = false;
    // ImageIndex is zeroed directly and again through the setter, so every group's index resets
    // too.
    SetImageIndex(0);
    OriginalWidth = OriginalHeight = 0;
    IptcInfo.Clear();
    m_annotations.Free();
}

void TIOParamsVals::ResetInfo() {
    IptcInfo.Clear();
    m_annotations.Free();
    ResetAllGroupInfo();
}

void TIOParamsVals::Assign(const TIOParamsVals& source) {
    // Self-assignment returns at once; the two base assignments copy every common and group field.
    if (&source == this) return;
    static_cast<TIECommonParams&>(*this) = source;
    static_cast<TIEFormatGroups&>(*this) = source;
    m_loadExifThumbnail = source.m_loadExifThumbnail;
    m_autoRotate = source.m_autoRotate;
    m_annotations = source.m_annotations;
}

void TIOParamsVals::AssignCompressionInfo(const TIOParamsVals& source) {
    if (&source == this) return;
    BitsPerSample = source.BitsPerSample;
    SamplesPerPixel = source.SamplesPerPixel;
    // The orientation is taken from the source's TIFF field and spread to every group.
    SetOrientation(source.TiffOrientation);
    AssignAllGroupCompression(source);
}

void TIOParamsVals::SetImageIndex(int32_t value) {
    ImageIndex = value;
    OnAllImageIndex(value);
}

void TIOParamsVals::SetImageCount(int32_t value) {
    ImageCount = value;
    OnAllImageCount(value);
}

void TIOParamsVals::SetDpiX(int32_t value) {
    DpiX = value;
    OnAllDpiX(value);
}

void TIOParamsVals::SetDpiY(int32_t value) {
    DpiY = value;
    OnAllDpiY(value);
}

void TIOParamsVals::SetDpiX(double value) {
    // The int field truncates toward zero while groups receive the double, e.g. 299.7 stores 299
    // here.
    DpiX = int32_t(value);
    OnAllDpiX(value);
}

void TIOParamsVals::SetDpiY(double value) {
    DpiY = int32_t(value);
    OnAllDpiY(value);
}

void TIOParamsVals::SetOrientation(int32_t value) { OnAllOrientation(value); }

void TIOParamsVals::SetLoadExifThumbnail(bool value) {
    m_loadExifThumbnail = value;
    OnAllLoadExifThumbnail(value);
}

void TIOParamsVals::SetAutoRotate(bool value) {
    m_autoRotate = value;
    OnAllAutoRotate(value);
}

}  // namespace velmora
