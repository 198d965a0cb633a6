/*
 * Builds TIFF byte streams for tests from page descriptions. It writes the header first. For each
 * page it then writes the image chunks, the tag values too large for their entry, and the
 * directory. At the end it patches the first-directory offset and each page's next-directory link.
 * TWriter collects bytes in the chosen byte order and turns each tag into its value bytes. Later
 * directory positions are unknown while writing, so offsets are recorded in one forward pass and
 * filled in afterwards with PutAt.
 */
#include "tests/formats/tiff/tiff_builder.h"

#include <algorithm>
#include <map>

namespace velmora::tifftest {

namespace {

// Size in bytes of one element of a field type. Unlisted types fall to 8, which covers type 5 as
// used by Rational.
int UnitSize(uint16_t type) {
    switch (type) {
        case 1:
        case 2:
        case 6:
        case 7: return 1;
        case 3:
        case 8: return 2;
        case 4:
        case 9:
        case 11:
        case 13: return 4;
        default: return 8;
    }
}

class TWriter {
public:
    explicit TWriter(bool be) : m_be(be) {}
    std::vector<uint8_t> bytes;

    // Writes the low `size` bytes of v, most significant first when big-endian. For example,
    // Put(42, 2) gives 00 2A in big-endian order and 2A 00 in little-endian order.
    void Put(uint32_t v, int size) {
        for (int i = 0; i < size; ++i) bytes.push_back(uint8_t(v >> (m_be ? 8 * (size - 1 - i) : 8 * i)));
    }
    // Overwrites bytes already written, so at + size must not exceed bytes.size().
    void PutAt(size_t at, uint32_t v, int size) {
        for (int i = 0; i < size; ++i)
            bytes[at + size_t(i)] = uint8_t(v >> (m_be ? 8 * (size - 1 - i) : 8 * i));
    }
    // Pads to an even offset, so chunks, out-of-line values and directories all start on word
    // boundaries.
    void Align() {
        if (bytes.size() & 1) bytes.push_back(0);
    }
    // The value bytes of a tag in file order.
    std::vector<uint8_t> Payload(const TTag& t) const {
        if (!t.bytes.empty()) return t.bytes;
        TWriter w(m_be);
        const int unit = UnitSize(t.type);
        // 8-byte types are written as 4-byte halves, so a rational's numerator and denominator
        // each take 4 bytes.
        for (uint32_t v : t.values) w.Put(v, unit == 8 ? 4 : unit);
        return w.bytes;
    }

private:
    bool m_be;
};

}  // namespace

TTag Short(uint16_t tag, std::vector<uint32_t> values) { return {tag, 3, 0, std::move(values), {}}; }
TTag Long(uint16_t tag, std::vector<uint32_t> values) { return {tag, 4, 0, std::move(values), {}}; }
TTag Byte(uint16_t tag, std::vector<uint32_t> values) { return {tag, 1, 0, std::move(values), {}}; }
// The count is fixed at 1 because the two values form a single rational.
TTag Rational(uint16_t tag, uint32_t numerator, uint32_t denominator) {
    return {tag, 5, 1, {numerator, denominator}, {}};
}
TTag Ascii(uint16_t tag, const std::string& text) {
    std::vector<uint8_t> b(text.begin(), text.end());
    // The terminating NUL is part of the value and is counted in the entry count.
    b.push_back(0);
    return {tag, 2, 0, {}, std::move(b)};
}
TTag Undefined(uint16_t tag, std::vector<uint8_t> bytes) { return {tag, 7, 0, {}, std::move(bytes)}; }

std::vector<TTag> BasicTags(uint32_t width, uint32_t height, uint32_t bits, uint32_t samples,
                            uint32_t photometric, uint32_t compression) {
    return {Long(256, {width}),
            Long(257, {height}),
            Short(258, std::vector<uint32_t>(samples, bits)),
            Short(259, {compression}),
            Short(262, {photometric}),
            Short(277, {samples})};
}

std::vector<uint8_t> BuildTiff(const std::vector<TPage>& pages, bool bigEndian) {
    TWriter w(bigEndian);
    w.bytes = {uint8_t(bigEndian ? 'M' : 'I'), uint8_t(bigEndian ? 'M' : 'I')};
    w.Put(42, 2);
    // Placeholder for the first directory offset, patched after all pages are written.
    w.Put(0, 4);
    std::vector<size_t> ifdAt, nextAt;
    for (const TPage& page : pages) {
        std::vector<TTag> tags = page.tags;
        std::vector<uint32_t> offsets, counts;
        for (const auto& c : page.chunks) {
            w.Align();
            offsets.push_back(uint32_t(w.bytes.size()));
            counts.push_back(uint32_t(c.size()));
            w.bytes.insert(w.bytes.end(), c.begin(), c.end());
        }
        if (!page.chunks.empty()) {
            // Chunk positions and sizes become tags 324/325 for tiled pages and 273/279 otherwise.
            tags.push_back(Long(page.tiled ? 324 : 273, offsets));
            tags.push_back(Long(page.tiled ? 325 : 279, counts));
        }
        // A stable sort keeps duplicate tag numbers in the order the page listed them.
        std::stable_sort(tags.begin(), tags.end(),
                         [](const TTag& a, const TTag& b) { return a.tag < b.tag; });
        // Values that do not fit in their entry go before the directory.
        std::vector<uint32_t> valueAt(tags.size(), 0);
        for (size_t i = 0; i < tags.size(); ++i) {
            const auto payload = w.Payload(tags[i]);
            // Payloads of 4 bytes or less are stored inside the entry, so they need no out-of-line
            // slot.
            if (payload.size() <= 4) continue;
            w.Align();
            valueAt[i] = uint32_t(w.bytes.size());
            w.bytes.insert(w.bytes.end(), payload.begin(), payload.end());
        }
        w.Align();
        ifdAt.push_back(w.bytes.size());
        w.Put(uint32_t(tags.size()), 2);
        for (size_t i = 0; i < tags.size(); ++i) {
            const TTag& t = tags[i];
            const auto payload = w.Payload(t);
            uint32_t count = t.count;
            // A count of 0 means derive it. Three shorts give 3. A rational built with an explicit
            // count keeps 1, but type 5 with values {1,2} and count 0 gives 2/2 = 1. Byte-backed
            // tags give bytes.size() divided by the unit size.
            if (count == 0)
                count = uint32_t(t.bytes.empty() ? t.values.size() / (UnitSize(t.type) == 8 ? 2 : 1)
                                                 : t.bytes.size() / size_t(UnitSize(t.type)));
            w.Put(t.tag, 2);
            w.Put(t.type, 2);
            w.Put(count, 4);
            if (payload.size() > 4) {
                w.Put(valueAt[i], 4);
            } else {
                w.bytes.insert(w.bytes.end(), payload.begin(), payload.end());
                // Inline values are zero-padded to fill the 4-byte value field.
                for (size_t k = payload.size(); k < 4; ++k) w.bytes.push_back(0);
            }
        }
        nextAt.push_back(w.bytes.size());
        // Placeholder for the next-directory link, patched in the loop below.
        w.Put(0, 4);
    }
    if (!pages.empty()) w.PutAt(4, uint32_t(ifdAt[0]), 4);
    for (size_t i = 0; i < pages.size(); ++i) {
        // A value of -1 links to the following page, or to 0 after the last page. A value of -2
        // points the page at its own directory, forming a loop. Any other value is used as a page
        // index and must be below pages.size().
        const int next = pages[i].next;
        uint32_t target = 0;
        if (next == -1)
            target = i + 1 < pages.size() ? uint32_t(ifdAt[i + 1]) : 0;
        else if (next == -2)
            target = uint32_t(ifdAt[i]);
        else
            target = uint32_t(ifdAt[size_t(next)]);
        w.PutAt(nextAt[i], target, 4);
    }
    return w.bytes;
}

}  // namespace velmora::tifftest
