// The one place where built-in codecs plug in: one registration call per
// codec folder.
#include "formats/bmp/bmp.h"
#include "formats/gif/gif.h"
#include "formats/ico/ico.h"
#include "formats/jpeg/jpeg.h"
#include "formats/pcx/pcx.h"
#include "formats/png/png.h"
#include "formats/pxm/pxm.h"
#include "formats/tga/tga.h"
#include "formats/tiff/tiff.h"
#include "formats/tiff/tiff_writer.h"
#include "io/codec.h"

namespace velmora {

void RegisterBuiltInCodecs() {
    RegisterTIFFCodec();
    RegisterTIFFWriter();  // completes the TIFF binding with its save side
    RegisterBMPCodec();
    RegisterICOCodec();
    RegisterJPEGCodec();
    RegisterPNGCodec();
    RegisterGIFCodec();
    RegisterPCXCodec();
    RegisterTGACodec();
    RegisterPXMCodec();
}

}  // namespace velmora
