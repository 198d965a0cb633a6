// The Photoshop group of the parameter set.
#pragma once

namespace velmora {

struct TIEPsdParams {
    bool PsdLoadLayers = false;

    void SetGroupDefaults() { *this = TIEPsdParams{}; }
    void ResetGroupInfo() {}
    void AssignGroupCompression(const TIEPsdParams&) {}
};

}  // namespace velmora
