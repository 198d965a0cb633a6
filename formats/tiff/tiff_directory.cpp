/*
 * Reads TIFF image file directories from a stream and answers typed queries about their 12-byte
 * entries. LoadTIFFDirectory walks the chain of directories from a given offset, counts them and
 * decodes the entries of the one asked for. The Read accessors then look entries up by tag and
 * fetch values either from the 4-byte value field or from the offset it holds. Every position is
 * taken relative to Base and checked against StreamSize, and reads move the stream. Stream, Base
 * and LittleEndian must be set before loading; loading sets StreamSize itself.
 */
#include "formats/tiff/tiff_directory.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "io/stream.h"
#include "io/stream_util.h"

namespace velmora {

namespace {

// Longest text, in bytes, that ReadText and ReadWideText will read from an offset; longer fields
// read as empty.
constexpr int64_t kMaxTextLength = 0xFFFFF;
constexpr int64_t kEntrySize = 12;

}  // namespace

// Bytes per value of a TIFF field type; 0 for an unlisted type, which DataOffset turns into "does
// not fit".
int TIFFTypeSize(uint16_t type) {
    switch (type) {
        case ttByte:
        case ttAscii:
        case ttSByte:
        case ttUndefined: return 1;
        case ttShort:
        case ttSShort: return 2;
        case ttLong:
        case ttSLong:
        case ttFloat:
        case ttIFD: return 4;
        case ttRational:
        case ttSRational:
        case ttDouble: return 8;
        default: return 0;
    }
}

uint16_t TTIFFDirectory::Swap16(const uint8_t* p) const { return LittleEndian ? LoadLE16(p) : LoadBE16(p); }

uint32_t TTIFFDirectory::Swap32(const uint8_t* p) const { return LittleEndian ? LoadLE32(p) : LoadBE32(p); }

// Linear search; with duplicate tags the first entry wins.
const TTIFFEntry* TTIFFDirectory::Find(uint16_t tag) const {
    for (const TTIFFEntry& e : Entries)
        if (e.Tag == tag) return &e;
    return nullptr;
}

bool TTIFFDirectory::ReadAt(int64_t offset, void* buffer, int64_t size) const {
    if (!Stream || offset < 0 || size < 0) return false;
    const int64_t at = Base + offset;
    // The two bounds are checked apart so at + size is never formed and cannot overflow; a zero
    // size then succeeds without moving the stream.
    if (at < 0 || at > StreamSize || size > StreamSize - at) return false;
    if (size == 0) return true;
    Stream->SetPosition(at);
    return Stream->Read(buffer, size) == size;
}

// Returns -2 when the values fit in the value field, -1 for an unknown type or data running past
// the stream end, else the offset: 2 shorts (4 bytes) are inline, 3 shorts (6 bytes) are read from
// the offset.
int64_t TTIFFDirectory::DataOffset(const TTIFFEntry& e) const {
    const int unit = TIFFTypeSize(e.Type);
    if (unit == 0) return -1;
    const int64_t bytes = int64_t(e.Count) * unit;
    if (bytes <= 4) return -2;
    const int64_t offset = e.Value;
    if (Base + offset > StreamSize || bytes > StreamSize - Base - offset) return -1;
    return offset;
}

int64_t TTIFFDirectory::ReadInteger(uint16_t tag, int64_t def) const {
    const TTIFFEntry* e = Find(tag);
    if (!e) return def;
    // Other types, such as Long, yield the 32-bit value field as decoded.
    switch (e->Type) {
        case ttShort:
        case ttSShort:
            // An array longer than the value field: its first element, not
            // half of its offset.
            if (e->Count > 2) return ReadElement(tag, 0, def);
            // One or two shorts sit in the value field itself; the first is taken.
            return Swap16(e->Raw);
        case ttByte:
        case ttSByte:
            // More than 4 bytes live at the offset, so the first byte is read from there.
            if (e->Count > 4) {
                uint8_t b = 0;
                return ReadAt(e->Value, &b, 1) ? b : def;
            }
            return e->Raw[0];
        default: return e->Value;
    }
}

// Only Short, Long and IFD arrays are indexed; any other type, a missing tag or an index at or
// past Count gives def.
int64_t TTIFFDirectory::ReadElement(uint16_t tag, uint32_t index, int64_t def) const {
    const TTIFFEntry* e = Find(tag);
    if (!e || index >= e->Count) return def;
    if (e->Type == ttShort) {
        // Up to two shorts sit inline, index 1 at bytes 2 and 3 of Raw.
        if (e->Count <= 2) return Swap16(e->Raw + 2 * index);
        uint8_t b[2];
        return ReadAt(int64_t(e->Value) + 2 * int64_t(index), b, 2) ? Swap16(b) : def;
    }
    if (e->Type == ttLong || e->Type == ttIFD) {
        // A single long is the value field itself; longer arrays are read at Value + 4 * index.
        if (e->Count == 1) return e->Value;
        uint8_t b[4];
        return ReadAt(int64_t(e->Value) + 4 * int64_t(index), b, 4) ? Swap32(b) : def;
    }
    return def;
}

// Each element is widened to uint32_t; an empty vector means the tag is absent, of another type,
// empty, out of bounds or unreadable.
std::vector<uint32_t> TTIFFDirectory::ReadArray(uint16_t tag) const {
    std::vector<uint32_t> out;
    const TTIFFEntry* e = Find(tag);
    if (!e || e->Count == 0 || (e->Type != ttShort && e->Type != ttLong && e->Type != ttIFD)) return out;
    const int unit = TIFFTypeSize(e->Type);
    const int64_t offset = DataOffset(*e);
    if (offset == -1) return out;  // does not fit: absent
    std::vector<uint8_t> bytes(size_t(e->Count) * size_t(unit));
    if (offset == -2)
        std::memcpy(bytes.data(), e->Raw, bytes.size());
    else if (!ReadAt(offset, bytes.data(), int64_t(bytes.size())))
        return out;
    out.resize(e->Count);
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = unit == 2 ? Swap16(bytes.data() + 2 * i) : Swap32(bytes.data() + 4 * i);
    return out;
}

double TTIFFDirectory::ReadRational(uint16_t tag, uint32_t index, double def) const {
    const TTIFFEntry* e = Find(tag);
    if (!e || index >= e->Count) return def;
    // Integer types go through ReadElement, so a fractional default is truncated there (72.5
    // becomes 72) when the element can't be read.
    if (e->Type == ttShort || e->Type == ttLong) return double(ReadElement(tag, index, int64_t(def)));
    // A rational is 8 bytes, more than the value field holds, so it is always read at Value + 8 *
    // index.
    if (e->Type != ttRational && e->Type != ttSRational) return def;
    uint8_t b[8];
    if (!ReadAt(int64_t(e->Value) + 8 * int64_t(index), b, 8)) return def;
    const uint32_t n = Swap32(b), d = Swap32(b + 4);
    // A zero denominator is taken as 1, so 5/0 reads as 5.0 instead of dividing by zero.
    if (e->Type == ttSRational) {
        const int32_t sd = int32_t(d);
        return double(int32_t(n)) / double(sd == 0 ? 1 : sd);
    }
    return double(n) / double(d == 0 ? 1 : d);
}

std::string TTIFFDirectory::ReadText(uint16_t tag) const {
    const TTIFFEntry* e = Find(tag);
    if (!e) return {};
    // Up to 4 bytes come from the value field as they are, trailing NULs kept: "ab" plus its NUL,
    // count 3, returns 3 characters.
    if (e->Count <= 4) return std::string(reinterpret_cast<const char*>(e->Raw), e->Count);
    if (e->Count > kMaxTextLength) return {};
    std::string s(e->Count, '\0');
    if (!ReadAt(e->Value, s.data(), int64_t(s.size()))) return {};
    while (!s.empty() && s.back() == '\0') s.pop_back();
    return s;
}

// The value field as 1 to 4 raw bytes, whatever the type; empty or longer entries give an empty
// string.
std::string TTIFFDirectory::ReadShortRaw(uint16_t tag) const {
    const TTIFFEntry* e = Find(tag);
    if (!e || e->Count < 1 || e->Count > 4) return {};
    return std::string(reinterpret_cast<const char*>(e->Raw), e->Count);
}

// Read as little-endian UTF-16 whatever the directory's byte order.
std::u16string TTIFFDirectory::ReadWideText(uint16_t tag) const {
    const TTIFFEntry* e = Find(tag);
    if (!e) return {};
    // Inline, only the first code unit is taken; a zero unit gives an empty string.
    if (e->Count <= 4) {
        const char16_t c = char16_t(e->Raw[0] | e->Raw[1] << 8);
        return c ? std::u16string(1, c) : std::u16string();
    }
    if (e->Count > kMaxTextLength) return {};
    std::vector<uint8_t> b(e->Count);
    if (!ReadAt(e->Value, b.data(), int64_t(b.size()))) return {};
    // The last two bytes, taken as the terminator, are dropped: count 10 yields 4 units, count 9
    // yields 3.
    std::u16string s((e->Count - 2) / 2, u'\0');
    for (size_t i = 0; i < s.size(); ++i) s[i] = char16_t(b[2 * i] | b[2 * i + 1] << 8);
    return s;
}

std::vector<uint8_t> TTIFFDirectory::ReadRaw(uint16_t tag) const {
    const TTIFFEntry* e = Find(tag);
    if (!e) return {};
    const int64_t offset = DataOffset(*e);
    if (offset == -1) return {};
    std::vector<uint8_t> out(size_t(e->Count) * size_t(TIFFTypeSize(e->Type)));
    if (out.empty()) return out;  // no values (count 0, or a type of no known size)
    if (offset == -2)
        std::memcpy(out.data(), e->Raw, out.size());
    else if (!ReadAt(offset, out.data(), int64_t(out.size())))
        return {};
    return out;
}

// Walks up to kMaxTIFFDirectories directories, setting count to those whose entry tables lie
// wholly in the stream and, with chain given, listing their offsets in order. Entries are kept
// only from directory number wanted (counting from 0), so a wanted outside the chain just counts.
// Returns whether that directory was loaded.
bool LoadTIFFDirectory(TTIFFDirectory& dir, int64_t firstOffset, int32_t wanted, int32_t& count,
                       std::vector<int64_t>* chain) {
    count = 0;
    if (chain) chain->clear();
    dir.Entries.clear();
    dir.IsLoaded = false;
    if (!dir.Stream) return false;
    dir.StreamSize = dir.Stream->Size();
    TStream* stream = dir.Stream;
    std::unordered_set<int64_t> visited;
    bool loaded = false;
    int64_t p = firstOffset;
    // Offsets are compared as positions in the stream: a chain in a TIFF
    // structure that starts inside a larger stream (base > 0) may still not
    // point back into its own 8-byte header.
    while (count < kMaxTIFFDirectories) {
        const int64_t at = dir.Base + p;
        if (p < 8 || at + 2 > dir.StreamSize) break;
        if (!visited.insert(p).second) break;  // a loop over several directories
        uint8_t b[kEntrySize];
        stream->SetPosition(at);
        if (stream->Read(b, 2) != 2) break;
        const uint16_t n = dir.LittleEndian ? LoadLE16(b) : LoadBE16(b);
        // A directory with no entries ends the chain.
        if (n == 0) break;
        const int64_t entriesEnd = at + 2 + int64_t(n) * kEntrySize;
        // The stream sits just past the entry count, so the table is read from here; a cut-off
        // table keeps only the whole entries that fit: n = 10 with 50 bytes left gives 4.
        if (count == wanted) {
            const int64_t whole = std::min<int64_t>(n, (dir.StreamSize - at - 2) / kEntrySize);
            std::vector<uint8_t> raw(size_t(whole) * kEntrySize);
            if (stream->Read(raw.data(), int64_t(raw.size())) != int64_t(raw.size())) break;
            dir.Entries.resize(size_t(whole));
            for (int64_t i = 0; i < whole; ++i) {
                const uint8_t* r = raw.data() + i * kEntrySize;
                TTIFFEntry& e = dir.Entries[size_t(i)];
                e.Tag = dir.LittleEndian ? LoadLE16(r) : LoadBE16(r);
                e.Type = dir.LittleEndian ? LoadLE16(r + 2) : LoadBE16(r + 2);
                e.Count = dir.LittleEndian ? LoadLE32(r + 4) : LoadBE32(r + 4);
                e.Value = dir.LittleEndian ? LoadLE32(r + 8) : LoadBE32(r + 8);
                // Raw keeps the value field's bytes unswapped, so inline shorts, bytes and text
                // can be decoded later with the directory's byte order.
                std::memcpy(e.Raw, r + 8, 4);
            }
            dir.Offset = p;
            loaded = true;
        }
        // Entries cut off by the end of the stream: this directory ends the
        // chain and is not counted.
        if (entriesEnd > dir.StreamSize) break;
        ++count;
        if (chain) chain->push_back(p);
        uint32_t q = 0;
        stream->SetPosition(entriesEnd);
        if (stream->Read(b, 4) != 4) break;
        q = dir.LittleEndian ? LoadLE32(b) : LoadBE32(b);
        // Zero or any offset below 8, a next offset naming this same directory, or one at or past
        // the stream end stops the walk.
        if (int64_t(q) == p || q < 8 || dir.Base + int64_t(q) >= dir.StreamSize) break;
        p = q;
    }
    // Entries stay empty unless the wanted directory was reached; a failure further along the
    // chain does not undo it.
    dir.IsLoaded = loaded;
    return loaded;
}

}  // namespace velmora
