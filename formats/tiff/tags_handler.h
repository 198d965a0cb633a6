// The maker note of an EXIF directory: its raw bytes, the device that wrote
// it, and the note rebuilt as a self-contained directory (entry count,
// 12-byte entries, then the values that do not fit in an entry, every offset
// counted from the start of the rebuilt block).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace velmora {

class TStream;

struct TIEEXIFMakerNoteDeviceInfo {
    std::string Signature;      // the bytes a known device's note starts with; empty for others
    uint8_t OffsetMode = 0;     // 0: offsets count from the file's TIFF header; 1: from the note's own header
    uint8_t HasHeader = 0;      // the note carries a TIFF header of its own
    uint8_t Header[8] = {};     // that header
    uint8_t ByteOrderMode = 0;  // 0 the file's, 1 the note's header, 2 little-endian, 3 big-endian
};

class TIETagsHandler {
public:
    void Clear() { *this = TIETagsHandler{}; }
    void Assign(const TIETagsHandler& other) { *this = other; }
    // Reads `count` bytes at the stream position: the maker note that
    // starts at `noteOffset` as the file counts offsets. A note whose
    // directory fails its checks leaves the handler empty.
    void Load(TStream& stream, int64_t count, bool fileLittleEndian, int64_t noteOffset);

    bool Empty() const { return m_raw.empty(); }
    const std::vector<uint8_t>& Raw() const { return m_raw; }
    const TIEEXIFMakerNoteDeviceInfo& Device() const { return m_device; }
    // Entry count, entries with tag, type, count and moved offsets
    // little-endian; values kept in an entry, and the moved values, stay in
    // the note's byte order (LittleEndian()).
    const std::vector<uint8_t>& Rebuilt() const { return m_rebuilt; }
    bool LittleEndian() const { return m_littleEndian; }
    // The note as it is written at `noteOffset` (from the TIFF header) of a
    // file in the given byte order: signature, own header (first directory
    // at 8), entry count, entries, next offset 0, then the values that do not
    // fit in an entry, each at an even position. Empty when nothing was
    // rebuilt.
    std::vector<uint8_t> Save(int64_t noteOffset, bool fileLittleEndian) const;

private:
    std::vector<uint8_t> m_raw;
    TIEEXIFMakerNoteDeviceInfo m_device;
    std::vector<uint8_t> m_rebuilt;
    bool m_littleEndian = true;
};

}  // namespace velmora
