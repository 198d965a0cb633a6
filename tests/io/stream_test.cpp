/*
 * Checks the stream classes: the buffered read stream's end flag, seek clamping and relative
 * origin over a memory stream; the file stream's little- and big-endian round trip and its open
 * and create errors; a null stream that only counts; and a memory stream that grows on write.
 */
#include <gtest/gtest.h>

#include <numeric>

#include "io/stream.h"
#include "io/stream_util.h"
#include "tests/support/test_support.h"

namespace velmora {
namespace {

// Byte i holds i, so any byte that is read can be checked against its offset.
std::vector<uint8_t> Sequence(size_t n) {
    std::vector<uint8_t> v(n);
    std::iota(v.begin(), v.end(), uint8_t(0));
    return v;
}

TEST(BufferedReadStream, ShortReadAtTheEndSetsEndReached) {
    const auto data = Sequence(20);
    TIEMemStream mem(data.data(), int64_t(data.size()));
    TIEBufferedReadStream s(mem, false, 8);
    s.Seek(16, soBeginning);
    uint8_t buf[10];
    // From offset 16 only 4 of the 20 bytes remain, so a 10-byte read returns 4 and sets the end
    // flag; seeking back clears it.
    EXPECT_EQ(s.Read(buf, 10), 4);
    EXPECT_TRUE(s.EndReached());
    EXPECT_EQ(buf[0], 16);
    EXPECT_EQ(s.Seek(0, soBeginning), 0);
    EXPECT_FALSE(s.EndReached());
}

TEST(BufferedReadStream, SeeksClampAndCountBackFromTheEnd) {
    const auto data = Sequence(100);
    TIEMemStream mem(data.data(), int64_t(data.size()));
    TIEBufferedReadStream s(mem, false, 16);
    EXPECT_EQ(s.Seek(0, soEnd), 100);
    EXPECT_TRUE(s.EndReached());
    // Seeks from the end count backwards: 100 - 8 = 92, and the byte read there is 92.
    EXPECT_EQ(s.Seek(8, soEnd), 92);
    uint8_t b = 0;
    EXPECT_EQ(s.Read(&b, 1), 1);
    EXPECT_EQ(b, 92);
    // Seeks past either end are clamped to 100 and 0 rather than failing.
    EXPECT_EQ(s.Seek(500, soBeginning), 100);
    EXPECT_TRUE(s.EndReached());
    EXPECT_EQ(s.Seek(-5, soBeginning), 0);
}

TEST(BufferedReadStream, RelativeOriginReportsPositionsFromItsStart) {
    const auto data = Sequence(200);
    TIEMemStream mem(data.data(), int64_t(data.size()));
    mem.SetPosition(100);
    // With the relative flag, the inner stream's current offset of 100 becomes position 0, and the
    // size shrinks to the 100 bytes that remain.
    TIEBufferedReadStream s(mem, true, 8);
    EXPECT_EQ(s.Position(), 0);
    EXPECT_EQ(s.Size(), 100);
    uint8_t buf[20];
    ASSERT_EQ(s.Read(buf, 20), 20);  // crosses several buffer refills
    EXPECT_EQ(buf[0], 100);
    EXPECT_EQ(buf[19], 119);
    s.Seek(0, soBeginning);
    ASSERT_EQ(s.Read(buf, 1), 1);
    EXPECT_EQ(buf[0], 100);
}

TEST(BufferedReadStream, WritingRaises) {
    const auto data = Sequence(4);
    TIEMemStream mem(data.data(), 4);
    TIEBufferedReadStream s(mem, false);
    // The buffered stream is read-only, so a write throws EStreamError.
    EXPECT_THROW(s.Write(data.data(), 1), EStreamError);
}

TEST(FileStream, CreateOpenAndErrorMessages) {
    test::TempDir dir;
    const std::string path = (dir / "f.bin").string();
    {
        TIEWideFileStream out(path, TIEWideFileStream::fmCreate);
        EXPECT_TRUE(WriteLE<uint32_t>(out, 0x01020304));
        // Six bytes in all: a 32-bit value in little-endian order and a 16-bit value in big-endian
        // order.
        EXPECT_TRUE(WriteBE<uint16_t>(out, 0xA0B0));
    }
    TIEWideFileStream in(path, TIEWideFileStream::fmOpenRead | TIEWideFileStream::fmShareDenyWrite);
    EXPECT_EQ(in.Size(), 6);
    uint32_t v = 0;
    uint16_t w = 0;
    EXPECT_TRUE(ReadLE(in, v));
    EXPECT_TRUE(ReadBE(in, w));
    EXPECT_EQ(v, 0x01020304u);
    EXPECT_EQ(w, 0xA0B0);
    EXPECT_FALSE(ReadLE(in, v));  // nothing left

    try {
        TIEWideFileStream missing((dir / "none").string(), TIEWideFileStream::fmOpenRead);
        FAIL() << "opening a missing file must raise";
    } catch (const EFOpenError& e) {
        // Only the start of the message is checked: the quoted path followed by a period and a
        // space.
        EXPECT_NE(std::string(e.what()).find("Cannot open file \"" + (dir / "none").string() + "\". "),
                  std::string::npos);
    }
    EXPECT_THROW(TIEWideFileStream((dir / "no/such/dir").string(), TIEWideFileStream::fmCreate),
                 EFCreateError);
}

TEST(NulStream, CountsWithoutStoring) {
    TNulStream s;
    uint8_t buf[10] = {};
    EXPECT_EQ(s.Write(buf, 10), 10);
    // Seeking back and writing 2 bytes does not grow the size past 10, and seeking 3 back from the
    // end lands at 7.
    s.Seek(4, soBeginning);
    EXPECT_EQ(s.Write(buf, 2), 2);
    EXPECT_EQ(s.Size(), 10);
    EXPECT_EQ(s.Seek(3, soEnd), 7);
}

TEST(MemoryStream, GrowsOnWriteAndReadsBack) {
    TMemoryStream s;
    s.WriteBuffer("abc", 3);
    // Writing at offset 10, past the end, grows the stream to 11 bytes.
    s.Seek(10, soBeginning);
    s.WriteBuffer("z", 1);
    EXPECT_EQ(s.Size(), 11);
    s.SetPosition(0);
    char buf[3];
    s.ReadBuffer(buf, 3);
    EXPECT_EQ(std::string(buf, 3), "abc");
    s.SetPosition(9);
    // Only 2 bytes remain at offset 9, so a 3-byte ReadBuffer throws EReadError instead of
    // returning a short count.
    EXPECT_THROW(s.ReadBuffer(buf, 3), EReadError);
}

}  // namespace
}  // namespace velmora
