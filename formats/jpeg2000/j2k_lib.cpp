// The OpenJPEG stream over a TStream, and the library's messages.
#include "formats/jpeg2000/j2k_lib.h"

#include <algorithm>
#include <vector>

#include "io/stream.h"

namespace velmora {

namespace {

// Upper bound on the joined text of one message list. Once it is reached, later messages are
// dropped, and the last one appended is cut to fit.
constexpr size_t kMaxMessageText = 600;

// Joins one library message onto a list. Trailing newlines, carriage returns and spaces are
// stripped, blank messages are ignored, and entries are separated by "; ". For example, "bad
// marker\n" then "tile 3\n" give "bad marker; tile 3".
void Append(std::string& to, const char* msg) {
    if (!msg || to.size() >= kMaxMessageText) return;
    std::string line(msg);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' '))
        line.pop_back();
    if (line.empty()) return;
    if (!to.empty()) to += "; ";
    to += line;
    if (to.size() > kMaxMessageText) to.resize(kMaxMessageText);
}

// The user data is the TIEJ2kMessages that Attach registered, so that object must stay alive while
// the codec can still report. Info messages are discarded.
void OnError(const char* msg, void* data) { Append(static_cast<TIEJ2kMessages*>(data)->Errors, msg); }
void OnWarning(const char* msg, void* data) { Append(static_cast<TIEJ2kMessages*>(data)->Warnings, msg); }
void OnInfo(const char*, void*) {}

TIEJ2kStreamAdapter& AdapterOf(void* data) { return *static_cast<TIEJ2kStreamAdapter*>(data); }

// End of data is reported to the library as (OPJ_SIZE_T)-1, both for a read that returns nothing
// and for an exception. HitEnd is set in both cases, and IOFailed only for the exception. The
// request is clamped to INT64_MAX so the cast to the stream's signed count cannot turn negative.
OPJ_SIZE_T ReadProc(void* buffer, OPJ_SIZE_T count, void* data) {
    TIEJ2kStreamAdapter& a = AdapterOf(data);
    try {
        const int64_t got = a.Stream.Read(buffer, int64_t(std::min<OPJ_SIZE_T>(count, INT64_MAX)));
        if (got > 0) return OPJ_SIZE_T(got);
    } catch (...) {
        a.IOFailed = true;
    }
    a.HitEnd = true;
    return OPJ_SIZE_T(-1);
}

// A short write counts as a failure just like an exception: both set IOFailed and return -1.
OPJ_SIZE_T WriteProc(void* buffer, OPJ_SIZE_T count, void* data) {
    TIEJ2kStreamAdapter& a = AdapterOf(data);
    try {
        const int64_t put = a.Stream.Write(buffer, int64_t(count));
        if (put == int64_t(count)) return count;
    } catch (...) {
    }
    a.IOFailed = true;
    return OPJ_SIZE_T(-1);
}

// The library's offsets are relative to the adapter's origin, so offset 0 is where the stream
// stood when the adapter was built. Negative offsets are refused.
OPJ_BOOL SeekProc(OPJ_OFF_T offset, void* data) {
    TIEJ2kStreamAdapter& a = AdapterOf(data);
    if (offset < 0) return OPJ_FALSE;
    try {
        const int64_t target = a.Origin + int64_t(offset);
        return a.Stream.Seek(target, soBeginning) == target ? OPJ_TRUE : OPJ_FALSE;
    } catch (...) {
        a.IOFailed = true;
        return OPJ_FALSE;
    }
}

OPJ_OFF_T ReadSkipProc(OPJ_OFF_T count, void* data) {
    TIEJ2kStreamAdapter& a = AdapterOf(data);
    try {
        // pos is relative to the origin. Forward skips are clamped to Length: with Length 100, pos
        // 90 and count 20, the stream goes to 100, HitEnd is set and 10 is returned.
        const int64_t pos = a.Stream.Position() - a.Origin;
        // The library skips backwards only within what it read.
        if (count < 0 && -count > pos) return -1;
        const int64_t target = count > a.Length - pos ? a.Length : pos + count;
        if (a.Stream.Seek(a.Origin + target, soBeginning) != a.Origin + target) return -1;
        if (target == a.Length && count > 0 && target - pos < count) a.HitEnd = true;
        return target - pos;
    } catch (...) {
        a.IOFailed = true;
        return -1;
    }
}

// The encoder skips over room it fills in later: past the end that room is
// written as zeros, since not every stream can seek beyond its end.
OPJ_OFF_T WriteSkipProc(OPJ_OFF_T count, void* data) {
    // Unlike the read skip, positions here are absolute and not limited by Length. With position
    // and size both 1000 and count 300, the stream is moved to 1000 and 300 zero bytes are
    // written. The zero buffer holds at most 65536 bytes and is reused for larger gaps.
    TIEJ2kStreamAdapter& a = AdapterOf(data);
    try {
        const int64_t pos = a.Stream.Position();
        const int64_t size = a.Stream.Size();
        const int64_t target = pos + count;
        // A skip never lands before the adapter's origin.
        if (target < a.Origin) return -1;
        if (target <= size) {
            if (a.Stream.Seek(target, soBeginning) != target) return -1;
            return count;
        }
        a.Stream.Seek(size, soBeginning);
        std::vector<uint8_t> zeros(size_t(std::min<int64_t>(target - size, 65536)));
        for (int64_t left = target - size; left > 0;) {
            const int64_t n = std::min<int64_t>(left, int64_t(zeros.size()));
            if (a.Stream.Write(zeros.data(), n) != n) {
                a.IOFailed = true;
                return -1;
            }
            left -= n;
        }
        return count;
    } catch (...) {
        a.IOFailed = true;
        return -1;
    }
}

}  // namespace

// Routes the codec's error, warning and info messages to this object, which must outlive every
// call the codec makes.
void TIEJ2kMessages::Attach(opj_codec_t* codec) {
    opj_set_error_handler(codec, OnError, this);
    opj_set_warning_handler(codec, OnWarning, this);
    opj_set_info_handler(codec, OnInfo, this);
}

// Falls back to a fixed text so that a failure always has some reason to show.
std::string TIEJ2kMessages::Reason() const {
    if (!Errors.empty()) return Errors;
    if (!Warnings.empty()) return Warnings;
    return "the library gave no reason";
}

// Length is clamped to zero when the stream's position is already past its size.
TIEJ2kStreamAdapter::TIEJ2kStreamAdapter(TStream& stream) : Stream(stream) {
    Origin = stream.Position();
    Length = std::max<int64_t>(stream.Size() - Origin, 0);
}

// The adapter is registered with no free function, so the library never deletes it and it has to
// outlive the returned stream. Passing the length tells the library where the data ends.
TIEJ2kStreamPtr OpenJ2kReadStream(TIEJ2kStreamAdapter& adapter) {
    TIEJ2kStreamPtr s(opj_stream_create(OPJ_J2K_STREAM_CHUNK_SIZE, OPJ_TRUE));
    if (!s) return s;
    opj_stream_set_read_function(s.get(), ReadProc);
    opj_stream_set_skip_function(s.get(), ReadSkipProc);
    opj_stream_set_seek_function(s.get(), SeekProc);
    opj_stream_set_user_data(s.get(), &adapter, nullptr);
    opj_stream_set_user_data_length(s.get(), OPJ_UINT64(adapter.Length));
    return s;
}

// No length is set for writing, and the skip function pads with zeros past the end.
TIEJ2kStreamPtr OpenJ2kWriteStream(TIEJ2kStreamAdapter& adapter) {
    TIEJ2kStreamPtr s(opj_stream_create(OPJ_J2K_STREAM_CHUNK_SIZE, OPJ_FALSE));
    if (!s) return s;
    opj_stream_set_write_function(s.get(), WriteProc);
    opj_stream_set_skip_function(s.get(), WriteSkipProc);
    opj_stream_set_seek_function(s.get(), SeekProc);
    opj_stream_set_user_data(s.get(), &adapter, nullptr);
    return s;
}

}  // namespace velmora
