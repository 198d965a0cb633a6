// The format table: one row per file kind, declared in the kind's codec
// folder. Everything the I/O layer, the conversion and the command-line tool
// know of a format comes from its row: the registry entry, the fixed save
// list, the content tests and their places in the detection chain, the codec,
// the conversion's options and the tool's name for it.
//
// A codec folder defines its rows in one array and names the function that
// returns them in its CMakeLists.txt (velmora_format_rows); the build lists
// those functions, so adding a format touches no file outside its folder.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "io/file_kind.h"

namespace velmora {

class TStream;
class TIEBitmap;
class TIOParamsVals;
class TIEImageIO;
struct TIEProgressInfo;

// One call of a codec. The stream stands at the start of the image (behind an
// 8192-byte buffered reader unless the row reads directly).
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

// The first bytes of a stream, read once for every content test.
struct TIESniff {
    const uint8_t* Bytes = nullptr;
    size_t Count = 0;  // bytes read (at most kSniffBytes)
    int64_t Size = 0;  // bytes from the start position to the stream's end

    static constexpr size_t kSniffBytes = 256;
    // The first `n` bytes as text, up to the first zero byte.
    std::string Text(size_t n) const;
    bool StartsWith(const void* magic, size_t n) const;
    bool Has(size_t offset, const void* magic, size_t n) const;
};

// A content test: true when the stream (at its start position, which the
// chain restores afterwards) holds this kind. Never reads more than a bounded
// number of bytes; may raise (the chain then ends with fkUnknown).
using TIEContentTestProc = bool (*)(TStream& stream, const TIESniff& head);

// Places in the detection chain; tests run in ascending order.
namespace detect_order {
constexpr int kJFIFBlock = 10;  // a stream save's "JFIF" block
constexpr int kGIF = 20;
constexpr int kPCX2Block = 30;  // a stream save's "PCX2" block
constexpr int kPCXBlock = 40;   // the older "PCX" block
constexpr int kBMP = 50;
constexpr int kPCX = 60;
constexpr int kTIFFBlock = 70;  // a stream save's "TIFF" block
constexpr int kHDP = 80;
constexpr int kTIFF = 90;
constexpr int kPNG = 100;
constexpr int kDICOM = 110;
constexpr int kICO = 120;
constexpr int kCUR = 130;
constexpr int kTGA = 140;
constexpr int kPXM = 150;
constexpr int kJP2 = 160;
constexpr int kJ2K = 170;
constexpr int kAVI = 180;
constexpr int kDCX = 190;
constexpr int kWMF = 200;
constexpr int kEMF = 210;
constexpr int kPSD = 220;
constexpr int kJPEGSearch = 260;
constexpr int kPlugIns = 270;  // the registry's TryFunctions run here
constexpr int kCameraRaw = 280;
}  // namespace detect_order

struct TIEContentTestRow {
    int Order = 0;  // 0: no test
    TIEContentTestProc Test = nullptr;
};

// One line of `velmora info` beyond the common fields (also in --json).
struct TIEDetail {
    std::string Name;
    std::string Value;
};

// Reads the images of one open multi-image stream, one at a time and in any
// order, keeping what it learnt of the stream between them (directory
// offsets, a composition canvas), so that no page walks the file from the
// start again.
class TIEPageReader {
public:
    virtual ~TIEPageReader() = default;
    // The number of images (0 when the stream is not of the kind).
    virtual int32_t Count() = 0;
    // Decodes image `index` (or, with ctx.HeaderOnly, its parameters). The
    // context's stream is the one the reader was opened on.
    virtual void Load(int32_t index, TIECodecContext& ctx) = 0;
    // How long image `index` is shown, in milliseconds (animation frames).
    virtual int32_t Delay(int32_t /*index*/, const TIOParamsVals& /*params*/) { return 100; }
};

struct TIEFormatRow {
    TIEFileKind Kind = fkUnknown;
    const char* Name = "";  // the tool's name for the kind ("TIFF"), also in messages

    // The registry entry (RegistryOrder 0: the kind has none).
    const char* Description = "";
    const char* Extensions = "";  // upper case, no dots, separated by ';'
    uint16_t DialogPages = 0;
    int RegistryOrder = 0;
    bool Readable = false;  // the registry's capability marks
    bool Writable = false;

    // The fixed list that saving by file name consults first: lower-case
    // extensions with their dots, each followed by a dot (".jpg.jpeg."), and
    // the row's place in that list (0: not in it).
    const char* SaveExtensions = "";
    int SaveOrder = 0;

    // LoadPagesFromFile runs the page loop for the row's registry extensions.
    bool PagesByExtension = false;

    TIEContentTestRow Tests[3] = {};

    // The codec. Load decodes one image (ImageIndex selects it) or, with
    // HeaderOnly, its parameters; Save encodes the bitmap. Either may be null.
    void (*Load)(TIECodecContext& ctx) = nullptr;
    void (*Save)(TIECodecContext& ctx) = nullptr;
    // Number of images, for kinds that hold several (null: one, or the
    // decoder reports ImageCount).
    int32_t (*PageCount)(TStream& stream) = nullptr;
    // A page reader of the kind's own (null: Load with the image index set).
    std::unique_ptr<TIEPageReader> (*OpenPages)(TStream& stream) = nullptr;
    TIEStreamHeader Header = TIEStreamHeader::None;
    bool DirectRead = false;  // the codec buffers its own reads

    // The largest plausible ratio of decoded pixel bytes to file bytes for the
    // image the header pass described (its compression, depth). The load frame
    // refuses a large image whose file is too small to hold it. Null or 0: no
    // bound (only the pixel limit applies).
    double (*MaxExpansion)(const TIOParamsVals& header) = nullptr;

    // Puts the conversion's ColorMode and Quality into the format's group for
    // an output of this kind (lowerExt with its dot).
    void (*ApplyOptions)(TIOParamsVals& params, const std::string& lowerExt, int32_t colorMode,
                         int32_t quality) = nullptr;

    // Lines of `velmora info` of the kind's own (a TIFF's tags, a DICOM
    // file's modality). The stream stands at the file's start.
    void (*Details)(TStream& stream, const TIOParamsVals& params, std::vector<TIEDetail>& out) = nullptr;
};

// Adds a row, or replaces the row of the same kind. A row with a registry
// place gets a registry entry when its kind has none yet.
void RegisterFormatRow(const TIEFormatRow& row);
// Removes the row of a kind (its registry entry stays).
void UnregisterFormatRow(TIEFileKind kind);
// The row of a kind, or null. The address stays valid until the row is
// replaced or removed.
const TIEFormatRow* FindFormatRow(TIEFileKind kind);
// Every row, in registration order.
std::vector<const TIEFormatRow*> FormatRows();

// The kind SaveImageFile writes for a file name by the fixed save list, or fkUnknown.
TIEFileKind SaveKindOfExtension(const std::string& extension);
// The kind whose page loop LoadPagesFromFile runs for an extension, or fkUnknown.
TIEFileKind PageKindOfExtension(const std::string& extension);
// The row's name, or "unknown".
const char* KindName(TIEFileKind kind);

// A page reader over `stream` for `kind` (the row's own, or one that calls the
// row's Load with the image index set); null when the kind has no loader.
std::unique_ptr<TIEPageReader> OpenPageReader(TStream& stream, TIEFileKind kind);

// Registers the built-in rows once (called before any dispatch).
void EnsureFormatsRegistered();

}  // namespace velmora
