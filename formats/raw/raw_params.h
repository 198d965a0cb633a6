// The camera raw group of the parameter set.
#pragma once

namespace velmora {

struct TIECameraRawParams {
    bool RawHalfSize = false;  // decode at half size (faster)
    bool RawAutoWhiteBalance = false;

    void SetGroupDefaults() { *this = TIECameraRawParams{}; }
    void ResetGroupInfo() {}
    void AssignGroupCompression(const TIECameraRawParams&) {}
};

}  // namespace velmora
