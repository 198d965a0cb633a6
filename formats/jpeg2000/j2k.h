// JPEG 2000 through OpenJPEG: decoding JP2 files and raw code streams into a
// TIEBitmap (8 bits per sample, or one bit for bilevel grey) and writing a
// bitmap as either container.
#pragma once

#include <cstdint>
#include <string>

namespace velmora {

class TStream;
class TIEBitmap;
class TIOParamsVals;
struct TIEProgressInfo;

// True when the stream holds a JP2 signature box (resp. the SOC and SIZ
// markers of a code stream) at its position; the position is restored.
bool ProbeJP2(TStream& stream);
bool ProbeJ2K(TStream& stream);

// Reads a JP2 file or a code stream from the stream's position. With
// headerOnly only the parameter set is filled. Every failure sets the abort
// flag with a reason (the library's own words included). Never raises.
void DecodeJ2K(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, bool headerOnly,
               TIEProgressInfo& progress);

enum class TIEJ2kContainer : uint8_t { JP2 = 0, CodeStream = 1 };

// Writes an ieRGB24 or ieBW1 bitmap (with its alpha channel as a fourth
// component when the RGB model is written and the alpha is not full).
// Failures set the abort flag with a reason. Never raises.
void EncodeJ2K(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TIEJ2kContainer container,
               TIEProgressInfo& progress);

// The encoder's option text for the parameter set: "rate=" with J2kRate in a
// locale-independent decimal form, then " prg=lrcp" or " prg=rlcp" for
// J2kProgression 0 or 1 (any other value keeps the library's default).
std::string J2kOptionString(const TIOParamsVals& params);

// What the option text asks of the encoder.
struct TIEJ2kEncoding {
    double Rate = 1.0;     // output size over raw size, at least kMinRate
    double Ratio = 0;      // the library's compression ratio; 0 is lossless
    int Progression = -1;  // 0 LRCP, 1 RLCP, -1 the library's default

    static constexpr double kMinRate = 0.01;
};
// Reads an option text; unknown words are ignored, a rate that does not
// parse keeps the default (lossless).
TIEJ2kEncoding ParseJ2kOptions(const std::string& options);

}  // namespace velmora
