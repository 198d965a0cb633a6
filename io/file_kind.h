// File kinds. The numbers are part of the registry's interface (plug-ins
// register theirs by number) and of saved parameter sets, so they never change.
#pragma once

#include <cstdint>

namespace velmora {

enum TIEFileKind : int32_t {
    fkUnknown = 0,
    fkTIFF = 1,
    fkGIF = 2,
    fkJPEG = 3,
    fkPCX = 4,
    fkBMP = 5,
    fkICO = 6,
    fkCUR = 7,
    fkPNG = 8,
    fkWMF = 9,
    fkEMF = 10,
    fkTGA = 11,
    fkPXM = 12,
    fkJP2 = 13,
    fkJ2K = 14,
    fkAVI = 15,
    fkWBMP = 16,
    fkPS = 17,
    fkPDF = 18,
    fkDCX = 19,
    fkRAW = 20,
    fkBMPRAW = 21,
    fkPSD = 24,
    fkIEV = 25,
    fkLYR = 26,
    fkALL = 27,
    fkDICOM = 28,
    fkHDP = 29,
};

}  // namespace velmora
