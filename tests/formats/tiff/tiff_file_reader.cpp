/*
 * Turns raw TIFF bytes into a list of directories, each mapping tags to fields. TByteReader reads
 * integers in the file's byte order, and In bounds-checks them. ParseTiff follows the chain of
 * next-directory offsets and keeps each field's bytes and decoded integers. Chunks later uses the
 * stored file bytes to join a directory's strips or tiles. RenderWithLibtiff runs tiff2rgba, then
 * reads its output back through ParseTiffFile and Chunks.
 */
#include "tests/formats/tiff/tiff_file_reader.h"

#include <set>

namespace velmora::tifftest {

namespace {

// Bytes per value of a standard TIFF field type. An unknown type gives 0, so its field has size 0:
// no bytes are read and no values are kept.
uint32_t UnitSize(uint16_t type) {
    switch (type) {
        case 1:
        case 2:
        case 6:
        case 7: return 1;
        case 3:
        case 8: return 2;
        case 4:
        case 9:
        case 11: return 4;
        case 5:
        case 10:
        case 12: return 8;
        default: return 0;
    }
}

class TByteReader {
public:
    TByteReader(const std::vector<uint8_t>& d, bool be) : m_d(d), m_be(be) {}
    // Written as two comparisons so that at + n cannot overflow; at == size with n == 0 still
    // counts as inside.
    bool In(uint64_t at, uint64_t n) const { return at <= m_d.size() && n <= m_d.size() - at; }
    // Does no bounds check of its own: every caller must have passed In for the same range. In
    // big-endian order the first byte is the most significant.
    uint64_t Get(uint64_t at, int bytes) const {
        uint64_t v = 0;
        for (int i = 0; i < bytes; ++i) {
            const uint64_t b = m_d[size_t(at + uint64_t(i))];
            v |= m_be ? b << (8 * (bytes - 1 - i)) : b << (8 * i);
        }
        return v;
    }

private:
    const std::vector<uint8_t>& m_d;
    bool m_be;
};

}  // namespace

// An absent tag and an index past the stored values both give the fallback, so callers can ask for
// optional or short fields without checking first.
uint64_t TTiffDirectory::Value(uint16_t tag, size_t index, uint64_t fallback) const {
    auto it = fields.find(tag);
    if (it == fields.end() || index >= it->second.values.size()) return fallback;
    return it->second.values[index];
}

std::string TTiffDirectory::Text(uint16_t tag) const {
    auto it = fields.find(tag);
    if (it == fields.end()) return {};
    // Builds the text from the raw bytes, then strips every trailing zero; other bytes, including
    // zeros inside, stay.
    std::string s(it->second.bytes.begin(), it->second.bytes.end());
    while (!s.empty() && s.back() == '\0') s.pop_back();
    return s;
}

double TTiffDirectory::Rational(uint16_t tag, size_t index) const {
    // A missing denominator defaults to 1 and a zero one gives 0, so the division never fails.
    const uint64_t n = Value(tag, 2 * index), d = Value(tag, 2 * index + 1, 1);
    return d ? double(n) / double(d) : 0;
}

std::vector<uint8_t> TTiffFile::Chunks(size_t d) const {
    const TTiffDirectory& dir = dirs.at(d);
    // Tile tags (324/325) win over strip tags (273/279) when both are present. A missing
    // byte-count entry falls back to length 0.
    const uint16_t offTag = dir.Has(324) ? 324 : 273, cntTag = dir.Has(325) ? 325 : 279;
    std::vector<uint8_t> all;
    const size_t n = dir.Count(offTag);
    for (size_t i = 0; i < n; ++i) {
        const uint64_t at = dir.Value(offTag, i), len = dir.Value(cntTag, i);
        // One chunk outside the file makes the whole result empty rather than partial.
        if (at > data.size() || len > data.size() - at) return {};
        all.insert(all.end(), data.begin() + long(at), data.begin() + long(at + len));
    }
    return all;
}

bool ParseTiff(const std::vector<uint8_t>& file, TTiffFile& out) {
    out = TTiffFile{};
    out.data = file;
    if (file.size() < 8 || file[0] != file[1] || (file[0] != 'I' && file[0] != 'M')) return false;
    out.bigEndian = file[0] == 'M';
    const TByteReader r(out.data, out.bigEndian);
    if (r.Get(2, 2) != 42) return false;
    uint64_t at = r.Get(4, 4);
    std::set<uint64_t> seen;
    while (at != 0) {
        // A directory offset seen before fails the whole parse; the chain is not cut short.
        if (!seen.insert(at).second || !r.In(at, 2)) return false;
        const uint64_t n = r.Get(at, 2);
        // The n 12-byte entries plus the 4-byte next offset must all fit; e.g. n = 3 needs 40
        // bytes after the count.
        if (!r.In(at + 2, 12 * n + 4)) return false;
        TTiffDirectory dir;
        dir.offset = uint32_t(at);
        for (uint64_t i = 0; i < n; ++i) {
            const uint64_t e = at + 2 + 12 * i;
            TTiffField f;
            const auto tag = uint16_t(r.Get(e, 2));
            f.type = uint16_t(r.Get(e + 2, 2));
            f.count = uint32_t(r.Get(e + 4, 4));
            f.valueField = uint32_t(r.Get(e + 8, 4));
            const uint64_t unit = UnitSize(f.type), size = unit * f.count;
            // Values of at most four bytes sit in the entry itself, starting at its value field.
            const uint64_t where = size <= 4 ? e + 8 : f.valueField;
            if (!r.In(where, size)) return false;
            f.bytes.assign(out.data.begin() + long(where), out.data.begin() + long(where + size));
            // Rationals hold two 4-byte integers per count, so count 1 gives two values.
            if (f.type == 5 || f.type == 10) {
                for (uint64_t k = 0; k < 2ull * f.count; ++k) f.values.push_back(r.Get(where + 4 * k, 4));
            } else if (unit == 1 || unit == 2 || unit == 4) {
                for (uint64_t k = 0; k < f.count; ++k) f.values.push_back(r.Get(where + unit * k, int(unit)));
            }
            dir.order.push_back(tag);
            // A repeated tag appears twice in order, but its later entry replaces the earlier one
            // in fields.
            dir.fields[tag] = std::move(f);
        }
        out.dirs.push_back(std::move(dir));
        at = r.Get(at + 2 + 12 * n, 4);
    }
    return true;
}

bool ParseTiffFile(const std::filesystem::path& path, TTiffFile& out) {
    return ParseTiff(test::ReadFileBytes(path), out);
}

int TiffcpUncompressed(const std::filesystem::path& in, const std::filesystem::path& out,
                       std::string* messages) {
    std::string text;
    const int rc = test::Run(
        "tiffcp -c none " + test::Quote(in.string()) + " " + test::Quote(out.string()) + " 2>&1", &text);
    if (messages) *messages = text;
    return rc;
}

bool RenderWithLibtiff(const std::filesystem::path& tif, std::vector<test::PixelImage>& pages) {
    pages.clear();
    // The rendering is written next to the input and removed once parsed, whether or not parsing
    // worked.
    const std::filesystem::path rgb = tif.string() + ".rgb.tif";
    if (test::Run("tiff2rgba -c none -n " + test::Quote(tif.string()) + " " + test::Quote(rgb.string()) +
                  " >/dev/null 2>&1") != 0)
        return false;
    TTiffFile f;
    const bool parsed = ParseTiffFile(rgb, f);
    std::error_code ec;
    std::filesystem::remove(rgb, ec);
    if (!parsed) return false;
    for (size_t d = 0; d < f.dirs.size(); ++d) {
        const TTiffDirectory& dir = f.dirs[d];
        test::PixelImage img;
        img.width = int(dir.Value(256));
        img.height = int(dir.Value(257));
        img.channels = 3;
        const std::vector<uint8_t> bytes = f.Chunks(d);
        // Each page must be uncompressed (259 defaults to 1), have three samples and give enough
        // bytes; any bytes beyond width × height × 3 are ignored.
        if (dir.Value(259, 0, 1) != 1 || dir.Value(277) != 3 ||
            bytes.size() < size_t(img.width) * size_t(img.height) * 3)
            return false;
        img.samples.assign(bytes.begin(), bytes.begin() + long(size_t(img.width) * img.height * 3));
        pages.push_back(std::move(img));
    }
    return true;
}

}  // namespace velmora::tifftest
