// Small DICOM files made in memory for the reader's tests: a meta group, then
// elements in the chosen encoding, then native or encapsulated pixel data.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "formats/dicom/dicom.h"
#include "io/stream_util.h"

namespace velmora::test {

// Element, US, Text and Raw append to m_body in call order, and Bytes puts the optional preamble
// and the transfer-syntax element in front of it. Set ExplicitVR and BigEndian before adding
// elements, because each element's encoding is fixed when it is appended. Syntax only names a
// transfer syntax in the meta group; the body's encoding follows the two flags, so a test can make
// them agree or deliberately not.
class DicomBuilder {
public:
    // When true, Bytes starts with 128 zero bytes and "DICM"; when false, the output starts
    // directly with the meta element or the body.
    bool Preamble = true;
    bool ExplicitVR = true;
    // Governs the tags, lengths, US values, 16-bit pixels and item tags in the body; the meta
    // group built in Bytes ignores it.
    bool BigEndian = false;
    // An empty string leaves out the meta element entirely, so the body comes right after the
    // preamble, or starts the output.
    std::string Syntax = dicom_syntax::kExplicitLittle;

    // One element of the data set. `length` overrides the value's length
    // (0xFFFFFFFF: undefined, the value is then the sequence's raw items).
    DicomBuilder& Element(uint16_t group, uint16_t element, const std::string& vr, std::vector<uint8_t> value,
                          int64_t length = -1) {
        // Pads an odd value to even length: NUL for UI and OB, a space for other VRs. A CS value
        // "ABC" is stored as "ABC ". No pad is added when a length is given, so raw sequence
        // content stays exactly as passed.
        if (length < 0 && value.size() % 2) value.push_back(vr == "UI" || vr == "OB" ? 0 : ' ');
        // A given length is written as is, whatever the value's size, so tests can write undefined
        // or mismatched lengths.
        const uint32_t len = length < 0 ? uint32_t(value.size()) : uint32_t(length);
        Put16(group);
        Put16(element);
        if (ExplicitVR) {
            m_body.push_back(uint8_t(vr[0]));
            m_body.push_back(uint8_t(vr[1]));
            // These VRs take two reserved zero bytes and a 32-bit length in explicit VR; every
            // other VR takes a 16-bit length.
            static const char* const kLong[] = {"OB", "OD", "OF", "OL", "OV", "OW", "SQ",
                                                "SV", "UC", "UN", "UR", "UT", "UV"};
            bool longForm = false;
            for (const char* v : kLong) longForm |= vr == v;
            if (longForm) {
                Put16(0);
                Put32(len);
            } else {
                // The length is cast to 16 bits here, so only values under 65536 bytes are
                // described correctly.
                Put16(uint16_t(len));
            }
        } else {
            // Implicit VR: the tag is followed directly by a 32-bit length, with no VR characters.
            Put32(len);
        }
        m_body.insert(m_body.end(), value.begin(), value.end());
        return *this;
    }
    DicomBuilder& US(uint16_t group, uint16_t element, uint16_t v) {
        std::vector<uint8_t> b(2);
        if (BigEndian)
            StoreBE16(b.data(), v);
        else
            StoreLE16(b.data(), v);
        return Element(group, element, "US", b);
    }
    DicomBuilder& Text(uint16_t group, uint16_t element, const std::string& vr, const std::string& text) {
        return Element(group, element, vr, std::vector<uint8_t>(text.begin(), text.end()));
    }
    // Raw bytes appended to the data set (items, delimiters).
    DicomBuilder& Raw(const std::vector<uint8_t>& bytes) {
        m_body.insert(m_body.end(), bytes.begin(), bytes.end());
        return *this;
    }
    // An item or delimiter tag with a 32-bit length, in the data set's order.
    std::vector<uint8_t> Item(uint16_t element, uint32_t length) const {
        std::vector<uint8_t> b(8);
        if (BigEndian) {
            StoreBE16(b.data(), 0xFFFE);
            StoreBE16(b.data() + 2, element);
            StoreBE32(b.data() + 4, length);
        } else {
            StoreLE16(b.data(), 0xFFFE);
            StoreLE16(b.data() + 2, element);
            StoreLE32(b.data() + 4, length);
        }
        return b;
    }

    // The image attributes of a one- or three-sample picture.
    DicomBuilder& Image(int rows, int columns, int bitsAllocated, int bitsStored, bool isSigned,
                        const std::string& photometric = "MONOCHROME2", int samples = 1, int frames = 1) {
        // The attributes go in ascending tag order. Planar configuration 0 is written only for
        // several samples, and the number of frames only when it is not 1.
        US(0x0028, 0x0002, uint16_t(samples));
        Text(0x0028, 0x0004, "CS", photometric);
        if (samples > 1) US(0x0028, 0x0006, 0);
        if (frames != 1) Text(0x0028, 0x0008, "IS", std::to_string(frames));
        US(0x0028, 0x0010, uint16_t(rows));
        US(0x0028, 0x0011, uint16_t(columns));
        US(0x0028, 0x0100, uint16_t(bitsAllocated));
        US(0x0028, 0x0101, uint16_t(bitsStored));
        // High bit is bitsStored - 1; for example, 12 stored bits give a high bit of 11.
        US(0x0028, 0x0102, uint16_t(bitsStored - 1));
        return US(0x0028, 0x0103, isSigned ? 1 : 0);
    }
    // Native pixel data of 16-bit samples.
    DicomBuilder& Pixels16(const std::vector<int>& values) {
        // Each int is cast to uint16, so negative values are stored in two's complement; -1
        // becomes 0xFFFF.
        std::vector<uint8_t> b(values.size() * 2);
        for (size_t i = 0; i < values.size(); ++i) {
            if (BigEndian)
                StoreBE16(&b[2 * i], uint16_t(values[i]));
            else
                StoreLE16(&b[2 * i], uint16_t(values[i]));
        }
        return Element(0x7FE0, 0x0010, "OW", b);
    }
    DicomBuilder& Pixels8(const std::vector<uint8_t>& values) {
        // An odd number of bytes gets one NUL pad from Element.
        return Element(0x7FE0, 0x0010, "OB", values);
    }
    // Encapsulated pixel data: an offset table, then one item per fragment.
    DicomBuilder& Encapsulated(const std::vector<std::vector<uint8_t>>& fragments,
                               const std::vector<uint32_t>& offsets = {}) {
        std::vector<uint8_t> v;
        const auto put = [&](const std::vector<uint8_t>& b) { v.insert(v.end(), b.begin(), b.end()); };
        // The offset-table item is 4 bytes per offset, and zero-length when no offsets are given.
        put(Item(0xE000, uint32_t(offsets.size() * 4)));
        for (uint32_t o : offsets) {
            uint8_t b[4];
            // Offsets are written little endian even when BigEndian is set; only the item headers
            // follow the body's byte order.
            StoreLE32(b, o);
            v.insert(v.end(), b, b + 4);
        }
        for (const auto& f : fragments) {
            put(Item(0xE000, uint32_t(f.size())));
            put(f);
        }
        put(Item(0xE0DD, 0));
        // The undefined length makes Element skip padding and write 0xFFFFFFFF, so the fragments
        // end only at the E0DD delimiter.
        return Element(0x7FE0, 0x0010, "OB", v, 0xFFFFFFFF);
    }

    std::vector<uint8_t> Bytes() const {
        std::vector<uint8_t> out;
        if (Preamble) {
            out.assign(128, 0);
            out.insert(out.end(), {'D', 'I', 'C', 'M'});
        }
        // The meta group: always explicit VR little endian.
        std::string uid = Syntax;
        // The UID is padded with NUL to an even length.
        if (uid.size() % 2) uid.push_back('\0');
        // The length goes in one byte with a zero high byte, which holds for UIDs of up to 255
        // bytes.
        const uint8_t head[] = {0x02, 0x00, 0x10, 0x00, 'U', 'I', uint8_t(uid.size()), 0};
        if (!Syntax.empty()) {
            out.insert(out.end(), head, head + 8);
            out.insert(out.end(), uid.begin(), uid.end());
        }
        out.insert(out.end(), m_body.begin(), m_body.end());
        return out;
    }

private:
    void Put16(uint16_t v) {
        uint8_t b[2];
        if (BigEndian)
            StoreBE16(b, v);
        else
            StoreLE16(b, v);
        m_body.insert(m_body.end(), b, b + 2);
    }
    void Put32(uint32_t v) {
        uint8_t b[4];
        if (BigEndian)
            StoreBE32(b, v);
        else
            StoreLE32(b, v);
        m_body.insert(m_body.end(), b, b + 4);
    }

    // Data-set bytes only; Bytes reads without changing them, so it can be called more than once.
    std::vector<uint8_t> m_body;
};

}  // namespace velmora::test
