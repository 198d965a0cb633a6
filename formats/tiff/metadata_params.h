// The EXIF group of the parameter set, with the XMP packet and the ICC
// profiles. The reset clears everything a file contributed.
#pragma once

#include <cstdint>
#include <string>

#include "formats/tiff/metadata.h"
#include "formats/tiff/tags_handler.h"
#include "io/owned.h"

namespace velmora {

struct TIEMetadataParams {
    bool ExifPresent = false;
    int32_t ExifOrientation = 0;
    double ExifXResolution = 0;
    double ExifYResolution = 0;
    int32_t ExifResolutionUnit = 0;
    TIETagsHandler ExifMakerNote;   // tag 37500 of the EXIF directory

    std::string XmpText;            // the XMP packet's bytes
    TIEOwned<TIEICC> InputICC;      // profile read from the file
    TIEOwned<TIEICC> DefaultICC;
    TIEOwned<TIEICC> OutputICC;

    // Clears the EXIF group.
    void ResetExif() {
        ExifPresent = false;
        ExifOrientation = 0;
        ExifXResolution = ExifYResolution = 0;
        ExifResolutionUnit = 0;
        ExifMakerNote.Clear();
    }
    void SetGroupDefaults() {
        ResetExif();
        XmpText.clear();
        InputICC.Free();
        DefaultICC.Free();
        OutputICC.Free();
    }
    void ResetGroupInfo() {
        ResetExif();
        XmpText.clear();
        InputICC.Free();
    }
    void AssignGroupCompression(const TIEMetadataParams&) {}
};

}  // namespace velmora
