// PCX and DCX in the I/O layer.
#include <cstring>
#include <span>

#include "formats/pcx/pcx.h"
#include "io/format_table.h"
#include "io/stream.h"
#include "io/stream_util.h"

namespace velmora {

namespace {

constexpr int kBlockSize = 12;

// The length of the PCX image that starts at the stream's position: what the
// stream holds from there, or less when a "PCX2" block of a stream save stands
// right in front of it and gives the image's own length (the stream may hold
// more after it, and an 8-bit image's palette ends the image, not the stream).
int64_t ImageLength(TStream& stream) {
    const int64_t pos = stream.Position();
    int64_t length = stream.Size() - pos;
    if (pos < kBlockSize) return length;
    uint8_t block[kBlockSize];
    stream.SetPosition(pos - kBlockSize);
    const bool full = ReadExact(stream, block, kBlockSize);
    stream.SetPosition(pos);
    if (full && std::memcmp(block, "PCX2\0\0\0\0", 8) == 0)
        length = std::min<int64_t>(length, LoadLE32(block + 8));
    return length;
}

void LoadPCX(TIECodecContext& ctx) {
    DecodePCX(ctx.Stream, ctx.Bitmap, ctx.Params, ctx.HeaderOnly, ctx.Progress, ImageLength(ctx.Stream));
}

void SavePCX(TIECodecContext& ctx) { EncodePCX(ctx.Stream, ctx.Bitmap, ctx.Params, ctx.Progress); }

void LoadDCX(TIECodecContext& ctx) {
    DecodeDCX(ctx.Stream, ctx.Bitmap, ctx.Params, ctx.HeaderOnly, ctx.Progress);
}

void SaveDCX(TIECodecContext& ctx) { EncodeDCX(ctx.Stream, ctx.Bitmap, ctx.Params, ctx.Progress); }

// A run byte and a value byte give up to 63 bytes.
double MaxExpansion(const TIOParamsVals&) { return 32; }

const TIEFormatRow kRows[] = {
    {
        .Kind = fkPCX,
        .Name = "PCX",
        .Description = "PCX - PaintBrush",
        .Extensions = "PCX",
        .DialogPages = 64,
        .RegistryOrder = 4,
        .Readable = true,
        .Writable = true,
        .SaveExtensions = ".pcx.",
        .SaveOrder = 4,
        .Tests = {{detect_order::kPCX2Block,
                   [](TStream&, const TIESniff& h) { return h.Size > 12 && h.Text(5) == "PCX2"; }},
                  {detect_order::kPCXBlock,
                   [](TStream&, const TIESniff& h) { return h.Size > 4 && h.Text(4) == "PCX"; }},
                  {detect_order::kPCX,
                   [](TStream&, const TIESniff& h) {
                       return h.Size > 128 && h.Count >= 2 && h.Bytes[0] == 0x0A && h.Bytes[1] <= 5;
                   }}},
        .Load = LoadPCX,
        .Save = SavePCX,
        .Header = TIEStreamHeader::PCX,
        .MaxExpansion = MaxExpansion,
    },
    {
        .Kind = fkDCX,
        .Name = "DCX",
        .Description = "Multipage PCX",
        .Extensions = "DCX",
        .RegistryOrder = 20,
        .Readable = true,
        .Writable = true,
        .SaveExtensions = ".dcx.",
        .SaveOrder = 5,
        .PagesByExtension = true,
        .Tests = {{detect_order::kDCX, [](TStream& s, const TIESniff&) { return ProbeDCX(s); }}},
        .Load = LoadDCX,
        .Save = SaveDCX,
        .PageCount = DcxPageCount,
        .MaxExpansion = MaxExpansion,
    },
};

}  // namespace

std::span<const TIEFormatRow> PCXFormatRows() { return kRows; }

}  // namespace velmora
