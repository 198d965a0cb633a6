// The library's own GIF LZW decoder and encoder (the defaults of the hooks in
// the GIF parameter group).
#pragma once

#include <cstdint>

namespace velmora {

class TStream;

// Fills width x height indexes from the image data at the stream position
// (minimum code size 2..9, then sub-blocks). Pixels the data does not reach
// stay as they are; a stream that ends early, or without an end code, is not
// an error. A code the table cannot hold, or a stream without data, fails:
// false, and the stream is put back where the call began.
bool GifLZWDecode(TStream& stream, int32_t height, int32_t width, uint8_t* indexes, bool interlaced);

// Writes the minimum code size (bitsPerPixel kept to 2..8), the codes in
// sub-blocks of 254 bytes and the terminator. False after a short write.
bool GifLZWEncode(TStream& stream, int32_t height, int32_t width, int32_t bitsPerPixel,
                  const uint8_t* indexes, bool interlaced);

// The row after `y` in GIF order: the next row, or for interlaced images the
// four passes (every 8th row from 0, every 8th from 4, every 4th from 2,
// every 2nd from 1), skipping passes that start beyond the image. Returns
// `height` after the last row; `pass` carries the state (start at 0).
int32_t GifNextRow(int32_t y, int32_t height, bool interlaced, int& pass);

}  // namespace velmora
