// The directory editor on hostile files: loading must end with bounded
// memory whatever the offsets say, and what it writes must load again with
// as many directories.
#include <cstddef>
#include <cstdint>

#include "formats/tiff/tiff_handler.h"
#include "io/stream.h"

using namespace velmora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    TIEMemStream stream(data, int64_t(size));
    TIETIFFHandler handler(stream);
    if (handler.DirectoryCount() == 0) return 0;
    TMemoryStream out;
    if (!handler.SaveToStream(out)) return 0;
    out.SetPosition(0);
    TIETIFFHandler again(out);
    if (again.DirectoryCount() != handler.DirectoryCount()) __builtin_trap();
    return 0;
}
