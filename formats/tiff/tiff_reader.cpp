// The TIFF reader: header, directory chain, tags, parameters, the decision
// how (and whether) to decode, the bitmap's layout, and turning the result
// upright. The three detection tests live here too.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "formats/params.h"
#include "formats/tiff/exif.h"
#include "formats/tiff/tiff.h"
#include "formats/tiff/tiff_decode.h"
#include "formats/tiff/tiff_tags.h"
#include "image/bitmap.h"
#include "image/image_proc.h"
#include "image/mask.h"
#include "io/progress.h"
#include "io/stream.h"
#include "io/stream_util.h"

namespace velmora {

namespace {

// In thumbnail mode, images larger than this on either side are refused. The same value is the
// size limit passed to the old-style JPEG reader.
constexpr int32_t kThumbnailMaxSide = 400;
// The highest SamplesPerPixel that Decodable accepts.
constexpr int32_t kMaxSamplesPerPixel = 64;

// Reads 8 bytes at `base`. Bytes 0 and 1 choose the byte order, and the first directory offset is
// read from bytes 4 to 7 in that order. Any other mark fails without setting the outputs.
bool ReadHeader(TStream& stream, int64_t base, bool& littleEndian, uint32_t& firstOffset) {
    uint8_t h[8];
    stream.SetPosition(base);
    if (stream.Read(h, 8) != 8) return false;
    if (h[0] == 'I' && h[1] == 'I')
        littleEndian = true;
    else if (h[0] == 'M' && h[1] == 'M')
        littleEndian = false;
    else
        return false;
    firstOffset = littleEndian ? LoadLE32(h + 4) : LoadBE32(h + 4);
    return true;
}

// Loads the sub-directory a pointer tag names (EXIF, GPS, SubIFDs).
bool LoadSubDirectory(const TTIFFDirectory& parent, int64_t offset, TTIFFDirectory& sub) {
    // A zero or negative offset means the pointer tag is absent or empty.
    if (offset <= 0) return false;
    // The sub-directory inherits the stream, byte order and base, so its offsets resolve exactly
    // like the parent's.
    sub.Stream = parent.Stream;
    sub.LittleEndian = parent.LittleEndian;
    sub.Base = parent.Base;
    int32_t count = 0;
    // Index 0 loads the directory at `offset` itself; the count that comes back is not used.
    return LoadTIFFDirectory(sub, offset, 0, count);
}

// Saturates rather than wrapping: 3,000,000,000 becomes INT32_MAX and -5,000,000,000 becomes
// INT32_MIN.
int32_t ClampInt(int64_t v) { return int32_t(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); }

// Reads the tags the decoding works from; false when the directory
// contradicts itself (BitsPerSample values that differ).
bool ReadVars(const TTIFFDirectory& d, int32_t tileIndex, TTIFFVars& v) {
    v.TileWidth = d.ReadInteger(tgTileWidth, -1);
    v.TileLength = d.ReadInteger(tgTileLength, -1);
    // Either tile tag alone marks the image as tiled.
    const bool tiled = v.TileWidth > 0 || v.TileLength > 0;
    v.TileIndex = tiled ? tileIndex : -1;
    if (v.TileIndex < 0) {
        v.Width = d.ReadInteger(tgImageWidth, 0);
        v.Length = d.ReadInteger(tgImageLength, 0);
    } else {
        v.Width = v.TileWidth;
        v.Length = v.TileLength;
    }
    v.SamplesPerPixel = ClampInt(d.ReadInteger(tgSamplesPerPixel, 1));
    // A missing tag gives 1 bit and a single value is used as is. With several values, the first
    // is used and all must match: 8,8,8 gives 8, while 8,8,16 fails the whole read.
    if (const TTIFFEntry* e = d.Find(tgBitsPerSample); !e) {
        v.BitsPerSample = 1;
    } else if (e->Count == 1) {
        v.BitsPerSample = ClampInt(d.ReadInteger(tgBitsPerSample, 1));
    } else {
        const std::vector<uint32_t> bits = d.ReadArray(tgBitsPerSample);
        v.BitsPerSample = bits.empty() ? 1 : ClampInt(bits[0]);
        for (uint32_t b : bits)
            if (b != bits[0]) return false;
    }
    // RowsPerStrip defaults to the image length. Non-positive values, 0xFFFFFFFF, and values
    // beyond the length all make the image a single strip.
    v.RowsPerStrip = d.ReadInteger(tgRowsPerStrip, v.Length);
    if (v.RowsPerStrip <= 0 || v.RowsPerStrip == 0xFFFFFFFF || v.RowsPerStrip > v.Length)
        v.RowsPerStrip = v.Length;
    // When tags are missing: photometric 2 (RGB), planar 1, orientation 1 and compression 1 (none,
    // according to CompressionOf).
    v.Photometric = uint16_t(d.ReadInteger(tgPhotometric, 2));
    v.PlanarConfig = uint16_t(d.ReadInteger(tgPlanarConfig, 1));
    v.Orientation = uint16_t(d.ReadInteger(tgOrientation, 1));
    v.Compression = uint16_t(d.ReadInteger(tgCompression, 1));
    v.Predictor = ClampInt(d.ReadInteger(tgPredictor, 1));
    v.ResolutionUnit = ClampInt(d.ReadInteger(tgResolutionUnit, 2));
    v.XResolution = d.ReadRational(tgXResolution, 0, 0.0);
    v.YResolution = d.ReadRational(tgYResolution, 0, 0.0);
    v.T4Options = uint32_t(d.ReadInteger(tgT4Options, 0));
    v.FillOrder = ClampInt(d.ReadInteger(tgFillOrder, 1));
    // Any fill order other than 1 or 2 is treated as 1.
    if (v.FillOrder != 1 && v.FillOrder != 2) v.FillOrder = 1;
    v.XPosition = d.ReadRational(tgXPosition, 0, 0.0);
    v.YPosition = d.ReadRational(tgYPosition, 0, 0.0);
    v.DocumentName = d.ReadText(tgDocumentName);
    v.ImageDescription = d.ReadText(tgImageDescription);
    v.PageName = d.ReadText(tgPageName);
    // The PageNumber tag holds two elements, the page index and then the total; each is 0 when
    // absent.
    v.PageNumber = ClampInt(d.ReadElement(tgPageNumber, 0, 0));
    v.PageTotal = ClampInt(d.ReadElement(tgPageNumber, 1, 0));
    v.Software = d.ReadText(tgSoftware);
    v.Artist = d.ReadText(tgArtist);
    v.ExtraSample = ClampInt(d.ReadElement(tgExtraSamples, 0, 0));
    if (const TTIFFEntry* e = d.Find(tgExtraSamples)) {
        // The count is capped at kMaxExtraSamples so that the ExtraSamples array is never written
        // past its end.
        v.ExtraSampleCount = int32_t(std::min<uint32_t>(e->Count, kMaxExtraSamples));
        for (int32_t i = 0; i < v.ExtraSampleCount; ++i)
            v.ExtraSamples[i] = ClampInt(d.ReadElement(tgExtraSamples, uint32_t(i), 0));
    }
    // A missing or zero subsampling factor becomes 2 in each direction.
    for (int i = 0; i < 2; ++i) {
        v.YCbCrSubsampling[i] = ClampInt(d.ReadElement(tgYCbCrSubSampling, uint32_t(i), 0));
        if (v.YCbCrSubsampling[i] == 0) v.YCbCrSubsampling[i] = 2;
    }
    v.JPEGProc = ClampInt(d.ReadInteger(tgJPEGProc, 0));
    v.JPEGInterchangeFormat = uint32_t(d.ReadInteger(tgJPEGInterchangeFormat, 0));
    v.JPEGInterchangeFormatLength = uint32_t(d.ReadInteger(tgJPEGInterchangeFormatLength, 0));
    v.JPEGRestartInterval = ClampInt(d.ReadInteger(tgJPEGRestartInterval, 0));
    v.JPEGQTables = d.ReadArray(tgJPEGQTables);
    v.JPEGDCTables = d.ReadArray(tgJPEGDCTables);
    v.JPEGACTables = d.ReadArray(tgJPEGACTables);
    // Read only when exactly six values are present. Each element falls back to the value already
    // in `v`.
    if (const TTIFFEntry* e = d.Find(tgReferenceBlackWhite); e && e->Count == 6)
        for (uint32_t i = 0; i < 6; ++i)
            v.ReferenceBlackWhite[i] = d.ReadRational(tgReferenceBlackWhite, i, v.ReferenceBlackWhite[i]);
    v.StripOffsets = d.ReadArray(tgStripOffsets);
    v.StripByteCounts = d.ReadArray(tgStripByteCounts);
    v.TileOffsets = d.ReadArray(tgTileOffsets);
    v.TileByteCounts = d.ReadArray(tgTileByteCounts);

    // The colour map: only for palettes of up to 8 bits whose map has all
    // 3 x 2^bits values (all reds, then greens, then blues).
    if (const TTIFFEntry* e = d.Find(tgColorMap); e && v.BitsPerSample >= 1 && v.BitsPerSample <= 8) {
        // For 8 bits there are 256 entries, so the map must hold 768 values.
        const uint32_t entries = 1u << v.BitsPerSample;
        const std::vector<uint32_t> map = d.ReadArray(tgColorMap);
        if (e->Count == 3 * entries && map.size() == 3 * entries) {
            // When every value is below 256 the map is taken as 8-bit. Otherwise each value is
            // 16-bit and only its high byte is kept, so 0xFF00 becomes 0xFF.
            const bool eightBit = std::all_of(map.begin(), map.end(), [](uint32_t x) { return x < 256; });
            auto value = [&](uint32_t i) { return uint8_t(eightBit ? map[i] : map[i] >> 8); };
            v.ColorMap.resize(entries);
            for (uint32_t i = 0; i < entries; ++i)
                v.ColorMap[i] = TRGB{value(2 * entries + i), value(entries + i), value(i)};
        }
    }
    v.JPEGTables = d.ReadRaw(tgJPEGTables);

    // A bilevel image that names itself RGB (or no photometric at all) is
    // white-is-zero.
    if (v.SamplesPerPixel == 1 && v.BitsPerSample == 1 && v.Compression >= 1 && v.Compression <= 4 &&
        v.Photometric == 2)
        v.Photometric = 0;
    return true;
}

// Maps the file's compression code; note that 8 becomes tfcDeflate and 32946 becomes tfcZip.
TIETiffCompression CompressionOf(const TTIFFVars& v) {
    switch (v.Compression) {
        case 1: return tfcNone;
        case 2: return tfcHuffman;
        case 3: return (v.T4Options & 1) ? tfcFax3TwoD : tfcFax3;
        case 4: return tfcFax4;
        case 5: return tfcLZW;
        case 6: return tfcOldJpeg;
        case 7: return tfcJpeg;
        case 32773: return tfcPackBits;
        case 32946: return tfcZip;
        case 8: return tfcDeflate;
        default: return tfcUnknown;
    }
}

// The negated test also sends NaN to 0. Values are capped at INT32_MAX before the int64
// conversion; for example, 299.6 rounds to 300.
int32_t RoundDpi(double dpi) {
    if (!(dpi > 0)) return 0;
    return ClampInt(int64_t(std::nearbyint(std::min(dpi, double(INT32_MAX)))));
}

// The EXIF group: main-directory fields, and the EXIF and GPS
// sub-directories when the file has them.
void ReadMetadataGroups(const TTIFFDirectory& main, const TTIFFDirectory* exif, const TTIFFDirectory* gps,
                        TIOParamsVals& params) {
    ReadExifDirectories(main, exif, gps, params);
}

// Loads IPTC when the tag is present and clears it otherwise. XMP is kept only for byte or
// undefined entries. Imaging annotations come from the first present of the two tags. The ICC
// profile is loaded only when present and is otherwise left as it was.
void FillParams(const TTIFFDirectory& d, const TTIFFDirectory* exif, const TTIFFDirectory* gps,
                const TTIFFVars& v, int32_t pageCount, TIOParamsVals& p) {
    if (d.Has(tgIPTC)) {
        const std::vector<uint8_t> iptc = d.ReadRaw(tgIPTC);
        p.IptcInfo.LoadFromStandardBuffer(iptc.data(), int64_t(iptc.size()));
    } else {
        p.IptcInfo.Clear();
    }
    p.XmpText.clear();
    if (const TTIFFEntry* e = d.Find(tgXMP); e && (e->Type == ttByte || e->Type == ttUndefined)) {
        const std::vector<uint8_t> xmp = d.ReadRaw(tgXMP);
        p.XmpText.assign(xmp.begin(), xmp.end());
    }
    p.TiffAnnotationTag = 0;
    // The newer annotations tag is checked first. The tag actually used is recorded, and the field
    // stays 0 when neither is present.
    for (uint16_t tag : {tgAnnotations, tgAnnotationsOld}) {
        if (!d.Has(tag)) continue;
        p.ImagingAnnotations().SetBlock(d.ReadRaw(tag));
        p.TiffAnnotationTag = tag;
        break;
    }
    if (d.Has(tgICCProfile)) {
        const std::vector<uint8_t> icc = d.ReadRaw(tgICCProfile);
        p.InputICC.Get().LoadFromBuffer(icc.data(), int64_t(icc.size()));
    }

    p.BitsPerSample = v.BitsPerSample;
    p.SamplesPerPixel = v.SamplesPerPixel;
    p.Width = p.OriginalWidth = ClampInt(v.Width);
    p.Height = p.OriginalHeight = ClampInt(v.Length);
    p.TiffLittleEndian = v.LittleEndian;
    p.SetImageCount(pageCount);
    p.SetOrientation(v.Orientation);
    p.TiffCompression = CompressionOf(v);
    // Values 7 and above 8 leave the stored photometric unchanged.
    if (v.Photometric <= 6)
        p.TiffPhotometric = uint8_t(v.Photometric);
    else if (v.Photometric == 8)
        p.TiffPhotometric = tfpCIELab;
    p.TiffPlanarConfig = v.PlanarConfig;
    p.TiffDocumentName = v.DocumentName;
    p.TiffImageDescription = v.ImageDescription;
    p.TiffPageName = v.PageName;
    p.TiffPageNumber = v.PageNumber;
    p.TiffPageTotal = v.PageTotal;
    p.TiffFillOrder = v.FillOrder;

    ReadMetadataGroups(d, exif, gps, p);

    // A previous colour map is kept when this directory has none.
    if (!v.ColorMap.empty()) p.ColorMap = v.ColorMap;

    // Resolution unit 3 (per centimetre) is scaled by 2.54; for example, 118.11 per cm gives 300
    // dpi. A zero or missing resolution falls back to kDefaultDpi, while the EXIF fields keep the
    // raw scaled value.
    const double factor = v.ResolutionUnit == 3 ? 2.54 : 1.0;
    const int32_t dpiX = RoundDpi(v.XResolution * factor), dpiY = RoundDpi(v.YResolution * factor);
    p.SetDpiX(dpiX ? dpiX : kDefaultDpi);
    p.SetDpiY(dpiY ? dpiY : kDefaultDpi);
    p.ExifXResolution = v.XResolution * factor;
    p.ExifYResolution = v.YResolution * factor;
    // Positions are scaled by the same factor and clamped to the int32 range before conversion, so
    // out-of-range doubles never overflow the cast.
    p.TiffXPos = ClampInt(int64_t(std::clamp(v.XPosition * factor, double(INT32_MIN), double(INT32_MAX))));
    p.TiffYPos = ClampInt(int64_t(std::clamp(v.YPosition * factor, double(INT32_MIN), double(INT32_MAX))));
}

// A one-sample, 1-bit, non-palette image is always ieBW1. The other matches are used only when the
// caller asks for the native pixel format; everything else, such as 16-bit grey without that
// request, becomes ieRGB24.
TIEPixelLayout ChooseLayout(const TTIFFVars& v, bool native) {
    const int32_t b = v.BitsPerSample, s = v.SamplesPerPixel, p = v.Photometric;
    if (b == 1 && s == 1 && p != 3) return ieBW1;
    if (native) {
        if (b == 8 && s == 1 && p == 3) return iePal8;
        if (b == 8 && s == 1 && (p == 0 || p == 1)) return ieGray8;
        if (b == 16 && s == 1 && (p == 0 || p == 1)) return ieGray16;
        if (b == 8 && s > 3 && p == 5) return ieCMYK;
        if (b == 16 && s == 4 && p == 5) return ieCMYK;
        if (b == 16 && s == 3 && p == 2) return ieRGB48;
    }
    return ieRGB24;
}

// Whether the pixel decoding can take this image; checked before anything
// is allocated.
bool Decodable(const TTIFFVars& v) {
    if (v.SamplesPerPixel < 1 || v.SamplesPerPixel > kMaxSamplesPerPixel) return false;
    if (v.BitsPerSample < 1 || v.BitsPerSample > 16) return false;
    if (v.PlanarConfig != 1 && v.PlanarConfig != 2) return false;
    if (v.PlanarConfig == 2 && v.SamplesPerPixel > kMaxPlanes) return false;
    // A palette image needs a colour map that ReadVars accepted.
    if (v.Photometric == 3 && v.ColorMap.empty()) return false;
    // Tiles cover the image and at most one tile more in each direction; a
    // tile far larger than its image would make a small file decode far
    // more samples than the pixel limit allows an image to hold.
    const bool tiled = v.TileWidth > 0 || v.TileLength > 0;
    // The buffer check uses (Width+TileWidth) by (Length+TileLength) pixels of
    // SamplesPerPixel*BitsPerSample bits each.
    if (tiled &&
        (v.TileWidth <= 0 || v.TileLength <= 0 || v.TileWidth > INT32_MAX || v.TileLength > INT32_MAX ||
         !IEBufferSizeAllowed(v.Width + v.TileWidth, v.Length + v.TileLength,
                              int64_t(v.SamplesPerPixel) * v.BitsPerSample)))
        return false;
    // Both JPEG codes are accepted before the codec-support and sample-shape checks.
    if (v.Compression == 6 || v.Compression == 7) return true;  // colour is the JPEG codec's business
    if (!TIFFCompressionSupported(v.Compression)) return false;
    // Codes 2 to 4 (Huffman and fax codings) take only single-sample, 1-bit images.
    if (v.Compression >= 2 && v.Compression <= 4 && (v.SamplesPerPixel != 1 || v.BitsPerSample != 1))
        return false;
    // The predictor applies to the dictionary and run-length codings only.
    const bool predicted =
        v.Compression == 5 || v.Compression == 8 || v.Compression == 32946 || v.Compression == 32773;
    // Horizontal predictor 2 needs 8- or 16-bit samples.
    if (predicted && v.Predictor == 2 && v.BitsPerSample != 8 && v.BitsPerSample != 16) return false;
    if (predicted && v.Predictor == 3) return false;  // floating point samples
    return ClassifyTIFFPixels(v) != TTIFFPixelKind::Unsupported;
}

void FlipVertical(TIEBitmap& b) {
    std::vector<uint8_t> tmp(size_t(b.RowLen()));
    // Swaps row y with row z through a temporary row; with an odd height the middle row stays put.
    for (int32_t y = 0, z = b.Height() - 1; y < z; ++y, --z) {
        std::memcpy(tmp.data(), b.Scanline(y), tmp.size());
        std::memcpy(b.Scanline(y), b.Scanline(z), tmp.size());
        std::memcpy(b.Scanline(z), tmp.data(), tmp.size());
    }
}

void MirrorHorizontal(TIEBitmap& b) {
    const int32_t w = b.Width();
    // 1-bit rows are mirrored bit by bit, MSB first, into a zeroed row, so padding bits come out
    // as 0. With w = 10, pixel 0 moves to pixel 9, which is byte 1 under mask 0x40.
    if (b.Layout() == ieBW1) {
        std::vector<uint8_t> row(size_t((w + 7) / 8));
        for (int32_t y = 0; y < b.Height(); ++y) {
            uint8_t* p = b.Scanline(y);
            std::fill(row.begin(), row.end(), 0);
            for (int32_t x = 0; x < w; ++x)
                if ((p[x >> 3] >> (7 - (x & 7))) & 1)
                    row[size_t((w - 1 - x) >> 3)] |= uint8_t(0x80 >> ((w - 1 - x) & 7));
            std::memcpy(p, row.data(), row.size());
        }
        return;
    }
    // Other layouts swap whole pixels of LayoutBits/8 bytes from both ends.
    const int bytes = LayoutBits(b.Layout()) / 8;
    for (int32_t y = 0; y < b.Height(); ++y) {
        uint8_t* p = b.Scanline(y);
        for (int32_t l = 0, r = w - 1; l < r; ++l, --r)
            std::swap_ranges(p + int64_t(l) * bytes, p + int64_t(l + 1) * bytes, p + int64_t(r) * bytes);
    }
}

// Turns a picture stored with `orientation` upright (the EXIF thumbnail
// uses the same turning). Returns true when width and height swapped.
bool TurnUpright(TIEBitmap& b, int32_t orientation) {
    // Orientation 3 is a half turn made from a flip and a mirror. Only cases 5 to 8 return true,
    // and values outside 2 to 8 change nothing.
    switch (orientation) {
        case 2: MirrorHorizontal(b); return false;
        case 3:
            FlipVertical(b);
            MirrorHorizontal(b);
            return false;
        case 4: FlipVertical(b); return false;
        // Stored transposed: row 0 is the left column, column 0 the top row.
        case 5:
            IERotate(b, -90, 0);
            MirrorHorizontal(b);
            return true;
        case 6: IERotate(b, -90, 0); return true;
        // Stored anti-transposed: row 0 is the right column, column 0 the bottom row.
        case 7:
            IERotate(b, 90, 0);
            MirrorHorizontal(b);
            return true;
        case 8: IERotate(b, 90, 0); return true;
        default: return false;
    }
}

// Copies the mask into a temporary ieGray8 bitmap and turns it with TurnUpright, so it follows the
// bitmap exactly. The mask is then reallocated at the turned size, which may be swapped. The
// function returns early when either allocation fails.
void TurnMaskUpright(TIEMask& mask, int32_t orientation) {
    TIEBitmap plane;
    plane.SetLocation(ieMemoryBlock);
    if (!plane.Allocate(mask.Width(), mask.Height(), ieGray8)) return;
    for (int32_t y = 0; y < mask.Height(); ++y)
        std::memcpy(plane.Scanline(y), mask.Row(y), size_t(mask.Width()));
    TurnUpright(plane, orientation);
    if (!mask.Allocate(plane.Width(), plane.Height(), 8)) return;
    for (int32_t y = 0; y < plane.Height(); ++y)
        std::memcpy(mask.Row(y), plane.Scanline(y), size_t(plane.Width()));
    // The rows were rewritten, so the bounding box is recomputed.
    mask.RecomputeBoundingBox();
}

// Allocates the bitmap in `layout`, or in ieRGB24 where the bitmap's storage
// cannot hold that layout; zeroes it. False when neither can be had.
bool AllocateTarget(TIEBitmap& bitmap, int32_t width, int32_t height, TIEPixelLayout layout,
                    const TTIFFVars& v) {
    // The ieRGB24 fallback is not tried when the requested layout was already ieRGB24 or ieBW1.
    bool ok = bitmap.Allocate(width, height, layout);
    if (!ok && layout != ieRGB24 && layout != ieBW1) ok = bitmap.Allocate(width, height, ieRGB24);
    if (!ok) return false;
    if (bitmap.Layout() == iePal8) {
        // The palette always has 256 entries: up to 256 map colours are copied, and the rest stay
        // default-constructed.
        std::vector<TRGB> palette(256);
        std::copy_n(v.ColorMap.begin(), std::min<size_t>(v.ColorMap.size(), 256), palette.begin());
        bitmap.SetPalette(palette.data(), 256);
    }
    for (int32_t y = 0; y < bitmap.Height(); ++y) std::memset(bitmap.Scanline(y), 0, size_t(bitmap.RowLen()));
    return true;
}

void DecodePixels(const TTIFFDirectory& dir, TTIFFVars& v, TIEBitmap& bitmap, bool thumbnailOnly,
                  TIEProgressInfo& progress) {
    // Old-style JPEG: compression 6, or JPEG interchange data in another
    // kind of image (but not LZW).
    if (v.JPEGProc < 2 && (v.Compression == 6 || (v.JPEGInterchangeFormat != 0 && v.Compression != 5))) {
        ReadOldJpegTIFF(dir, v, bitmap, progress, thumbnailOnly ? kThumbnailMaxSide : 0);
        return;
    }
    if (v.Width <= 0 || v.Length <= 0 || v.Width > INT32_MAX || v.Length > INT32_MAX || !Decodable(v)) {
        progress.Abort();
        return;
    }
    const bool native = v.Params && v.Params->NativePixelFormat;
    if (!AllocateTarget(bitmap, int32_t(v.Width), int32_t(v.Length), ChooseLayout(v, native), v)) {
        progress.Abort();
        return;
    }
    (void)thumbnailOnly;  // the target is cleared for every image
    if (v.TileWidth > 0 || v.TileLength > 0) {
        // A tiled image that has only strip offsets reads its strips as tiles.
        const bool stripsAsTiles = v.TileOffsets.empty() && !v.StripOffsets.empty();
        ReadTIFFTiles(dir, v, stripsAsTiles ? v.StripOffsets : v.TileOffsets,
                      stripsAsTiles ? v.StripByteCounts : v.TileByteCounts, bitmap, progress);
    } else if (!v.StripOffsets.empty()) {
        ReadTIFFStrips(dir, v, bitmap, progress);
    } else {
        // Neither tile nor strip offsets are present, so there is nothing to decode.
        progress.Fail(TIEResultCode::Invalid, "the image has no readable strip offsets");
    }
}

}  // namespace

// Runs in this order: read the header; load the wanted directory, through `chain` or by walking;
// switch to a SubIFD if asked; load the EXIF and GPS directories; read the tags; fill the
// parameters. It returns here when `paramsOnly` is set. Otherwise it checks size, LZW and
// thumbnail limits, prepares the alpha mask, decodes with access mode 2, and turns the result
// upright.
void DecodeTIFF(TIEBitmap& bitmap, TStream& stream, int32_t& pageCount, bool thumbnailOnly, bool ignoreAlpha,
                bool relativeOffsets, std::unique_ptr<TIEMask>& mask, bool paramsOnly,
                TIEProgressInfo& progress, TIOParamsVals* params, const std::vector<int64_t>* chain) {
    pageCount = 0;
    TTIFFDirectory dir;
    dir.Stream = &stream;
    // With relative offsets, every file offset counts from the stream's current position instead
    // of 0.
    dir.Base = relativeOffsets ? stream.Position() : 0;
    uint32_t first = 0;
    if (!ReadHeader(stream, dir.Base, dir.LittleEndian, first) || first == 0) {
        if (params) params->SetImageCount(0);
        progress.Abort();
        return;
    }
    const int32_t wanted = params ? params->TiffImageIndex : -1;
    bool found = false;
    // When a chain is given, the page count is its length and only the wanted directory is loaded.
    // An index that is negative or past the end is treated as not found.
    if (chain) {
        // The page's own directory only; the chain was walked once already.
        int32_t one = 0;
        pageCount = int32_t(chain->size());
        found = wanted >= 0 && wanted < pageCount && LoadTIFFDirectory(dir, (*chain)[size_t(wanted)], 0, one);
    } else {
        found = LoadTIFFDirectory(dir, first, wanted, pageCount);
    }
    // The image count is stored even when the wanted directory is missing, so callers still learn
    // how many pages there are.
    if (params) params->SetImageCount(pageCount);
    if (!found) {
        progress.Abort();
        return;
    }
    if (params && params->TiffSubIndex >= 0) {
        const int64_t sub = dir.ReadElement(tgSubIFDs, uint32_t(params->TiffSubIndex), 0);
        // When the SubIFDs element is missing (0), the main directory is kept. A present offset
        // that fails to load aborts the decode.
        if (sub > 0) {
            TTIFFDirectory subDir;
            if (!LoadSubDirectory(dir, sub, subDir)) {
                progress.Abort();
                return;
            }
            dir = std::move(subDir);
        }
    }
    TTIFFDirectory exif, gps;
    // An EXIF or GPS directory that fails to load is simply skipped, yet ExifPresent follows the
    // tag's presence alone.
    const bool haveExif = dir.Has(tgExifIFD) && LoadSubDirectory(dir, dir.ReadInteger(tgExifIFD, 0), exif);
    const bool haveGps = dir.Has(tgGPSIFD) && LoadSubDirectory(dir, dir.ReadInteger(tgGPSIFD, 0), gps);
    if (params && dir.Has(tgExifIFD)) params->ExifPresent = true;

    TTIFFVars v;
    v.LittleEndian = dir.LittleEndian;
    v.Params = params;
    v.IgnoreAlpha = ignoreAlpha;
    if (!ReadVars(dir, params ? params->TiffTileIndex : -1, v)) {
        progress.Abort();
        return;
    }
    // Parameters are filled before the `paramsOnly` return, so a params-only call still gets all
    // the metadata.
    if (params) FillParams(dir, haveExif ? &exif : nullptr, haveGps ? &gps : nullptr, v, pageCount, *params);
    if (paramsOnly) return;

    if ((v.Width == 0 || v.Length == 0) && !thumbnailOnly) {
        progress.Abort();
        return;
    }
    // A null decoder in the parameters falls back to the module default. An LZW image with no
    // decoder at all aborts.
    v.LZWDecoder = params ? params->TiffLZWDecoder : DefaultTiffLZWDecoder();
    if (!v.LZWDecoder) v.LZWDecoder = DefaultTiffLZWDecoder();
    if (v.Compression == 5 && !v.LZWDecoder) {
        progress.Abort();
        return;
    }
    if (thumbnailOnly && (v.Width > kThumbnailMaxSide || v.Length > kThumbnailMaxSide)) {
        progress.Abort();
        return;
    }
    bool associated = false;
    // A mask is created only when alpha is not ignored and an alpha sample exists; a caller's mask
    // is reused. It is filled with 255 before decoding and attached to `v` for the pixel readers.
    if (!ignoreAlpha && !mask && TIFFAlphaSample(v, associated) >= 0) mask = std::make_unique<TIEMask>();
    if (mask && v.Width > 0 && v.Length > 0 && v.Width <= INT32_MAX && v.Length <= INT32_MAX) {
        if (mask->Allocate(int32_t(v.Width), int32_t(v.Length), 8)) mask->Fill(255);
        v.Mask = mask.get();
    }

    const uint8_t accessMode = bitmap.AccessMode();
    // Access mode 2 is set only for the duration of the decode. Since DecodePixels always returns
    // normally, the caller's mode is always put back.
    bitmap.SetAccessMode(2);
    DecodePixels(dir, v, bitmap, thumbnailOnly, progress);
    bitmap.SetAccessMode(accessMode);

    const int32_t orientation = v.Orientation;
    // Turning happens only when asked for, with a non-empty bitmap and no abort. The mask is
    // turned with the same raw orientation tag so the two stay aligned.
    if (params && params->TiffAutoRotate && !bitmap.IsEmpty() && !progress.Aborted()) {
        if (TurnUpright(bitmap, orientation)) {
            // The parameters describe the bitmap: a quarter turn swaps the sides.
            std::swap(params->Width, params->Height);
            const int32_t dpiX = params->DpiX;
            params->SetDpiX(params->DpiY);
            params->SetDpiY(dpiX);
        }
        if (mask && !mask->IsEmpty()) TurnMaskUpright(*mask, orientation);
    }
}

// --- detection --------------------------------------------------------------

namespace {

// IFD 0 of the TIFF structure at the stream's position (read through a
// small window of its own); false when the header or directory is bad.
bool LoadFirstDirectory(TStream& stream, TTIFFDirectory& dir, bool littleEndianOnly, bool rejectBA) {
    // Needs more than 8 bytes from the current position. The first directory offset must also lie
    // inside the stream.
    if (stream.Size() - stream.Position() <= 8) return false;
    dir.Stream = &stream;
    dir.Base = 0;
    uint32_t first = 0;
    if (!ReadHeader(stream, 0, dir.LittleEndian, first)) return false;
    if (littleEndianOnly && !dir.LittleEndian) return false;
    if (int64_t(first) >= stream.Size()) return false;
    // A big-endian header whose ninth byte is 0xBA is refused when `rejectBA` is set.
    if (rejectBA && !dir.LittleEndian) {
        uint8_t b = 0;
        stream.SetPosition(8);
        if (stream.Read(&b, 1) == 1 && b == 0xBA) return false;
    }
    int32_t count = 0;
    return LoadTIFFDirectory(dir, first, 0, count);
}

template <typename Test>
bool Probe(TStream& stream, Test test) {
    try {
        TStreamPositionGuard guard(stream);
        TIEBufferedReadStream window(stream, true, 1024);
        TTIFFDirectory dir;
        return test(window, dir);
    } catch (...) {
        return false;
    }
}

}  // namespace

// Walks the whole directory chain from the current position and collects the offsets. It returns
// an empty list for a bad header or a zero first offset, and always restores the position. The
// list is what DecodeTIFF accepts as `chain`, so that later pages are found without walking again.
std::vector<int64_t> TIFFChain(TStream& stream) {
    const int64_t start = stream.Position();
    std::vector<int64_t> chain;
    TTIFFDirectory dir;
    dir.Stream = &stream;
    dir.Base = start;
    uint32_t first = 0;
    int32_t count = 0;
    if (ReadHeader(stream, dir.Base, dir.LittleEndian, first) && first != 0)
        LoadTIFFDirectory(dir, first, -1, count, &chain);
    stream.SetPosition(start);
    return chain;
}

bool ProbeTIFF(TStream& stream) {
    return Probe(stream, [](TStream& s, TTIFFDirectory& d) {
        // Accepted when the first directory loads and has both image-size tags.
        return LoadFirstDirectory(s, d, false, true) && d.Has(tgImageWidth) && d.Has(tgImageLength);
    });
}

// Accepted on any of three tests: a 4-byte DNGVersion entry; a single-short photometric equal to
// one of the two listed values; or SubIFDs plus TIFFEPStandardID with a main image under 200
// pixels on both sides.
bool ProbeCameraRawTIFF(TStream& stream) {
    return Probe(stream, [](TStream& s, TTIFFDirectory& d) {
        if (!LoadFirstDirectory(s, d, false, false)) return false;
        if (const TTIFFEntry* e = d.Find(tgDNGVersion); e && e->Type == ttByte && e->Count == 4) return true;
        if (const TTIFFEntry* e = d.Find(tgPhotometric); e && e->Type == ttShort && e->Count == 1) {
            const int64_t p = d.ReadInteger(tgPhotometric, 0);
            if (p == 32803 || p == 34892) return true;
        }
        return d.Has(tgSubIFDs) && d.Has(tgTIFFEPStandardID) && d.ReadInteger(tgImageWidth, 0) < 200 &&
               d.ReadInteger(tgImageLength, 0) < 200;
    });
}

bool ProbeHDP(TStream& stream) {
    return Probe(stream, [](TStream& s, TTIFFDirectory& d) {
        // Only little-endian files are accepted, and all five listed tags must be present.
        if (!LoadFirstDirectory(s, d, true, false)) return false;
        for (uint16_t tag : {48256, 48257, 48129, 48320, 48321})
            if (!d.Has(tag)) return false;
        return true;
    });
}

}  // namespace velmora
