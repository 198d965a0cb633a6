// Icon entries that hold PNG data. They are recognised by their signature and
// never read as a BMP header; decoding them needs the PNG codec, which this
// build does not have, so such an entry fails the load.
#include "formats/ico/ico.h"
#include "io/progress.h"

namespace velmora {

void DecodeIconPNGEntry(TStream&, int64_t, TIEBitmap&, TIOParamsVals&, bool, std::unique_ptr<TIEMask>&,
                        TIEProgressInfo& progress, bool) {
    progress.Abort();
}

}  // namespace velmora
