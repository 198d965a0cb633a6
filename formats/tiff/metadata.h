// Metadata holders that travel in the parameter set: IPTC records, imaging
// annotations and ICC profiles.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace velmora {

// IPTC datasets in file order.
class TIEIPTCInfoList {
public:
    struct TRecord {
        uint8_t Record = 0;
        uint8_t Dataset = 0;
        std::vector<uint8_t> Data;
        friend bool operator==(const TRecord&, const TRecord&) = default;
    };

    int32_t Count() const { return int32_t(m_items.size()); }
    const TRecord& Item(int32_t i) const { return m_items[size_t(i)]; }
    int32_t Add(uint8_t record, uint8_t dataset, const void* data, int32_t length);
    void Clear();
    void Assign(const TIEIPTCInfoList& other) { *this = other; }
    bool UserChanged() const { return m_userChanged; }
    // The datasets as an IPTC block: after the Photoshop APP13 header and the
    // 0x0404 resource head when `photoshopHeader` is set, else after the
    // record-version dataset 2:00. Dataset 2:00 and empty datasets are left
    // out; an empty list gives an empty buffer.
    std::vector<uint8_t> SaveToStandardBuffer(bool photoshopHeader) const;
    // Replaces the list by the datasets of a block in either form; true when
    // at least one was read. Clears the user-change flag.
    bool LoadFromStandardBuffer(const void* buffer, int64_t length);
    void SetUserChanged(bool v) { m_userChanged = v; }
    const std::vector<TRecord>& Items() const { return m_items; }

private:
    std::vector<TRecord> m_items;
    bool m_userChanged = false;
};

// The imaging annotation block (TIFF tags 32932 / 32933), kept as its bytes.
class TIEImagingAnnot {
public:
    void Clear() { m_block.clear(); }
    void Assign(const TIEImagingAnnot& other) { *this = other; }
    bool Empty() const { return m_block.empty(); }
    const std::vector<uint8_t>& Block() const { return m_block; }
    void SetBlock(std::vector<uint8_t> block) { m_block = std::move(block); }

private:
    std::vector<uint8_t> m_block;
};

// An ICC profile, carried as its raw bytes (not applied).
class TIEICC {
public:
    void LoadFromBuffer(const void* data, int64_t length);
    void Assign(const TIEICC& other) { *this = other; }
    // A profile the colour management library can open: writers embed only
    // such a one, never bytes that would make a reader refuse the file.
    bool HasProfile() const { return m_valid; }
    // The bytes as read, usable or not.
    const std::vector<uint8_t>& Raw() const { return m_raw; }
    void Free() {
        m_raw.clear();
        m_valid = false;
    }
    // The profile's description as the colour management library reads it
    // (opened from memory); empty when it cannot be opened.
    std::string Description() const;

private:
    std::vector<uint8_t> m_raw;
    bool m_valid = false;
};

}  // namespace velmora
