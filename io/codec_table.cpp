// The one place where built-in codecs plug in: one registration call per
// codec folder.
#include "formats/tiff/tiff.h"
#include "io/codec.h"

namespace velmora {

void RegisterBuiltInCodecs() {
    RegisterTIFFCodec();
}

}  // namespace velmora
