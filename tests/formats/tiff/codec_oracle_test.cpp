// The LZW and fax coders against libtiff: strips we code are read by
// `tiffcp -c none`, strips libtiff codes (and the corpus's) are read by us.
#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "formats/tiff/bit_order.h"
#include "formats/tiff/ccitt.h"
#include "formats/tiff/lzw.h"
#include "tests/formats/tiff/fax_test_rows.h"
#include "tests/formats/tiff/tiff_test_util.h"

namespace velmora {
namespace {

using namespace tifftest;
using namespace faxtest;

// Expands to a single statement, so it can follow an unbraced if. GTEST_SKIP returns from the
// enclosing function, so this only skips the test when used directly in a test body.
#define REQUIRE_TOOL(tool)                                                \
    do {                                                                  \
        if (!HaveTool(tool)) GTEST_SKIP() << tool << " is not installed"; \
    } while (0)

// Relative to CorpusDir. PictureRows and GreyImages both leave the photo images out when the
// corpus or ImageMagick is missing, so the synthetic images are still tested without them.
constexpr const char* kSourcePhoto = "jpeg/baseline-420-testorig.jpg";

// Maps each scheme to its TIFF Compression tag value. Both Group 3 variants share 3 and are told
// apart by T4Options bit 0 (set at 505). The final return 1 is reached only for a value outside
// the enumerators.
uint32_t CompressionOf(TScheme s) {
    switch (s) {
        case TScheme::Huffman: return 2;
        case TScheme::Group3OneD:
        case TScheme::Group3TwoD: return 3;
        case TScheme::Group4: return 4;
    }
    return 1;
}

// `tiffcp args in out`, then the output's first directory.
bool Tiffcp(const ScratchDir& dir, const std::string& args, const TMiniTiff& in, TMiniTiff& out) {
    // Both files live in the same scratch directory, so each call overwrites the previous ones.
    // `out` holds meaningful data only when this returns true, which needs tiffcp to exit with 0
    // and its output to parse.
    WriteBytes(dir / "in.tif", WriteMiniTiff(in));
    if (RunQuiet("tiffcp " + args + " " + Quote((dir / "in.tif").string()) + " " +
                 Quote((dir / "out.tif").string())) != 0)
        return false;
    return ReadMiniTiff(ReadBytes(dir / "out.tif"), out);
}

// All chunks of an uncompressed image in file order, bits in MSB-first order.
std::vector<uint8_t> UncompressedData(const TMiniTiff& t) {
    std::vector<uint8_t> all;
    for (const auto& c : t.chunks) all.insert(all.end(), c.begin(), c.end());
    // Bits are reversed only for sub-byte samples. The 8-bit grey data of the LZW tests is
    // returned unchanged even when fillOrder is 2.
    if (t.fillOrder == 2 && t.bitsPerSample < 8)
        for (auto& b : all) b = kBitReverse[b];
    return all;
}

// Rows laid back to back, each starting on a byte boundary, which is how an uncompressed bilevel
// strip stores them.
std::vector<uint8_t> Flatten(const TRows& rows) {
    std::vector<uint8_t> all;
    for (const auto& r : rows) all.insert(all.end(), r.begin(), r.end());
    return all;
}

// Cuts data into rows of RowBytes(width) bytes. Trailing bytes too few for a whole row are
// dropped.
TRows SplitRows(const std::vector<uint8_t>& data, int width) {
    TRows rows;
    const size_t n = size_t(RowBytes(width));
    for (size_t at = 0; at + n <= data.size(); at += n)
        rows.emplace_back(data.begin() + long(at), data.begin() + long(at + n));
    return rows;
}

// Pad bits carry nothing; compare rows on their pixels only.
void ClearPadBits(TRows& rows, int width) {
    // Keeps only the width % 8 real pixels of the last byte. For width 12 the mask is uint8_t(0xFF
    // << 4) = 0xF0. Widths that are multiples of 8 have no pad bits, so nothing is touched. Every
    // row must be non-empty for back().
    if (width % 8)
        for (auto& r : rows) r.back() &= uint8_t(0xFF << (8 - width % 8));
}

// Decodes every strip of a bilevel fax image as the TIFF reader does, to
// rows in encoder sense (1 = black).
TRows DecodeFaxImage(const TMiniTiff& t) {
    // Compression 3 picks a Group 3 variant by T4Options bit 0. Any value other than 2 or 3,
    // including 4, is read as Group 4.
    TScheme scheme = TScheme::Group4;
    if (t.compression == 2) scheme = TScheme::Huffman;
    if (t.compression == 3) scheme = (t.t4Options & 1) ? TScheme::Group3TwoD : TScheme::Group3OneD;
    TRows rows;
    for (size_t s = 0; s < t.chunks.size(); ++s) {
        // The last strip may be short. With height 20 and 7 rows per strip, strip 2 gets min(7, 20
        // - 14) = 6 rows.
        const int count =
            int(std::min<int64_t>(t.RowsPerStrip(), int64_t(t.height) - int64_t(s) * t.RowsPerStrip()));
        for (auto& r : DecodeStrip(scheme, t.chunks[s], int(t.width), count, int(t.fillOrder))) {
            // DecodeStrip yields 0 for black, so each byte is inverted into the encoder's 1 =
            // black sense used for comparison.
            for (auto& b : r) b = uint8_t(~b);
            rows.push_back(r);
        }
    }
    ClearPadBits(rows, int(t.width));
    return rows;
}

// Bilevel rows in encoder sense from a picture: dithered (short runs) or
// thresholded (long runs) by ImageMagick.
bool PictureRows(const ScratchDir& dir, const std::string& args, int& width, TRows& rows) {
    // Returns false instead of failing, so a missing ImageMagick, corpus or conversion just leaves
    // this picture out. The pbm: prefix forces bilevel output, which the bilevel check then
    // confirms.
    const std::string im = ImageMagick();
    if (im.empty() || !HaveCorpus()) return false;
    if (RunQuiet(im + " " + Quote((CorpusDir() / kSourcePhoto).string()) + " " + args + " " +
                 Quote("pbm:" + (dir / "pic.pbm").string())) != 0)
        return false;
    TPnm pnm;
    if (!ReadPnm(dir / "pic.pbm", pnm) || !pnm.bilevel) return false;
    width = pnm.width;
    // Width and rows are assigned only after every check has passed, so on failure the caller's
    // TFaxImage keeps its previous contents.
    rows = SplitRows(pnm.data, width);
    ClearPadBits(rows, width);
    return true;
}

struct TFaxImage {
    std::string name;
    int width;
    TRows rows;
};

std::vector<TFaxImage> FaxImages(const ScratchDir& dir) {
    std::vector<TFaxImage> images;
    // Both widths exceed 2560, so a run spanning a row needs the 2560 extended make-up code, twice
    // for runs above 5120.
    for (int width : {2611, 5300})
        images.push_back({"synthetic " + std::to_string(width), width, TestRows(width, 9)});
    // pic is reused for the second picture. This is safe because PictureRows overwrites both width
    // and rows on success, and pic is pushed only then.
    TFaxImage pic;
    if (PictureRows(dir, "-resize 1203x -monochrome", pic.width, pic.rows)) {
        pic.name = "dithered photo";
        images.push_back(pic);
    }
    if (PictureRows(dir, "-resize 3000x -colorspace gray -threshold 50%", pic.width, pic.rows)) {
        pic.name = "thresholded photo";
        images.push_back(pic);
    }
    return images;
}

TEST(FaxOracle, LibtiffReadsOurStrips) {
    REQUIRE_TOOL("tiffcp");
    ScratchDir dir;
    for (const auto& image : FaxImages(dir)) {
        for (TScheme scheme : kAllSchemes) {
            for (int fillOrder : {1, 2}) {
                SCOPED_TRACE(image.name + ", " + SchemeName(scheme) + ", fill order " +
                             std::to_string(fillOrder));
                TMiniTiff t;
                t.width = uint32_t(image.width);
                t.height = uint32_t(image.rows.size());
                t.compression = CompressionOf(scheme);
                // T4Options bit 0 requests two-dimensional coding, the same bit DecodeFaxImage
                // reads back.
                t.t4Options = scheme == TScheme::Group3TwoD ? 1 : 0;
                t.fillOrder = uint32_t(fillOrder);
                // The whole image goes into one chunk, so the encoder state runs across every row
                // of the image.
                t.chunks.push_back(EncodeStrip(scheme, image.rows, image.width, fillOrder));
                TMiniTiff out;
                // "-c none" has libtiff write its own decoding of our strip uncompressed, so the
                // comparison reads libtiff's result directly.
                ASSERT_TRUE(Tiffcp(dir, "-c none", t, out));
                auto rows = SplitRows(UncompressedData(out), image.width);
                ClearPadBits(rows, image.width);
                EXPECT_TRUE(rows == image.rows);
            }
        }
    }
}

TEST(FaxOracle, WeReadLibtiffStrips) {
    REQUIRE_TOOL("tiffcp");
    ScratchDir dir;
    // ":fill" has libtiff byte-align its EOL codes, which the decoder must pass over as fill
    // zeros.
    const char* modes[] = {"-c g3:1d", "-c g3:2d", "-c g3:2d:fill", "-c g3:1d:fill", "-c g4"};
    for (const auto& image : FaxImages(dir)) {
        TMiniTiff raw;
        raw.width = uint32_t(image.width);
        raw.height = uint32_t(image.rows.size());
        // The single chunk holds the raw rows. tiffcp then re-strips them into 7-row strips (-r
        // 7), so the decoder has to start each strip from a white reference.
        raw.chunks.push_back(Flatten(image.rows));
        for (const char* mode : modes) {
            for (const char* fill : {"", " -f lsb2msb"}) {
                SCOPED_TRACE(image.name + ", " + mode + fill);
                TMiniTiff coded;
                // Several strips, so that every strip starts afresh.
                ASSERT_TRUE(Tiffcp(dir, std::string(mode) + fill + " -r 7", raw, coded));
                // The decoder uses the output file's own compression, T4Options, fill order and
                // strip heights, just as a reader of that file would.
                EXPECT_TRUE(DecodeFaxImage(coded) == image.rows);
            }
        }
    }
}

TEST(FaxOracle, CorpusFaxFiles) {
    REQUIRE_TOOL("tiffcp");
    VELMORA_REQUIRE_CORPUS();
    const char* files[] = {
        "ccitt-g3-1d-fax2tiff.tif",    "ccitt-g3-1d-t4.tif",
        "ccitt-g3-2d-fax.tif",         "ccitt-g3-2d-fillorder2.tif",
        "ccitt-g3-fillorder-lsb.tiff", "ccitt-g4-fax.tiff",
        "ccitt-g4-fillorder2.tif",     "ccitt-g4-hopper.tif",
        "ccitt-g4-multipage.tiff",     "ccitt-huffman-rle-compression2.tiff",
    };
    ScratchDir dir;
    for (const char* name : files) {
        SCOPED_TRACE(name);
        const auto path = CorpusDir() / "tiff" / name;
        TMiniTiff coded, plain;
        ASSERT_TRUE(ReadMiniTiff(ReadBytes(path), coded));
        // libtiff's uncompressed copy is taken as ground truth. Unlike in the second loop below, a
        // tiffcp failure fails the test here.
        ASSERT_EQ(
            RunQuiet("tiffcp -c none " + Quote(path.string()) + " " + Quote((dir / "plain.tif").string())),
            0);
        ASSERT_TRUE(ReadMiniTiff(ReadBytes(dir / "plain.tif"), plain));
        auto expected = SplitRows(UncompressedData(plain), int(plain.width));
        ClearPadBits(expected, int(plain.width));
        const auto decoded = DecodeFaxImage(coded);
        ASSERT_EQ(decoded.size(), expected.size());
        // Every differing row is counted instead of stopping at the first, so one message reports
        // how much of the image disagrees.
        size_t wrong = 0;
        for (size_t r = 0; r < decoded.size(); ++r) wrong += decoded[r] != expected[r];
        EXPECT_EQ(wrong, 0u) << "rows that differ from libtiff's";
    }
    // Files libtiff itself gives up on, and fuzzed ones: decoded without harm.
    for (const char* name : {"ccitt-g3-1d-no-eol.tif", "fuzz-crash-0da013.tif"}) {
        TMiniTiff coded;
        // A file that ReadMiniTiff rejects is not checked at all. Otherwise the only demand is
        // that decoding returns one row per image row.
        if (ReadMiniTiff(ReadBytes(CorpusDir() / "tiff" / name), coded)) {
            const auto rows = DecodeFaxImage(coded);
            EXPECT_EQ(rows.size(), coded.height) << name;
        }
    }
}

// --- LZW ---------------------------------------------------------------------

std::vector<uint8_t> LzwEncode(const std::vector<uint8_t>& data, int64_t rowLength) {
    // The encoder state starts null and is carried from call to call, each call taking at most
    // rowLength bytes (the last may be shorter). The closing call with no data is part of the
    // stream and its bytes are returned too.
    TMemoryStream out;
    void* state = nullptr;
    for (int64_t at = 0; at < int64_t(data.size()); at += rowLength)
        EXPECT_TRUE(TiffLZWEncode(data.data() + at, std::min<int64_t>(rowLength, int64_t(data.size()) - at),
                                  out, state));
    EXPECT_TRUE(TiffLZWEncode(nullptr, 0, out, state));
    return out.Bytes();
}

// Decodes one LZW chunk row by row (one block when the chunk is no whole
// number of rows, as with subsampled YCbCr).
std::vector<uint8_t> LzwDecodeChunk(const std::vector<uint8_t>& chunk, int64_t size, int64_t rowLength,
                                    int fillOrder) {
    // Falls back to one block for the whole chunk. For example, size 100 with rowLength 30 gives a
    // single 100-byte read.
    if (rowLength <= 0 || size % rowLength) rowLength = size;
    // The decoder reads from a separate heap copy. It is told only chunk.size() bytes, so the
    // extra byte is not part of the data.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[chunk.size() + 1]);
    std::copy(chunk.begin(), chunk.end(), exact.get());
    std::vector<uint8_t> out;
    void* state = nullptr;
    for (int64_t at = 0; at < size; at += rowLength) {
        // Each call hands back the next rowLength decoded bytes, which are copied into out before
        // the next call.
        const uint8_t* row =
            TiffLZWDecodeRow(exact.get(), int64_t(chunk.size()), rowLength, state, fillOrder);
        if (!row) {
            ADD_FAILURE() << "null row";
            break;
        }
        out.insert(out.end(), row, row + rowLength);
    }
    // The closing call with a null buffer is made with the same state even after a null row broke
    // the loop.
    TiffLZWDecodeRow(nullptr, 0, rowLength, state, fillOrder);
    return out;
}

struct TGreyImage {
    std::string name;
    int width, height;
    std::vector<uint8_t> data;
};

std::vector<TGreyImage> GreyImages(const ScratchDir& dir) {
    std::vector<TGreyImage> images;
    std::mt19937 rng(4);
    // A fixed seed makes the noise image the same on every run. Random bytes give the codec few
    // repeated strings to match.
    TGreyImage noise{"noise", 997, 120, {}};
    for (int i = 0; i < noise.width * noise.height; ++i) noise.data.push_back(uint8_t(rng()));
    images.push_back(noise);
    // A single repeated value over 120040 bytes, so matched strings grow long.
    TGreyImage flat{"flat", 3001, 40, std::vector<uint8_t>(3001 * 40, 200)};
    images.push_back(flat);
    const std::string im = ImageMagick();
    if (!im.empty() && HaveCorpus() &&
        RunQuiet(im + " " + Quote((CorpusDir() / kSourcePhoto).string()) +
                 " -resize 600x -colorspace gray -depth 8 " + Quote("pgm:" + (dir / "grey.pgm").string())) ==
            0) {
        TPnm pnm;
        // A grey PGM that ImageMagick turned out as bilevel is left out, since its data would not
        // be one byte per pixel.
        if (ReadPnm(dir / "grey.pgm", pnm) && !pnm.bilevel)
            images.push_back({"photo", pnm.width, pnm.height, pnm.data});
    }
    return images;
}

TEST(LzwOracle, LibtiffReadsOurStrips) {
    REQUIRE_TOOL("tiffcp");
    ScratchDir dir;
    for (const auto& image : GreyImages(dir)) {
        SCOPED_TRACE(image.name);
        TMiniTiff t;
        t.width = uint32_t(image.width);
        t.height = uint32_t(image.height);
        // An 8-bit BlackIsZero (photometric 1) image with LZW compression (5) in 50-row strips.
        t.bitsPerSample = 8;
        t.photometric = 1;
        t.compression = 5;
        t.rowsPerStrip = 50;
        // Each strip is an independent LZW stream, encoded row by row. With height 120 the strips
        // hold 50, 50 and 20 rows.
        for (int y = 0; y < image.height; y += 50) {
            const auto first = image.data.begin() + long(y) * image.width;
            const std::vector<uint8_t> strip(first,
                                             first + long(std::min(50, image.height - y)) * image.width);
            t.chunks.push_back(LzwEncode(strip, image.width));
        }
        TMiniTiff out;
        ASSERT_TRUE(Tiffcp(dir, "-c none", t, out));
        EXPECT_TRUE(UncompressedData(out) == image.data);
    }
}

TEST(LzwOracle, WeReadLibtiffStrips) {
    REQUIRE_TOOL("tiffcp");
    ScratchDir dir;
    for (const auto& image : GreyImages(dir)) {
        TMiniTiff raw;
        raw.width = uint32_t(image.width);
        raw.height = uint32_t(image.height);
        raw.bitsPerSample = 8;
        raw.photometric = 1;
        raw.chunks.push_back(image.data);
        for (const char* fill : {"", " -f lsb2msb"}) {
            SCOPED_TRACE(image.name + fill);
            TMiniTiff coded;
            ASSERT_TRUE(Tiffcp(dir, std::string("-c lzw -r 16") + fill, raw, coded));
            std::vector<uint8_t> decoded;
            for (size_t s = 0; s < coded.chunks.size(); ++s) {
                // The strips tiffcp wrote have 16 rows each (-r 16), except the last. For height
                // 120 strip 7 would need 120 - 112 = 8 rows.
                const int64_t rows = std::min<int64_t>(16, image.height - int64_t(s) * 16);
                const auto part =
                    LzwDecodeChunk(coded.chunks[s], rows * image.width, image.width, int(coded.fillOrder));
                decoded.insert(decoded.end(), part.begin(), part.end());
            }
            EXPECT_TRUE(decoded == image.data);
        }
    }
}

// Undoes horizontal differencing of 8-bit samples, row by row.
void UndoPredictor(std::vector<uint8_t>& data, int64_t rowLength, int samples) {
    // Horizontal differencing is undone left to right, so each byte adds the neighbour `samples`
    // bytes back that has already been restored. uint8_t arithmetic wraps modulo 256, as the
    // differencing does. The first `samples` bytes of each row are left as they are.
    for (int64_t at = 0; at + rowLength <= int64_t(data.size()); at += rowLength)
        for (int64_t i = samples; i < rowLength; ++i) data[size_t(at + i)] += data[size_t(at + i - samples)];
}

// The decoded strips as `tiffinfo -d` prints them ("Strip N:" and hex
// lines), for images tiffcp will not copy (subsampled YCbCr).
bool TiffinfoStrips(const fs::path& file, std::vector<std::vector<uint8_t>>& strips) {
    std::string text;
    // A nonzero exit gives false. A strip tiffinfo never prints stays an empty vector.
    if (RunCapture("tiffinfo -d " + Quote(file.string()), text) != 0) return false;
    std::istringstream lines(text);
    std::string line;
    std::vector<uint8_t>* current = nullptr;
    while (std::getline(lines, line)) {
        // A header line "Strip N:" selects strip N; stoul reads the digits and stops at the colon.
        // Lines that start with a space are hex continuations of that strip, and any other line
        // ends it.
        if (line.rfind("Strip ", 0) == 0) {
            const size_t n = std::stoul(line.substr(6));
            if (strips.size() <= n) strips.resize(n + 1);
            current = &strips[n];
        } else if (current && !line.empty() && line[0] == ' ') {
            std::istringstream hex(line);
            unsigned v;
            while (hex >> std::hex >> v) current->push_back(uint8_t(v));
        } else {
            current = nullptr;
        }
    }
    return !strips.empty();
}

TEST(LzwOracle, CorpusLzwFiles) {
    REQUIRE_TOOL("tiffcp");
    VELMORA_REQUIRE_CORPUS();
    const char* files[] = {
        "cmyk-alpha-lzw-predictor.tiff", "lzw-bilevel-single-strip-7795x3122.tiff",
        "lzw-full-12bit-table.tif",      "lzw-old-style-compat.tiff",
        "planar-lzw-strips.tiff",        "planar-separate-rgb-lzw.tif",
        "rgba-associated-alpha-lzw.tif", "rgba-lzw-horizontal-predictor.tiff",
        "rgba16-lzw-bigendian.tiff",     "tiled-lzw-gray8.tiff",
        "ycbcr-lzw-subsampled.tif",      "lzw-buffer-overflow.tif",
    };
    ScratchDir dir;
    for (const char* name : files) {
        SCOPED_TRACE(name);
        const auto path = CorpusDir() / "tiff" / name;
        TMiniTiff coded, plain;
        ASSERT_TRUE(ReadMiniTiff(ReadBytes(path), coded));
        // Keep libtiff's chunks the same as the file's, in its byte order.
        std::string args = std::string("-c none ") + (coded.bigEndian ? "-B" : "-L");
        // The same byte order, plus the file's own strip height for stripped files, keeps
        // libtiff's chunks matched one to one with the file's.
        if (!coded.tileWidth) args += " -r " + std::to_string(coded.RowsPerStrip());
        if (RunQuiet("tiffcp " + args + " " + Quote(path.string()) + " " +
                     Quote((dir / "plain.tif").string())) == 0) {
            ASSERT_TRUE(ReadMiniTiff(ReadBytes(dir / "plain.tif"), plain));
        } else {
            // tiffcp failed, as it does for subsampled YCbCr, so the expected chunks come from
            // tiffinfo's hex dump instead.
            ASSERT_TRUE(TiffinfoStrips(path, plain.chunks));
        }
        ASSERT_EQ(plain.chunks.size(), coded.chunks.size());
        // With planar configuration 2 each chunk carries one sample per pixel.
        const int64_t samples = coded.planar == 2 ? 1 : coded.samplesPerPixel;
        const int64_t pixelsPerRow = coded.tileWidth ? coded.tileWidth : coded.width;
        // The row length in bytes is rounded up. For example, 7795 one-bit pixels give (7795 + 7)
        // / 8 = 975 bytes.
        const int64_t rowLength = (pixelsPerRow * samples * coded.bitsPerSample + 7) / 8;
        for (size_t c = 0; c < coded.chunks.size(); ++c) {
            const auto& expected = plain.chunks[c];
            auto decoded =
                LzwDecodeChunk(coded.chunks[c], int64_t(expected.size()), rowLength, int(coded.fillOrder));
            if (coded.predictor == 2) UndoPredictor(decoded, rowLength, int(samples));
            EXPECT_TRUE(decoded == expected) << "chunk " << c;
        }
    }
}

}  // namespace
}  // namespace velmora
