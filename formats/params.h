// TIOParamsVals: the parameter set that travels with an image between a file
// and the image model. A reader fills it (size, depth, resolution, kind, page
// count, palette, metadata and the options the file was written with); a
// writer consults it. Each format keeps its own group of fields in its own
// folder; the set is the union of the groups.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "formats/param_groups.h"
#include "formats/tiff/metadata.h"
#include "image/pixel_layout.h"
#include "io/file_kind.h"
#include "io/owned.h"

namespace velmora {

class TIEImageIO;

// The resolution every parameter set with an owner starts with.
constexpr int32_t kDefaultDpi = 300;

// Every group offers SetGroupDefaults, ResetGroupInfo and
// AssignGroupCompression; the set runs them all. A group that keeps its own
// copy of a common field (an image index, the resolution) also offers the
// matching hook below, and the set's setter calls it.
template <typename... Groups>
struct TIEParamGroups : Groups... {
    void SetAllGroupDefaults() { (Groups::SetGroupDefaults(), ...); }
    void ResetAllGroupInfo() { (Groups::ResetGroupInfo(), ...); }
    void AssignAllGroupCompression(const TIEParamGroups& s) {
        (Groups::AssignGroupCompression(static_cast<const Groups&>(s)), ...);
    }
    void OnAllImageIndex(int32_t v) { (CallOnImageIndex<Groups>(v), ...); }
    void OnAllImageCount(int32_t v) { (CallOnImageCount<Groups>(v), ...); }
    void OnAllDpiX(double v) { (CallOnDpiX<Groups>(v), ...); }
    void OnAllDpiY(double v) { (CallOnDpiY<Groups>(v), ...); }
    void OnAllOrientation(int32_t v) { (CallOnOrientation<Groups>(v), ...); }
    void OnAllLoadExifThumbnail(bool v) { (CallOnLoadExifThumbnail<Groups>(v), ...); }
    void OnAllAutoRotate(bool v) { (CallOnAutoRotate<Groups>(v), ...); }

private:
    template <typename G>
    void CallOnImageIndex(int32_t v) {
        if constexpr (requires(G g) { g.OnImageIndex(v); }) G::OnImageIndex(v);
    }
    template <typename G>
    void CallOnImageCount(int32_t v) {
        if constexpr (requires(G g) { g.OnImageCount(v); }) G::OnImageCount(v);
    }
    template <typename G>
    void CallOnDpiX(double v) {
        if constexpr (requires(G g) { g.OnDpiX(v); }) G::OnDpiX(v);
    }
    template <typename G>
    void CallOnDpiY(double v) {
        if constexpr (requires(G g) { g.OnDpiY(v); }) G::OnDpiY(v);
    }
    template <typename G>
    void CallOnOrientation(int32_t v) {
        if constexpr (requires(G g) { g.OnOrientation(v); }) G::OnOrientation(v);
    }
    template <typename G>
    void CallOnLoadExifThumbnail(bool v) {
        if constexpr (requires(G g) { g.OnLoadExifThumbnail(v); }) G::OnLoadExifThumbnail(v);
    }
    template <typename G>
    void CallOnAutoRotate(bool v) {
        if constexpr (requires(G g) { g.OnAutoRotate(v); }) G::OnAutoRotate(v);
    }
};

using TIEFormatGroups = TIEParamGroups<VELMORA_PARAM_GROUPS>;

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
