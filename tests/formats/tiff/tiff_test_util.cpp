/*
 * Test helpers that read binary PBM and PGM rasters and build or take apart a one-directory TIFF
 * around raw strip or tile bytes. WriteMiniTiff lays out the header, the chunks, any offset and
 * count arrays, then one directory of SHORT and LONG entries in ascending tag order, and finally
 * patches the header to point at that directory. ReadMiniTiff reads that layout back in either
 * byte order, through a bounds-checked reader whose failure flag stays set once any read runs past
 * the end. It keeps only the first directory and only its SHORT and LONG fields, and fills in TIFF
 * defaults for tags that are absent.
 */
#include "tests/formats/tiff/tiff_test_util.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>

namespace velmora::tifftest {

// Returns false for any magic other than P4 or P5, for a PGM whose maximum value is not 255, for a
// width or height that is not positive, or for a raster shorter than RowBytes() times height;
// bytes after the raster are ignored.
bool ReadPnm(const fs::path& path, TPnm& out) {
    const auto bytes = ReadBytes(path);
    size_t pos = 0;
    // Skips white space and '#' comments, then returns the next run of non-space bytes; past the
    // end it returns an empty string, which atoi turns into 0.
    auto token = [&]() -> std::string {
        while (pos < bytes.size()) {
            // A comment runs to the end of its line; the newline is left for the white-space
            // branch on the next pass.
            if (bytes[pos] == '#') {
                while (pos < bytes.size() && bytes[pos] != '\n') ++pos;
            } else if (isspace(bytes[pos])) {
                ++pos;
            } else {
                break;
            }
        }
        std::string t;
        while (pos < bytes.size() && !isspace(bytes[pos])) t += char(bytes[pos++]);
        return t;
    };
    const std::string magic = token();
    if (magic != "P4" && magic != "P5") return false;
    out.bilevel = magic == "P4";
    out.width = std::atoi(token().c_str());
    out.height = std::atoi(token().c_str());
    // P4 has no maximum-value field, so the check only reads one for P5.
    if (!out.bilevel && std::atoi(token().c_str()) != 255) return false;
    ++pos;  // the single white-space byte before the raster
    // RowBytes rounds bilevel rows up to whole bytes: a 13-pixel P4 row takes 2 bytes, so a 13 x 3
    // raster needs 6 bytes.
    const size_t size = size_t(out.RowBytes() * out.height);
    // Width and height are checked only after the size has been computed; a zero or negative
    // dimension still returns false before any data is copied.
    if (out.width <= 0 || out.height <= 0 || pos + size > bytes.size()) return false;
    out.data.assign(bytes.begin() + long(pos), bytes.begin() + long(pos + size));
    return true;
}

namespace {

// Little-endian, matching the 'II' header that WriteMiniTiff writes.
void Put16(std::vector<uint8_t>& b, uint32_t v) {
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
}
void Put32(std::vector<uint8_t>& b, uint32_t v) {
    Put16(b, v & 0xFFFF);
    Put16(b, v >> 16);
}

// Reads unsigned values of 1 to 4 bytes in the file's byte order; ok only ever goes from true to
// false.
struct TReader {
    const std::vector<uint8_t>& f;
    bool be;
    bool ok = true;
    uint32_t Get(size_t at, int size) {
        // A read past the end returns 0 and clears ok, so callers can keep going and test ok once
        // at the end.
        if (at + size_t(size) > f.size()) {
            ok = false;
            return 0;
        }
        uint32_t v = 0;
        // Big-endian puts the first byte in the top position: bytes 01 02 read as 0x0102, and as
        // 0x0201 when little-endian.
        for (int i = 0; i < size; ++i) v |= uint32_t(f[at + size_t(i)]) << (be ? 8 * (size - 1 - i) : 8 * i);
        return v;
    }
};

}  // namespace

std::vector<uint8_t> WriteMiniTiff(const TMiniTiff& t) {
    // Bytes 4 to 7 hold the directory offset, still zero at this point; they are filled in once
    // the directory's position is known.
    std::vector<uint8_t> b{'I', 'I', 42, 0, 0, 0, 0, 0};
    std::vector<uint32_t> offsets, counts;
    for (const auto& c : t.chunks) {
        offsets.push_back(uint32_t(b.size()));
        counts.push_back(uint32_t(c.size()));
        b.insert(b.end(), c.begin(), c.end());
        // Pads each chunk to an even length, so the arrays and the directory written after them
        // start on word boundaries.
        if (b.size() & 1) b.push_back(0);
    }
    auto array = [&](const std::vector<uint32_t>& v) {
        const uint32_t at = uint32_t(b.size());
        for (uint32_t x : v) Put32(b, x);
        return at;
    };
    // A single strip stores its offset and count directly in the entry's value field; with two or
    // more, the entry instead points at an array written here. With no chunks the value is 0.
    const uint32_t offsetsAt = offsets.size() > 1 ? array(offsets) : offsets.empty() ? 0 : offsets[0];
    const uint32_t countsAt = counts.size() > 1 ? array(counts) : counts.empty() ? 0 : counts[0];

    // (tag, type, count, value); sorted by tag.
    std::map<uint16_t, std::array<uint32_t, 3>> e;
    e[256] = {4, 1, t.width};
    e[257] = {4, 1, t.height};
    e[258] = {3, 1, t.bitsPerSample};
    e[259] = {3, 1, t.compression};
    e[262] = {3, 1, t.photometric};
    e[266] = {3, 1, t.fillOrder};
    e[273] = {4, uint32_t(offsets.size()), offsetsAt};
    e[277] = {3, 1, t.samplesPerPixel};
    e[278] = {4, 1, t.RowsPerStrip()};
    e[279] = {4, uint32_t(counts.size()), countsAt};
    e[284] = {3, 1, t.planar};
    // T4Options is written only for Group 3 (compression 3) and T6Options, with value 0, only for
    // Group 4 (compression 4).
    if (t.compression == 3) e[292] = {4, 1, t.t4Options};
    if (t.compression == 4) e[293] = {4, 1, 0};
    // Predictor is left out when it is 1, the TIFF default.
    if (t.predictor != 1) e[317] = {3, 1, t.predictor};
    const uint32_t ifd = uint32_t(b.size());
    Put16(b, uint32_t(e.size()));
    for (const auto& [tag, v] : e) {
        Put16(b, tag);
        Put16(b, v[0]);
        Put32(b, v[1]);
        Put32(b, v[2]);  // SHORT values sit in the low half, as little-endian files store them
    }
    // A next-directory offset of 0 ends the chain, so the file holds exactly one image.
    Put32(b, 0);
    // Fills in the placeholder from the header with the directory's offset, least significant byte
    // first.
    b[4] = uint8_t(ifd), b[5] = uint8_t(ifd >> 8), b[6] = uint8_t(ifd >> 16), b[7] = uint8_t(ifd >> 24);
    return b;
}

bool ReadMiniTiff(const std::vector<uint8_t>& file, TMiniTiff& out) {
    // Needs the 8-byte header and a byte-order mark of either 'II' or 'MM'; the two bytes must
    // match.
    if (file.size() < 8 || (file[0] != 'I' && file[0] != 'M') || file[0] != file[1]) return false;
    TReader r{file, file[0] == 'M'};
    // Clears out first, so fields whose tags are missing take the defaults set below rather than
    // values from an earlier call.
    out = TMiniTiff{};
    out.bigEndian = r.be;
    const uint32_t ifd = r.Get(4, 4);
    const uint32_t n = r.Get(ifd, 2);
    // Byte size of each TIFF field type, indexed by type number from the TIFF specification; only
    // SHORT (3) and LONG (4) are looked up, because every other type is skipped.
    static const int kUnit[] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8};
    std::map<uint16_t, std::vector<uint32_t>> tags;
    for (uint32_t i = 0; i < n && r.ok; ++i) {
        const size_t at = ifd + 2 + 12 * size_t(i);
        const uint16_t tag = uint16_t(r.Get(at, 2));
        const uint32_t type = r.Get(at + 2, 2);
        const uint32_t count = r.Get(at + 4, 4);
        if (type != 3 && type != 4) continue;
        const int unit = kUnit[type];
        // Bounds the loop below: a count larger than the file could never be satisfied, and it
        // keeps the count times unit product from growing huge.
        if (count > file.size()) return false;
        // Values that fit in 4 bytes sit inside the entry, from its eighth byte on; larger ones
        // are at the offset stored in that position. For example, 3 SHORTs make 6 bytes, so they
        // are read from the offset.
        const size_t base = uint64_t(count) * unit <= 4 ? at + 8 : r.Get(at + 8, 4);
        auto& v = tags[tag];
        for (uint32_t k = 0; k < count && r.ok; ++k) v.push_back(r.Get(base + size_t(k) * unit, unit));
    }
    if (!r.ok) return false;
    // Uses the first value of a tag, or def when the tag is absent.
    auto one = [&](uint16_t tag, uint32_t def) { return tags.count(tag) ? tags[tag].at(0) : def; };
    out.width = one(256, 0);
    out.height = one(257, 0);
    out.bitsPerSample = one(258, 1);
    out.compression = one(259, 1);
    out.photometric = one(262, 0);
    out.fillOrder = one(266, 1);
    out.samplesPerPixel = one(277, 1);
    // A missing RowsPerStrip means one strip for the whole image, and a value above the height is
    // capped to the height.
    out.rowsPerStrip = std::min(one(278, out.height), out.height);
    out.planar = one(284, 1);
    out.t4Options = one(292, 0);
    out.predictor = one(317, 1);
    out.tileWidth = one(322, 0);
    out.tileLength = one(323, 0);
    const bool tiled = out.tileWidth != 0;
    // With TileWidth present, the tile offsets and byte counts (324, 325) replace the strip ones
    // (273, 279).
    const auto& offsets = tags[tiled ? 324 : 273];
    const auto& counts = tags[tiled ? 325 : 279];
    if (offsets.empty() || offsets.size() != counts.size()) return false;
    for (size_t i = 0; i < offsets.size(); ++i) {
        // Widens to 64 bits before the check, so an offset plus count that would overflow 32 bits
        // is still rejected instead of wrapping.
        if (uint64_t(offsets[i]) + counts[i] > file.size()) return false;
        out.chunks.emplace_back(file.begin() + offsets[i], file.begin() + offsets[i] + counts[i]);
    }
    return true;
}

}  // namespace velmora::tifftest
