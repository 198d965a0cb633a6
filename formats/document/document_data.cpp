/*
 * Builds the pieces both document writers use: a page image in ieBW1 or ieRGB24, a progress record
 * that always has an abort flag, the fitted page size, and the image data as packed rows, fax,
 * JPEG, run-length or ASCII85 text. CheckPage is meant to run before the data functions, which
 * take only those two layouts. The data functions report failure through the progress record and
 * return an empty vector, so callers test the progress record, not just the size.
 */
#include "formats/document/document_data.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "formats/document/document.h"
#include "formats/jpeg/jpeg.h"
#include "formats/params.h"
#include "formats/tiff/ccitt.h"
#include "io/progress.h"
#include "io/stream.h"

namespace velmora {

// Keeps a pointer to the caller's bitmap when its layout already fits, so that bitmap must outlive
// this object; any other layout is copied and converted to ieRGB24.
TDocumentImage::TDocumentImage(const TIEBitmap& source) : m_image(&source) {
    if (source.Layout() == ieBW1 || source.Layout() == ieRGB24) return;
    m_copy.Assign(source);
    m_copy.ChangeLayout(ieRGB24);
    m_image = &m_copy;
}

// With a caller flag the caller's record is used directly; without one a copy gets a flag of its
// own.
TPageProgress::TPageProgress(TIEProgressInfo& progress) {
    if (progress.AbortFlag) {
        m_progress = &progress;
        return;
    }
    m_copy = progress;
    m_copy.AbortFlag = &m_flag;
}

TFittedSize FitToPage(int32_t width, int32_t height, int32_t pageWidth, int32_t pageHeight) {
    TFittedSize s;
    // A non-positive side gives the default 1 x 1.
    if (width <= 0 || height <= 0) return s;
    // The smaller ratio makes both sides fit. Example: 1000 x 500 on 595 x 842 gives f =
    // min(1.684, 0.595) = 0.595, so 595 x 297 after truncation.
    const double f = std::min(double(pageHeight) / height, double(pageWidth) / width);
    s.Width = std::max<int64_t>(1, int64_t(std::trunc(width * f)));
    s.Height = std::max<int64_t>(1, int64_t(std::trunc(height * f)));
    return s;
}

bool CheckPage(const TIEBitmap& image, int32_t pageWidth, int32_t pageHeight, const char* format,
               TIEProgressInfo& progress) {
    if (pageWidth <= 0 || pageHeight <= 0) {
        progress.Fail(TIEResultCode::Invalid,
                      std::string(format) + " page size " + std::to_string(pageWidth) + " x " +
                          std::to_string(pageHeight) + " points: both sides must be positive");
        return false;
    }
    // Layouts other than the two are refused, so a page must go through TDocumentImage first.
    if (image.IsEmpty() || (image.Layout() != ieBW1 && image.Layout() != ieRGB24)) {
        progress.Fail(TIEResultCode::Invalid, std::string("there is no image for the ") + format + " page");
        return false;
    }
    return true;
}

std::vector<uint8_t> PackedRows(const TIEBitmap& image) {
    // Example: width 10 gives 2 bytes per row; only these bytes of each scanline are copied, so
    // any row padding of the bitmap is dropped.
    const size_t rowBytes = (size_t(image.Width()) + 7) / 8;
    std::vector<uint8_t> rows(rowBytes * size_t(image.Height()));
    for (int32_t y = 0; y < image.Height(); ++y)
        std::memcpy(rows.data() + size_t(y) * rowBytes, image.Scanline(y), rowBytes);
    return rows;
}

std::vector<uint8_t> FaxData(const TIEBitmap& image, bool group4, TIEProgressInfo& progress) {
    TMemoryStream out;
    TFaxEncoderState state;
    bool failed = false;
    const int32_t width = image.Width();
    progress.Begin(image.Height());
    for (int32_t y = 0; y < image.Height(); ++y) {
        if (group4)
            EncodeFax4Row(image.Scanline(y), width, out, 1, &failed, state);
        else
            EncodeFax3Row2D(image.Scanline(y), width, out, 1, &failed, state);
        // An abort returns empty without calling Fail.
        if (!progress.Advance()) return {};
    }
    // After the last row each encoder is called once more without a row, then the strip is
    // finished; the failed flag is checked only after all three steps.
    if (group4)
        EncodeFax4Row(nullptr, width, out, 1, &failed, state);
    else
        EncodeFax3Row2D(nullptr, width, out, 1, &failed, state);
    FinishFaxStrip(out, 1, &failed, state);
    if (failed) {
        progress.Fail(TIEResultCode::IOError, "the fax encoder could not store its data");
        return {};
    }
    std::vector<uint8_t> data = std::move(out.Bytes());
    // Zero bytes pad the data to a multiple of 4, e.g. 13 bytes become 16.
    data.resize((data.size() + 3) / 4 * 4, 0);
    return data;
}

int32_t JpegComponentCount(const std::vector<uint8_t>& jpeg) {
    // Walks the marker segments from SOI to the first frame header.
    size_t i = 2;
    while (i + 4 <= jpeg.size()) {
        if (jpeg[i] != 0xFF) return 0;
        const uint8_t marker = jpeg[i + 1];
        // Extra 0xFF fill bytes before a marker are skipped one at a time.
        if (marker == 0xFF) {
            ++i;
            continue;
        }
        // The big-endian length counts its own 2 bytes, so the next marker sits at i + 2 + length.
        const size_t length = size_t(jpeg[i + 2]) << 8 | jpeg[i + 3];
        // SOF markers C0..CF, except C4, C8 and CC, which are not frame headers. The component
        // count follows the marker (2 bytes), length (2), precision (1), height (2) and width (2),
        // which puts it at offset 9.
        const bool frame =
            marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (frame) return i + 9 < jpeg.size() && length >= 8 ? jpeg[i + 9] : 0;
        // Reaching scan data or a length below 2 before any frame header gives 0.
        if (marker == 0xDA || length < 2) return 0;
        i += 2 + length;
    }
    return 0;
}

std::vector<uint8_t> JpegData(const TIEBitmap& image, const TIOParamsVals& params, int32_t quality,
                              TIEProgressInfo& progress, int32_t& components) {
    components = 0;
    TIOParamsVals settings(params);
    // Ink components cannot be shown through DeviceGray or DeviceRGB.
    if (settings.JpegColorSpace == 3 || settings.JpegColorSpace == 4) settings.JpegColorSpace = 2;
    // A quality outside 0..100, such as -1, keeps the quality in `params`.
    if (quality >= 0 && quality <= 100) settings.JpegQuality = quality;
    settings.JpegMarkers.Clear();
    TMemoryStream out;
    // The encoder reads the rows of an ieRGB24 bitmap and changes nothing in it.
    EncodeJPEG(out, const_cast<TIEBitmap&>(image), settings, progress);
    // On abort `components` stays 0.
    if (progress.Aborted()) return {};
    std::vector<uint8_t> data = std::move(out.Bytes());
    components = JpegComponentCount(data);
    if (components != 1 && components != 3) {
        progress.Fail(TIEResultCode::Invalid, "the JPEG encoder wrote " + std::to_string(components) +
                                                  " components; a document page takes 1 or 3");
        return {};
    }
    return data;
}

std::vector<uint8_t> RunLengthEncode(const uint8_t* data, size_t count) {
    std::vector<uint8_t> out;
    out.reserve(count + count / 128 + 2);
    size_t i = 0;
    while (i < count) {
        // A run of 2 to 128 equal bytes becomes the byte 257 - run and the value. A literal of 1
        // to 128 bytes is preceded by its length minus 1. Example: "AAAB" gives FE 41 00 42 80.
        if (i + 1 < count && data[i] == data[i + 1]) {
            size_t run = 2;
            while (run < 128 && i + run < count && data[i + run] == data[i]) ++run;
            out.push_back(uint8_t(257 - run));
            out.push_back(data[i]);
            i += run;
            continue;
        }
        // A literal ends where two equal bytes start the next run.
        size_t j = i + 1;
        while (j < count && j - i < 128 && !(j + 1 < count && data[j] == data[j + 1])) ++j;
        out.push_back(uint8_t(j - i - 1));
        out.insert(out.end(), data + i, data + j);
        i = j;
    }
    // 128 marks the end of data.
    out.push_back(128);
    return out;
}

void AppendASCII85(std::string& out, const uint8_t* data, size_t count, int64_t& characters) {
    size_t line = 0;
    auto put = [&](const char* s, size_t n) {
        out.append(s, n);
        characters += int64_t(n);
        line += n;
        // A break comes once a line passes 74 characters; each group adds at most 5, so lines hold
        // at most 79.
        if (line > 74) {
            out += "\r\n";
            line = 0;
        }
    };
    for (size_t i = 0; i < count; i += 4) {
        const size_t n = std::min<size_t>(4, count - i);
        uint32_t v = 0;
        for (size_t k = 0; k < 4; ++k) v = v << 8 | (k < n ? data[i + k] : 0);
        // Only a full group of four zero bytes becomes "z"; a short tail is zero-padded instead.
        if (n == 4 && v == 0) {
            put("z", 1);
            continue;
        }
        char digits[5];
        for (int k = 4; k >= 0; --k) {
            digits[k] = char('!' + v % 85);
            v /= 85;
        }
        // A tail of n bytes writes n + 1 digits, e.g. 1 byte gives 2 characters.
        put(digits, n + 1);
    }
    out += "~>\r\n";
}

// Non-finite values print as 0. Assigning 0 when value equals 0 turns -0 into +0. Fixed format
// without a precision gives the shortest text that round-trips. 512 bytes hold the widest double,
// about 309 digits, and "0" is returned if conversion still fails.
std::string NumberText(double value) {
    if (!std::isfinite(value)) value = 0;
    if (value == 0) value = 0;  // no "-0"
    char buf[512];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
    if (ec != std::errc()) return "0";
    return std::string(buf, end);
}

}  // namespace velmora
