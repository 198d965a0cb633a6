#include "formats/jpeg/jpeg_exif.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "image/bitmap.h"
#include "image/image_proc.h"
#include "io/params.h"
#include "io/stream_util.h"

namespace velmora {

namespace {

constexpr size_t kExifHeader = 6;  // "Exif", 0, 0
constexpr uint16_t kTagOrientation = 274;
constexpr uint16_t kTagXResolution = 282;
constexpr uint16_t kTagYResolution = 283;
constexpr uint16_t kTagResolutionUnit = 296;
constexpr uint16_t kTypeShort = 3;
constexpr uint16_t kTypeLong = 4;
constexpr uint16_t kTypeRational = 5;

bool HasExifMark(const uint8_t* payload, size_t length) {
    return length >= 4 && std::memcmp(payload, "Exif", 4) == 0;
}

// Stand-in for the TIFF reader: the entries of IFD 0 of the TIFF structure
// behind the "Exif" header, every offset checked against the block.
class TExifIFD0 {
public:
    TExifIFD0(const uint8_t* tiff, size_t size) : m_tiff(tiff), m_size(size) {
        if (size < 8) return;
        if (tiff[0] == 'I' && tiff[1] == 'I') m_little = true;
        else if (tiff[0] == 'M' && tiff[1] == 'M') m_little = false;
        else return;
        if (U16(2) != 42) return;
        const uint64_t ifd = U32(4);
        if (ifd + 2 > size) return;
        const uint64_t count = U16(size_t(ifd));
        if (ifd + 2 + count * 12 > size) return;
        m_entries = size_t(ifd) + 2;
        m_count = size_t(count);
        m_valid = true;
    }

    bool Valid() const { return m_valid; }
    // Byte offset of the entry with `tag`, or 0.
    size_t Find(uint16_t tag) const {
        for (size_t i = 0; i < m_count; ++i)
            if (U16(m_entries + i * 12) == tag) return m_entries + i * 12;
        return 0;
    }
    bool Integer(uint16_t tag, int32_t& out) const {
        const size_t e = Find(tag);
        if (!e || U32(e + 4) < 1) return false;
        const uint16_t type = U16(e + 2);
        if (type == kTypeShort) out = U16(e + 8);
        else if (type == kTypeLong) out = int32_t(std::min<uint32_t>(U32(e + 8), INT32_MAX));
        else return false;
        return true;
    }
    bool Rational(uint16_t tag, double& out) const {
        const size_t e = Find(tag);
        if (!e || U16(e + 2) != kTypeRational || U32(e + 4) < 1) return false;
        const uint64_t at = U32(e + 8);
        if (at + 8 > m_size) return false;
        const uint32_t num = U32(size_t(at)), den = U32(size_t(at) + 4);
        if (den == 0) return false;
        out = double(num) / double(den);
        return true;
    }
    // Overwrites the first value of a SHORT entry.
    static bool PatchShort(uint8_t* tiff, size_t size, uint16_t tag, uint16_t value) {
        TExifIFD0 ifd(tiff, size);
        const size_t e = ifd.Valid() ? ifd.Find(tag) : 0;
        if (!e || ifd.U16(e + 2) != kTypeShort || ifd.U32(e + 4) < 1) return false;
        if (ifd.m_little) StoreLE16(tiff + e + 8, value);
        else StoreBE16(tiff + e + 8, value);
        return true;
    }

private:
    uint16_t U16(size_t at) const {
        if (at + 2 > m_size) return 0;
        return m_little ? LoadLE16(m_tiff + at) : LoadBE16(m_tiff + at);
    }
    uint32_t U32(size_t at) const {
        if (at + 4 > m_size) return 0;
        return m_little ? LoadLE32(m_tiff + at) : LoadBE32(m_tiff + at);
    }

    const uint8_t* m_tiff;
    size_t m_size;
    bool m_little = true;
    bool m_valid = false;
    size_t m_entries = 0;
    size_t m_count = 0;
};

// Mirrors every row (left-right) of a byte-aligned or bilevel image.
void MirrorLeftRight(TIEBitmap& bitmap) {
    const int32_t w = bitmap.Width();
    const int32_t bits = bitmap.BitCount();
    for (int32_t y = 0; y < bitmap.Height(); ++y) {
        uint8_t* row = bitmap.Scanline(y);
        if (bits == 1) {
            for (int32_t a = 0, b = w - 1; a < b; ++a, --b) {
                const bool va = bitmap.PixelBit(a, y), vb = bitmap.PixelBit(b, y);
                bitmap.SetPixelBit(a, y, vb);
                bitmap.SetPixelBit(b, y, va);
            }
            continue;
        }
        const size_t px = size_t(bits / 8);
        for (int32_t a = 0, b = w - 1; a < b; ++a, --b)
            std::swap_ranges(row + size_t(a) * px, row + size_t(a + 1) * px, row + size_t(b) * px);
    }
    if (TIEBitmap* alpha = const_cast<TIEBitmap*>(bitmap.ExistingAlphaChannel())) MirrorLeftRight(*alpha);
}

void FlipTopBottom(TIEBitmap& bitmap) {
    const size_t len = size_t(bitmap.RowLen());
    for (int32_t a = 0, b = bitmap.Height() - 1; a < b; ++a, --b)
        std::swap_ranges(bitmap.Scanline(a), bitmap.Scanline(a) + len, bitmap.Scanline(b));
    if (TIEBitmap* alpha = const_cast<TIEBitmap*>(bitmap.ExistingAlphaChannel())) FlipTopBottom(*alpha);
}

}  // namespace

bool JpegReadExifBlock(const uint8_t* payload, size_t length, TIOParamsVals& params) {
    // Stand-in for the metadata reader: IFD 0's orientation and resolution.
    if (!payload || !HasExifMark(payload, length) || length < kExifHeader) return false;
    const TExifIFD0 ifd(payload + kExifHeader, length - kExifHeader);
    if (!ifd.Valid()) return false;
    int32_t orientation = 1;
    ifd.Integer(kTagOrientation, orientation);
    params.SetOrientation(orientation);
    double x = 0, y = 0;
    if (ifd.Rational(kTagXResolution, x)) params.ExifXResolution = x;
    if (ifd.Rational(kTagYResolution, y)) params.ExifYResolution = y;
    int32_t unit = 0;
    if (ifd.Integer(kTagResolutionUnit, unit)) params.ExifResolutionUnit = unit;
    params.ExifPresent = true;
    return true;
}

std::vector<uint8_t> JpegBuildExifBlock(const TIOParamsVals& params, const std::vector<uint8_t>* carried) {
    // Stand-in for the metadata writer: the carried block with its
    // orientation brought up to date, so that an image turned upright is not
    // turned again by the next viewer. A cleared orientation is written as 1.
    if (!carried || !HasExifMark(carried->data(), carried->size()) || carried->size() < kExifHeader) return {};
    std::vector<uint8_t> block = *carried;
    const int32_t o = params.ExifOrientation;
    const uint16_t value = uint16_t(o >= 1 && o <= 8 ? o : 1);
    TExifIFD0::PatchShort(block.data() + kExifHeader, block.size() - kExifHeader, kTagOrientation, value);
    return block;
}

TIEBitmap* JpegExifThumbnail(TIOParamsVals&) {
    // No EXIF thumbnail is kept until the metadata reader decodes directory 1.
    return nullptr;
}

void TurnUpright(TIEBitmap& bitmap, int32_t orientation) {
    if (bitmap.IsEmpty()) return;
    switch (orientation) {
        case 2: MirrorLeftRight(bitmap); break;
        case 3: IERotate(bitmap, 180, 0); break;
        case 4: FlipTopBottom(bitmap); break;
        case 5:  // transpose: row 0 is the left column
            MirrorLeftRight(bitmap);
            IERotate(bitmap, 90, 0);
            break;
        case 6: IERotate(bitmap, -90, 0); break;
        case 7:  // transverse: row 0 is the right column, read bottom-up
            MirrorLeftRight(bitmap);
            IERotate(bitmap, -90, 0);
            break;
        case 8: IERotate(bitmap, 90, 0); break;
        default: break;
    }
}

}  // namespace velmora
