// Camera raw files through LibRaw: the sensor data of digital cameras (CR2,
// NEF, CRW, RAF, MRW, DNG, headerless sensor dumps LibRaw knows by their size
// and the rest of LibRaw's list) developed into an RGB image.
//
// The development is fixed so that a file converts the same everywhere: the
// camera's white balance (the group's RawAutoWhiteBalance asks for LibRaw's
// grey-world estimate instead), sRGB primaries with the sRGB tone curve, no
// automatic brightening (the white level of the file maps to 255), LibRaw's
// default interpolation. The result is ieRGB24, or ieRGB48 when the parameter
// set asks for the native pixel format; the orientation the file records is
// applied, so the bitmap stands upright.
//
// Every operation reports failure through the progress record, with LibRaw's
// own words.
#pragma once

namespace velmora {

class TStream;
class TIEBitmap;
class TIOParamsVals;
struct TIEProgressInfo;

// Decodes the camera raw file that starts at the stream's position (its end is
// the stream's end). With `headerOnly` fills the parameters only: the size of
// the developed image, the camera, exposure and capture time in the EXIF
// fields. With the parameter set's LoadExifThumbnail on, the embedded preview
// is decoded instead of the sensor data.
void DecodeCameraRaw(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, bool headerOnly,
                     TIEProgressInfo& progress);

// True when LibRaw identifies the stream as a camera raw file. Reads the
// headers only; the position is restored.
bool ProbeCameraRaw(TStream& stream);

}  // namespace velmora
