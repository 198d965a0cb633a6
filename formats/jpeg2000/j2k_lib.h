// What the JPEG 2000 decoder and encoder share of OpenJPEG: the library stream
// over one of ours, the capture of the library's messages and owners of its
// objects.
#pragma once

#include <openjpeg.h>

#include <cstdint>
#include <memory>
#include <string>

namespace velmora {

class TStream;

// The library's messages of one codec, kept for the reason of a failure
// instead of going to the console.
struct TIEJ2kMessages {
    std::string Errors;
    std::string Warnings;

    void Attach(opj_codec_t* codec);
    // The errors, or the warnings when the library failed without an error.
    std::string Reason() const;
};

// Positions the library sees start at the stream's position when the adapter
// is made; the library never owns the stream. Exceptions of the stream are
// caught here and end the transfer (none crosses the library's frames).
struct TIEJ2kStreamAdapter {
    TStream& Stream;
    int64_t Origin = 0;
    int64_t Length = 0;     // bytes from the origin to the end when reading
    bool HitEnd = false;    // a read found no more data
    bool IOFailed = false;  // the stream raised or refused a write

    explicit TIEJ2kStreamAdapter(TStream& stream);
};

struct TIEJ2kStreamDeleter {
    void operator()(opj_stream_t* s) const { opj_stream_destroy(s); }
};
struct TIEJ2kCodecDeleter {
    void operator()(opj_codec_t* c) const { opj_destroy_codec(c); }
};
struct TIEJ2kImageDeleter {
    void operator()(opj_image_t* i) const { opj_image_destroy(i); }
};
using TIEJ2kStreamPtr = std::unique_ptr<opj_stream_t, TIEJ2kStreamDeleter>;
using TIEJ2kCodecPtr = std::unique_ptr<opj_codec_t, TIEJ2kCodecDeleter>;
using TIEJ2kImagePtr = std::unique_ptr<opj_image_t, TIEJ2kImageDeleter>;

// A library stream that reads (or writes) through the adapter.
TIEJ2kStreamPtr OpenJ2kReadStream(TIEJ2kStreamAdapter& adapter);
TIEJ2kStreamPtr OpenJ2kWriteStream(TIEJ2kStreamAdapter& adapter);

}  // namespace velmora
