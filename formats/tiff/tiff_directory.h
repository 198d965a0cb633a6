// One image file directory (IFD) of a TIFF structure, held in memory, with the
// rules by which the reader takes values out of it.
//
// Every offset a directory hands out counts from its base (0, or where the
// TIFF header starts in a larger stream). Nothing here trusts the file: every
// value read from an offset is checked against the stream's size first, and
// an array that does not fit counts as absent.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace velmora {

class TStream;

// TIFF field types.
enum TTIFFFieldType : uint16_t {
    ttByte = 1,
    ttAscii = 2,
    ttShort = 3,
    ttLong = 4,
    ttRational = 5,
    ttSByte = 6,
    ttUndefined = 7,
    ttSShort = 8,
    ttSLong = 9,
    ttSRational = 10,
    ttFloat = 11,
    ttDouble = 12,
    ttIFD = 13,
};

// Bytes of one value of a field type; 0 for a type this reader does not know.
int TIFFTypeSize(uint16_t type);

struct TTIFFEntry {
    uint16_t Tag = 0;
    uint16_t Type = 0;
    uint32_t Count = 0;
    // The value field in host order, read as one 32-bit number in the file's
    // byte order: in a big-endian file a SHORT sits in the high 16 bits.
    uint32_t Value = 0;
    uint8_t Raw[4] = {};  // the value field's bytes as stored
};

class TTIFFDirectory {
public:
    bool LittleEndian = true;
    TStream* Stream = nullptr;
    int64_t Base = 0;        // absolute position of the TIFF header
    int64_t StreamSize = 0;  // of Stream, taken when the directory is loaded
    int64_t Offset = 0;      // where the directory itself starts, from Base
    std::vector<TTIFFEntry> Entries;
    bool IsLoaded = false;
    // The first entry with the tag, or null.
    const TTIFFEntry* Find(uint16_t tag) const;
    bool Has(uint16_t tag) const { return Find(tag) != nullptr; }

    // Absent: `def`. SHORT and BYTE values come from their half or byte of
    // the value field (the first element of an array); LONG and the others
    // give the value field itself.
    int64_t ReadInteger(uint16_t tag, int64_t def) const;
    // Element `index` of a SHORT or LONG (or IFD) array; `def` when the tag
    // is absent, of another type, the index is out of range or the value
    // lies outside the stream.
    int64_t ReadElement(uint16_t tag, uint32_t index, int64_t def) const;
    // Every element of a SHORT or LONG array; empty when absent or when the
    // array does not fit in the stream.
    std::vector<uint32_t> ReadArray(uint16_t tag) const;
    // A RATIONAL (or SRATIONAL) element as a double; a zero denominator
    // counts as 1. SHORT and LONG values are taken as they are.
    double ReadRational(uint16_t tag, uint32_t index, double def) const;
    // ASCII text: up to four bytes from the value field (a terminating zero
    // byte stays part of the text); longer texts up to 0xFFFFF bytes from
    // the offset, trailing zero bytes dropped; anything else empty.
    std::string ReadText(uint16_t tag) const;
    // The value field's bytes in file order, `count` of them (1..4 only).
    std::string ReadShortRaw(uint16_t tag) const;
    // UTF-16 text (the last unit is the terminator).
    std::u16string ReadWideText(uint16_t tag) const;
    // count × unit size bytes of any type (value field or offset); empty when
    // they do not fit in the stream.
    std::vector<uint8_t> ReadRaw(uint16_t tag) const;

    // Reads `size` bytes at `offset` (from Base); false when they do not lie
    // inside the stream.
    bool ReadAt(int64_t offset, void* buffer, int64_t size) const;
    // Offset from Base of entry's data, or -1 when the data does not fit in
    // the stream. Data of up to four bytes lives in the entry itself (-2).
    int64_t DataOffset(const TTIFFEntry& entry) const;

    uint16_t Swap16(const uint8_t* p) const;
    uint32_t Swap32(const uint8_t* p) const;
};

// Walks the directory chain that starts at `firstOffset` (from dir.Base, with
// dir.Stream, dir.LittleEndian and dir.Base set by the caller) and loads the
// directory with index `wanted` into `dir` (-1: none, just count). `count`
// receives the number of directories in the chain. A loop, an offset outside
// the stream, a directory with no entries or the directory cap ends the chain.
// True when the wanted directory was loaded. `chain`, when given, receives the
// offset of every counted directory.
bool LoadTIFFDirectory(TTIFFDirectory& dir, int64_t firstOffset, int32_t wanted, int32_t& count,
                       std::vector<int64_t>* chain = nullptr);

// At most this many directories are walked in one chain.
constexpr int32_t kMaxTIFFDirectories = 65536;

}  // namespace velmora
