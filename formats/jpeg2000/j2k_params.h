// The JPEG 2000 group of the parameter set.
#pragma once

#include <cstdint>

namespace velmora {

struct TIEJ2kParams {
    uint8_t J2kColorSpace = 1;
    double J2kRate = 1.0;
    uint8_t J2kProgression = 0;

    void SetGroupDefaults() { *this = TIEJ2kParams{}; }
    void ResetGroupInfo() {}
    void AssignGroupCompression(const TIEJ2kParams& s) { *this = s; }
};

}  // namespace velmora
