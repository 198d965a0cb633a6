// The portable anymap and WBMP group of the parameter set.
#pragma once

#include <string>
#include <vector>

namespace velmora {

struct TIEPxmParams {
    std::vector<std::string> PxmComments;

    void SetGroupDefaults() { *this = TIEPxmParams{}; }
    void ResetGroupInfo() { PxmComments.clear(); }
    void AssignGroupCompression(const TIEPxmParams&) {}
};

}  // namespace velmora
