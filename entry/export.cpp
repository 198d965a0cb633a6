// The library's only exported symbol.
#include "velmora.h"

#include "entry/convert.h"
#include "platform/platform.h"

extern "C" VELMORA_API void VELMORA_CALL ConvertImage(VelmoraPath InputFile, VelmoraPath OutputFile,
                                                      int32_t NewWidth, int32_t NewHeight, int32_t Rotation,
                                                      int32_t ColorMode, int32_t Quality,
                                                      int32_t PageNumber) {
    // Nothing may escape into the host: every failure is swallowed here.
    try {
        // Fields not set below keep their defaults: no streams, no OnPage callback and OneDocument
        // false, so a multi-page TIFF input is written as one file per page.
        velmora::TIEConvertRequest rq;
        velmora::platform::ReadPathArguments(InputFile, OutputFile, rq.InputFile, rq.OutputFile);
        rq.NewWidth = NewWidth;
        rq.NewHeight = NewHeight;
        rq.Rotation = Rotation;
        rq.ColorMode = ColorMode;
        rq.Quality = Quality;
        rq.PageNumber = PageNumber;
        // The result is dropped; a missing input still shows its message box, as
        // ShowMissingMessage defaults to true.
        velmora::RunConversion(rq);
    } catch (...) {
    }
}
