#include "formats/jpeg/jpeg_lib.h"

#include <cstdlib>
#include <cstring>

#include <jerror.h>

#include "io/stream.h"

namespace velmora {

namespace {

TJpegErrorMgr& ErrorMgrOf(j_common_ptr cinfo) { return *reinterpret_cast<TJpegErrorMgr*>(cinfo->err); }

void ErrorExit(j_common_ptr cinfo) {
    TJpegErrorMgr& err = ErrorMgrOf(cinfo);
    if (err.AbortFlag) *err.AbortFlag = true;
    // Too few scanlines is how the library complains when a caller finishes
    // early on purpose (one strip of a larger stream); it carries on fine.
    if (err.Pub.msg_code == JERR_TOO_LITTLE_DATA) return;
    err.ErrorCode = err.Pub.msg_code;
    // Nothing with a destructor may live in this frame: the longjmp skips it.
    FormatJpegMessage(err.Pub, err.Pub.msg_code, err.Message, sizeof err.Message);
    if (!err.Armed) std::abort();  // every library call goes through JpegCall
    std::longjmp(err.Jump, 1);
}

void EmitMessage(j_common_ptr cinfo, int level) {
    TJpegErrorMgr& err = ErrorMgrOf(cinfo);
    if (level == -1) {
        ++err.Warnings;
        err.LastWarning = err.Pub.msg_code;
    }
}

void OutputMessage(j_common_ptr) {}

void FormatMessage(j_common_ptr, char* buffer) { buffer[0] = 0; }

void ResetErrorMgr(j_common_ptr cinfo) {
    TJpegErrorMgr& err = ErrorMgrOf(cinfo);
    err.Warnings = 0;
    err.LastWarning = 0;
    err.Pub.num_warnings = 0;
    err.Pub.msg_code = 0;
}

// --- source manager ---------------------------------------------------------------

TJpegSourceMgr& SourceOf(j_decompress_ptr cinfo) { return *reinterpret_cast<TJpegSourceMgr*>(cinfo->src); }

void InitSource(j_decompress_ptr cinfo) { SourceOf(cinfo).StartOfFile = true; }

boolean FillInputBuffer(j_decompress_ptr cinfo) {
    TJpegSourceMgr& src = SourceOf(cinfo);
    int64_t got = 0;
    bool failed = false;
    try {
        got = src.Stream->Read(src.Buffer, kJpegIOBuffer);
    } catch (...) {
        failed = true;
    }
    if (got <= 0 || failed) {
        // Nothing at all, or a stream that failed: that is an error. Past the
        // first fill it is a truncated file, which the library finishes with
        // what it has; an end-of-image marker makes it stop asking.
        if ((src.StartOfFile || failed) && src.AbortFlag) *src.AbortFlag = true;
        if (!src.StartOfFile) WARNMS(cinfo, JWRN_JPEG_EOF);
        src.Buffer[0] = 0xFF;
        src.Buffer[1] = JPEG_EOI;
        got = 2;
    }
    src.Pub.next_input_byte = src.Buffer;
    src.Pub.bytes_in_buffer = size_t(got);
    src.StartOfFile = false;
    return TRUE;
}

void SkipInputData(j_decompress_ptr cinfo, long count) {
    if (count <= 0) return;
    jpeg_source_mgr& pub = SourceOf(cinfo).Pub;
    while (count > long(pub.bytes_in_buffer)) {
        count -= long(pub.bytes_in_buffer);
        FillInputBuffer(cinfo);
    }
    pub.next_input_byte += count;
    pub.bytes_in_buffer -= size_t(count);
}

void TermSource(j_decompress_ptr) {}

// --- destination manager ----------------------------------------------------------

TJpegDestMgr& DestOf(j_compress_ptr cinfo) { return *reinterpret_cast<TJpegDestMgr*>(cinfo->dest); }

// Writes `count` bytes of the buffer; a short or failed write sets the abort flag.
void Flush(TJpegDestMgr& dest, int64_t count) {
    if (count <= 0) return;
    int64_t written = 0;
    try {
        written = dest.Stream->Write(dest.Buffer, count);
    } catch (...) {
        written = 0;
    }
    if (written < count && dest.AbortFlag) *dest.AbortFlag = true;
}

void InitDestination(j_compress_ptr cinfo) {
    TJpegDestMgr& dest = DestOf(cinfo);
    dest.Pub.next_output_byte = dest.Buffer;
    dest.Pub.free_in_buffer = kJpegIOBuffer;
}

boolean EmptyOutputBuffer(j_compress_ptr cinfo) {
    TJpegDestMgr& dest = DestOf(cinfo);
    Flush(dest, kJpegIOBuffer);
    dest.Pub.next_output_byte = dest.Buffer;
    dest.Pub.free_in_buffer = kJpegIOBuffer;
    return TRUE;
}

void TermDestination(j_compress_ptr cinfo) {
    TJpegDestMgr& dest = DestOf(cinfo);
    Flush(dest, kJpegIOBuffer - int64_t(dest.Pub.free_in_buffer));
}

}  // namespace

void InitJpegErrorMgr(TJpegErrorMgr& err, bool* abortFlag) {
    jpeg_std_error(&err.Pub);
    err.Pub.error_exit = ErrorExit;
    err.Pub.emit_message = EmitMessage;
    err.Pub.output_message = OutputMessage;
    err.Pub.format_message = FormatMessage;
    err.Pub.reset_error_mgr = ResetErrorMgr;
    err.AbortFlag = abortFlag;
    err.Armed = false;
    err.Warnings = 0;
    err.LastWarning = 0;
    err.ErrorCode = -1;
    err.Message[0] = 0;
}

void FormatJpegMessage(const jpeg_error_mgr& err, int code, char* out, size_t size) {
    if (size == 0) return;
    const char* format = nullptr;
    if (code >= 0 && code <= err.last_jpeg_message && err.jpeg_message_table)
        format = err.jpeg_message_table[code];
    if (!format) format = "Corrupted";
    // Every printf conversion becomes "?"; "%%" stays a percent sign.
    size_t n = 0;
    for (const char* p = format; *p && n + 1 < size; ++p) {
        if (*p != '%') {
            out[n++] = *p;
            continue;
        }
        if (p[1] == '%') {
            out[n++] = '%';
            ++p;
            continue;
        }
        ++p;
        while (*p && std::strchr("-+ #0123456789.lhzjt", *p)) ++p;
        if (!*p) break;
        out[n++] = '?';
    }
    out[n] = 0;
}

void AttachJpegSource(j_decompress_ptr cinfo, TJpegSourceMgr& src, TStream& stream, bool* abortFlag) {
    src.Pub.init_source = InitSource;
    src.Pub.fill_input_buffer = FillInputBuffer;
    src.Pub.skip_input_data = SkipInputData;
    src.Pub.resync_to_restart = jpeg_resync_to_restart;
    src.Pub.term_source = TermSource;
    src.Pub.next_input_byte = nullptr;
    src.Pub.bytes_in_buffer = 0;
    src.Stream = &stream;
    src.StartOfFile = true;
    src.AbortFlag = abortFlag;
    cinfo->src = &src.Pub;
}

void AttachJpegDest(j_compress_ptr cinfo, TJpegDestMgr& dest, TStream& stream, bool* abortFlag) {
    dest.Pub.init_destination = InitDestination;
    dest.Pub.empty_output_buffer = EmptyOutputBuffer;
    dest.Pub.term_destination = TermDestination;
    dest.Stream = &stream;
    dest.AbortFlag = abortFlag;
    cinfo->dest = &dest.Pub;
}

}  // namespace velmora
