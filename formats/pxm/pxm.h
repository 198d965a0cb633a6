// The portable anymap family (PBM, PGM, PPM; plain P1-P3 and raw P4-P6, 8 and
// 16 bits) and the wireless bitmap (WBMP type 0).
//
// Every operation reports failure through the progress record's abort flag.
#pragma once

namespace velmora {

class TStream;
class TIEBitmap;
class TIOParamsVals;
struct TIEProgressInfo;

// Decodes the anymap at the stream's position. The header's comments go to
// PxmComments. 16-bit samples stay 16-bit (ieGray16, ieRGB48) with
// NativePixelFormat where the bitmap can hold them.
void DecodePXM(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, bool headerOnly,
               TIEProgressInfo& progress);
// Writes a raw anymap (P4, P5 or P6) with PxmComments in its header. The kind
// follows BitsPerSample and SamplesPerPixel when they were read from an anymap
// (or set by the caller), else the bitmap's layout.
void EncodePXM(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TIEProgressInfo& progress);
// True when the first token is P1..P6 followed by a positive width and
// height; the position is restored.
bool ProbePXM(TStream& stream);

void DecodeWBMP(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, bool headerOnly,
                TIEProgressInfo& progress);
// Writes the bitmap whole as a type 0 WBMP (converted to ieBW1 when needed).
void EncodeWBMP(TStream& stream, TIEBitmap& bitmap, TIEProgressInfo& progress);

}  // namespace velmora
