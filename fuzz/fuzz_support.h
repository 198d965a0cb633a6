// What most decoder fuzz targets do: probe and load the bytes as one kind
// through the I/O layer, and whatever decoded, encode again and decode that.
#pragma once

#include <cstddef>
#include <cstdint>

#include "image/bitmap.h"
#include "io/file_kind.h"
#include "io/image_io.h"
#include "io/stream.h"

namespace velmora::fuzz {

// Keeps the library's own limit below the fuzzer's memory budget, so that its
// guard fires before the fuzzer's out-of-memory kill.
inline void LimitPixels() { TIEBitmapSettings::SetPixelLimit(256 << 20); }

inline void ProbeLoadAndRoundTrip(const uint8_t* data, size_t size, TIEFileKind kind, bool reencode = true) {
    TIEMemStream stream(data, int64_t(size));
    TIEImageIO io;
    io.AutoAdjustDPI = false;
    io.ProbeStreamParamsOfKind(stream, kind);
    stream.SetPosition(0);
    io.LoadImageStreamOfKind(stream, kind);
    if (!reencode || io.Aborted() || io.Bitmap()->IsEmpty()) return;
    TMemoryStream encoded;
    io.SaveImageStream(encoded, kind);
    if (io.Aborted()) return;
    encoded.SetPosition(0);
    TIEImageIO again;
    again.AutoAdjustDPI = false;
    again.LoadImageStreamOfKind(encoded, kind);
}

}  // namespace velmora::fuzz
