// The one place where built-in codecs plug in: one registration call per
// codec folder.
#include "io/codec.h"

namespace velmora {

void RegisterJPEGCodec();  // formats/jpeg/jpeg_io.cpp

void RegisterBuiltInCodecs() {
    RegisterJPEGCodec();
}

}  // namespace velmora
