/*
 * Recognises WMF (with or without the 22-byte placeable preamble) and EMF data held in memory,
 * reads its header into a TMetafileHeader, and derives a picture size in 96-dpi pixels.
 * ReadMetafileHeader picks the EMF or WMF reader by signature. Both readers pass their size
 * through CheckSize, which rejects empty pictures and sides over a million pixels. PlayMetafile
 * then takes a header from ReadMetafileHeader, wraps the caller's raster in an mf::TDC, installs
 * the mapping that stretches the picture onto it, and hands the records to PlayEMF or PlayWMF. The
 * two probes inspect a stream and put its position back before returning.
 */
#include "formats/metafile/metafile.h"

#include <algorithm>
#include <atomic>
#include <cmath>

#include "formats/metafile/metafile_dc.h"
#include "formats/metafile/metafile_play.h"
#include "io/stream.h"

namespace velmora {

using mf::S16;
using mf::S32;
using mf::U16;
using mf::U32;

namespace {

// The longest-side limit, shared by every caller in the process and starting at 8000 pixels; it is
// read and written with relaxed ordering because no other data is published through it.
std::atomic<int32_t> g_maxSize{8000};

// Key at offset 0 of a placeable WMF; when present, the standard header follows at offset 22.
constexpr uint32_t kPlaceableKey = 0x9AC6CDD7;
constexpr uint32_t kEmfSignature = 0x464D4520;      // " EMF"
constexpr uint32_t kEmfPlusSignature = 0x2B464D45;  // "EMF+"
// No side of a metafile's own size may exceed this many pixels.
constexpr int64_t kMaxDeclaredSide = 1'000'000;

// a * b / c rounded to the nearest integer, in 64 bits.
int64_t MulDiv(int64_t a, int64_t b, int64_t c) {
    // Rounds half away from zero by adding or subtracting c/2 before the truncating division; c
    // must be nonzero. For example, MulDiv(2540, 96, 2540) = (243840 + 1270) / 2540 = 96, and
    // MulDiv(-5, 1, 2) = (-5 - 1) / 2 = -3.
    const int64_t p = a * b;
    return (p + (p >= 0 ? c / 2 : -c / 2)) / c;
}

// Accepts only sizes from 1 to kMaxDeclaredSide on both axes. A frame or box given right-to-left
// yields a negative width and is rejected here as empty.
bool CheckSize(TMetafileHeader& h, std::string& reason) {
    if (h.Width <= 0 || h.Height <= 0) {
        reason = "the metafile declares an empty picture (" + std::to_string(h.Width) + " x " +
                 std::to_string(h.Height) + " pixels)";
        return false;
    }
    if (h.Width > kMaxDeclaredSide || h.Height > kMaxDeclaredSide) {
        reason = "the metafile declares a picture of " + std::to_string(h.Width) + " x " +
                 std::to_string(h.Height) + " pixels, more than " + std::to_string(kMaxDeclaredSide) +
                 " a side";
        return false;
    }
    return true;
}

// Called only with at least 88 bytes. The header record's own size at offset 4 must cover the
// fixed 88-byte part and fit in the data, because the description and the EMF+ test are read
// relative to it. The size comes from the frame in 0.01 mm, where 2540 units make an inch: a frame
// 21000 wide gives MulDiv(21000, 96, 2540) = 794 pixels.
bool ReadEmfHeader(std::span<const uint8_t> d, TMetafileHeader& h, std::string& reason) {
    const uint32_t size = U32(d.data() + 4);
    if (size < 88 || size > d.size()) {
        reason = "the EMF header record declares " + std::to_string(size) + " bytes in a file of " +
                 std::to_string(d.size());
        return false;
    }
    h.Enhanced = true;
    for (int i = 0; i < 4; ++i) {
        h.Bounds[i] = S32(d.data() + 8 + 4 * i);
        h.Frame[i] = S32(d.data() + 24 + 4 * i);
    }
    h.Records = U32(d.data() + 52);
    h.Handles = U16(d.data() + 56);
    const uint32_t descChars = U32(d.data() + 60), descAt = U32(d.data() + 64);
    h.DevicePixels[0] = S32(d.data() + 72), h.DevicePixels[1] = S32(d.data() + 76);
    h.DeviceMillimeters[0] = S32(d.data() + 80), h.DeviceMillimeters[1] = S32(d.data() + 84);
    // The description is read only when it has fewer than 4096 UTF-16 units, starts past the fixed
    // header, and fits before the record end. Writing the bound as (size - descAt) / 2 avoids the
    // overflow that descAt + 2 * descChars could cause.
    if (descChars > 0 && descChars < 4096 && descAt >= 88 && descAt <= size &&
        (size - descAt) / 2 >= descChars) {
        for (uint32_t i = 0; i < descChars; ++i) {
            const uint16_t c = U16(d.data() + descAt + 2 * i);
            // The description is two strings (program, picture) ended by zeros.
            if (c == 0) {
                // Each terminating zero becomes one separating space, so the program and picture
                // names read as one line.
                if (!h.Description.empty() && h.Description.back() != ' ') h.Description += ' ';
                continue;
            }
            // Only printable ASCII is kept; every other UTF-16 unit is dropped.
            if (c >= 0x20 && c < 0x7F) h.Description += char(c);
        }
        while (!h.Description.empty() && h.Description.back() == ' ') h.Description.pop_back();
    }
    // A comment right after the header that holds EMF+ records.
    if (size_t(size) + 16 <= d.size() && U32(d.data() + size) == 70 &&
        U32(d.data() + size + 12) == kEmfPlusSignature)
        h.HasEmfPlus = true;
    h.Width = MulDiv(int64_t(h.Frame[2]) - h.Frame[0], 96, 2540);
    h.Height = MulDiv(int64_t(h.Frame[3]) - h.Frame[1], 96, 2540);
    return CheckSize(h, reason);
}

// With the placeable preamble, the size comes from its bounding box and units per inch. Otherwise
// the records are scanned for the window extent. In both cases the standard header is 18 bytes and
// the records start right after it.
bool ReadWmfHeader(std::span<const uint8_t> d, TMetafileHeader& h, std::string& reason) {
    size_t at = 0;
    if (d.size() >= 22 && U32(d.data()) == kPlaceableKey) {
        h.Placeable = true;
        h.BoxLeft = S16(d.data() + 6), h.BoxTop = S16(d.data() + 8);
        h.BoxRight = S16(d.data() + 10), h.BoxBottom = S16(d.data() + 12);
        h.Inch = U16(d.data() + 14);
        at = 22;
    }
    if (d.size() < at + 18) {
        reason = "the file ends inside the WMF header";
        return false;
    }
    const uint16_t type = U16(d.data() + at), words = U16(d.data() + at + 2);
    // Header type 1 or 2 and a header length of exactly 9 words are required.
    if ((type != 1 && type != 2) || words != 9) {
        reason = "not a WMF file: the header has type " + std::to_string(type) + " and " +
                 std::to_string(words) + " words";
        return false;
    }
    h.Objects = U16(d.data() + at + 10);
    h.RecordsOffset = uint32_t(at + 18);
    if (h.Placeable) {
        if (h.Inch == 0) {
            reason = "the placeable WMF header gives 0 units per inch";
            return false;
        }
        // The box in logical units is scaled to 96 dpi: a box 1440 wide at 1440 units per inch
        // gives 96 pixels.
        h.Width = MulDiv(int64_t(h.BoxRight) - h.BoxLeft, 96, h.Inch);
        h.Height = MulDiv(int64_t(h.BoxBottom) - h.BoxTop, 96, h.Inch);
        return CheckSize(h, reason);
    }
    // A plain WMF has the size its records give the window.
    bool haveExt = false, haveOrg = false;
    size_t pos = at + 18;
    // A record's size is stored in 16-bit words at offset 0 and its function at offset 4. The scan
    // stops at a zero function, at a size under 6 bytes or past the end of the data, or after
    // mf::kMaxRecords records.
    for (int64_t n = 0; n < mf::kMaxRecords && d.size() - pos >= 6; ++n) {
        const uint64_t size = uint64_t(U32(d.data() + pos)) * 2;
        const uint16_t function = U16(d.data() + pos + 4);
        if (size < 6 || size > d.size() - pos || function == 0) break;
        // Only the first extent record (function 0x020C) and the first origin record (0x020B)
        // count. Their parameters are stored Y first, hence the order of the reads.
        if (function == 0x020C && size >= 10 && !haveExt) {
            h.WindowExtY = S16(d.data() + pos + 6), h.WindowExtX = S16(d.data() + pos + 8);
            haveExt = true;
        } else if (function == 0x020B && size >= 10 && !haveOrg) {
            h.WindowOrgY = S16(d.data() + pos + 6), h.WindowOrgX = S16(d.data() + pos + 8);
            haveOrg = true;
        }
        // Stops early once both values are known, so long files are not walked to the end.
        if (haveExt && haveOrg) break;
        pos += size_t(size);
    }
    if (!haveExt) {
        reason = "the WMF has neither a placeable header nor a window extent to give its size";
        return false;
    }
    // A negative extent only flips the axis, so the size is its magnitude.
    h.Width = std::abs(int64_t(h.WindowExtX));
    h.Height = std::abs(int64_t(h.WindowExtY));
    return CheckSize(h, reason);
}

}  // namespace

int32_t MetafileMaxSize() { return g_maxSize.load(std::memory_order_relaxed); }
// Clamped to at least 1, so a zero or negative request still leaves a usable limit.
void SetMetafileMaxSize(int32_t pixels) { g_maxSize.store(std::max(pixels, 1), std::memory_order_relaxed); }

bool ReadMetafileHeader(std::span<const uint8_t> data, TMetafileHeader& header, std::string& reason) {
    // Resets the header first, so no field from an earlier file survives a failed or partial read.
    header = TMetafileHeader{};
    // EMF is chosen when the data starts with record type 1 and has the EMF signature at offset
    // 40. Anything else is tried as WMF, and that reader supplies the reason when it fails.
    if (data.size() >= 88 && U32(data.data()) == 1 && U32(data.data() + 40) == kEmfSignature)
        return ReadEmfHeader(data, header, reason);
    return ReadWmfHeader(data, header, reason);
}

TMetafilePlayback PlayMetafile(std::span<const uint8_t> data, const TMetafileHeader& header, uint32_t* pixels,
                               int32_t width, int32_t height, int32_t stride) {
    TMetafilePlayback out;
    mf::TDC dc(pixels, width, height, stride);
    if (header.Enhanced) {
        // The frame (0.01 mm) in reference device pixels is stretched onto the raster.
        double pxPerMmX = 96 / 25.4, pxPerMmY = 96 / 25.4;
        // The reference device resolution comes from its pixels and millimetres on each axis.
        // Either axis falls back to 96 dpi (about 3.78 pixels per mm) when a value is missing or
        // not positive.
        if (header.DevicePixels[0] > 0 && header.DeviceMillimeters[0] > 0)
            pxPerMmX = double(header.DevicePixels[0]) / header.DeviceMillimeters[0];
        if (header.DevicePixels[1] > 0 && header.DeviceMillimeters[1] > 0)
            pxPerMmY = double(header.DevicePixels[1]) / header.DeviceMillimeters[1];
        dc.SetDeviceResolution(pxPerMmX, pxPerMmY);
        // The frame is converted from 0.01 mm to reference pixels: a frame from 0 to 21000 at
        // 96/25.4 pixels per mm spans 0 to 793.7.
        const double fx0 = header.Frame[0] * pxPerMmX / 100, fx1 = header.Frame[2] * pxPerMmX / 100;
        const double fy0 = header.Frame[1] * pxPerMmY / 100, fy1 = header.Frame[3] * pxPerMmY / 100;
        mf::TXform playback;
        // The playback transform maps the frame's left and top to 0 and its extent onto the
        // raster. A zero-width axis keeps scale 1 to avoid dividing by zero. For example, a frame
        // from 100 to 900 drawn onto 400 pixels gives m11 = 0.5 and dx = -50.
        playback.m11 = fx1 != fx0 ? width / (fx1 - fx0) : 1;
        playback.m22 = fy1 != fy0 ? height / (fy1 - fy0) : 1;
        playback.dx = -fx0 * playback.m11;
        playback.dy = -fy0 * playback.m22;
        dc.SetPlayback(playback);
        mf::PlayEMF(data, header, dc, out);
    } else {
        // The window the records set is stretched onto the raster.
        dc.SetFixedViewport(false);
        // Anisotropic mode stretches the window onto the viewport independently on each axis.
        dc.SetMapMode(mf::mmAnisotropic);
        // SetViewportExt is ignored while the viewport is fixed, so the raster size is installed
        // between unlocking and relocking; after the relock, viewport changes made by records are
        // dropped.
        dc.SetViewportExt(width, height);
        // A placeable file uses its bounding box as the window. A plain file uses the first origin
        // and extent that the header scan found.
        if (header.Placeable) {
            dc.SetWindowOrg(header.BoxLeft, header.BoxTop);
            dc.SetWindowExt(int32_t(header.BoxRight) - header.BoxLeft,
                            int32_t(header.BoxBottom) - header.BoxTop);
        } else {
            dc.SetWindowOrg(header.WindowOrgX, header.WindowOrgY);
            dc.SetWindowExt(header.WindowExtX, header.WindowExtY);
        }
        dc.SetFixedViewport(true);
        mf::PlayWMF(data, header, dc, out);
    }
    return out;
}

// Skips the 22-byte preamble when the key is present, then requires header type 1, 9 header words
// and a zero 16-bit value at offset 16 of the header. The first 20-byte read must succeed even for
// a plain file. The stream position is restored on every path.
bool ProbeWMF(TStream& stream) {
    const int64_t p = stream.Position();
    uint8_t b[20] = {};
    bool ok = false;
    if (stream.Read(b, 20) == 20) {
        stream.SetPosition(U32(b) == kPlaceableKey ? p + 22 : p);
        uint8_t h[18] = {};
        ok = stream.Read(h, 18) == 18 && U16(h) == 1 && U16(h + 2) == 9 && U16(h + 16) == 0;
    }
    stream.SetPosition(p);
    return ok;
}

// Reads up to 100 bytes but needs only 44: the record type at offset 0 and the signature at offset
// 40. The position is restored before the test.
bool ProbeEMF(TStream& stream) {
    const int64_t p = stream.Position();
    uint8_t b[100] = {};
    const int64_t got = stream.Read(b, 100);
    stream.SetPosition(p);
    return got >= 44 && U32(b) == 1 && U32(b + 40) == kEmfSignature;
}

}  // namespace velmora
