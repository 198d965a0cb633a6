// The one place where built-in codecs plug in: one registration call per
// codec folder.
#include "io/codec.h"

namespace velmora {

void RegisterPNGCodec();
void RegisterGIFCodec();

void RegisterBuiltInCodecs() {
    RegisterPNGCodec();
    RegisterGIFCodec();
}

}  // namespace velmora
