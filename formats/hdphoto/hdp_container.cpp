// The HD Photo container: the checks that stand between a file and jxrlib,
// the EXIF merge into a written file, and the names of pixel formats.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <set>

#include "formats/hdphoto/hdp.h"
#include "formats/tiff/exif.h"
#include "formats/tiff/tiff_handler.h"
#include "formats/tiff/tiff_tags.h"
#include "io/stream.h"
#include "io/stream_util.h"

namespace velmora {

namespace {

// Container tags.
constexpr uint16_t kTagPixelFormat = 0xBC01;
constexpr uint16_t kTagTransformation = 0xBC02;
constexpr uint16_t kTagImageWidth = 0xBC80;
constexpr uint16_t kTagImageHeight = 0xBC81;
constexpr uint16_t kTagWidthResolution = 0xBC82;
constexpr uint16_t kTagHeightResolution = 0xBC83;
// Offset and byte-count pairs place the coded image and the optional alpha plane; they count from
// the start of the container, the stream position when the check began, not from the start of the
// stream.
constexpr uint16_t kTagImageOffset = 0xBCC0;
constexpr uint16_t kTagImageByteCount = 0xBCC1;
constexpr uint16_t kTagAlphaOffset = 0xBCC2;
constexpr uint16_t kTagAlphaByteCount = 0xBCC3;

// Descriptive text tags jxrlib reads as zero-terminated ASCII.
constexpr uint16_t kTextTags[] = {0x010D, 0x010E, 0x010F, 0x0110, 0x011D,
                                  0x0131, 0x0132, 0x013B, 0x013C, 0x8298};
// Descriptive tags whose shapes DescriptiveTagReadable checks: the page number as two SHORTs, each
// rating as one SHORT, the caption as UTF-16 bytes ending in a zero character.
constexpr uint16_t kTagPageNumber = 0x0129;
constexpr uint16_t kTagRatingStars = 0x4746;
constexpr uint16_t kTagRatingValue = 0x4749;
constexpr uint16_t kTagCaption = 0x9C9B;

constexpr uint16_t kTypeByte = 1, kTypeAscii = 2, kTypeShort = 3, kTypeLong = 4, kTypeUndefined = 7,
                   kTypeFloat = 11;
// Bytes per value, indexed by type code 0 to 12, with index 0 unused; callers check the type
// before indexing, so codes above 12 never reach this table.
constexpr int64_t kTypeSizes[13] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8};

// Metadata directories nest at most this deep (main, EXIF, interoperability).
constexpr int kMaxDepth = 4;

// The fifteen bytes every pixel format GUID of the family shares, as stored
// (first three fields little-endian).
constexpr uint8_t kFamily[15] = {0x24, 0xC3, 0xDD, 0x6F, 0x03, 0x4E, 0xFE, 0x4B,
                                 0xB1, 0x85, 0x3D, 0x77, 0x76, 0x8D, 0xC9};

// One 12-byte directory entry. Value is the 4-byte value field read little-endian, and Raw keeps
// the same four bytes so that inline values can be read byte by byte.
struct TEntry {
    uint16_t Tag = 0, Type = 0;
    uint32_t Count = 0, Value = 0;
    uint8_t Raw[4] = {};
};

// Bounded reader over the container: every offset counts from the base and is held to the bytes
// that remain after it, so no read goes past the file. It also records the metadata directories
// already visited.
class TChecker {
public:
    TChecker(TStream& s, int64_t base, int64_t size) : m_s(s), m_base(base), m_size(size) {}

    bool Read(int64_t offset, void* buffer, int64_t n) {
        // Written as n > m_size - offset so that no sum can overflow; with size 100, offset 96 and
        // n 8 the read fails, since 8 > 4.
        if (offset < 0 || n < 0 || offset > m_size || n > m_size - offset) return false;
        m_s.SetPosition(m_base + offset);
        return ReadExact(m_s, buffer, n);
    }
    int64_t Size() const { return m_size; }

    // The entries of the directory at `offset`.
    bool Directory(int64_t offset, std::vector<TEntry>& out, std::string& why) {
        uint8_t b[2];
        // An offset below 8 would point into the header.
        if (offset < 8) return Fail(why, "directory offset " + Hex(offset));
        if (!Read(offset, b, 2)) return Fail(why, "directory at " + Hex(offset) + " is outside the file");
        const uint16_t n = LoadLE16(b);
        if (n == 0 || n == 0xFFFF)
            return Fail(why, "directory at " + Hex(offset) + " has " + std::to_string(n) + " entries");
        // The whole table is taken in one bounded read of n × 12 bytes starting 2 bytes past the
        // offset; 5 entries need 60 bytes.
        std::vector<uint8_t> table(size_t(n) * 12);
        if (!Read(offset + 2, table.data(), int64_t(table.size())))
            return Fail(why, "directory at " + Hex(offset) + " runs past the end of the file");
        out.clear();
        for (uint16_t i = 0; i < n; ++i) {
            const uint8_t* r = &table[size_t(i) * 12];
            TEntry e;
            e.Tag = LoadLE16(r);
            e.Type = LoadLE16(r + 2);
            e.Count = LoadLE32(r + 4);
            e.Value = LoadLE32(r + 8);
            std::memcpy(e.Raw, r + 8, 4);
            out.push_back(e);
        }
        return true;
    }

    // Out-of-line values inside the file.
    bool ValuesInside(const TEntry& e, std::string& why) {
        if (e.Type == 0 || e.Type > 12) return true;  // not read by anyone
        // A 32-bit count times at most 8 fits in int64. For example, 3 SHORTs make 6 bytes, which
        // is more than 4, so Value is an offset.
        const int64_t bytes = int64_t(e.Count) * kTypeSizes[e.Type];
        // Four bytes or fewer sit inline in the value field, so there is no offset to check.
        if (bytes <= 4) return true;
        // The same overflow-free form as Read: the start must lie inside the file and the length
        // must fit in what remains after it.
        if (int64_t(e.Value) > m_size || bytes > m_size - int64_t(e.Value))
            return Fail(why, "tag " + Hex(e.Tag) + " has " + std::to_string(bytes) + " bytes at " +
                                 Hex(e.Value) + ", outside the file of " + std::to_string(m_size) + " bytes");
        return true;
    }

    // A metadata directory and the ones it names, as a tree.
    bool MetadataTree(int64_t offset, int depth, std::string& why) {
        // CheckHDPContainer starts the tree at depth 1, so up to four nested directories pass and
        // a fifth fails.
        if (depth > kMaxDepth) return Fail(why, "metadata directories nest too deep");
        // The set lasts as long as the checker, so a loop, or two pointers to one directory, fails
        // here instead of recursing without end. This holds across the EXIF and GPS trees alike.
        if (!m_visited.insert(offset).second)
            return Fail(why, "metadata directory at " + Hex(offset) + " is reached twice");
        std::vector<TEntry> entries;
        if (!Directory(offset, entries, why)) return false;
        for (const TEntry& e : entries) {
            // Inside metadata trees an unknown type is refused outright; ValuesInside alone would
            // let it through.
            if (e.Type == 0 || e.Type > 12)
                return Fail(why,
                            "metadata tag " + Hex(e.Tag) + " has the unknown type " + std::to_string(e.Type));
            // Pointer tags recurse into their directory; every other tag only has its values
            // bounds-checked.
            if (e.Tag == tgExifIFD || e.Tag == tgGPSIFD || e.Tag == tgInteropIFD) {
                if (!MetadataTree(e.Value, depth + 1, why)) return false;
            } else if (!ValuesInside(e, why)) {
                return false;
            }
        }
        return true;
    }

    // The last byte of an entry's values.
    bool LastByte(const TEntry& e, uint8_t& out) {
        // Inline values come from Raw, and longer ones from the byte at Value + bytes - 1. For
        // example, ASCII with count 3 gives Raw[2]. A count of zero gives false.
        const int64_t bytes = int64_t(e.Count) * kTypeSizes[e.Type];
        if (bytes <= 0) return false;
        if (bytes <= 4) {
            out = e.Raw[bytes - 1];
            return true;
        }
        return Read(int64_t(e.Value) + bytes - 1, &out, 1);
    }
    // The same split for the final two bytes: a 4-byte inline caption yields Raw[2] and Raw[3].
    // Fewer than two bytes gives false.
    bool LastTwoBytes(const TEntry& e, uint8_t out[2]) {
        const int64_t bytes = int64_t(e.Count) * kTypeSizes[e.Type];
        if (bytes < 2) return false;
        if (bytes <= 4) {
            out[0] = e.Raw[bytes - 2];
            out[1] = e.Raw[bytes - 1];
            return true;
        }
        return Read(int64_t(e.Value) + bytes - 2, out, 2);
    }

    // Stores the reason and returns false, so that each check can end in one return.
    static bool Fail(std::string& why, std::string text) {
        why = std::move(text);
        return false;
    }
    // Formats tags and offsets as upper-case hex with 0x in front; a negative value prints in its
    // unsigned 64-bit form.
    static std::string Hex(int64_t v) {
        char b[24];
        std::snprintf(b, sizeof b, "0x%llX", static_cast<unsigned long long>(v));
        return b;
    }

private:
    TStream& m_s;
    int64_t m_base, m_size;
    std::set<int64_t> m_visited;
};

// The descriptive tags jxrlib reads into typed values: anything else trips
// its assertions.
bool DescriptiveTagReadable(TChecker& c, const TEntry& e, std::string& why) {
    const auto refuse = [&](const char* what) {
        return TChecker::Fail(why, "descriptive tag " + TChecker::Hex(e.Tag) + " " + what);
    };
    // A text tag must be ASCII with a nonzero count and a last byte of zero. A match returns at
    // once, so text tags skip the checks below.
    for (uint16_t t : kTextTags) {
        if (e.Tag != t) continue;
        uint8_t last = 1;
        if (e.Type != kTypeAscii || e.Count == 0) return refuse("is not ASCII text");
        if (!c.LastByte(e, last) || last != 0) return refuse("is not terminated by a zero byte");
        return true;
    }
    if (e.Tag == kTagRatingStars || e.Tag == kTagRatingValue) {
        if (e.Type != kTypeShort || e.Count != 1) return refuse("is not one SHORT");
    } else if (e.Tag == kTagPageNumber) {
        if (e.Type != kTypeShort || e.Count != 2) return refuse("is not two SHORTs");
    } else if (e.Tag == kTagCaption) {
        uint8_t last[2] = {1, 1};
        // An even byte count of at least 2 holds whole 16-bit characters; a count of 6 is three
        // characters, and the last one must be two zero bytes.
        if ((e.Type != kTypeByte && e.Type != kTypeUndefined) || e.Count < 2 || (e.Count & 1) != 0)
            return refuse("is not UTF-16 text");
        if (!c.LastTwoBytes(e, last) || last[0] != 0 || last[1] != 0)
            return refuse("is not terminated by a zero character");
    }
    // Tags not listed here pass without checks.
    return true;
}

// Reinterprets the 32-bit value field as a float through memcpy, for FLOAT resolution tags.
float FloatOf(uint32_t bits) {
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

}  // namespace

// Compares only the first 15 bytes; byte 15 picks the format within the family.
bool IsKnownPixelFormatFamily(const uint8_t guid[16]) {
    return std::memcmp(guid, kFamily, sizeof kFamily) == 0;
}

bool CheckHDPContainer(TStream& stream, THDPContainer& out, std::string& why) {
    // The guard puts the stream position back on every return, successful or not.
    TStreamPositionGuard guard(stream);
    const int64_t base = stream.Position();
    // The size is the number of bytes from the container start to the end of the stream.
    TChecker c(stream, base, stream.Size() - base);
    // Resetting out first keeps fields from an earlier call from surviving a failure.
    out = THDPContainer{};
    uint8_t h[8];
    if (!c.Read(0, h, 8)) return TChecker::Fail(why, "the file is shorter than the 8-byte header");
    // The header is II for little-endian byte order, then 0xBC, then a byte of 0 or 1; bytes 4 to
    // 7 give the first directory offset.
    if (h[0] != 'I' || h[1] != 'I' || h[2] != 0xBC || h[3] > 1)
        return TChecker::Fail(why, "no HD Photo header (II BC 00 or II BC 01)");
    std::vector<TEntry> entries;
    if (!c.Directory(LoadLE32(h + 4), entries, why)) return false;

    bool haveFormat = false, haveOffset = false, haveCount = false, haveAlphaOffset = false,
         haveAlphaCount = false;
    bool haveResX = false, haveResY = false;
    float resX = 0, resY = 0;
    for (const TEntry& e : entries) {
        // Each entry of the first directory has its values bounds-checked and its descriptive form
        // checked before the switch uses it; ValuesInside runs first.
        if (!c.ValuesInside(e, why) || !DescriptiveTagReadable(c, e, why)) return false;
        const bool single = e.Count == 1;
        // jxrlib takes the value field as it stands; a SHORT sits in its first two bytes.
        const uint32_t value = e.Type == kTypeShort ? LoadLE16(e.Raw) : e.Value;
        switch (e.Tag) {
            case kTagPixelFormat:
                // Sixteen bytes never fit inline, so Value is always an offset here.
                if (e.Type != kTypeByte || e.Count != 16)
                    return TChecker::Fail(why, "pixel format is not 16 bytes");
                if (!c.Read(e.Value, out.PixelFormat, 16))
                    return TChecker::Fail(why, "pixel format outside the file");
                haveFormat = true;
                break;
            case kTagTransformation:
                // Values 0 to 7 are accepted, and only a single value.
                if (!single || e.Value >= 8)
                    return TChecker::Fail(why, "transformation " + std::to_string(e.Value));
                out.Transformation = e.Value;
                break;
            case kTagImageWidth:
            case kTagImageHeight:
                // Width and height must each be one nonzero SHORT or LONG.
                if (!single || (e.Type != kTypeShort && e.Type != kTypeLong) || value == 0)
                    return TChecker::Fail(
                        why, std::string("bad image ") + (e.Tag == kTagImageWidth ? "width" : "height"));
                (e.Tag == kTagImageWidth ? out.Width : out.Height) = value;
                break;
            case kTagWidthResolution:
            case kTagHeightResolution:
                if (!single) return TChecker::Fail(why, "resolution with several values");
                // Only FLOAT resolutions are kept; any other type passes but leaves that
                // resolution absent.
                if (e.Type == kTypeFloat) {
                    (e.Tag == kTagWidthResolution ? resX : resY) = FloatOf(e.Value);
                    (e.Tag == kTagWidthResolution ? haveResX : haveResY) = true;
                }
                break;
            case kTagImageOffset:
            case kTagImageByteCount:
            case kTagAlphaOffset:
            case kTagAlphaByteCount:
                if (!single || (e.Type != kTypeShort && e.Type != kTypeLong))
                    return TChecker::Fail(why, "tag " + TChecker::Hex(e.Tag) + " is not one integer");
                // Each have flag records presence, so a stored zero can still be told apart from a
                // missing tag.
                if (e.Tag == kTagImageOffset) out.ImageOffset = value, haveOffset = true;
                if (e.Tag == kTagImageByteCount) out.ImageBytes = value, haveCount = true;
                if (e.Tag == kTagAlphaOffset) out.AlphaOffset = value, haveAlphaOffset = true;
                if (e.Tag == kTagAlphaByteCount) out.AlphaBytes = value, haveAlphaCount = true;
                break;
            case tgExifIFD:
            case tgGPSIFD:
                // The EXIF and GPS pointers each start a tree at depth 1. An interoperability
                // pointer in this directory falls to the default case and is not followed.
                if (!c.MetadataTree(e.Value, 1, why)) return false;
                break;
            default: break;
        }
    }
    if (!haveFormat) return TChecker::Fail(why, "no pixel format");
    if (out.Width == 0 || out.Height == 0) return TChecker::Fail(why, "no image width or height");
    // A zero image byte count is refused just like a missing one.
    if (!haveOffset || !haveCount || out.ImageBytes == 0) return TChecker::Fail(why, "no image data");
    const auto inside = [&](uint32_t offset, uint32_t bytes) {
        // The offset must be at least 8, past the header. With a file of 1000 bytes, offset 900
        // and 200 bytes, the check fails because 200 > 100.
        return offset >= 8 && int64_t(offset) <= c.Size() && int64_t(bytes) <= c.Size() - int64_t(offset);
    };
    if (!inside(out.ImageOffset, out.ImageBytes))
        return TChecker::Fail(why, "image data (" + std::to_string(out.ImageBytes) + " bytes at " +
                                       TChecker::Hex(out.ImageOffset) + ") runs past the end of the file");
    // The offset and the size must both be present, or both be absent.
    if (haveAlphaOffset != haveAlphaCount)
        return TChecker::Fail(why, "alpha plane without its offset or size");
    // jxrlib's own encoder stores the end of the file as the alpha plane's
    // size, so only where the plane starts can be held to the file.
    if (haveAlphaOffset && out.AlphaBytes != 0 && !inside(out.AlphaOffset, 1))
        return TChecker::Fail(why, "alpha plane starts past the end of the file");
    // Resolutions that are no number of dots per inch count as absent.
    const auto usable = [](float r) { return std::isfinite(r) && r >= 1 && r <= 1e6; };
    // Both resolutions must be FLOAT and lie between 1 and 1e6, or neither counts; out then keeps
    // HasResolution false and DPI 0.
    if (haveResX && haveResY && usable(resX) && usable(resY)) {
        out.HasResolution = true;
        out.DpiX = resX;
        out.DpiY = resY;
    }
    return true;
}

bool MergeExifIntoHDP(std::vector<uint8_t>& file, const TIOParamsVals& params) {
    // Each of these tags is copied when it is found in the EXIF block's first directory; any that
    // are absent are skipped.
    static constexpr uint16_t kCopied[] = {271,   272,   306,   274,   282,   283,   296,   305,
                                           315,   318,   531,   319,   529,   532,   33432, 18246,
                                           40091, 40092, 40093, 40094, 40095, 34665, 34853};
    // The EXIF block is read back through a TIFF handler, the same kind that parses the file.
    const std::vector<uint8_t> block = BuildExifBlock(params, false);
    if (block.empty()) return false;
    TMemoryStream exifStream(block);
    TIETIFFHandler exif(exifStream);
    TMemoryStream fileStream(file);
    TIETIFFHandler hdp(fileStream);
    // Both sides need a directory, and the file's handler must report version 444; otherwise file
    // is left unchanged.
    if (exif.DirectoryCount() == 0 || hdp.DirectoryCount() == 0 || hdp.Version() != 444) return false;
    bool copied = false;
    for (uint16_t tag : kCopied) {
        const int32_t at = exif.FindTag(0, tag);
        // copied becomes true once any entry is copied; later failures do not reset it.
        if (at >= 0) copied |= hdp.CopyEntry(exif, 0, at, 0);
    }
    // When nothing was copied, file is left unchanged.
    if (!copied) return false;
    // The directory grows, so the handler writes it right after the header
    // and moves the pixel format, metadata and image data behind it.
    TMemoryStream out;
    // Saving goes to a separate stream, and file is replaced only after that save succeeds.
    if (!hdp.SaveToStream(out)) return false;
    file = std::move(out.Bytes());
    return true;
}

std::string HDPPixelFormatName(const uint8_t guid[16]) {
    // A GUID outside the family gets an empty name without a table lookup.
    if (!IsKnownPixelFormatFamily(guid)) return {};
    struct TName {
        uint8_t Id;
        const char* Name;
    };
    // The entries are keyed by the last GUID byte only; the other fifteen bytes were matched
    // above.
    static constexpr TName kNames[] = {
        {0x05, "BlackWhite"},
        {0x08, "8bppGray"},
        {0x09, "16bppRGB555"},
        {0x0A, "16bppRGB565"},
        {0x0B, "16bppGray"},
        {0x0C, "24bppBGR"},
        {0x0D, "24bppRGB"},
        {0x0E, "32bppBGR"},
        {0x0F, "32bppBGRA"},
        {0x10, "32bppPBGRA"},
        {0x11, "32bppGrayFloat"},
        {0x12, "48bppRGBFixedPoint"},
        {0x13, "16bppGrayFixedPoint"},
        {0x14, "32bppRGB101010"},
        {0x15, "48bppRGB"},
        {0x16, "64bppRGBA"},
        {0x17, "64bppPRGBA"},
        {0x18, "96bppRGBFixedPoint"},
        {0x19, "128bppRGBAFloat"},
        {0x1A, "128bppPRGBAFloat"},
        {0x1B, "128bppRGBFloat"},
        {0x1C, "32bppCMYK"},
        {0x1D, "64bppRGBAFixedPoint"},
        {0x1E, "128bppRGBAFixedPoint"},
        {0x1F, "64bppCMYK"},
        {0x2C, "40bppCMYKAlpha"},
        {0x2D, "80bppCMYKAlpha"},
        {0x3A, "64bppRGBAHalf"},
        {0x3B, "48bppRGBHalf"},
        {0x3D, "32bppRGBE"},
        {0x3E, "16bppGrayHalf"},
        {0x3F, "32bppGrayFixedPoint"},
        {0x40, "64bppRGBFixedPoint"},
        {0x41, "128bppRGBFixedPoint"},
        {0x42, "64bppRGBHalf"},
    };
    // A linear search; the first entry whose Id equals guid[15] gives the name.
    for (const TName& n : kNames)
        if (n.Id == guid[15]) return n.Name;
    // A family GUID whose last byte is not in the table also yields an empty name.
    return {};
}

}  // namespace velmora
