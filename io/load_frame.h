// What every load shares: the vetting of the size a header declares before
// any pixel is allocated, and the words for a failure.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>

#include "io/file_kind.h"
#include "io/result.h"

namespace velmora {

// What a header pass found, and what the file can hold.
struct TIEDeclaredImage {
    int64_t Width = 0;
    int64_t Height = 0;
    int64_t BitsPerPixel = 0;  // as stored (bits per sample x samples)
    int64_t Available = 0;     // bytes from the image's start to the end of the data
    double MaxExpansion = 0;   // decoded bytes one file byte can give at most; 0: unbounded
    const char* FormatName = "";
};

// Images whose pixels take up to this much are never refused for their file
// size: the point is to stop a small file from claiming a huge picture, not to
// refuse a damaged small one, which decodes to what it holds.
constexpr int64_t kVetFloorBytes = int64_t(16) << 20;

// A refusal, or nothing when the declared image may be decoded: its pixels
// within the pixel limit, and no more than the data can expand to.
std::optional<TIEResult> VetDeclaredImage(const TIEDeclaredImage& image);

// The reason for a buffer of `bytes` over the pixel limit.
std::string OverLimitText(int64_t width, int64_t height, int64_t bytes);

// "12.3 MB", "512 bytes".
std::string ByteCountText(int64_t bytes);

// The code for an exception a codec raised.
TIEResultCode ClassifyException(const std::exception& e);
// "not a readable BMP file" and the like, for a codec that gave no reason.
std::string NotReadableText(const struct TIEFormatRow& row);
std::string NoDecoderText(TIEFileKind kind);
std::string NoEncoderText(TIEFileKind kind);

}  // namespace velmora
