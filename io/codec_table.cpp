// The one place where built-in codecs plug in: one registration call per
// codec folder.
#include "formats/tiff/tiff_writer.h"
#include "io/codec.h"

namespace velmora {

void RegisterBuiltInCodecs() {
    RegisterTIFFWriter();
}

}  // namespace velmora
