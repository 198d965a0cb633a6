// The import group of the parameter set: how a vector picture (a metafile)
// is drawn when it is loaded. LoadMetafileScaled sets it for one load; every
// other load draws the picture at its own size with transparency.
#pragma once

#include <cstdint>

namespace velmora {

struct TIEImportParams {
    // Both positive: that size; one negative: that side, the other in
    // proportion; both negative: the picture's own size.
    int32_t MetafileWidth = -1;
    int32_t MetafileHeight = -1;
    // Alpha from a second drawing on a key colour (transparent where nothing was painted).
    bool MetafileWithAlpha = true;

    void SetGroupDefaults() { *this = TIEImportParams{}; }
    void ResetGroupInfo() {}
    void AssignGroupCompression(const TIEImportParams&) {}
};

}  // namespace velmora
