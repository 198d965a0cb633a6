/* Velmora image conversion library: the exported entry point.
 *
 * ConvertImage reads InputFile (its format found from its content), turns and
 * resizes the image on request, applies the colour mode and quality options of
 * the output format, and writes OutputFile in the format its extension names.
 * A multi-page TIFF input is split into "<name>-page-<n><ext>" files.
 *
 * Paths are zero-terminated UTF-8 strings; in the 32-bit Windows DLL
 * (VelmoraDLL.dll) they are UTF-16 strings or 8-bit strings in the system code
 * page, tried in that order. The function reports nothing: when
 * the input does not exist it shows one message ("The file "<path>" not
 * found."), every other failure is silent and leaves no partial output.
 */
#ifndef VELMORA_H
#define VELMORA_H

#include <stdint.h>

#if defined(_WIN32)
/* The DLL's module-definition file exports the function by its plain name. */
#define VELMORA_CALL __stdcall
#define VELMORA_API
typedef const void* VelmoraPath; /* const wchar_t* or const char* */
#else
#define VELMORA_CALL
#define VELMORA_API __attribute__((visibility("default")))
typedef const char* VelmoraPath;
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* NewWidth, NewHeight: NewWidth > 0 and NewHeight > 0 resize to exactly that
 *   size; NewWidth > 0 and NewHeight == 0 make the longer side NewWidth and
 *   keep the proportion; anything else keeps the size.
 * Rotation: 0 none, 1 turn by 90 degrees, 2 by 270, 3 by 180 (counter-
 *   clockwise), 4 as the EXIF orientation says.
 * ColorMode: 1..7, the colour model of JPEG, JPEG 2000 and TIFF output
 *   (TIFF: 1 white-is-zero, 2 black-is-zero, 3 RGB, 4 palette, 5 CMYK,
 *   6 YCbCr, 7 CIE L*a*b*); other values keep the model read.
 * Quality: 0..100 JPEG quality or JPEG 2000 rate in percent; for TIFF output
 *   1..10 selects the compression (1 none, 2 Huffman, 3 Fax3, 4 Fax3 2-D,
 *   5 Fax4, 6 LZW, 7 JPEG, 8 PackBits, 9 ZIP, 10 Deflate).
 * PageNumber: 0 converts every page of a multi-page TIFF, n only page n. */
VELMORA_API void VELMORA_CALL ConvertImage(VelmoraPath InputFile, VelmoraPath OutputFile, int32_t NewWidth,
                                           int32_t NewHeight, int32_t Rotation, int32_t ColorMode,
                                           int32_t Quality, int32_t PageNumber);

#ifdef __cplusplus
}
#endif

#endif /* VELMORA_H */
