// Streams every codec reads and writes through.
//
// Conventions: Read and Write return the number of bytes moved (a short count
// is not an error by itself); Seek returns the new position, and a seek from
// the end counts back from it (size - offset). ReadBuffer and WriteBuffer
// raise EReadError / EWriteError on a short transfer.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace velmora {

class EIEException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
class EStreamError : public EIEException {
public:
    using EIEException::EIEException;
};
class EFOpenError : public EStreamError {
public:
    using EStreamError::EStreamError;
};
class EFCreateError : public EStreamError {
public:
    using EStreamError::EStreamError;
};
class EReadError : public EStreamError {
public:
    using EStreamError::EStreamError;
};
class EWriteError : public EStreamError {
public:
    using EStreamError::EStreamError;
};

enum TSeekOrigin : int { soBeginning = 0, soCurrent = 1, soEnd = 2 };

class TStream {
public:
    virtual ~TStream() = default;
    virtual int64_t Read(void* buffer, int64_t count) = 0;
    virtual int64_t Write(const void* buffer, int64_t count) = 0;
    virtual int64_t Seek(int64_t offset, TSeekOrigin origin) = 0;
    virtual int64_t Size();
    virtual void SetSize(int64_t) {}

    int64_t Position() { return Seek(0, soCurrent); }
    void SetPosition(int64_t pos) { Seek(pos, soBeginning); }
    void ReadBuffer(void* buffer, int64_t count);
    void WriteBuffer(const void* buffer, int64_t count);
    // Copies `count` bytes from the source's position (count 0: the whole
    // source from its start). Returns the bytes copied.
    int64_t CopyFrom(TStream& source, int64_t count);
};

// A file opened by path. Mode 0xFFFF creates (or truncates) the file for
// reading and writing; other modes open an existing file: low two bits 0 read,
// 1 write, 2 read-write (3 refused); bits 4-6 the sharing, 0..4. Failures raise
// EFCreateError / EFOpenError with the expanded name and the system message.
// Writes are buffered and flushed on seek, read, size queries and destruction.
class TIEWideFileStream : public TStream {
public:
    static constexpr uint32_t fmCreate = 0xFFFF;
    static constexpr uint32_t fmOpenRead = 0x0000;
    static constexpr uint32_t fmOpenWrite = 0x0001;
    static constexpr uint32_t fmOpenReadWrite = 0x0002;
    static constexpr uint32_t fmShareDenyWrite = 0x0020;

    TIEWideFileStream(const std::string& fileName, uint32_t mode);
    // Adopts an open descriptor (closed on destruction).
    explicit TIEWideFileStream(int fd);
    ~TIEWideFileStream() override;
    TIEWideFileStream(const TIEWideFileStream&) = delete;
    TIEWideFileStream& operator=(const TIEWideFileStream&) = delete;

    int64_t Read(void* buffer, int64_t count) override;
    int64_t Write(const void* buffer, int64_t count) override;
    int64_t Seek(int64_t offset, TSeekOrigin origin) override;
    int64_t Size() override;
    void SetSize(int64_t size) override;
    // Writes pending bytes; false when the system refused some of them.
    bool Flush();
    int Handle() const { return m_fd; }

private:
    int m_fd = -1;
    std::vector<uint8_t> m_pending;
    int64_t m_pos = 0;  // logical position, pending bytes included
    bool m_writeFailed = false;
};

// Read-only buffered window over another stream (not owned). Positions and the
// size it reports are relative to its origin (the source's position at
// creation when relativeOrigin is set, else 0). Writing raises.
class TIEBufferedReadStream : public TStream {
public:
    TIEBufferedReadStream(TStream& source, bool relativeOrigin, int32_t bufferSize = 8192);
    int64_t Read(void* buffer, int64_t count) override;
    int64_t Write(const void* buffer, int64_t count) override;
    int64_t Seek(int64_t offset, TSeekOrigin origin) override;
    int64_t Size() override { return m_size - m_origin; }
    bool EndReached() const { return m_endReached; }
    TStream& Source() { return m_source; }

private:
    void Fill();

    TStream& m_source;
    std::vector<uint8_t> m_buffer;
    int32_t m_bufferSize;
    int32_t m_index = 0;
    int32_t m_valid = 0;     // bytes of the window actually read
    int64_t m_position = 0;  // absolute source position of the next byte
    int64_t m_size = 0;
    int64_t m_origin = 0;
    bool m_endReached = false;
};

// Read-only stream over a caller's memory block (owns nothing). Writes store
// nothing and return 0.
class TIEMemStream : public TStream {
public:
    TIEMemStream(const void* data, int64_t size) : m_data(static_cast<const uint8_t*>(data)), m_size(size) {}
    int64_t Read(void* buffer, int64_t count) override;
    int64_t Write(const void*, int64_t) override { return 0; }
    int64_t Seek(int64_t offset, TSeekOrigin origin) override;
    int64_t Size() override { return m_size; }

private:
    const uint8_t* m_data;
    int64_t m_size;
    int64_t m_pos = 0;
};

// Growable read-write stream in memory.
class TMemoryStream : public TStream {
public:
    TMemoryStream() = default;
    explicit TMemoryStream(std::vector<uint8_t> data) : m_data(std::move(data)) {}
    int64_t Read(void* buffer, int64_t count) override;
    int64_t Write(const void* buffer, int64_t count) override;
    int64_t Seek(int64_t offset, TSeekOrigin origin) override;
    int64_t Size() override { return int64_t(m_data.size()); }
    void SetSize(int64_t size) override;
    void Clear() {
        m_data.clear();
        m_pos = 0;
    }
    const uint8_t* Data() const { return m_data.data(); }
    std::vector<uint8_t>& Bytes() { return m_data; }

private:
    std::vector<uint8_t> m_data;
    int64_t m_pos = 0;
};

// Stores nothing; counts. Serves writers that measure their output.
class TNulStream : public TStream {
public:
    int64_t Read(void*, int64_t count) override { return Advance(count); }
    int64_t Write(const void*, int64_t count) override { return Advance(count); }
    int64_t Seek(int64_t offset, TSeekOrigin origin) override;
    int64_t Size() override { return m_highest; }

private:
    int64_t Advance(int64_t count);
    int64_t m_pos = 0;
    int64_t m_highest = 0;
};

}  // namespace velmora
