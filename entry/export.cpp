// The library's only exported symbol.
#include "velmora.h"

#include "entry/convert.h"

extern "C" VELMORA_API void VELMORA_CALL ConvertImage(const char* InputFile, const char* OutputFile,
                                                      int32_t NewWidth, int32_t NewHeight, int32_t Rotation,
                                                      int32_t ColorMode, int32_t Quality,
                                                      int32_t PageNumber) {
    // Nothing may escape into the host: every failure is swallowed here.
    try {
        velmora::TIEConvertRequest rq;
        rq.InputFile = InputFile ? InputFile : "";
        rq.OutputFile = OutputFile ? OutputFile : "";
        rq.NewWidth = NewWidth;
        rq.NewHeight = NewHeight;
        rq.Rotation = Rotation;
        rq.ColorMode = ColorMode;
        rq.Quality = Quality;
        rq.PageNumber = PageNumber;
        velmora::RunConversion(rq);
    } catch (...) {
    }
}
