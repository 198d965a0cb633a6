// TIOParamsVals: the parameter set that travels with an image between a file
// and the image model. A reader fills it (size, depth, resolution, kind, page
// count, palette, metadata and the options the file was written with); a
// writer consults it. Each format keeps its own group of fields in its own
// folder; the set is the union of the groups.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "formats/bmp/bmp_params.h"
#include "formats/dicom/dicom_params.h"
#include "formats/document/document_params.h"
#include "formats/gif/gif_params.h"
#include "formats/hdphoto/hdp_params.h"
#include "formats/ico/ico_params.h"
#include "formats/jpeg/jpeg_params.h"
#include "formats/jpeg2000/j2k_params.h"
#include "formats/pcx/pcx_params.h"
#include "formats/png/png_params.h"
#include "formats/psd/psd_params.h"
#include "formats/pxm/pxm_params.h"
#include "formats/raw/raw_params.h"
#include "formats/tga/tga_params.h"
#include "formats/tiff/metadata.h"
#include "formats/tiff/metadata_params.h"
#include "formats/tiff/tiff_params.h"
#include "image/pixel_layout.h"
#include "io/file_kind.h"
#include "io/owned.h"
#include "io/rawbitmap_params.h"

namespace velmora {

class TIEImageIO;

// The resolution every parameter set with an owner starts with.
constexpr int32_t kDefaultDpi = 300;

// Every format group offers SetGroupDefaults, ResetGroupInfo and
// AssignGroupCompression; the set runs them all.
template <typename... Groups>
struct TIEParamGroups : Groups... {
    void SetAllGroupDefaults() { (Groups::SetGroupDefaults(), ...); }
    void ResetAllGroupInfo() { (Groups::ResetGroupInfo(), ...); }
    void AssignAllGroupCompression(const TIEParamGroups& s) {
        (Groups::AssignGroupCompression(static_cast<const Groups&>(s)), ...);
    }
};

using TIEFormatGroups =
    TIEParamGroups<TIETiffParams, TIEMetadataParams, TIEGifParams, TIEJpegParams, TIEPcxParams, TIEBmpParams,
                   TIEIcoParams, TIEPngParams, TIETgaParams, TIEPxmParams, TIEJ2kParams, TIEPsdParams,
                   TIEDicomParams, TIEHdpParams, TIEDocumentParams, TIERawBitmapParams, TIECameraRawParams>;

// Fields every codec and the dispatch use.
struct TIECommonParams {
    std::string FileName;
    TIEFileKind FileType = fkUnknown;
    int32_t BitsPerSample = 8;
    int32_t SamplesPerPixel = 3;
    int32_t Width = 0;
    int32_t Height = 0;
    int32_t DpiX = 0;
    int32_t DpiY = 0;
    int32_t ImageIndex = 0;
    int32_t ImageCount = 0;
    int32_t OriginalWidth = 0;
    int32_t OriginalHeight = 0;
    std::vector<TRGB> ColorMap;  // palette read from the file, blue-green-red
    bool NativePixelFormat = false;
    TIEIPTCInfoList IptcInfo;

    int32_t ColorMapCount() const { return int32_t(ColorMap.size()); }
};

class TIOParamsVals : public TIECommonParams, public TIEFormatGroups {
public:
    explicit TIOParamsVals(TIEImageIO* owner = nullptr);
    // A copy is a deep copy without the owner.
    TIOParamsVals(const TIOParamsVals& other);
    TIOParamsVals& operator=(const TIOParamsVals& other) {
        Assign(other);
        return *this;
    }

    TIEImageIO* Owner() const { return m_owner; }

    // Full reset to the defaults.
    void SetDefaults();
    // Clears what a file contributed as metadata; keeps sizes, depth,
    // resolution, kind, palette and every write option.
    void ResetInfo();
    // Deep copy of every field; the owner is not copied.
    void Assign(const TIOParamsVals& source);
    // Copies only the write options (and depth and orientation).
    void AssignCompressionInfo(const TIOParamsVals& source);
    void FreeColorMap() { ColorMap.clear(); }

    // Setters that keep related fields together.
    void SetImageIndex(int32_t value);  // ImageIndex and every format's index
    void SetImageCount(int32_t value);  // ImageCount, TiffImageCount, GifImageCount
    void SetDpiX(int32_t value);
    void SetDpiY(int32_t value);
    void SetDpiX(double value);  // keeps the double in the EXIF field
    void SetDpiY(double value);
    void SetOrientation(int32_t value);  // TiffOrientation and ExifOrientation
    bool LoadExifThumbnail() const { return m_loadExifThumbnail; }
    void SetLoadExifThumbnail(bool value);
    bool AutoRotate() const { return m_autoRotate; }
    void SetAutoRotate(bool value);

    // Created on first request.
    TIEImagingAnnot& ImagingAnnotations() { return m_annotations.Get(); }
    bool HasImagingAnnotations() const { return m_annotations.Exists(); }
    void FreeImagingAnnotations() { m_annotations.Free(); }

private:
    TIEImageIO* m_owner = nullptr;
    bool m_loadExifThumbnail = false;
    bool m_autoRotate = false;
    TIEOwned<TIEImagingAnnot> m_annotations;
};

}  // namespace velmora
