// How a built-in codec plugs into the I/O layer.
//
// Each codec folder provides one registration function (e.g.
// RegisterBMPCodec) that registers a TIECodecBinding for each kind it
// handles and the content tests of the detection chain it owns;
// io/codec_table.cpp calls them all at start-up. A kind without a binding is
// read and written by nobody: the dispatch sets Aborted.
#pragma once

#include <cstdint>

#include "io/file_kind.h"

namespace velmora {

class TStream;
class TIEBitmap;
class TIOParamsVals;
class TIEImageIO;
struct TIEProgressInfo;

// One call of a codec. The stream stands at the start of the image (behind an
// 8192-byte buffered reader unless the binding reads directly).
struct TIECodecContext {
    TStream& Stream;
    TIEBitmap& Bitmap;
    TIOParamsVals& Params;
    TIEProgressInfo& Progress;
    bool HeaderOnly = false;   // loads: fill the parameters only
    TIEImageIO* IO = nullptr;  // the calling I/O object (null for page loaders)
};

// The 12-byte block that stream saves with headers put before the image.
enum class TIEStreamHeader : uint8_t { None, TIFF, PCX, JFIF };

struct TIECodecBinding {
    TIEFileKind Kind = fkUnknown;
    // Decodes one image (or, with HeaderOnly, its parameters). Reports failure
    // through the progress record's abort flag. Transparency ends up in the
    // bitmap's alpha channel. May be null (kind not readable).
    void (*Load)(TIECodecContext& ctx) = nullptr;
    // Encodes the bitmap; may be null (kind not writable). Brings the bitmap
    // to the layouts the format stores itself.
    void (*Save)(TIECodecContext& ctx) = nullptr;
    // Number of images in the stream for the page loader; null when the kind
    // reports it through ImageCount after a load (or has one image).
    int32_t (*PageCount)(TStream& stream) = nullptr;
    TIEStreamHeader Header = TIEStreamHeader::None;
    bool DirectRead = false;  // the codec buffers its own reads
};

void RegisterCodec(const TIECodecBinding& binding);
// The binding of a kind, or null.
const TIECodecBinding* FindCodec(TIEFileKind kind);
// The binding of a kind as registered so far, without running the built-in
// registration first: for registration functions that complete a binding
// another one started (FindCodec from there would wait for itself).
const TIECodecBinding* FindRegisteredCodec(TIEFileKind kind);

// The content tests that codecs own, in the detection chain.
enum class TIEContentTest : uint8_t {
    TIFF,           // a TIFF header with a readable first directory
    CameraRawTIFF,  // a TIFF-structured camera raw file
    HDP,            // HD Photo
    ICO,
    CUR,
    TGA,
    PXM,
    DCX,
    WMF,
    EMF,
    PSD,
    JPEGSearch,  // a JPEG start of image within the first 150 bytes
    CameraRaw,   // any other camera raw file
    Count
};
using TIEContentTestProc = bool (*)(TStream& stream);
void RegisterContentTest(TIEContentTest test, TIEContentTestProc proc);
// Runs a registered test; false when none is registered. Never raises and
// restores the stream position.
bool RunContentTest(TIEContentTest test, TStream& stream);
bool HasContentTest(TIEContentTest test);

// Registers every built-in codec once (called before any dispatch).
void EnsureCodecsRegistered();

}  // namespace velmora
