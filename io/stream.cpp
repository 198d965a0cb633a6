/*
 * Implements the streams declared in stream.h. The base-class helpers rest only on the virtual
 * Read, Write and Seek. The file stream keeps a write buffer and a logical position that counts
 * it, so it flushes before reads, real seeks, size queries and truncation to keep the descriptor
 * in step. The buffered reader tracks absolute source positions, reports them relative to its
 * origin and reseeks its source on each refill; the memory streams clamp reads to their data, and
 * the null stream only counts.
 */
#include "io/stream.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/platform.h"

namespace velmora {

// Finds the size by seeking to the end and back, so a subclass without its own Size must return
// the end position from Seek(0, soEnd).
int64_t TStream::Size() {
    const int64_t pos = Seek(0, soCurrent);
    const int64_t size = Seek(0, soEnd);
    Seek(pos, soBeginning);
    return size;
}

// A count of zero or less does nothing; a short read raises even though the bytes that arrived are
// already in the buffer.
void TStream::ReadBuffer(void* buffer, int64_t count) {
    if (count > 0 && Read(buffer, count) != count) throw EReadError("Stream read error");
}

void TStream::WriteBuffer(const void* buffer, int64_t count) {
    if (count > 0 && Write(buffer, count) != count) throw EWriteError("Stream write error");
}

// The buffer is capped at 1 MiB: for count 3,000,000 it holds 1,048,576 bytes and the loop copies
// 1,048,576, 1,048,576 and 902,848. It stops early when the source runs dry or this stream stores
// less than given, and the result counts only bytes written.
int64_t TStream::CopyFrom(TStream& source, int64_t count) {
    if (count == 0) {
        source.SetPosition(0);
        count = source.Size();
    }
    std::vector<uint8_t> buf(size_t(std::min<int64_t>(count, 1 << 20)));
    int64_t done = 0;
    while (done < count) {
        const int64_t n = std::min<int64_t>(count - done, int64_t(buf.size()));
        const int64_t got = source.Read(buf.data(), n);
        if (got <= 0) break;
        const int64_t put = Write(buf.data(), got);
        done += put;
        if (put != got) break;
    }
    return done;
}

// --- file ---------------------------------------------------------------------

namespace {
constexpr size_t kWriteBuffer = 1 << 16;
}

TIEWideFileStream::TIEWideFileStream(const std::string& fileName, uint32_t mode) {
    if (mode == fmCreate) {
        m_fd = platform::OpenFile(fileName, platform::TFileAccess::Create);
        if (m_fd < 0) {
            // errno is saved before the message is built, since those calls may overwrite it.
            const int err = errno;
            throw EFCreateError("Cannot create file \"" + platform::FullPath(fileName) + "\". " +
                                platform::SystemErrorText(err));
        }
        return;
    }
    // fmOpenRead | fmShareDenyWrite is 0x20: access 0 and share 2, so the file opens for reading.
    // Share is only range-checked; access 3 or share above 4 skips the open and reports EINVAL.
    const uint32_t access = mode & 3;
    const uint32_t share = (mode >> 4) & 7;
    int err = EINVAL;
    if (access != 3 && share <= 4) {
        m_fd = platform::OpenFile(fileName, access == 0   ? platform::TFileAccess::Read
                                            : access == 1 ? platform::TFileAccess::Write
                                                          : platform::TFileAccess::ReadWrite);
        err = errno;
    }
    if (m_fd < 0) {
        throw EFOpenError("Cannot open file \"" + platform::FullPath(fileName) + "\". " +
                          platform::SystemErrorText(err));
    }
}

// The descriptor's current offset becomes the logical position; when it cannot be queried the
// stream starts at 0.
TIEWideFileStream::TIEWideFileStream(int fd) : m_fd(fd) {
    const int64_t pos = platform::FdSeek(fd, 0, SEEK_CUR);
    m_pos = pos < 0 ? 0 : pos;
}

// Pending bytes are written before closing; a failure here is not reported.
TIEWideFileStream::~TIEWideFileStream() {
    Flush();
    if (m_fd >= 0) platform::FdClose(m_fd);
}

// Pending bytes are dropped even when refused, and m_writeFailed stays set: from then on Write
// stores nothing and Read returns 0.
bool TIEWideFileStream::Flush() {
    size_t done = 0;
    while (done < m_pending.size()) {
        const int64_t n = platform::FdWrite(m_fd, m_pending.data() + done, int64_t(m_pending.size() - done));
        if (n <= 0) {
            m_writeFailed = true;
            break;
        }
        done += size_t(n);
    }
    m_pending.clear();
    return !m_writeFailed;
}

int64_t TIEWideFileStream::Read(void* buffer, int64_t count) {
    if (!Flush() || count <= 0) return 0;
    int64_t done = 0;
    auto* out = static_cast<uint8_t*>(buffer);
    while (done < count) {
        const int64_t n = platform::FdRead(m_fd, out + done, count - done);
        if (n <= 0) break;
        done += n;
    }
    m_pos += done;
    return done;
}

// With 60,000 bytes pending, a 10,000-byte write would pass 65,536, so the buffer is flushed and
// those bytes start a new one; a write of 65,536 or more goes straight to the descriptor after the
// flush.
int64_t TIEWideFileStream::Write(const void* buffer, int64_t count) {
    if (count <= 0 || m_writeFailed) return 0;
    const auto* in = static_cast<const uint8_t*>(buffer);
    if (m_pending.size() + size_t(count) > kWriteBuffer) {
        if (!Flush()) return 0;
        if (size_t(count) >= kWriteBuffer) {
            int64_t done = 0;
            while (done < count) {
                const int64_t n = platform::FdWrite(m_fd, in + done, count - done);
                if (n <= 0) {
                    m_writeFailed = true;
                    break;
                }
                done += n;
            }
            m_pos += done;
            return done;
        }
    }
    m_pending.insert(m_pending.end(), in, in + count);
    m_pos += count;
    return count;
}

// Position queries answer from m_pos without flushing. A relative seek becomes an absolute one
// from m_pos, a seek from the end negates the offset to follow the size - offset rule, and a
// refused seek leaves the position unchanged.
int64_t TIEWideFileStream::Seek(int64_t offset, TSeekOrigin origin) {
    if (origin == soCurrent && offset == 0) return m_pos;
    Flush();
    int64_t r = -1;
    switch (origin) {
        case soBeginning: r = platform::FdSeek(m_fd, offset, SEEK_SET); break;
        case soCurrent: r = platform::FdSeek(m_fd, m_pos + offset, SEEK_SET); break;
        case soEnd: r = platform::FdSeek(m_fd, -offset, SEEK_END); break;
    }
    if (r >= 0) m_pos = r;
    return m_pos;
}

// A failed size query reports 0.
int64_t TIEWideFileStream::Size() {
    Flush();
    const int64_t size = platform::FdSize(m_fd);
    return size < 0 ? 0 : size;
}

void TIEWideFileStream::SetSize(int64_t size) {
    Flush();
    // The position moves back only when truncation succeeded and it lay past the new end.
    if (platform::FdTruncate(m_fd, size) && m_pos > size) Seek(size, soBeginning);
}

// --- buffered reader ------------------------------------------------------------

TIEBufferedReadStream::TIEBufferedReadStream(TStream& source, bool relativeOrigin, int32_t bufferSize)
    : m_source(source), m_bufferSize(std::max(bufferSize, 1)) {
    // The source's size is read once here, so data it gains later is not seen.
    m_buffer.resize(size_t(m_bufferSize));
    m_position = source.Position();
    m_origin = relativeOrigin ? m_position : 0;
    m_size = source.Size();
    Fill();
}

// Seeking the source on each refill makes the window independent of where the source was left; a
// failed read leaves an empty window.
void TIEBufferedReadStream::Fill() {
    m_source.SetPosition(m_position);
    const int64_t got = m_source.Read(m_buffer.data(), m_bufferSize);
    m_valid = int32_t(std::max<int64_t>(got, 0));
    m_index = 0;
}

int64_t TIEBufferedReadStream::Read(void* buffer, int64_t count) {
    m_endReached = false;
    // A request past the end is cut to what remains and flags EndReached: with size 100 and
    // position 98, a count of 5 becomes 2.
    if (count > m_size - m_position) {
        m_endReached = true;
        count = m_size - m_position;
    }
    if (count < 1) return 0;
    auto* out = static_cast<uint8_t*>(buffer);
    if (count == 1) {
        if (m_index >= m_valid) {
            Fill();
            if (m_valid == 0) return 0;
        }
        *out = m_buffer[size_t(m_index++)];
        ++m_position;
        return 1;
    }
    int64_t done = 0;
    while (done < count) {
        if (m_index >= m_valid) {
            Fill();
            if (m_valid == 0) break;  // the source delivered less than its size said
        }
        const int64_t piece = std::min<int64_t>(count - done, m_valid - m_index);
        std::memcpy(out + done, m_buffer.data() + m_index, size_t(piece));
        m_index += int32_t(piece);
        m_position += piece;
        done += piece;
    }
    return done;
}

int64_t TIEBufferedReadStream::Write(const void*, int64_t) {
    throw EStreamError("TIEBufferedReadStream cannot write!");
}

int64_t TIEBufferedReadStream::Seek(int64_t offset, TSeekOrigin origin) {
    m_endReached = false;
    int64_t target;
    switch (origin) {
        case soBeginning: target = m_origin + offset; break;
        case soCurrent: target = m_position + offset; break;
        case soEnd: target = m_size - offset; break;
        default: target = m_position;
    }
    if (target < 0) target = 0;
    if (target >= m_size) {
        target = m_size;
        m_endReached = true;
    }
    // A target inside the window only moves the index: with the window starting at 1000, 8192
    // bytes valid and m_index 0, Seek(500, soBeginning) on origin 1000 gives target 1500 and index
    // 500 with no read; a target outside refills there.
    const int64_t idx = m_index + (target - m_position);
    if (idx >= 0 && idx < m_valid) {
        m_index = int32_t(idx);
        m_position = target;
    } else {
        m_position = target;
        Fill();
    }
    return target - m_origin;
}

// --- memory ---------------------------------------------------------------------

int64_t TIEMemStream::Read(void* buffer, int64_t count) {
    // A negative count reads nothing, and reads never pass m_size.
    const int64_t n = std::clamp<int64_t>(m_size - m_pos, 0, std::max<int64_t>(count, 0));
    if (n > 0) std::memcpy(buffer, m_data + m_pos, size_t(n));
    m_pos += n;
    return n;
}

int64_t TIEMemStream::Seek(int64_t offset, TSeekOrigin origin) {
    int64_t target = origin == soBeginning ? offset : origin == soCurrent ? m_pos + offset : m_size - offset;
    // Seeking past either end stops at that end.
    m_pos = std::clamp<int64_t>(target, 0, m_size);
    return m_pos;
}

int64_t TMemoryStream::Read(void* buffer, int64_t count) {
    const int64_t size = int64_t(m_data.size());
    const int64_t n = std::clamp<int64_t>(size - m_pos, 0, std::max<int64_t>(count, 0));
    if (n > 0) std::memcpy(buffer, m_data.data() + m_pos, size_t(n));
    m_pos += n;
    return n;
}

int64_t TMemoryStream::Write(const void* buffer, int64_t count) {
    if (count <= 0) return 0;
    const int64_t end = m_pos + count;
    // resize zero-fills any gap: after a seek to 20 on 10 bytes, a 4-byte write leaves bytes
    // 10..19 zero and size 24.
    if (end > int64_t(m_data.size())) m_data.resize(size_t(end));
    std::memcpy(m_data.data() + m_pos, buffer, size_t(count));
    m_pos = end;
    return count;
}

int64_t TMemoryStream::Seek(int64_t offset, TSeekOrigin origin) {
    const int64_t size = int64_t(m_data.size());
    int64_t target = origin == soBeginning ? offset : origin == soCurrent ? m_pos + offset : size - offset;
    // Only negative targets are clamped; a position past the end lets the next Write extend the
    // data, while Read there returns 0.
    m_pos = std::max<int64_t>(target, 0);
    return m_pos;
}

void TMemoryStream::SetSize(int64_t size) {
    m_data.resize(size_t(std::max<int64_t>(size, 0)));
    if (m_pos > size) m_pos = size;
}

// --- null -----------------------------------------------------------------------

int64_t TNulStream::Advance(int64_t count) {
    // Writing 100 bytes, seeking back to 10 and writing 4 leaves the position at 14 and Size at
    // 100, the furthest point reached.
    m_pos += count;
    m_highest = std::max(m_highest, m_pos);
    return count;
}

int64_t TNulStream::Seek(int64_t offset, TSeekOrigin origin) {
    switch (origin) {
        case soBeginning:
            m_pos = offset;
            m_highest = std::max(m_highest, m_pos);
            break;
        case soCurrent:
            m_pos += offset;
            m_highest = std::max(m_highest, m_pos);
            break;
        // Counts back from the furthest point without raising it.
        case soEnd: m_pos = m_highest - offset; break;
    }
    return m_pos;
}

}  // namespace velmora
