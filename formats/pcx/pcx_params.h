// The PCX and DCX group of the parameter set.
#pragma once

#include <cstdint>

namespace velmora {

struct TIEPcxParams {
    uint8_t PcxVersion = 5;
    bool PcxCompressed = true;
    int32_t DcxPageIndex = 0;

    void OnImageIndex(int32_t v) { DcxPageIndex = v; }
    void SetGroupDefaults() { *this = TIEPcxParams{}; }
    void ResetGroupInfo() {}
    void AssignGroupCompression(const TIEPcxParams& s) { PcxCompressed = s.PcxCompressed; }
};

}  // namespace velmora
