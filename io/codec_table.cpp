// The one place where built-in codecs plug in: one registration call per
// codec folder.
#include "io/codec.h"
#include "formats/bmp/bmp.h"

namespace velmora {

void RegisterBuiltInCodecs() {
    RegisterBMPCodec();
}

}  // namespace velmora
