// The DCX container: the signature, a table of 32-bit page offsets ended by a
// zero entry, then the pages, each a complete PCX image. Offsets count from
// the start of the container.
#include <algorithm>
#include <vector>

#include "formats/params.h"
#include "formats/pcx/pcx.h"
#include "io/progress.h"
#include "io/stream.h"
#include "io/stream_util.h"

namespace velmora {

namespace {

// Streams this large can hold any 32-bit offset.
constexpr int64_t kAnyOffset = int64_t(1) << 32;

struct TDcxTable {
    std::vector<uint32_t> offsets;
    std::vector<int64_t> lengths;  // each page up to the next larger offset, or the end
};

// Reads the table of the DCX at the stream's position; false unless the
// signature is there and every offset lies inside the stream.
bool ReadTable(TStream& stream, TDcxTable& table) {
    TStreamPositionGuard guard(stream);
    const int64_t size = stream.Size() - guard.Start();
    uint32_t magic = 0;
    if (!ReadLE(stream, magic) || magic != kDcxMagic) return false;
    table.offsets.clear();
    for (int32_t i = 0; i < kDcxMaxPages; ++i) {
        uint32_t offset = 0;
        if (!ReadLE(stream, offset) || offset == 0) break;
        if (size < kAnyOffset && int64_t(offset) >= size) return false;
        table.offsets.push_back(offset);
    }
    table.lengths.clear();
    for (const uint32_t offset : table.offsets) {
        int64_t end = size;
        for (const uint32_t other : table.offsets)
            if (other > offset) end = std::min<int64_t>(end, other);
        table.lengths.push_back(end - offset);
    }
    return true;
}

}  // namespace

bool ProbeDCX(TStream& stream) {
    TDcxTable table;
    return ReadTable(stream, table);
}

int32_t DcxPageCount(TStream& stream) {
    TDcxTable table;
    return ReadTable(stream, table) ? int32_t(table.offsets.size()) : 0;
}

void DecodeDCX(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, bool headerOnly,
               TIEProgressInfo& progress) {
    const int64_t start = stream.Position();
    TDcxTable table;
    if (!ReadTable(stream, table) || table.offsets.empty()) {
        progress.Abort();  // not a DCX, or one without pages
        return;
    }
    const int32_t count = int32_t(table.offsets.size());
    const int32_t index = std::clamp(params.DcxPageIndex, 0, count - 1);
    params.SetImageIndex(index);
    stream.SetPosition(start + table.offsets[size_t(index)]);
    DecodePCX(stream, bitmap, params, headerOnly, progress, table.lengths[size_t(index)]);
    params.ImageCount = count;
}

void EncodeDCX(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TIEProgressInfo& progress) {
    const int64_t start = stream.Position();
    TDcxTable table;
    if (stream.Size() > start && !ReadTable(stream, table)) {
        progress.Abort();  // something else is there: leave it alone
        return;
    }
    const int32_t pages = int32_t(table.offsets.size());
    if (pages >= kDcxMaxPages) {
        progress.Abort();  // the table is full
        return;
    }
    // Past the end appends; nothing is ever dropped.
    const int32_t insertAt = std::clamp(params.DcxPageIndex, 0, pages);

    TMemoryStream file;
    WriteLE<uint32_t>(file, kDcxMagic);
    const int64_t tablePos = file.Position();
    std::vector<uint32_t> offsets;
    file.SetSize(tablePos + 4 * int64_t(pages + 2));
    file.SetPosition(tablePos + 4 * int64_t(pages + 2));
    std::vector<uint8_t> page;
    for (int32_t p = 0; p <= pages; ++p) {
        if (file.Size() >= kAnyOffset) {
            progress.Abort();  // offsets are 32-bit
            return;
        }
        if (p == insertAt) {
            offsets.push_back(uint32_t(file.Position()));
            EncodePCX(file, bitmap, params, progress);
            if (progress.Aborted()) return;
        }
        if (p == pages) break;
        offsets.push_back(uint32_t(file.Position()));
        page.resize(size_t(table.lengths[size_t(p)]));
        stream.SetPosition(start + table.offsets[size_t(p)]);
        stream.ReadBuffer(page.data(), int64_t(page.size()));
        file.WriteBuffer(page.data(), int64_t(page.size()));
    }
    if (file.Size() >= kAnyOffset) {
        progress.Abort();
        return;
    }
    file.SetPosition(tablePos);
    for (const uint32_t offset : offsets) WriteLE(file, offset);

    stream.SetSize(start);
    stream.SetPosition(start);
    if (stream.Write(file.Data(), file.Size()) != file.Size()) progress.Abort();
}

}  // namespace velmora
