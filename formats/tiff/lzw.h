// LZW compression of TIFF 6.0 (compression code 5), also used for the
// LZWDecode filter of PDF: 9- to 12-bit codes packed most significant bit
// first, Clear = 256, EOI = 257, first free code 258, and the code width
// grows one code early (when code 511, 1023 or 2047 becomes the next free
// one), as TIFF 6.0 Section 13 describes.
//
// The codec is reached through two replaceable hooks: every parameter set
// carries a copy of the module-wide pair, so a caller may swap in its own
// routines or remove them (the reader then fails LZW images, the writer falls
// back to no compression).
#pragma once

#include <cstdint>

#include "io/stream.h"

namespace velmora {

// Row decoder. Called once per row with the same strip:
// - `state` null: creates the per-strip state (the strip is not copied and
//   must stay valid until the state is released), then decodes the first row;
// - `state` set and `strip` given: decodes the next row;
// - `strip` null: releases the state (state becomes null) and returns null
//   (so an empty strip must still be passed with an address).
// Returns the address of `rowLength` decoded bytes, valid until the next call,
// or null when the arguments are unusable (no strip, rowLength <= 0). A
// damaged strip is not an error: after EOI, an undefined code or the end of
// the strip's bytes the rest of the strip decodes as zero bytes.
// `fillOrder` 2: the strip's bytes hold their first bit in bit 0.
using TTiffLZWDecoder = const uint8_t* (*)(const uint8_t* strip, int64_t stripLength, int64_t rowLength,
                                           void*& state, int32_t fillOrder);

// Block encoder. Called once per row of a strip; each strip is one code
// stream:
// - `state` null: creates the state, writes Clear and encodes the block;
// - `state` set and `data` given: continues the same code stream;
// - `data` null: finishes the strip (pending code, EOI, last partial byte
//   padded with zero bits) and releases the state (state becomes null).
// Returns false when the stream stored fewer bytes than asked (the state is
// still valid and must still be finished).
using TTiffLZWEncoder = bool (*)(const uint8_t* data, int64_t count, TStream& stream, void*& state);

// The library's own decoder and encoder.
const uint8_t* TiffLZWDecodeRow(const uint8_t* strip, int64_t stripLength, int64_t rowLength, void*& state,
                                int32_t fillOrder);
bool TiffLZWEncode(const uint8_t* data, int64_t count, TStream& stream, void*& state);

// The module-wide hooks every parameter set copies when it is reset. They
// start as the two routines above; set them only at start-up (they are read
// without locks). Either may be set to null.
TTiffLZWDecoder DefaultTiffLZWDecoder();
TTiffLZWEncoder DefaultTiffLZWEncoder();
void SetDefaultTiffLZWHooks(TTiffLZWDecoder decoder, TTiffLZWEncoder encoder);

}  // namespace velmora
