// A whole TIFF-structured file held in memory for editing: every directory
// of the chain with its entries, their out-of-line values, the EXIF, GPS and
// interoperability sub-directories, and the data blocks the offset tags name
// (strips, tiles, the JPEG interchange stream). Entries can be copied from
// one handler to another, and the file written back with new offsets.
//
// Nothing read from the file is trusted: every offset and size is checked
// against the stream, sub-directories are followed to a fixed depth and
// never twice, and the bytes loaded in all are bounded by the file's size.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace velmora {

class TStream;

class TIETIFFHandler {
public:
    struct TDirectory;
    struct TEntry {
        uint16_t Tag = 0;
        uint16_t Type = 0;
        uint32_t Count = 0;
        uint8_t Value[4] = {};                     // the value field in the file's byte order
        std::vector<uint8_t> Data;                 // values longer than 4 bytes, as stored
        bool OutOfLine = false;                    // Data holds the values
        std::shared_ptr<TDirectory> Sub;           // EXIF, GPS, interoperability directory
        std::vector<std::vector<uint8_t>> Blocks;  // data blocks of an offset tag
        bool IsBlocks = false;
        TEntry Clone() const;
    };
    struct TDirectory {
        std::vector<TEntry> Entries;
    };

    TIETIFFHandler() = default;
    // Loads the structure at the stream position; a bad header loads nothing.
    explicit TIETIFFHandler(TStream& stream) { LoadFromStream(stream); }
    // Loads a file; a missing or unreadable file gives an empty handler.
    explicit TIETIFFHandler(const std::string& path) { LoadFromFile(path); }

    bool LoadFromStream(TStream& stream);
    bool LoadFromFile(const std::string& path);
    void Free();

    bool BigEndian() const { return m_bigEndian; }
    uint16_t Version() const { return m_version; }  // 42, or 444 for HD Photo
    int32_t DirectoryCount() const { return int32_t(m_dirs.size()); }
    const TDirectory* Directory(int32_t index) const;

    // Index of the entry with `tag` in directory `dir`, or -1.
    int32_t FindTag(int32_t dir, uint16_t tag) const;
    // Copies entry `index` of directory `sourceDir` of `source` (values,
    // sub-directory, data blocks) into directory `dir`, replacing an entry
    // with the same tag. Nothing happens between handlers of different byte
    // order or with indexes out of range; false then.
    bool CopyEntry(const TIETIFFHandler& source, int32_t sourceDir, int32_t index, int32_t dir);
    // Writes the file (or only directory `dir`) at the stream position;
    // offsets count from there. False when a write fell short or the file
    // would outgrow 32-bit offsets.
    bool SaveToStream(TStream& stream, int32_t dir = -1) const;
    bool SaveToFile(const std::string& path, int32_t dir = -1) const;

private:
    bool m_bigEndian = false;
    uint16_t m_version = 42;
    std::vector<TDirectory> m_dirs;
};

// Most directories a handler loads from one chain, and how deep
// sub-directories nest.
constexpr int32_t kMaxHandlerDirectories = 4096;
constexpr int32_t kMaxHandlerDepth = 4;

}  // namespace velmora
