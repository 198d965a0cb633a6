// The one place where built-in codecs plug in: one registration call per
// codec folder.
#include "formats/pcx/pcx.h"
#include "formats/pxm/pxm.h"
#include "formats/tga/tga.h"
#include "io/codec.h"

namespace velmora {

void RegisterJPEGCodec();  // formats/jpeg/jpeg_io.cpp

void RegisterBuiltInCodecs() {
    RegisterJPEGCodec();
    RegisterPCXCodec();
    RegisterTGACodec();
    RegisterPXMCodec();
}

}  // namespace velmora
