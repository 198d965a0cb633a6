// The HD Photo group of the parameter set.
#pragma once

namespace velmora {

struct TIEHdpParams {
    double HdpImageQuality = 0.9;
    bool HdpLossless = false;

    void SetGroupDefaults() { *this = TIEHdpParams{}; }
    void ResetGroupInfo() {}
    void AssignGroupCompression(const TIEHdpParams&) {}
};

}  // namespace velmora
