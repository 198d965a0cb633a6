// PCX and DCX in the I/O layer.
#include <cstring>

#include "formats/pcx/pcx.h"
#include "io/codec.h"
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

}  // namespace

void RegisterPCXCodec() {
    TIECodecBinding pcx;
    pcx.Kind = fkPCX;
    pcx.Load = LoadPCX;
    pcx.Save = SavePCX;
    pcx.Header = TIEStreamHeader::PCX;
    RegisterCodec(pcx);

    TIECodecBinding dcx;
    dcx.Kind = fkDCX;
    dcx.Load = LoadDCX;
    dcx.Save = SaveDCX;
    dcx.PageCount = DcxPageCount;
    RegisterCodec(dcx);

    RegisterContentTest(TIEContentTest::DCX, ProbeDCX);
}

}  // namespace velmora
