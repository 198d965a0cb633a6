// The one place where built-in codecs plug in: one registration call per
// codec folder.
#include "io/codec.h"
#include "formats/bmp/bmp.h"
#include "formats/ico/ico.h"

namespace velmora {

void RegisterBuiltInCodecs() {
    RegisterBMPCodec();
    RegisterICOCodec();
}

}  // namespace velmora
