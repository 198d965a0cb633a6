/*
 * Loads a TIFF-structured stream into memory and writes it back with new offsets. TLoader reads
 * each directory's 12-byte entries, follows EXIF, GPS and interoperability sub-directories, and
 * copies out-of-line values and the blocks named by offset/byte-count pairs, charging every large
 * read to a budget of about four times the file. LoadFromStream walks the chain of top-level
 * directories with one loader, so its visited set and budget span the whole file. TWriter lays out
 * the header, directories, values and blocks in one buffer and patches each offset field. Loaded
 * entries own their bytes, so saving needs no source stream.
 */
#include "formats/tiff/tiff_handler.h"

#include <algorithm>
#include <cstring>
#include <set>

#include "formats/tiff/tiff_directory.h"
#include "formats/tiff/tiff_tags.h"
#include "io/stream.h"
#include "io/stream_util.h"

namespace velmora {

namespace {

// Tag (2 bytes), type (2), count (4) and value field (4).
constexpr int64_t kEntrySize = 12;

// (offset tag, byte-count tag) pairs; the last two only in HD Photo files.
constexpr std::pair<uint16_t, uint16_t> kDataPairs[] = {
    {tgStripOffsets, tgStripByteCounts},
    {tgTileOffsets, tgTileByteCounts},
    {tgJPEGInterchangeFormat, tgJPEGInterchangeFormatLength},
    {48320, 48321},
    {48322, 48323},
};
// The last kHDPhotoPairs rows of kDataPairs are skipped unless the loader's HDPhoto is set.
constexpr size_t kHDPhotoPairs = 2;

bool IsSubDirectoryTag(uint16_t tag) { return tag == tgExifIFD || tag == tgGPSIFD || tag == tgInteropIFD; }

// Zero for a type TIFFTypeSize does not know, so such an entry keeps only its four value bytes.
// Example: 10 SHORTs give 20 bytes, which go out of line.
int64_t ValueBytes(const TIETIFFHandler::TEntry& e) { return int64_t(e.Count) * TIFFTypeSize(e.Type); }

// Stable, so entries with a duplicate tag keep their file order and the first one stays first for
// Find.
void SortEntries(TIETIFFHandler::TDirectory& d) {
    std::stable_sort(
        d.Entries.begin(), d.Entries.end(),
        [](const TIETIFFHandler::TEntry& a, const TIETIFFHandler::TEntry& b) { return a.Tag < b.Tag; });
}

class TLoader {
public:
    TLoader(TStream& s, bool big, int64_t base) : m_s(s), m_big(big), m_base(base) {
        // Every offset the loader reads is checked against this length, counted from the header.
        m_size = s.Size() - base;
        // Everything loaded together stays within a few times the file: a
        // file cannot make the handler hold more by pointing many entries at
        // the same bytes.
        m_budget = 4 * m_size + (1 << 20);
    }

    uint16_t U16(const uint8_t* p) const { return m_big ? LoadBE16(p) : LoadLE16(p); }
    uint32_t U32(const uint8_t* p) const { return m_big ? LoadBE32(p) : LoadLE32(p); }
    int64_t Size() const { return m_size; }

    bool Read(int64_t offset, void* buffer, int64_t n) {
        // Comparing n with m_size - offset rather than offset + n with m_size keeps the sum from
        // overflowing.
        if (offset < 0 || n < 0 || offset > m_size || n > m_size - offset) return false;
        m_s.SetPosition(m_base + offset);
        return ReadExact(m_s, buffer, n);
    }
    // Once the budget is spent, every later large value or block is refused and its entry dropped.
    bool Take(int64_t n) {
        if (n > m_budget) return false;
        m_budget -= n;
        return true;
    }

    // The directory at `offset`; false when it cannot be read at all.
    // `next` receives its next-directory offset.
    bool LoadDirectory(int64_t offset, int depth, TIETIFFHandler::TDirectory& dir, uint32_t& next) {
        next = 0;
        // m_visited is shared by the chain and all sub-directories, so any offset is loaded at
        // most once; offsets below 8 would point into the header.
        if (depth > kMaxHandlerDepth || offset < 8 || !m_visited.insert(offset).second) return false;
        uint8_t b[4];
        if (!Read(offset, b, 2)) return false;
        const uint16_t n = U16(b);
        // A directory with no entries counts as unreadable, which also ends the chain in
        // LoadFromStream.
        if (n == 0) return false;
        std::vector<uint8_t> table(size_t(n) * kEntrySize);
        if (!Read(offset + 2, table.data(), int64_t(table.size()))) return false;
        // The next-directory link is optional: when its four bytes lie past the end, next stays 0
        // and the chain ends here.
        if (Read(offset + 2 + int64_t(table.size()), b, 4)) next = U32(b);
        for (uint16_t i = 0; i < n; ++i) {
            const uint8_t* r = &table[size_t(i) * kEntrySize];
            TIETIFFHandler::TEntry e;
            e.Tag = U16(r);
            e.Type = U16(r + 2);
            e.Count = U32(r + 4);
            std::memcpy(e.Value, r + 8, 4);
            if (IsSubDirectoryTag(e.Tag)) {
                auto sub = std::make_shared<TIETIFFHandler::TDirectory>();
                uint32_t ignored = 0;
                // The sub-directory's own next link is ignored; an entry whose sub-directory
                // cannot be read is left out entirely.
                if (!LoadDirectory(U32(e.Value), depth + 1, *sub, ignored)) continue;  // dropped
                e.Sub = std::move(sub);
                dir.Entries.push_back(std::move(e));
                continue;
            }
            const int64_t bytes = ValueBytes(e);
            // Values of up to four bytes stay in Value, for example two SHORTs or three ASCII
            // bytes.
            if (bytes > 4) {
                // Values as large as the file, or outside it, drop their entry.
                if (bytes >= m_size || !Take(bytes)) continue;
                e.Data.resize(size_t(bytes));
                if (!Read(U32(e.Value), e.Data.data(), bytes)) continue;
                e.OutOfLine = true;
            }
            dir.Entries.push_back(std::move(e));
        }
        // Called only after all entries are collected, because an offset tag and its byte-count
        // tag may appear in either order.
        LoadDataBlocks(dir);
        // Old-style JPEG: the interchange stream is the image; the strip
        // entries and tables are made again from it when writing.
        if (Integer(dir, tgCompression, 0) == 6 && Find(dir, tgStripOffsets) &&
            Find(dir, tgJPEGInterchangeFormat)) {
            for (uint16_t tag : {tgStripOffsets, tgJPEGQTables, tgJPEGDCTables, tgJPEGACTables})
                std::erase_if(dir.Entries, [&](const auto& x) { return x.Tag == tag; });
        }
        // Sorted again after the erasures so the directory stays in tag order.
        SortEntries(dir);
        return true;
    }

    bool HDPhoto = false;

private:
    static TIETIFFHandler::TEntry* Find(TIETIFFHandler::TDirectory& d, uint16_t tag) {
        for (auto& e : d.Entries)
            if (e.Tag == tag) return &e;
        return nullptr;
    }
    // Element i of a SHORT or LONG entry, or -1.
    int64_t Element(const TIETIFFHandler::TEntry& e, uint32_t i) const {
        // Returns -1 for another type, an index past Count, or data too short for the element.
        if (i >= e.Count || (e.Type != ttShort && e.Type != ttLong)) return -1;
        const int unit = e.Type == ttShort ? 2 : 4;
        const uint8_t* p = e.OutOfLine ? e.Data.data() : e.Value;
        // Example: an inline SHORT pair has i = 1 needing (1+1)*2 = 4 bytes, which fits the 4-byte
        // value field.
        if ((int64_t(i) + 1) * unit > (e.OutOfLine ? int64_t(e.Data.size()) : 4)) return -1;
        return unit == 2 ? U16(p + 2 * size_t(i)) : U32(p + 4 * size_t(i));
    }
    int64_t Integer(TIETIFFHandler::TDirectory& d, uint16_t tag, int64_t def) const {
        const auto* e = Find(d, tag);
        // Element's -1 is taken as absent, so `def` is returned.
        const int64_t v = e ? Element(*e, 0) : -1;
        return v < 0 ? def : v;
    }

    void LoadDataBlocks(TIETIFFHandler::TDirectory& dir) {
        for (size_t p = 0; p < std::size(kDataPairs); ++p) {
            if (p >= std::size(kDataPairs) - kHDPhotoPairs && !HDPhoto) continue;
            const uint16_t offsetTag = kDataPairs[p].first, countTag = kDataPairs[p].second;
            TIETIFFHandler::TEntry* offsets = Find(dir, offsetTag);
            const TIETIFFHandler::TEntry* counts = Find(dir, countTag);
            // Offsets and counts may each be SHORT or LONG, but there must be at least as many
            // counts as offsets.
            if (!offsets || !counts || offsets->Count == 0) continue;
            std::vector<std::vector<uint8_t>> blocks;
            bool ok = offsets->Count <= counts->Count;
            for (uint32_t i = 0; ok && i < offsets->Count; ++i) {
                const int64_t at = Element(*offsets, i), n = Element(*counts, i);
                // Each block is charged to the budget before it is read; one bad offset, count or
                // read fails the whole pair.
                ok = at >= 0 && n >= 0 && Take(n);
                if (!ok) break;
                std::vector<uint8_t> block(static_cast<size_t>(n));
                ok = Read(at, block.data(), n);
                blocks.push_back(std::move(block));
            }
            if (!ok) {
                // Blocks that are not in the file: the entry cannot be written back.
                std::erase_if(dir.Entries, [&](const auto& x) { return x.Tag == offsetTag; });
                continue;
            }
            // On success the entry carries its blocks and becomes LONG; its stored offsets are no
            // longer needed, since the writer gives the blocks new ones.
            offsets->Blocks = std::move(blocks);
            offsets->IsBlocks = true;
            offsets->Type = ttLong;
            offsets->Data.clear();
            offsets->OutOfLine = false;
        }
    }

    TStream& m_s;
    bool m_big;
    int64_t m_base;
    int64_t m_size = 0;
    int64_t m_budget = 0;
    std::set<int64_t> m_visited;
};

// The file as it is written: a growing buffer with its offsets counted from
// its start.
class TWriter {
public:
    explicit TWriter(bool big) : m_big(big) {}
    std::vector<uint8_t> Out;
    bool Overflow = false;

    // Both write into bytes that already exist, so the caller must have grown Out first.
    void Put16(size_t at, uint16_t v) { m_big ? StoreBE16(&Out[at], v) : StoreLE16(&Out[at], v); }
    void Put32(size_t at, uint32_t v) { m_big ? StoreBE32(&Out[at], v) : StoreLE32(&Out[at], v); }
    // Directories, offset lists and out-of-line values start on even positions; data blocks are
    // appended unaligned.
    void Align() {
        if (Out.size() & 1) Out.push_back(0);
    }
    uint32_t Append(const std::vector<uint8_t>& bytes) {
        const size_t at = Out.size();
        Out.insert(Out.end(), bytes.begin(), bytes.end());
        return Offset(at);
    }
    uint32_t Offset(size_t at) {
        // Keeps going with the truncated value; SaveToStream checks Overflow before writing
        // anything.
        if (at > 0xFFFFFFFFu) Overflow = true;
        return uint32_t(at);
    }

    // Writes `dir` at the next even position; returns where, and where its
    // next-directory offset lies in `nextAt`.
    size_t Directory(const TIETIFFHandler::TDirectory& source, size_t& nextAt) {
        // A copy, so adding a StripOffsets entry and sorting leave the handler's directory
        // untouched.
        TIETIFFHandler::TDirectory dir = source;
        SortEntries(dir);
        auto find = [&](uint16_t tag) -> const TIETIFFHandler::TEntry* {
            for (const auto& e : dir.Entries)
                if (e.Tag == tag) return &e;
            return nullptr;
        };
        const TIETIFFHandler::TEntry* j = find(tgJPEGInterchangeFormat);
        // The case the loader leaves for old-style JPEG: interchange blocks kept, StripOffsets
        // removed.
        const bool addStrips = j && j->IsBlocks && !j->Blocks.empty() && !find(tgStripOffsets);
        if (addStrips) {
            TIETIFFHandler::TEntry strips;
            strips.Tag = tgStripOffsets;
            strips.Type = ttLong;
            strips.Count = 1;
            dir.Entries.push_back(strips);
            SortEntries(dir);
        }
        // Looked up again because push_back and sorting may have moved the entry that j points to.
        const TIETIFFHandler::TEntry* jpeg = addStrips ? find(tgJPEGInterchangeFormat) : nullptr;
        Align();
        const size_t at = Out.size();
        const size_t n = dir.Entries.size();
        // The four bytes after the table are zero, so the next-directory offset means end of chain
        // unless SaveToStream links it.
        Out.resize(at + 2 + n * kEntrySize + 4, 0);
        Put16(at, uint16_t(n));
        nextAt = at + 2 + n * kEntrySize;
        uint32_t jpegAt = 0;
        size_t stripsEntry = 0;
        for (size_t i = 0; i < n; ++i) {
            const TIETIFFHandler::TEntry& e = dir.Entries[i];
            const size_t p = at + 2 + i * kEntrySize;
            Put16(p, e.Tag);
            Put16(p + 2, e.Type);
            Put32(p + 4, e.Count);
            // Its value field is filled once the interchange stream's position is known.
            if (addStrips && e.Tag == tgStripOffsets) {
                stripsEntry = p;
                continue;
            }
            if (e.Sub) {
                size_t ignored = 0;
                // The sub-directory is written right here, inside the parent's data, with a next
                // link of 0.
                const size_t sub = Directory(*e.Sub, ignored);
                Put32(p + 8, Offset(sub));
            } else if (e.IsBlocks) {
                std::vector<uint32_t> positions;
                for (const auto& b : e.Blocks) positions.push_back(Append(b));
                if (&e == jpeg && !positions.empty()) jpegAt = positions[0];
                // Example: three strips give count 3 and a value field pointing at a list of three
                // LONGs; one strip puts its offset in the value field itself.
                Put32(p + 4, uint32_t(positions.size()));
                if (positions.size() == 1) {
                    Put32(p + 8, positions[0]);
                } else {
                    Align();
                    const size_t list = Out.size();
                    Out.resize(list + 4 * positions.size());
                    for (size_t k = 0; k < positions.size(); ++k) Put32(list + 4 * k, positions[k]);
                    Put32(p + 8, Offset(list));
                }
            } else if (e.OutOfLine) {
                Align();
                Put32(p + 8, Append(e.Data));
            } else {
                // Inline values are copied in the file's byte order, which is why CopyEntry
                // refuses handlers of different byte order.
                std::memcpy(&Out[p + 8], e.Value, 4);
            }
        }
        if (addStrips) {
            // The scan data of the interchange stream is the one strip.
            const std::vector<uint8_t>& block = jpeg->Blocks[0];
            size_t sos = 0;
            while (sos + 1 < block.size() && !(block[sos] == 0xFF && block[sos + 1] == 0xDA)) ++sos;
            if (sos + 1 >= block.size()) sos = 0;
            Put32(stripsEntry + 8, Offset(size_t(jpegAt) + sos));
        }
        return at;
    }

private:
    bool m_big;
};

}  // namespace

TIETIFFHandler::TEntry TIETIFFHandler::TEntry::Clone() const {
    // The copy would share Sub through the shared_ptr; rebuilding it from cloned entries keeps
    // edits to one sub-directory from showing in the other.
    TEntry e = *this;
    if (Sub) {
        auto copy = std::make_shared<TDirectory>();
        for (const TEntry& x : Sub->Entries) copy->Entries.push_back(x.Clone());
        e.Sub = std::move(copy);
    }
    return e;
}

void TIETIFFHandler::Free() {
    m_dirs.clear();
    m_bigEndian = false;
    m_version = 42;
}

bool TIETIFFHandler::LoadFromStream(TStream& stream) {
    Free();
    try {
        // All offsets in the file count from here, so a TIFF embedded in a larger stream loads
        // alike.
        const int64_t base = stream.Position();
        uint8_t h[8];
        if (!ReadExact(stream, h, 8)) return false;
        if (h[0] == 'M' && h[1] == 'M')
            m_bigEndian = true;
        else if (h[0] == 'I' && h[1] == 'I')
            m_bigEndian = false;
        else
            return false;
        TLoader loader(stream, m_bigEndian, base);
        m_version = loader.U16(h + 2);
        // Version 444 lets the loader read the two HD Photo data pairs.
        loader.HDPhoto = m_version == 444;
        int64_t offset = loader.U32(h + 4);
        while (int32_t(m_dirs.size()) < kMaxHandlerDirectories) {
            TDirectory dir;
            uint32_t next = 0;
            if (!loader.LoadDirectory(offset, 0, dir, next)) break;
            // A directory whose every entry was dropped is not kept: it could
            // not be written as one.
            if (!dir.Entries.empty()) m_dirs.push_back(std::move(dir));
            // A chain that comes back to a directory already loaded ends
            // (LoadDirectory refuses it).
            if (next == 0 || int64_t(next) >= loader.Size()) break;
            offset = next;
        }
        // True only when at least one directory with entries was kept.
        return !m_dirs.empty();
    } catch (...) {
        m_dirs.clear();
        return false;
    }
}

bool TIETIFFHandler::LoadFromFile(const std::string& path) {
    // Cleared first so that a file that cannot be opened leaves an empty handler.
    Free();
    try {
        TIEWideFileStream stream(path, TIEWideFileStream::fmOpenRead | TIEWideFileStream::fmShareDenyWrite);
        return LoadFromStream(stream);
    } catch (...) {
        Free();
        return false;
    }
}

const TIETIFFHandler::TDirectory* TIETIFFHandler::Directory(int32_t index) const {
    return index >= 0 && index < DirectoryCount() ? &m_dirs[size_t(index)] : nullptr;
}

int32_t TIETIFFHandler::FindTag(int32_t dir, uint16_t tag) const {
    const TDirectory* d = Directory(dir);
    if (!d) return -1;
    for (size_t i = 0; i < d->Entries.size(); ++i)
        if (d->Entries[i].Tag == tag) return int32_t(i);
    return -1;
}

bool TIETIFFHandler::CopyEntry(const TIETIFFHandler& source, int32_t sourceDir, int32_t index, int32_t dir) {
    const TDirectory* from = source.Directory(sourceDir);
    // A handler cannot copy from itself, and entries hold raw bytes in their byte order, so both
    // handlers must share it.
    if (&source == this || source.m_bigEndian != m_bigEndian || !from || index < 0 ||
        index >= int32_t(from->Entries.size()) || dir < 0 || dir >= DirectoryCount())
        return false;
    const TEntry& e = from->Entries[size_t(index)];
    TDirectory& to = m_dirs[size_t(dir)];
    // Every entry with the tag goes; the clone is appended, and the writer sorts it into place.
    std::erase_if(to.Entries, [&](const TEntry& x) { return x.Tag == e.Tag; });
    to.Entries.push_back(e.Clone());
    return true;
}

bool TIETIFFHandler::SaveToStream(TStream& stream, int32_t dir) const {
    // Any negative dir writes every directory; an index past the end writes nothing.
    if (m_dirs.empty() || dir >= DirectoryCount()) return false;
    TWriter w(m_bigEndian);
    // The header names offset 8 as the first directory, which is where the first directory lands
    // since 8 is already even.
    w.Out.resize(8, 0);
    w.Out[0] = w.Out[1] = uint8_t(m_bigEndian ? 'M' : 'I');
    w.Put16(2, m_version);
    w.Put32(4, 8);
    // Position of the offset field the next written directory is linked into. Example: five
    // entries at 8 put the next link at 8 + 2 + 60 = 70.
    size_t link = 4;
    for (int32_t i = 0; i < DirectoryCount(); ++i) {
        if (dir >= 0 && i != dir) continue;
        size_t nextAt = 0;
        const size_t at = w.Directory(m_dirs[size_t(i)], nextAt);
        w.Put32(link, w.Offset(at));
        link = nextAt;
    }
    // An overflow writes nothing to the stream.
    if (w.Overflow) return false;
    return stream.Write(w.Out.data(), int64_t(w.Out.size())) == int64_t(w.Out.size());
}

bool TIETIFFHandler::SaveToFile(const std::string& path, int32_t dir) const {
    try {
        TIEWideFileStream stream(path, TIEWideFileStream::fmCreate);
        return SaveToStream(stream, dir);
    } catch (...) {
        return false;
    }
}

}  // namespace velmora
