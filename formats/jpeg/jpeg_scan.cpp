// Marker scans over a JPEG datastream that need no decoder: the start-of-image
// search, the datastream length and the ICC profile pre-pass.
#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "formats/jpeg/jpeg.h"
#include "formats/params.h"
#include "io/stream_util.h"

namespace velmora {

namespace {

constexpr int kSearchPositions = 150;
constexpr int32_t kScanBuffer = 8192;

// Forward-only byte reader over a stream through an 8192-byte buffer.
class TByteScanner {
public:
    explicit TByteScanner(TStream& stream) : m_stream(stream) {}

    // Next byte, or -1 at the end of the data.
    int Next() {
        if (m_index >= m_valid && !Refill()) return -1;
        ++m_consumed;
        return m_buffer[size_t(m_index++)];
    }
    // Skips n bytes; false when the data ends first.
    bool Skip(int64_t n) {
        while (n > 0) {
            if (m_index >= m_valid && !Refill()) return false;
            const int64_t step = std::min<int64_t>(n, m_valid - m_index);
            m_index += int32_t(step);
            m_consumed += step;
            n -= step;
        }
        return true;
    }
    // Reads n bytes into out; false when the data ends first.
    bool ReadInto(uint8_t* out, int64_t n) {
        while (n > 0) {
            if (m_index >= m_valid && !Refill()) return false;
            const int64_t step = std::min<int64_t>(n, m_valid - m_index);
            std::memcpy(out, m_buffer.data() + m_index, size_t(step));
            m_index += int32_t(step);
            m_consumed += step;
            out += step;
            n -= step;
        }
        return true;
    }
    // A big-endian segment length, or -1 at the end of the data.
    int32_t Length() {
        const int hi = Next();
        const int lo = hi < 0 ? -1 : Next();
        return lo < 0 ? -1 : (hi << 8 | lo);
    }
    int64_t Consumed() const { return m_consumed; }

private:
    bool Refill() {
        m_index = 0;
        m_valid = 0;
        if (m_ended) return false;
        const int64_t got = m_stream.Read(m_buffer.data(), kScanBuffer);
        if (got <= 0) {
            m_ended = true;
            return false;
        }
        m_valid = int32_t(got);
        return true;
    }

    TStream& m_stream;
    std::array<uint8_t, kScanBuffer> m_buffer{};
    int32_t m_index = 0;
    int32_t m_valid = 0;
    int64_t m_consumed = 0;
    bool m_ended = false;
};

// The code after an FF; fill bytes (FF FF ...) before a marker are skipped so
// that a padded marker is still seen. -1 at the end of the data.
int NextMarkerCode(TByteScanner& in) {
    int c;
    do {
        c = in.Next();
        if (c < 0) return -1;
    } while (c != 0xFF);
    do {
        c = in.Next();
    } while (c == 0xFF);
    return c;
}

bool IsICCChunk(const std::vector<uint8_t>& payload) {
    static const char kTag[] = "ICC_PROFILE";
    return payload.size() >= sizeof kTag && std::memcmp(payload.data(), kTag, sizeof kTag) == 0;
}

}  // namespace

int64_t LocateJPEGStart(TStream& stream, bool search) {
    TStreamPositionGuard guard(stream);
    const int64_t start = guard.Start();
    const int positions = search ? kSearchPositions : 1;
    uint8_t window[kSearchPositions + 2] = {};
    const int64_t got = stream.Read(window, positions + 2);
    for (int k = 0; k < positions && k + 2 < got; ++k) {
        if (window[k] == 0xFF && window[k + 1] == 0xD8 && window[k + 2] == 0xFF)
            return search ? start + k : 0;
    }
    return -1;
}

int64_t JPEGStreamLength(TStream& stream) {
    TStreamPositionGuard guard(stream);
    TByteScanner in(stream);
    for (;;) {
        const int c = NextMarkerCode(in);
        if (c < 0 || c == 0xD9) break;
        if ((c >= 0xC0 && c <= 0xCF) || (c >= 0xDA && c <= 0xFE)) {
            const int32_t length = in.Length();
            if (length < 0 || !in.Skip(length - 2)) break;
        }
    }
    return in.Consumed();
}

void ReadJPEGICCProfile(TStream& stream, TIOParamsVals& params) {
    TStreamPositionGuard guard(stream);
    TByteScanner in(stream);
    // Slot s - 1 holds the data of chunk s; sequence numbers are one byte.
    std::vector<std::vector<uint8_t>> slots;
    int chunksSeen = 0;
    std::vector<uint8_t> payload;
    for (;;) {
        const int c = NextMarkerCode(in);
        if (c < 0) break;
        if (c <= 0xBF || (c >= 0xD0 && c <= 0xD8)) continue;  // no segment follows
        const bool segment = c == 0xC4 || c == 0xC8 || c == 0xCC || (c >= 0xDA && c <= 0xFE);
        if (!segment) break;  // a frame header or EOI: no profile chunk can follow
        const int32_t length = in.Length();
        if (length < 2) break;
        if (c != 0xE2) {
            if (!in.Skip(length - 2)) break;
            continue;
        }
        payload.resize(size_t(length - 2));
        if (!in.ReadInto(payload.data(), length - 2)) break;
        // A chunk needs its 14-byte header and a sequence number from 1; a
        // shorter segment or sequence 0 would index before the first slot.
        if (!IsICCChunk(payload) || length < 16) continue;
        const int sequence = payload[12];
        const int count = payload[13];
        if (sequence < 1) continue;
        if (slots.size() < size_t(sequence)) slots.resize(size_t(sequence));
        slots[size_t(sequence - 1)].assign(payload.begin() + 14, payload.end());
        if (++chunksSeen == count) break;
    }
    size_t total = 0;
    for (const auto& s : slots) total += s.size();
    if (total == 0) return;
    std::vector<uint8_t> profile;
    profile.reserve(total);
    for (const auto& s : slots) profile.insert(profile.end(), s.begin(), s.end());
    params.InputICC.Get().LoadFromBuffer(profile.data(), int64_t(profile.size()));
}

}  // namespace velmora
