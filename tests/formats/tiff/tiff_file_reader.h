// Test-only reading of whole TIFF files as libtiff writes them or as our
// writer does: every directory with every field, the strips of a directory,
// and the two libtiff tools that serve as oracles (tiffcp -c none for the
// stored samples, tiff2rgba for the rendered colours).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace velmora::tifftest {

struct TTiffField {
    uint16_t type = 0;
    uint32_t count = 0;
    uint32_t valueField = 0;       // the entry's last four bytes, as stored
    std::vector<uint64_t> values;  // integers; RATIONAL as numerator, denominator pairs
    std::vector<uint8_t> bytes;    // the values' bytes in file order
};

struct TTiffDirectory {
    uint32_t offset = 0;
    std::vector<uint16_t> order;  // tags as they appear in the file
    std::map<uint16_t, TTiffField> fields;

    bool Has(uint16_t tag) const { return fields.count(tag) != 0; }
    uint64_t Value(uint16_t tag, size_t index = 0, uint64_t fallback = 0) const;
    uint32_t Count(uint16_t tag) const { return Has(tag) ? fields.at(tag).count : 0; }
    uint16_t Type(uint16_t tag) const { return Has(tag) ? fields.at(tag).type : 0; }
    std::string Text(uint16_t tag) const;
    double Rational(uint16_t tag, size_t index = 0) const;
};

struct TTiffFile {
    bool bigEndian = false;
    std::vector<TTiffDirectory> dirs;
    std::vector<uint8_t> data;
    // The strips (or tiles) of directory d, concatenated in order.
    std::vector<uint8_t> Chunks(size_t d) const;
};

// Reads the header and the chain of directories (both byte orders); false when
// the file is not a TIFF file or a field points outside it.
bool ParseTiff(const std::vector<uint8_t>& file, TTiffFile& out);
bool ParseTiffFile(const std::filesystem::path& path, TTiffFile& out);

// `tiffcp -c none in out`: exit status, its messages in `messages`.
int TiffcpUncompressed(const std::filesystem::path& in, const std::filesystem::path& out,
                       std::string* messages = nullptr);
// Every page of `tif` as libtiff renders it (tiff2rgba, alpha dropped), as
// 8-bit RGB pictures; false when libtiff fails.
bool RenderWithLibtiff(const std::filesystem::path& tif, std::vector<test::PixelImage>& pages);

}  // namespace velmora::tifftest
