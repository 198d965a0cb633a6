// The adapters between libjpeg and the library: source and destination
// managers over our streams, the error manager, and the guarded call.
//
// libjpeg reports errors through the error manager's error_exit, which must
// not return. Ours records the message, sets the abort flag and longjmps back
// to the JpegCall that entered the library; the binding then decides, in C++
// and outside any library frame, whether to raise EIEJpegException. No C++
// exception ever passes through a library frame: the stream callbacks catch
// everything the streams may raise.
#pragma once

#include <csetjmp>
#include <cstdint>
#include <cstdio>

#include <jpeglib.h>

namespace velmora {

class TStream;

constexpr int32_t kJpegIOBuffer = 65536;

struct TJpegErrorMgr {
    jpeg_error_mgr Pub;         // first: the library sees only this part
    bool* AbortFlag = nullptr;  // null while a decoder finishes
    std::jmp_buf Jump;
    bool Armed = false;  // a JpegCall is running
    int32_t Warnings = 0;
    int32_t LastWarning = 0;
    int32_t ErrorCode = -1;  // code of the error that left the library
    char Message[JMSG_LENGTH_MAX] = {};
};

// Sets up the standard record with our routines.
void InitJpegErrorMgr(TJpegErrorMgr& err, bool* abortFlag);
// The library's text for a message code with every parameter shown as "?";
// "Corrupted" for a code outside its table. Writes at most `size` bytes,
// the terminating zero included, and allocates nothing.
void FormatJpegMessage(const jpeg_error_mgr& err, int code, char* out, size_t size);

struct TJpegSourceMgr {
    jpeg_source_mgr Pub;
    TStream* Stream = nullptr;
    bool StartOfFile = false;
    bool* AbortFlag = nullptr;
    JOCTET Buffer[kJpegIOBuffer];
};
// Attaches the source manager (reading `stream`) to the decompressor.
void AttachJpegSource(j_decompress_ptr cinfo, TJpegSourceMgr& src, TStream& stream, bool* abortFlag);

struct TJpegDestMgr {
    jpeg_destination_mgr Pub;
    TStream* Stream = nullptr;
    bool* AbortFlag = nullptr;
    JOCTET Buffer[kJpegIOBuffer];
};
void AttachJpegDest(j_compress_ptr cinfo, TJpegDestMgr& dest, TStream& stream, bool* abortFlag);

// Runs `fn` (calls into the library) under the error manager's jump point.
// Returns false when the library raised an error; the abort flag is then set
// and err.Message holds the text. `fn` must not create objects with
// destructors: a longjmp out of it would skip them.
template <typename Fn>
[[gnu::noinline]] bool JpegCall(TJpegErrorMgr& err, Fn&& fn) {
    err.Armed = true;
    if (setjmp(err.Jump) != 0) {
        err.Armed = false;
        return false;
    }
    fn();
    err.Armed = false;
    return true;
}

}  // namespace velmora
