// ZSoft PCX images (1-, 2-, 4- and 8-bit palette images, 2- to 4-plane
// EGA-style images, 24-bit three-plane and 32-bit four-plane images; raw or
// run-length encoded) and the DCX container, a table of offsets to up to 1024
// PCX pages.
//
// Every operation reports failure through the progress record's abort flag.
#pragma once

#include <cstdint>

namespace velmora {

class TStream;
class TIEBitmap;
class TIOParamsVals;
struct TIEProgressInfo;

// The DCX signature, 987654321.
constexpr uint32_t kDcxMagic = 0x3ADE68B1;
// Pages a DCX table may list.
constexpr int32_t kDcxMaxPages = 1024;

// Decodes the PCX image at the stream's position, `length` bytes long with
// its header (an 8-bit image's palette is the last 768 of them).
void DecodePCX(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, bool headerOnly,
               TIEProgressInfo& progress, int64_t length);
// Writes one PCX image at the stream's position. The depth follows the
// parameter set when it was read from a PCX (or set by the caller), else the
// bitmap's layout; BitsPerSample and SamplesPerPixel receive the depth written.
void EncodePCX(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TIEProgressInfo& progress);

// True for the DCX signature followed by a table whose offsets all lie inside
// the stream; the position is restored.
bool ProbeDCX(TStream& stream);
// Entries of the page table (0 when the stream is no DCX); position restored.
int32_t DcxPageCount(TStream& stream);
// Decodes page DcxPageIndex (clamped to the pages there are, and stored back
// as the image index); ImageCount receives the number of pages.
void DecodeDCX(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, bool headerOnly,
               TIEProgressInfo& progress);
// Rewrites the DCX held in the stream from its position on with the bitmap
// inserted as page DcxPageIndex (appended when the index is past the end). An
// empty stream receives a DCX of one page.
void EncodeDCX(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TIEProgressInfo& progress);

}  // namespace velmora
