// PostScript and PDF documents: the encodings they share, the text of their
// pages, every compression of bilevel and colour pages rendered back by
// Ghostscript (and pdftoppm) against the input, open documents of several
// pages, the information strings, and the conversion's --one-document and
// Quality for these outputs.
#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <regex>
#include <sstream>

#include "entry/convert.h"
#include "formats/document/document.h"
#include "formats/document/document_data.h"
#include "formats/params.h"
#include "image/bitmap.h"
#include "io/image_io.h"
#include "io/progress.h"
#include "io/stream.h"
#include "tests/support/test_support.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using test::PixelImage;
using namespace std::string_literals;

// --- fixtures --------------------------------------------------------------------

// Stripes, a checkerboard and long white runs: every fax mode and run kind.
void MakeBilevel(TIEBitmap& bmp, int32_t w, int32_t h) {
    // The bitmap is set pixel by pixel, and SetPixelBit is given true for white.
    bmp.Allocate(w, h, ieBW1);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            bool white = true;
            // Rows 3, 10, 17 and so on hold short runs: black at every third column, white
            // between.
            if (y % 7 == 3)
                white = x % 3 != 0;
            else if (x > w / 2 && y > h / 2)
                white = ((x / 2 + y / 2) & 1) != 0;
            else if (x == y)
                white = false;
            bmp.SetPixelBit(x, y, white);
        }
}

// Flat areas (runs) beside a gradient (literals).
void MakeColour(TIEBitmap& bmp, int32_t w, int32_t h) {
    bmp.Allocate(w, h, ieRGB24);
    for (int32_t y = 0; y < h; ++y) {
        uint8_t* row = bmp.Scanline(y);
        for (int32_t x = 0; x < w; ++x) {
            uint8_t* p = row + size_t(x) * 3;  // blue, green, red
            // The left third is one flat colour, so its rows are long runs.
            if (x < w / 3) {
                p[0] = 40, p[1] = 160, p[2] = 220;
            } else {
                // x * 255 / w stays below 255 since x < w. (x + y) * 3 wraps in the uint8_t cast:
                // x + y = 100 gives 300, stored as 44.
                p[0] = uint8_t(x * 255 / w);
                p[1] = uint8_t(y * 255 / h);
                p[2] = uint8_t((x + y) * 3);
            }
        }
    }
}

// Copies the bytes into a string, keeping any zero bytes.
std::string Text(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Saves the bitmap with the given parameters in the chosen format. A failed save is reported with
// its message, but the bytes written so far are still returned.
std::vector<uint8_t> SaveToMemory(const TIEBitmap& bmp, const TIOParamsVals& params, TIEFileKind kind) {
    TIEImageIO io;
    io.Bitmap()->Assign(bmp);
    io.Params() = params;
    TMemoryStream out;
    io.SaveImageStream(out, kind);
    EXPECT_FALSE(io.Aborted()) << io.LastResult().Message;
    return out.Bytes();
}

// A page exactly the image's size, so that rendering at 72 dpi gives one
// device pixel per image pixel.
TIOParamsVals PageOfImageSize(const TIEBitmap& bmp) {
    TIOParamsVals p;
    // Page width and height in points equal the pixel counts.
    p.PsPageWidth = p.PdfPageWidth = bmp.Width();
    p.PsPageHeight = p.PdfPageHeight = bmp.Height();
    return p;
}

// Renders every page with Ghostscript at 72 dpi; false when it reports an error.
bool RenderWithGhostscript(const fs::path& file, int32_t pointsW, int32_t pointsH,
                           std::vector<PixelImage>& pages, std::string* log = nullptr) {
    // Each file gets its own directory, emptied first, because pages are counted below by which
    // files exist and leftovers from an earlier render would be counted too.
    const fs::path dir = file.parent_path() / (file.filename().string() + ".gs");
    fs::remove_all(dir);
    fs::create_directories(dir);
    std::string media;
    // A PDF brings its own page size, so the sizes passed are ignored for it; a PostScript file is
    // drawn on fixed media of exactly pointsW by pointsH points.
    if (file.extension() != ".pdf")
        media = " -dFIXEDMEDIA -dDEVICEWIDTHPOINTS=" + std::to_string(pointsW) +
                " -dDEVICEHEIGHTPOINTS=" + std::to_string(pointsH);
    std::string out;
    // At 72 dpi one point is one device pixel; ppmraw writes one PPM per page, numbered from 1 by
    // the %d.
    const int rc = test::Run("gs -q -dNOPAUSE -dBATCH -dSAFER -sDEVICE=ppmraw -r72" + media +
                                 " -sOutputFile=" + test::Quote((dir / "p%d.ppm").string()) + " " +
                                 test::Quote(file.string()) + " 2>&1",
                             &out);
    if (log) *log = out;
    // Ghostscript can print an error and still exit with 0, so its output is searched as well.
    if (rc != 0 || out.find("Error") != std::string::npos) return false;
    pages.clear();
    // Pages are read as p1.ppm, p2.ppm and so on, up to the first missing number.
    for (int i = 1; fs::exists(dir / ("p" + std::to_string(i) + ".ppm")); ++i) {
        PixelImage img;
        if (!test::ReadPNM(dir / ("p" + std::to_string(i) + ".ppm"), img)) return false;
        pages.push_back(img);
    }
    // No pages at all counts as a failure.
    return !pages.empty();
}

// Poppler smooths images drawn at less than four times their size, so pages
// are rendered at 288 dpi and every fourth pixel is kept: the same grid as
// Ghostscript's 72 dpi.
bool RenderWithPdftoppm(const fs::path& file, std::vector<PixelImage>& pages) {
    const fs::path prefix = file.parent_path() / (file.filename().string() + ".poppler");
    // pdftoppm names its pages prefix-1.ppm, prefix-2.ppm and so on, which the loop below follows.
    if (test::Run("pdftoppm -r 288 " + test::Quote(file.string()) + " " + test::Quote(prefix.string()) +
                  " >/dev/null 2>&1") != 0)
        return false;
    pages.clear();
    for (int i = 1;; ++i) {
        const fs::path page = prefix.string() + "-" + std::to_string(i) + ".ppm";
        if (!fs::exists(page)) break;
        PixelImage big;
        if (!test::ReadPNM(page, big)) return false;
        PixelImage img;
        // Integer division drops a partial block at the right or bottom edge.
        img.width = big.width / 4;
        img.height = big.height / 4;
        img.channels = big.channels;
        for (int y = 0; y < img.height; ++y)
            for (int x = 0; x < img.width; ++x)
                for (int c = 0; c < img.channels; ++c) img.samples.push_back(big.At(4 * x + 1, 4 * y + 1, c));
        pages.push_back(img);
    }
    return !pages.empty();
}

bool HaveDocumentTools() {
    // Every one of the five tools must be on the path; a missing one skips each test that uses the
    // macro below.
    return test::HaveTool("gs") && test::HaveTool("qpdf") && test::HaveTool("pdfinfo") &&
           test::HaveTool("pdfimages") && test::HaveTool("pdftoppm");
}
#define REQUIRE_DOCUMENT_TOOLS() \
    if (!HaveDocumentTools()) GTEST_SKIP() << "needs gs, qpdf and poppler's tools"

// The lines of `pdfimages -list` after its two heading lines, split at blanks.
std::vector<std::vector<std::string>> PdfImagesList(const fs::path& file) {
    std::string out;
    test::Run("pdfimages -list " + test::Quote(file.string()), &out);
    std::vector<std::vector<std::string>> rows;
    std::istringstream lines(out);
    std::string line;
    for (int n = 0; std::getline(lines, line); ++n) {
        // The first two lines are the column titles and the rule under them.
        if (n < 2) continue;
        std::istringstream words(line);
        std::vector<std::string> row;
        for (std::string w; words >> w;) row.push_back(w);
        // Blank lines give no row. The tests read index 3 as the width, 5 as the colour, 7 as the
        // bits per component and 8 as the encoding.
        if (!row.empty()) rows.push_back(row);
    }
    return rows;
}

std::string PdfInfo(const fs::path& file) {
    std::string out;
    // Standard error is merged into the returned text, so a failure shows up in the assertion
    // output.
    test::Run("pdfinfo " + test::Quote(file.string()) + " 2>&1", &out);
    return out;
}

bool QpdfCheck(const fs::path& file, std::string* out) {
    // Success is qpdf's exit code 0; its output goes to out either way.
    return test::Run("qpdf --check " + test::Quote(file.string()) + " 2>&1", out) == 0;
}

// --- the shared encodings ----------------------------------------------------------

TEST(DocumentEncodings, RunLengthFollowsTheRunLengthDecodeFormat) {
    // A length byte n of 0..127 copies the next n + 1 bytes, 129..255 repeats the next byte 257 -
    // n times, and 128 ends the data. So {1, 1, 1} is a run of 3, written 254, 1, and three equal
    // bytes inside other data already form a run.
    struct Case {
        std::vector<uint8_t> in, out;
    } cases[] = {
        {{1, 1, 1}, {254, 1, 128}},
        {{1, 2, 3}, {2, 1, 2, 3, 128}},
        {{1, 2, 2, 2, 3}, {0, 1, 254, 2, 0, 3, 128}},
        {{}, {128}},
        {{9}, {0, 9, 128}},
    };
    // Every output ends with 128, even for empty input.
    for (const Case& c : cases) EXPECT_EQ(RunLengthEncode(c.in.data(), c.in.size()), c.out);

    // Runs and literals stop at 128 bytes.
    std::vector<uint8_t> same(300, 7);
    // 300 equal bytes split into runs of 128, 128 and 44: 129 is 257 - 128, and the last length
    // byte is 257 - 44 = 213.
    EXPECT_EQ(RunLengthEncode(same.data(), same.size()),
              (std::vector<uint8_t>{129, 7, 129, 7, uint8_t(257 - 44), 7, 128}));
    std::vector<uint8_t> distinct(130);
    for (size_t i = 0; i < distinct.size(); ++i) distinct[i] = uint8_t(i);
    const std::vector<uint8_t> rle = RunLengthEncode(distinct.data(), distinct.size());
    // 130 distinct bytes give a literal of 128 (length byte 127), a literal of 2 (length byte 1)
    // and the end byte, 133 bytes in all.
    ASSERT_EQ(rle.size(), 1 + 128 + 1 + 2 + 1u);
    EXPECT_EQ(rle[0], 127);
    EXPECT_EQ(rle[129], 1);
    EXPECT_EQ(rle.back(), 128);
}

TEST(DocumentEncodings, Ascii85GroupsLinesAndEndMarker) {
    // count is the number of characters produced, not counting "~>" or line ends. Four zero bytes
    // shrink to "z", and a partial group of n bytes gives n + 1 characters, so one byte gives 2,
    // and "Ma" after the "z" gives 3 more.
    struct Case {
        std::vector<uint8_t> in;
        std::string out;
        int64_t count;
    } cases[] = {
        {{0, 0, 0, 0}, "z~>\r\n", 1},
        {{0}, "!!~>\r\n", 2},
        {{'M', 'a', 'n', ' '}, "9jqo^~>\r\n", 5},
        {{0, 0, 0, 0, 'M', 'a'}, "z9jn~>\r\n", 4},
        {{}, "~>\r\n", 0},
    };
    for (const Case& c : cases) {
        std::string out;
        int64_t count = 0;
        AppendASCII85(out, c.in.data(), c.in.size(), count);
        EXPECT_EQ(out, c.out);
        EXPECT_EQ(count, c.count);
    }
    // Lines break once a group has taken them past 74 characters.
    std::vector<uint8_t> data(400);
    // 37i + 1 is zero modulo 256 for only one i in each 256, so no group is all zeros, and each of
    // the 100 groups gives 5 characters, 500 in all.
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 37 + 1);
    std::string out;
    int64_t count = 0;
    AppendASCII85(out, data.data(), data.size(), count);
    EXPECT_EQ(count, 500);
    std::istringstream lines(out);
    std::string line;
    size_t longest = 0, total = 0;
    while (std::getline(lines, line)) {
        ASSERT_FALSE(line.empty());
        ASSERT_EQ(line.back(), '\r');
        // getline drops the LF; the CR is then the last character, which is not counted.
        longest = std::max(longest, line.size() - 1);
        total += line.size() - 1;
    }
    // Fourteen groups make 70 characters, not past 74, so the fifteenth is added whole and the
    // line ends at 75.
    EXPECT_EQ(longest, 75u);
    // 500 data characters plus the 2 of "~>".
    EXPECT_EQ(total, 502u);  // the characters and "~>"
}

TEST(DocumentEncodings, NumbersAreDecimalWhateverTheLocale) {
    // setlocale returns a pointer that later calls may overwrite, so the name is copied before the
    // locale is changed.
    const char* previous = std::setlocale(LC_NUMERIC, nullptr);
    const std::string saved = previous ? previous : "C";
    // Either locale may be missing; the assertions still run, only without a decimal comma in
    // effect.
    const bool commaLocale =
        std::setlocale(LC_NUMERIC, "de_DE.UTF-8") || std::setlocale(LC_NUMERIC, "fr_FR.UTF-8");
    EXPECT_EQ(NumberText(0.5), "0.5");
    EXPECT_EQ(NumberText(595.0), "595");
    EXPECT_EQ(NumberText(-793.0), "-793");
    EXPECT_EQ(NumberText(1e20), "100000000000000000000");
    // No exponent form and no trailing zeros, however large or small the value.
    EXPECT_EQ(NumberText(1.5e-7), "0.00000015");
    // Negative zero prints with no sign.
    EXPECT_EQ(NumberText(-0.0), "0");
    // Restores the locale for the tests that follow.
    std::setlocale(LC_NUMERIC, saved.c_str());
    if (!commaLocale) std::cout << "[ note ] no locale with a decimal comma is installed\n";
}

// --- PostScript text ------------------------------------------------------------------

std::vector<std::string> CrLfLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    // Splits at each CR LF; text after the last CR LF is not taken as a line and is caught just
    // below.
    for (size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2)
        lines.push_back(text.substr(start, end - start));
    // start reaches the end only when the text ended with CR LF.
    EXPECT_EQ(start, text.size()) << "the document does not end with CR LF";
    return lines;
}

TEST(PostScript, PageFittedToA4WithTheDepthOfTheDataWritten) {
    TIEBitmap colour;
    MakeColour(colour, 600, 800);
    TIOParamsVals params;
    // Compression 0 is the run-length case, as the filter lines below show.
    params.PsCompression = 0;
    params.BitsPerSample = 4;  // stale, from a 16-colour source
    const std::string doc = Text(SaveToMemory(colour, params, fkPS));
    const std::vector<std::string> lines = CrLfLines(doc);
    ASSERT_GE(lines.size(), 20u);
    EXPECT_EQ(lines[0], "%!PS-Adobe-3.0");
    EXPECT_EQ(lines[1], "%%Creator: VelmoraDLL");
    EXPECT_EQ(lines[2], "%%Title: No Title");
    // The creation date line has three-letter day and month names, a two-digit day of the month,
    // the time and a four-digit year.
    EXPECT_TRUE(std::regex_match(lines[3], std::regex("%%CreationDate: [A-Z][a-z]{2} [A-Z][a-z]{2} \\d\\d "
                                                      "\\d\\d:\\d\\d:\\d\\d \\d{4}")))
        << lines[3];
    // The count is padded with blanks, so a later page count can be written over it in place, as
    // the test of added pages checks.
    EXPECT_EQ(lines[6], "%%Pages: 1     ");
    EXPECT_EQ(lines[7], "%%BoundingBox: 0 0 594 841");
    EXPECT_EQ(lines[8], "%%EndComments");
    // 600 by 800 fitted to the 595 by 842 page gives 595 by 800 * 595 / 600 = 793.3, kept as 793.
    // The translate to the top and the negative y scale draw the rows downward from the top edge.
    const std::vector<std::string> page(lines.begin() + 9, lines.begin() + 20);
    EXPECT_EQ(page,
              (std::vector<std::string>{
                  "%%Page: 1 1", "0 842 translate", "595 -793 scale", "600 800 8", "[ 600 0 0 800 0 0 ]",
                  "/rstr 600 string def", "/gstr 600 string def", "/bstr 600 string def",
                  "{currentfile /ASCII85Decode filter /RunLengthDecode filter rstr readstring pop}",
                  "{currentfile /ASCII85Decode filter /RunLengthDecode filter gstr readstring pop}",
                  "{currentfile /ASCII85Decode filter /RunLengthDecode filter bstr readstring pop}"}));
    // The colorimage operands: separate data sources, 3 colour components.
    EXPECT_EQ(lines[20], "true 3");
    EXPECT_EQ(lines[lines.size() - 1], "%%EOF");
    EXPECT_EQ(lines[lines.size() - 2], "%%Trailer");
    EXPECT_EQ(lines[lines.size() - 3], "showpage");
    EXPECT_EQ(lines[lines.size() - 4], "%%EndData");

    // A bilevel page says 1 bit, whatever the parameters held.
    TIEBitmap bw;
    MakeBilevel(bw, 40, 10);
    // A stale depth of 16 has no effect on a bilevel page.
    params.BitsPerSample = 16;
    const std::vector<std::string> bwLines = CrLfLines(Text(SaveToMemory(bw, params, fkPS)));
    // Width, height and 1 bit per sample.
    EXPECT_EQ(bwLines[12], "40 10 1");
}

TEST(PostScript, BeginDataCountsTheAscii85Characters) {
    TIEBitmap bw;
    MakeBilevel(bw, 37, 23);
    for (uint8_t compression : {0, 1, 2}) {
        TIOParamsVals params;
        params.PsCompression = compression;
        const std::vector<std::string> lines = CrLfLines(Text(SaveToMemory(bw, params, fkPS)));
        auto begin = std::find_if(lines.begin(), lines.end(),
                                  [](const std::string& l) { return l.rfind("%%BeginData:", 0) == 0; });
        ASSERT_NE(begin, lines.end());
        // stoll skips the blanks that pad the number.
        const int64_t declared = std::stoll(begin->substr(12));
        int64_t counted = 0;
        // The line after %%BeginData is the image operator line, which lies outside the count.
        auto it = begin + 2;  // past the operator line
        // CrLfLines stripped the line ends, so only the characters on the lines are summed.
        for (; it != lines.end() && *it != "%%EndData"; ++it) counted += int64_t(it->size());
        ASSERT_NE(it, lines.end());
        EXPECT_EQ(declared, counted - 2) << "compression " << int(compression);  // "~>" not counted
        // The number sits after six blanks of padding.
        EXPECT_EQ(begin->substr(0, 18), "%%BeginData:      ");
    }
}

TEST(PostScript, AddingPagesRewritesTheCountInPlace) {
    TIEBitmap a, b;
    MakeBilevel(a, 30, 20);
    MakeColour(b, 30, 20);
    // One 30 by 20 page size serves both pages.
    TIOParamsVals params = PageOfImageSize(a);
    TMemoryStream out;
    bool failed = false;
    TIEProgressInfo progress;
    // AddPSPage reports failure through this flag.
    progress.AbortFlag = &failed;
    TIEPSDocument doc = BeginPS(out, params);
    AddPSPage(doc, out, a, progress, params);
    // The size after page 1 is where page 2's text must begin.
    const int64_t afterOne = out.Size();
    AddPSPage(doc, out, b, progress, params);
    // EndPS writes the final page count into the header.
    EndPS(doc, out);
    ASSERT_FALSE(progress.Aborted());
    const std::string text = Text(out.Bytes());
    // The new count keeps the same padding, and no count of 1 is left anywhere.
    EXPECT_NE(text.find("\r\n%%Pages: 2     \r\n"), std::string::npos);
    EXPECT_EQ(text.find("%%Pages: 1"), std::string::npos);
    EXPECT_EQ(text.substr(size_t(afterOne), 13), "%%Page: 2 2\r\n");
    EXPECT_EQ(doc.Pages, 2);
}

TEST(PostScript, TitleCannotBreakTheComments) {
    TIEBitmap bw;
    MakeBilevel(bw, 8, 8);
    TIOParamsVals params;
    // The title holds CR LF, a %%EOF line, parentheses and é as UTF-8.
    params.PsTitle = "Scan\r\n%%EOF\r\nshowpage (é)";
    const std::vector<std::string> lines = CrLfLines(Text(SaveToMemory(bw, params, fkPS)));
    // The title is written as a PostScript string: CR and LF become \015 and \012, the parentheses
    // \050 and \051, and each UTF-8 byte of é an octal escape, so nothing in it starts a new
    // comment line.
    EXPECT_EQ(lines[2], "%%Title: (Scan\\015\\012%%EOF\\015\\012showpage \\050\\303\\251\\051)");
    // The trailer's %%EOF stays the only one.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "%%EOF"), 1);
}

// --- PDF text ---------------------------------------------------------------------------

// The text of object `n` between "n 0 obj" and "endobj".
std::string PdfObject(const std::string& pdf, int n) {
    // The leading newline stops "1 0 obj" from matching inside "11 0 obj".
    const std::string head = "\n" + std::to_string(n) + " 0 obj\n";
    const size_t a = pdf.find(head);
    if (a == std::string::npos) return "";
    // If no "endobj" follows, b is npos and the substring runs to the end of the text.
    const size_t b = pdf.find("\nendobj\n", a);
    return pdf.substr(a + head.size(), b - a - head.size());
}

TEST(Pdf, OnePageObjectsXrefAndTrailer) {
    TIEBitmap colour;
    MakeColour(colour, 600, 800);
    TIOParamsVals params;
    params.PdfCompression = 0;
    const std::string pdf = Text(SaveToMemory(colour, params, fkPDF));
    ASSERT_EQ(pdf.substr(0, 15), "%PDF-1.4\n%\xC8\xD2\xF0\xFE\n");
    // The objects are 1 catalog, 2 resources, 3 image, 4 page content, 5 page, 6 page tree and 7
    // information.
    EXPECT_EQ(PdfObject(pdf, 1), "<< /Type /Catalog\n/Pages 6 0 R\n>>");
    EXPECT_EQ(PdfObject(pdf, 2), "<< /ProcSet [/PDF /ImageB /ImageC ]\n/XObject << /lm1 3 0 R\n>>\n>>");
    // The unfiltered data is 600 x 800 x 3 = 1440000 bytes.
    const std::string imageHead =
        "<< /Type /XObject\n/Subtype /Image\n/Length 1440000\n/ColorSpace /DeviceRGB\n/BitsPerComponent "
        "8\n/Width 600\n/Height 800\n>>\nstream\n";
    EXPECT_EQ(PdfObject(pdf, 3).substr(0, imageHead.size()), imageHead);
    // The 793-point image is drawn 842 - 793 = 49 points up, so it meets the top edge of the page.
    EXPECT_EQ(PdfObject(pdf, 4), "<< /Length 31\n>>\nstream\nq\n595 0 0 793 0 49 cm\n/lm1 Do\nQ\nendstream");
    EXPECT_EQ(
        PdfObject(pdf, 5),
        "<< /Type /Page\n/Resources 2 0 R\n/MediaBox [0 0 595 842 ]\n/Contents 4 0 R\n/Parent 6 0 R\n>>");
    EXPECT_EQ(PdfObject(pdf, 6), "<< /Type /Pages\n/Kids [5 0 R ]\n/Count 1\n>>");
    // A D: date of 14 digits.
    EXPECT_TRUE(std::regex_match(PdfObject(pdf, 7), std::regex("<< /CreationDate \\(D:\\d{14}\\)\n>>")));

    // The table: 20-byte entries pointing at each "n 0 obj".
    const size_t xref = pdf.rfind("\nxref\n") + 1;
    const std::string tail = pdf.substr(xref);
    // /Size 8 counts the 7 objects and the free entry 0; startxref repeats the offset of "xref".
    EXPECT_TRUE(tail.find("trailer\n<< /Size 8\n/Root 1 0 R\n/Info 7 0 R\n>>\nstartxref\n" +
                          std::to_string(xref) + "\n%%EOF\n") != std::string::npos);
    // "xref\n0 8\n" is 9 characters, and entry 0, the free one, is 20 more.
    ASSERT_EQ(tail.substr(0, 29), "xref\n0 8\n0000000000 65535 f \n");
    for (int n = 1; n <= 7; ++n) {
        // Entry n starts at 9 + 20n.
        const std::string entry = tail.substr(9 + 20 * size_t(n), 20);
        ASSERT_EQ(entry.substr(10), " 00000 n \n");
        const size_t offset = std::stoul(entry.substr(0, 10));
        // Each offset must land on "n 0 obj".
        EXPECT_EQ(pdf.substr(offset, std::to_string(n).size() + 6), std::to_string(n) + " 0 obj");
    }
}

TEST(Pdf, NamesAndStringsAreEscaped) {
    std::string out;
    TMemoryStream stream;
    {
        // The sink lives in its own block and is flushed, so all it wrote is in the stream before
        // the bytes are read.
        TPDFSink sink(stream);
        // A name escapes the space, #, ( and ) as # and two hex digits.
        TIEPDFNameObject("a b#(c)").Write(sink);
        sink.Put(" ");
        // A literal string escapes parentheses and backslash with a backslash, and CR, LF and tab
        // as \r, \n and \t.
        TIEPDFStringObject("x (y) \\ \r\n\t").Write(sink);
        sink.Put(" ");
        // Text strings are written as UTF-16BE after an FE FF mark: Ä becomes 00 C4.
        TIEPDFStringObject::Text("Ä")->Write(sink);
        sink.Put(" ");
        TIEPDFStringObject::Text("\xC4\x80\xFF")->Write(sink);  // U+0100, then a byte that is not UTF-8
        sink.Flush();
    }
    // The ""s literal keeps the embedded zero bytes, where a plain char pointer would end at the
    // first one.
    EXPECT_EQ(Text(stream.Bytes()),
              "/a#20b#23#28c#29 (x \\(y\\) \\\\ \\r\\n\\t) (\xFE\xFF\x00\xC4) (\xFE\xFF\x01\x00\x00\xFF)"s);
}

// --- every compression, rendered back ------------------------------------------------

struct RenderCase {
    const char* name;
    TIEFileKind kind;
    bool bilevel;
    // The meaning of each compression number differs between PostScript and PDF; the case list
    // below gives both.
    int compression;
    const char* encoding;  // pdfimages' name for the filter
    // Lossy cases are held to a PSNR above 30 instead of an exact match.
    bool lossy;
};

class DocumentRender : public testing::TestWithParam<RenderCase> {};

// Sizes must match exactly; pixels must match exactly too, or reach a PSNR above 30 for lossy
// encodings.
void ExpectPixelsMatch(const PixelImage& rendered, const PixelImage& expected, bool lossy) {
    ASSERT_EQ(rendered.width, expected.width);
    ASSERT_EQ(rendered.height, expected.height);
    if (lossy)
        EXPECT_GT(test::PSNR(rendered, expected), 30.0);
    else
        EXPECT_EQ(test::MaxDifference(rendered, expected), 0);
}

TEST_P(DocumentRender, GhostscriptDrawsTheInputPixels) {
    REQUIRE_DOCUMENT_TOOLS();
    const RenderCase& c = GetParam();
    TIEBitmap bmp;
    // A bilevel row of 37 pixels fills 5 bytes, with 3 bits left over.
    if (c.bilevel)
        MakeBilevel(bmp, 37, 23);
    else
        MakeColour(bmp, 41, 29);
    TIOParamsVals params = PageOfImageSize(bmp);
    // The same value goes to both fields, since each case reads only the one for its kind.
    params.PsCompression = uint8_t(c.compression);
    params.PdfCompression = uint8_t(c.compression);
    test::TempDir tmp;
    const fs::path file = tmp / (std::string("page") + (c.kind == fkPDF ? ".pdf" : ".ps"));
    test::WriteFileBytes(file, SaveToMemory(bmp, params, c.kind));

    std::vector<PixelImage> gs;
    std::string log;
    ASSERT_TRUE(RenderWithGhostscript(file, bmp.Width(), bmp.Height(), gs, &log)) << log;
    ASSERT_EQ(gs.size(), 1u);
    const PixelImage expected = test::BitmapToRGB(bmp);
    ExpectPixelsMatch(gs[0], expected, c.lossy);
    // The checks below use the PDF tools.
    if (c.kind != fkPDF) return;

    std::string check;
    EXPECT_TRUE(QpdfCheck(file, &check)) << check;
    const auto images = PdfImagesList(file);
    ASSERT_EQ(images.size(), 1u);
    // At least nine columns, up to the encoding column read below.
    ASSERT_GE(images[0].size(), 9u);
    EXPECT_EQ(images[0][3], std::to_string(bmp.Width()));
    EXPECT_EQ(images[0][5], c.bilevel ? "gray" : "rgb");
    EXPECT_EQ(images[0][7], c.bilevel ? "1" : "8");
    EXPECT_EQ(images[0][8], c.encoding);
    std::vector<PixelImage> poppler;
    ASSERT_TRUE(RenderWithPdftoppm(file, poppler));
    ASSERT_EQ(poppler.size(), 1u);
    // Poppler's render, sampled back to 72 dpi, must match Ghostscript's exactly.
    EXPECT_EQ(test::MaxDifference(poppler[0], gs[0]), 0);
}

// Test names come from each case's name field, so those names must be unique and usable as test
// names.
INSTANTIATE_TEST_SUITE_P(
    AllCompressions, DocumentRender,
    testing::Values(RenderCase{"PsBilevelRunLength", fkPS, true, 0, "", false},
                    RenderCase{"PsBilevelGroup4", fkPS, true, 1, "", false},
                    RenderCase{"PsBilevelGroup3TwoD", fkPS, true, 2, "", false},
                    RenderCase{"PsBilevelDctTakesGroup4", fkPS, true, 3, "", false},
                    RenderCase{"PsColourRunLengthPlanes", fkPS, false, 0, "", false},
                    RenderCase{"PsColourFaxValueGivesPlanes", fkPS, false, 1, "", false},
                    RenderCase{"PsColourGroup3ValueGivesPlanes", fkPS, false, 2, "", false},
                    RenderCase{"PsColourDct", fkPS, false, 3, "", true},
                    RenderCase{"PdfBilevelRaw", fkPDF, true, 0, "image", false},
                    RenderCase{"PdfBilevelRunLength", fkPDF, true, 1, "image", false},
                    RenderCase{"PdfBilevelGroup4", fkPDF, true, 2, "ccitt", false},
                    RenderCase{"PdfBilevelGroup3TwoD", fkPDF, true, 3, "ccitt", false},
                    RenderCase{"PdfBilevelDctTakesGroup3", fkPDF, true, 4, "ccitt", false},
                    RenderCase{"PdfBilevelLzw", fkPDF, true, 5, "image", false},
                    RenderCase{"PdfColourRaw", fkPDF, false, 0, "image", false},
                    RenderCase{"PdfColourFaxValueIsRaw", fkPDF, false, 2, "image", false},
                    RenderCase{"PdfColourDct", fkPDF, false, 4, "jpeg", true},
                    RenderCase{"PdfColourLzw", fkPDF, false, 5, "image", false}),
    [](const testing::TestParamInfo<RenderCase>& info) { return std::string(info.param.name); });

TEST(DocumentRender, WideColourRowsReadPlaneByPlane) {
    REQUIRE_DOCUMENT_TOOLS();
    TIEBitmap bmp;
    // With 1500 columns, each per-plane row string declared with "string def" is 1500 bytes long.
    MakeColour(bmp, 1500, 6);
    TIOParamsVals params = PageOfImageSize(bmp);
    params.PsCompression = 0;
    test::TempDir tmp;
    test::WriteFileBytes(tmp / "wide.ps", SaveToMemory(bmp, params, fkPS));
    std::vector<PixelImage> gs;
    std::string log;
    ASSERT_TRUE(RenderWithGhostscript(tmp / "wide.ps", bmp.Width(), bmp.Height(), gs, &log)) << log;
    ExpectPixelsMatch(gs[0], test::BitmapToRGB(bmp), false);
}

// LZW goes through the parameters' encoder hook; without one the page is
// stored without a filter rather than not at all.
TEST(Pdf, LzwWithoutAnEncoderHookStoresRows) {
    TIEBitmap bw, colour;
    MakeBilevel(bw, 37, 23);
    MakeColour(colour, 20, 10);
    for (const TIEBitmap* bmp : {&bw, &colour}) {
        TIOParamsVals params;
        params.PdfCompression = 5;
        // The default parameters carry an LZW encoder hook, so the filter is present.
        EXPECT_NE(Text(SaveToMemory(*bmp, params, fkPDF)).find("/Filter /LZWDecode"), std::string::npos);
        params.TiffLZWEncoder = nullptr;
        const std::string pdf = Text(SaveToMemory(*bmp, params, fkPDF));
        EXPECT_EQ(pdf.find("/Filter"), std::string::npos);
        // 37 bilevel pixels take 5 bytes a row and 20 RGB pixels take 60, so the Length is 5 x 23
        // = 115 or 60 x 10 = 600.
        const size_t rowBytes = bmp == &bw ? 5 : 60;
        EXPECT_NE(pdf.find("/Length " + std::to_string(rowBytes * size_t(bmp->Height())) + "\n"),
                  std::string::npos);
    }
}

// --- DCT pages: the colour space of the JPEG actually written ---------------------------

TEST(DocumentDct, ComponentsFollowTheJpegWrittenAndInkSpacesBecomeYCbCr) {
    REQUIRE_DOCUMENT_TOOLS();
    TIEBitmap bmp;
    MakeColour(bmp, 41, 29);
    test::TempDir tmp;
    struct Case {
        uint8_t jpegColorSpace;
        const char* pdfColour;
        const char* psLine;
    } cases[] = {{1, "gray", "false 1"}, {2, "rgb", "false 3"}, {3, "rgb", "false 3"}, {4, "rgb", "false 3"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.jpegColorSpace));
        TIOParamsVals params = PageOfImageSize(bmp);
        params.PdfCompression = 4;
        params.PsCompression = 3;
        params.JpegColorSpace = c.jpegColorSpace;
        TIEImageIO io;
        io.Bitmap()->Assign(bmp);
        io.Params() = params;
        TMemoryStream pdf, ps;
        io.SaveImageStream(pdf, fkPDF);
        io.SaveImageStream(ps, fkPS);
        ASSERT_FALSE(io.Aborted()) << io.LastResult().Message;
        EXPECT_EQ(io.Params().JpegColorSpace, c.jpegColorSpace);  // the caller's value stays
        test::WriteFileBytes(tmp / "dct.pdf", pdf.Bytes());
        test::WriteFileBytes(tmp / "dct.ps", ps.Bytes());
        const auto images = PdfImagesList(tmp / "dct.pdf");
        ASSERT_EQ(images.size(), 1u);
        EXPECT_EQ(images[0][5], c.pdfColour);
        EXPECT_EQ(images[0][8], "jpeg");
        EXPECT_NE(Text(ps.Bytes()).find("\r\n" + std::string(c.psLine) + "\r\n"), std::string::npos);
        std::vector<PixelImage> fromPdf, fromPs;
        EXPECT_TRUE(RenderWithGhostscript(tmp / "dct.pdf", bmp.Width(), bmp.Height(), fromPdf));
        EXPECT_TRUE(RenderWithGhostscript(tmp / "dct.ps", bmp.Width(), bmp.Height(), fromPs));
        // A grey JPEG has lost the colour, so only the three-component cases are compared with the
        // input, and PDF with PostScript.
        if (c.jpegColorSpace != 1 && !fromPdf.empty() && !fromPs.empty()) {
            EXPECT_GT(test::PSNR(fromPdf[0], test::BitmapToRGB(bmp)), 30.0);
            EXPECT_EQ(test::MaxDifference(fromPdf[0], fromPs[0]), 0);
        }
    }
}

// --- open documents of several pages ------------------------------------------------------

TEST(DocumentPages, ThreePagePdfThroughTheOpenDocument) {
    REQUIRE_DOCUMENT_TOOLS();
    TIEBitmap fax, photo, small;
    MakeBilevel(fax, 64, 48);
    MakeColour(photo, 40, 30);
    MakeBilevel(small, 16, 16);
    // The open document gathers the pages; EndPDF takes ownership of it and writes it out.
    std::unique_ptr<TIEPDFDocument> doc = BeginPDF();
    bool failed = false;
    TIEProgressInfo progress;
    progress.AbortFlag = &failed;
    for (const TIEBitmap* page : {&fax, &photo, &small})
        AddPDFPage(*doc, *page, PageOfImageSize(*page), progress);
    ASSERT_FALSE(progress.Aborted());
    TIOParamsVals info;
    // This non-ASCII title is written as a UTF-16 text string, and pdfinfo must read back the same
    // characters.
    info.PdfTitle = "Grüße aus 東京";
    // Parentheses and a backslash, which the string must escape.
    info.PdfAuthor = "A. (Scanner) \\ B.";
    info.PdfKeywords = "fax";
    TMemoryStream out;
    EndPDF(std::move(doc), out, info);
    test::TempDir tmp;
    const fs::path file = tmp / "three.pdf";
    test::WriteFileBytes(file, out.Bytes());

    std::string check;
    EXPECT_TRUE(QpdfCheck(file, &check)) << check;
    const std::string text = Text(out.Bytes());
    // Each page adds three objects, so the images are objects 3, 6 and 9 and the pages 5, 8 and
    // 11.
    EXPECT_NE(text.find("/XObject << /lm1 3 0 R\n/lm2 6 0 R\n/lm3 9 0 R\n>>"), std::string::npos);
    EXPECT_NE(text.find("/Kids [5 0 R 8 0 R 11 0 R ]\n/Count 3"), std::string::npos);
    const std::string pdfinfo = PdfInfo(file);
    EXPECT_NE(pdfinfo.find("Pages:           3"), std::string::npos) << pdfinfo;
    EXPECT_NE(pdfinfo.find("Title:           Grüße aus 東京"), std::string::npos) << pdfinfo;
    EXPECT_NE(pdfinfo.find("Author:          A. (Scanner) \\ B."), std::string::npos) << pdfinfo;
    EXPECT_NE(pdfinfo.find("Keywords:        fax"), std::string::npos) << pdfinfo;
    // pdfinfo reports the first page's size, 64 by 48.
    EXPECT_NE(pdfinfo.find("Page size:       64 x 48 pts"), std::string::npos) << pdfinfo;

    std::vector<PixelImage> gs;
    // PDF pages carry their own sizes, so no media size is passed.
    ASSERT_TRUE(RenderWithGhostscript(file, 0, 0, gs));
    ASSERT_EQ(gs.size(), 3u);
    ExpectPixelsMatch(gs[0], test::BitmapToRGB(fax), false);
    ExpectPixelsMatch(gs[1], test::BitmapToRGB(photo), false);
    ExpectPixelsMatch(gs[2], test::BitmapToRGB(small), false);
}

TEST(DocumentPages, TwoPagePostScriptRendersBothPages) {
    REQUIRE_DOCUMENT_TOOLS();
    TIEBitmap fax, photo;
    MakeBilevel(fax, 50, 40);
    MakeColour(photo, 50, 40);
    // Both images are 50 by 40, so one page size serves.
    const TIOParamsVals params = PageOfImageSize(fax);
    TMemoryStream out;
    bool failed = false;
    TIEProgressInfo progress;
    progress.AbortFlag = &failed;
    TIEPSDocument doc = BeginPS(out, params);
    AddPSPage(doc, out, fax, progress, params);
    AddPSPage(doc, out, photo, progress, params);
    EndPS(doc, out);
    test::TempDir tmp;
    test::WriteFileBytes(tmp / "two.ps", out.Bytes());
    std::vector<PixelImage> gs;
    ASSERT_TRUE(RenderWithGhostscript(tmp / "two.ps", 50, 40, gs));
    ASSERT_EQ(gs.size(), 2u);
    ExpectPixelsMatch(gs[0], test::BitmapToRGB(fax), false);
    ExpectPixelsMatch(gs[1], test::BitmapToRGB(photo), false);
}

// --- failures ---------------------------------------------------------------------------------

// Stores at most `limit` bytes in all; a write past that stores only part.
class TShortStream : public TMemoryStream {
public:
    explicit TShortStream(int64_t limit) : m_limit(limit) {}
    // Stores what still fits and returns that count: with limit 10, a write of 16 stores 10, and
    // every later write stores 0.
    int64_t Write(const void* buffer, int64_t count) override {
        const int64_t n = std::max<int64_t>(0, std::min(count, m_limit - m_written));
        m_written += n;
        return TMemoryStream::Write(buffer, n);
    }

private:
    int64_t m_limit, m_written = 0;
};

TEST(DocumentFailures, ShortWriteFailsTheSave) {
    TIEBitmap bmp;
    MakeColour(bmp, 64, 64);
    for (TIEFileKind kind : {fkPS, fkPDF}) {
        // Limits of 10, 200 and 5000 bytes cut the output at different points of the save.
        for (int64_t limit : {10, 200, 5000}) {
            SCOPED_TRACE(std::to_string(int(kind)) + " " + std::to_string(limit));
            TIEImageIO io;
            io.Bitmap()->Assign(bmp);
            TShortStream out(limit);
            // The failed write shows up both as an EWriteError thrown to the caller and as an
            // aborted save with an IOError code.
            EXPECT_THROW(io.SaveImageStream(out, kind), EWriteError);
            EXPECT_TRUE(io.Aborted());
            EXPECT_EQ(io.LastResult().Code, TIEResultCode::IOError);
        }
    }
}

TEST(DocumentFailures, PageSizeMustBePositive) {
    TIEBitmap bmp;
    MakeBilevel(bmp, 8, 8);
    for (TIEFileKind kind : {fkPS, fkPDF}) {
        TIEImageIO io;
        io.Bitmap()->Assign(bmp);
        // Zero width for both formats; the height keeps its default.
        io.Params().PsPageWidth = io.Params().PdfPageWidth = 0;
        TMemoryStream out;
        io.SaveImageStream(out, kind);
        EXPECT_TRUE(io.Aborted());
        EXPECT_EQ(io.LastResult().Code, TIEResultCode::Invalid);
        EXPECT_NE(io.LastResult().Message.find("page size 0 x"), std::string::npos)
            << io.LastResult().Message;
    }
}

TEST(DocumentFailures, TinyPageStillGetsOnePoint) {
    // 1 by 1000 on a 10 by 10 page scales by 0.01, which would make the width 0.01; it is raised
    // to 1 point, and the height is 10.
    const TFittedSize s = FitToPage(1, 1000, 10, 10);
    EXPECT_EQ(s.Width, 1);
    EXPECT_EQ(s.Height, 10);
    // 800 x 595 / 600 = 793.3, kept as 793.
    const TFittedSize t = FitToPage(600, 800, 595, 842);
    EXPECT_EQ(t.Width, 595);
    EXPECT_EQ(t.Height, 793);
}

// --- the conversion ---------------------------------------------------------------------------

// A three-page TIFF (bilevel, colour, bilevel) joined by tiffcp.
fs::path MakeThreePageTiff(const test::TempDir& tmp) {
    TIEBitmap pages[3];
    MakeBilevel(pages[0], 80, 60);
    MakeColour(pages[1], 60, 40);
    MakeBilevel(pages[2], 30, 30);
    std::string names;
    for (int i = 0; i < 3; ++i) {
        TIEImageIO io;
        io.Bitmap()->Assign(pages[i]);
        // TIFF compression 4, CCITT Group 4, for bilevel pages and 5, LZW, for colour.
        io.Params().TiffCompression = pages[i].Layout() == ieBW1 ? 4 : 5;
        const fs::path file = tmp / ("p" + std::to_string(i) + ".tif");
        io.SaveImageFile(file.string());
        EXPECT_FALSE(io.Aborted()) << io.LastResult().Message;
        names += test::Quote(file.string()) + " ";
    }
    const fs::path out = tmp / "scan.tif";
    // tiffcp joins the three files into one, with the pages in the order given.
    EXPECT_EQ(test::Run("tiffcp " + names + test::Quote(out.string()) + " >/dev/null 2>&1"), 0);
    return out;
}

TEST(DocumentConversion, OneDocumentOrOneFilePerPage) {
    REQUIRE_DOCUMENT_TOOLS();
    if (!test::HaveTool("tiffcp") || !test::HasCodec(fkTIFF))
        GTEST_SKIP() << "needs tiffcp and the TIFF codec";
    test::TempDir tmp;
    const fs::path scan = MakeThreePageTiff(tmp);
    for (const char* ext : {".pdf", ".ps"}) {
        SCOPED_TRACE(ext);
        TIEConvertRequest rq;
        rq.InputFile = scan.string();
        rq.OutputFile = (tmp / (std::string("out") + ext)).string();
        rq.ShowMissingMessage = false;
        // Without OneDocument each page goes to its own file, named out-page-N with the output's
        // extension, and the output name itself is not written.
        TIEConvertResult split = RunConversion(rq);
        ASSERT_EQ(split.Status, TIEConvertStatus::Ok) << split.Message;
        EXPECT_EQ(split.Written.size(), 3u);
        EXPECT_TRUE(fs::exists(tmp / (std::string("out-page-3") + ext)));
        EXPECT_FALSE(fs::exists(rq.OutputFile));

        // The same request now writes all pages into the single file named.
        rq.OneDocument = true;
        TIEConvertResult one = RunConversion(rq);
        ASSERT_EQ(one.Status, TIEConvertStatus::Ok) << one.Message;
        ASSERT_EQ(one.Written, std::vector<std::string>{rq.OutputFile});
        std::vector<PixelImage> gs;
        // The pages are rendered on 595 by 842 point media.
        ASSERT_TRUE(RenderWithGhostscript(rq.OutputFile, 595, 842, gs));
        EXPECT_EQ(gs.size(), 3u);
        if (std::string(ext) == ".pdf") {
            std::string check;
            EXPECT_TRUE(QpdfCheck(rq.OutputFile, &check)) << check;
            EXPECT_NE(PdfInfo(rq.OutputFile).find("Pages:           3"), std::string::npos);
        } else {
            EXPECT_NE(Text(test::ReadFileBytes(rq.OutputFile)).find("%%Pages: 3     \r\n"),
                      std::string::npos);
        }

        // A page number keeps only that page.
        rq.PageNumber = 2;
        const TIEConvertResult second = RunConversion(rq);
        ASSERT_EQ(second.Status, TIEConvertStatus::Ok) << second.Message;
        ASSERT_TRUE(RenderWithGhostscript(rq.OutputFile, 595, 842, gs));
        EXPECT_EQ(gs.size(), 1u);
    }
}

TEST(DocumentConversion, QualityMakesColourPagesJpeg) {
    REQUIRE_DOCUMENT_TOOLS();
    if (!test::HasCodec(fkPNG)) GTEST_SKIP() << "needs the PNG codec";
    test::TempDir tmp;
    TIEBitmap bmp;
    MakeColour(bmp, 300, 200);
    TIEImageIO png;
    png.Bitmap()->Assign(bmp);
    png.SaveImageFile((tmp / "in.png").string());
    ASSERT_FALSE(png.Aborted());
    // Quality -1 and 101 both keep raw data, and 40 gives JPEG. rawSize ends up holding the size
    // from the 101 case.
    struct Case {
        int32_t quality;
        const char* encoding;
    } cases[] = {{-1, "image"}, {40, "jpeg"}, {101, "image"}};
    uintmax_t jpegSize = 0, rawSize = 0;
    for (const Case& c : cases) {
        TIEConvertRequest rq;
        rq.InputFile = (tmp / "in.png").string();
        rq.OutputFile = (tmp / ("q" + std::to_string(c.quality) + ".pdf")).string();
        rq.Quality = c.quality;
        rq.ShowMissingMessage = false;
        const TIEConvertResult r = RunConversion(rq);
        ASSERT_EQ(r.Status, TIEConvertStatus::Ok) << r.Message;
        const auto images = PdfImagesList(rq.OutputFile);
        ASSERT_EQ(images.size(), 1u);
        EXPECT_EQ(images[0][8], c.encoding) << c.quality;
        (c.quality == 40 ? jpegSize : rawSize) = fs::file_size(rq.OutputFile);
    }
    // The JPEG file must be less than a fifth of the raw file's size.
    EXPECT_LT(jpegSize * 5, rawSize);

    TIOParamsVals params;
    // For ".eps" the fourth argument sets DocumentQuality.
    ApplyOutputOptions(params, ".eps", 0, 75);
    EXPECT_EQ(params.DocumentQuality, 75);
    // 101 leaves the value from the previous call in place.
    ApplyOutputOptions(params, ".ps", 0, 101);
    EXPECT_EQ(params.DocumentQuality, 75);
}

}  // namespace
}  // namespace velmora
