/*
 * Load reads a maker note's bytes, recognises a known device by the bytes it starts with, takes
 * the note's own 8-byte TIFF header when that device has one, and settles the note's byte order.
 * It then rebuilds the directory into a self-contained block: tag, type and count are stored
 * little-endian, and values too large for an entry are copied to the block's end with offsets
 * counted from its start. Save reverses this for a given file byte order, reversing value units
 * when that order differs from the note's. Any failed check in Load clears the handler, and Save
 * then returns an empty buffer.
 */
#include "formats/tiff/tags_handler.h"

#include <algorithm>
#include <cstring>

#include "formats/tiff/tiff_directory.h"
#include "io/stream.h"
#include "io/stream_util.h"

namespace velmora {

namespace {

// OffsetMode and ByteOrderMode use the codes of TIEEXIFMakerNoteDeviceInfo; Length is how many
// leading bytes precede the own header or directory.
struct TKnownDevice {
    const char* Signature;
    size_t Length;
    uint8_t OffsetMode;
    bool OwnHeader;
    uint8_t ByteOrderMode;
    size_t Match;  // bytes compared; the rest of the signature is kept as the note has it
};

// Only the first entry whose compared bytes match is used.
const TKnownDevice kDevices[] = {
    {"SONY CAM \0\0\0", 12, 0, false, 0, 12},
    {"SONY DSC \0\0\0", 12, 0, false, 0, 12},
    // Nikon's notes with their own TIFF header carry a version in byte 7
    // (0x10 for 2.10, 0 for 2.00): any version is the same layout.
    {"Nikon\0\x02\x10\0\0", 10, 1, true, 1, 7},
    {"QVC\0\0\0", 6, 0, false, 3, 6},
    {"EPSON\0\x01\0", 8, 0, false, 0, 8},
    {"Nikon\0\x01\0", 8, 0, false, 0, 8},
    {"Panasonic\0\0\0", 12, 0, false, 0, 12},
};

}  // namespace

void TIETagsHandler::Load(TStream& stream, int64_t count, bool fileLittleEndian, int64_t noteOffset) {
    Clear();
    if (count <= 0) return;
    const int64_t available = stream.Size() - stream.Position();
    // A count beyond the bytes left in the stream leaves the handler empty without reading.
    if (count > available) return;
    m_raw.resize(size_t(count));
    if (stream.Read(m_raw.data(), count) != count) {
        Clear();
        return;
    }
    size_t start = 0;
    for (const TKnownDevice& d : kDevices) {
        // A note shorter than Match is compared over its own length only, so a truncated note can
        // still match.
        const size_t n = std::min(d.Match, m_raw.size());
        if (std::memcmp(m_raw.data(), d.Signature, n) != 0) continue;
        // For a note shorter than the signature the table's bytes are kept; the size checks below
        // then clear it, e.g. a 5-byte "SONY " gives start 12 and fails 5 < 14.
        if (m_raw.size() >= d.Length)
            m_device.Signature.assign(m_raw.begin(), m_raw.begin() + ptrdiff_t(d.Length));
        else
            m_device.Signature.assign(d.Signature, d.Length);
        m_device.OffsetMode = d.OffsetMode;
        m_device.HasHeader = d.OwnHeader;
        m_device.ByteOrderMode = d.ByteOrderMode;
        start = d.Length;
        break;
    }
    // Mode-1 offsets count from the own header, so its position is kept before start moves past
    // it.
    const size_t headerAt = start;
    if (m_device.HasHeader) {
        if (m_raw.size() < start + 8) {
            Clear();
            return;
        }
        std::memcpy(m_device.Header, m_raw.data() + start, 8);
        start += 8;
    }
    switch (m_device.ByteOrderMode) {
        // 'I' marks Intel (little-endian) order; any other byte is taken as big-endian.
        case 1: m_littleEndian = m_device.Header[0] == 'I'; break;
        case 2: m_littleEndian = true; break;
        case 3: m_littleEndian = false; break;
        default: m_littleEndian = fileLittleEndian;
    }
    auto get16 = [&](size_t at) { return m_littleEndian ? LoadLE16(&m_raw[at]) : LoadBE16(&m_raw[at]); };
    auto get32 = [&](size_t at) { return m_littleEndian ? LoadLE32(&m_raw[at]) : LoadBE32(&m_raw[at]); };
    if (m_raw.size() < start + 2) {
        Clear();
        return;
    }
    const uint16_t entries = get16(start);
    // At most 256 entries, and every 12-byte entry must lie inside the note: 3 entries need 38
    // bytes after start.
    if (entries > 256 || m_raw.size() < start + 2 + size_t(entries) * 12) {
        Clear();
        return;
    }
    m_rebuilt.resize(2 + size_t(entries) * 12);
    StoreLE16(m_rebuilt.data(), entries);
    for (size_t i = 0; i < entries; ++i) {
        const size_t at = start + 2 + i * 12;
        uint8_t* out = m_rebuilt.data() + 2 + i * 12;
        const uint16_t type = get16(at + 2);
        const uint32_t n = get32(at + 4);
        StoreLE16(out, get16(at));
        StoreLE16(out + 2, type);
        const int64_t bytes = int64_t(n) * TIFFTypeSize(type);
        // Values of up to 4 bytes sit in the entry itself and are copied as they are.
        if (bytes <= 4) {
            StoreLE32(out + 4, n);
            std::memcpy(out + 8, &m_raw[at + 8], 4);
            continue;
        }
        const int64_t value = get32(at + 8);
        // Mode 1: an offset of 8 in a Nikon note (own header at 10) points to note byte 18;
        // otherwise the file-relative offset minus noteOffset gives the note-relative one.
        const int64_t where = m_device.OffsetMode == 1 ? value + int64_t(headerAt) : value - noteOffset;
        // Written as a subtraction so that where + bytes cannot overflow.
        if (where < 0 || where > int64_t(m_raw.size()) || bytes > int64_t(m_raw.size()) - where) {
            // A value outside the note.
            StoreLE32(out + 4, 0);
            StoreLE32(out + 8, 0);
            continue;
        }
        StoreLE32(out + 4, n);
        // The values go at the current end of the block.
        StoreLE32(out + 8, uint32_t(m_rebuilt.size()));
        // `out` may move: the entry is complete before the values are appended.
        m_rebuilt.insert(m_rebuilt.end(), m_raw.begin() + where, m_raw.begin() + where + bytes);
    }
}

}  // namespace velmora

namespace velmora {

namespace {

// Reverses every unit of `n` values of `type` in place (byte-order change).
void SwapUnits(uint8_t* p, uint16_t type, uint32_t n) {
    int unit = TIFFTypeSize(type);
    // A rational is two 4-byte numbers, so n rationals are reversed as 2n units of 4.
    if (type == ttRational || type == ttSRational) unit = 4, n *= 2;
    if (unit <= 1) return;
    for (uint32_t i = 0; i < n; ++i) std::reverse(p + size_t(i) * unit, p + size_t(i + 1) * unit);
}

}  // namespace

std::vector<uint8_t> TIETagsHandler::Save(int64_t noteOffset, bool fileLittleEndian) const {
    if (m_rebuilt.size() < 2) return {};
    bool little = fileLittleEndian;
    switch (m_device.ByteOrderMode) {
        case 1: little = m_device.Header[0] == 'I'; break;
        case 2: little = true; break;
        case 3: little = false; break;
        default: break;
    }
    // The rebuilt values kept the note's order, so they are reversed only when the output order
    // differs.
    const bool swap = little != m_littleEndian;
    auto put16 = [&](uint8_t* p, uint16_t v) { little ? StoreLE16(p, v) : StoreBE16(p, v); };
    auto put32 = [&](uint8_t* p, uint32_t v) { little ? StoreLE32(p, v) : StoreBE32(p, v); };

    std::vector<uint8_t> out(m_device.Signature.begin(), m_device.Signature.end());
    const size_t headerAt = out.size();
    if (m_device.HasHeader) {
        // "II" or "MM", 42, then the first directory at 8, right after this header.
        uint8_t h[8] = {uint8_t(little ? 'I' : 'M'), uint8_t(little ? 'I' : 'M')};
        put16(h + 2, 42);
        put32(h + 4, 8);
        out.insert(out.end(), h, h + 8);
    }
    const uint16_t entries = LoadLE16(m_rebuilt.data());
    const size_t dirAt = out.size();
    // The extra 4 zero bytes are the next-directory offset.
    out.resize(dirAt + 2 + size_t(entries) * 12 + 4, 0);
    put16(&out[dirAt], entries);
    for (size_t i = 0; i < entries; ++i) {
        const uint8_t* in = &m_rebuilt[2 + i * 12];
        const uint16_t type = LoadLE16(in + 2);
        const uint32_t n = LoadLE32(in + 4);
        uint8_t* e = &out[dirAt + 2 + i * 12];
        put16(e, LoadLE16(in));
        put16(e + 2, type);
        put32(e + 4, n);
        const int64_t bytes = int64_t(n) * TIFFTypeSize(type);
        if (bytes <= 4) {
            std::memcpy(e + 8, in + 8, 4);
            if (swap) SwapUnits(e + 8, type, n);
            continue;
        }
        const uint32_t from = LoadLE32(in + 8);
        // A value that would run past the block is written with count 0.
        if (int64_t(from) + bytes > int64_t(m_rebuilt.size())) {
            put32(e + 4, 0);
            continue;
        }
        // Each value starts at an even position.
        if (out.size() & 1) out.push_back(0);
        const size_t at = out.size();
        out.insert(out.end(), m_rebuilt.begin() + from, m_rebuilt.begin() + from + bytes);
        if (swap) SwapUnits(&out[at], type, n);
        // `e` may have moved with the insertion.
        e = &out[dirAt + 2 + i * 12];
        // Mode 1 counts from the own header (at 40 with header at 10 gives 30); otherwise
        // noteOffset makes it relative to the file's TIFF header.
        const int64_t offset = m_device.OffsetMode == 1 ? int64_t(at - headerAt) : noteOffset + int64_t(at);
        put32(e + 8, uint32_t(offset));
    }
    return out;
}

}  // namespace velmora
