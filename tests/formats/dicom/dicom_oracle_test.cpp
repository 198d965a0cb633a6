// The DICOM reader against dcmtk: every corpus file against dcmj2pnm's
// rendering (or a refusal with its reason), and fixtures that dcmtk makes
// from the corpus in every transfer syntax, frame layout and predictor.
#include <gtest/gtest.h>

#include <algorithm>

#include "entry/convert.h"
#include "formats/dicom/dicom.h"
#include "formats/params.h"
#include "image/bitmap.h"
#include "io/image_io.h"
#include "io/multi_io.h"
#include "io/stream_util.h"
#include "io/views.h"
#include "tests/formats/pxm/raster_test_util.h"
#include "tests/support/test_support.h"

namespace velmora {
namespace {

using test::PixelImage;
namespace fs = std::filesystem;

// True only when test::HaveTool finds every one of the seven tools.
bool HaveDcmtk() {
    for (const char* tool : {"dcmj2pnm", "dcmconv", "dcmcjpeg", "dcmdjpeg", "dcmcrle", "dcmdrle", "img2dcm"})
        if (!test::HaveTool(tool)) return false;
    return true;
}

// Skips the test when the corpus or any dcmtk tool is missing. GTEST_SKIP returns from the
// enclosing function, so the macro belongs in test bodies.
#define REQUIRE_DCMTK()                                  \
    do {                                                 \
        VELMORA_REQUIRE_CORPUS();                        \
        if (!HaveDcmtk()) GTEST_SKIP() << "needs dcmtk"; \
    } while (0)

fs::path Corpus(const std::string& name) { return test::CorpusDir() / "dicom" / name; }

// The frame index is 0-based. The DICOM kind is forced, so detection from content or extension
// plays no part. Returns true unless the load aborted; the reason is in LastResult.
bool LoadFile(TIEImageIO& io, const fs::path& file, int32_t frame = 0) {
    io.AutoAdjustDPI = false;
    io.Params().SetImageIndex(frame);
    io.LoadImageFileOfKind(file.string(), fkDICOM);
    return !io.Aborted();
}

// The bitmap's samples at their own depth (16-bit grey as is).
PixelImage Samples(const TIEBitmap& b) {
    // Other layouts go through BitmapToRGB; 16-bit grey is read as little-endian words from each
    // scanline.
    if (b.Layout() != ieGray16) return test::BitmapToRGB(b);
    PixelImage p;
    p.width = b.Width();
    p.height = b.Height();
    p.channels = 1;
    p.maxval = 65535;
    for (int y = 0; y < b.Height(); ++y)
        for (int x = 0; x < b.Width(); ++x) p.samples.push_back(LoadLE16(b.Scanline(y) + 2 * x));
    return p;
}

// dcmj2pnm's rendering (dcm2pnm with the JPEG and RLE decoders) of `frame`
// (1-based) with VOI options: 16-bit grey, or 8-bit RGB.
bool Render(const fs::path& in, const std::string& voi, int frame, bool wide, PixelImage& out) {
    test::TempDir dir;
    const fs::path o = dir / "out.pnm";
    // +F takes a 1-based frame number. Wide output uses +opw and keeps its own depth; otherwise
    // the result is made 8-bit RGB to compare with BitmapToRGB.
    const std::string cmd = "dcmj2pnm " + voi + " +F " + std::to_string(frame) + (wide ? " +opw " : " +op ") +
                            test::Quote(in.string()) + " " + test::Quote(o.string()) + " 2>/dev/null";
    // Fails when dcmj2pnm exits non-zero or leaves no readable PNM.
    if (test::Run(cmd) != 0 || !test::ReadPNM(o, out)) return false;
    if (!wide) out = test::ToRGB8(out);
    return true;
}

// The VOI option that matches our pipeline for a loaded file: the file's
// window, or the minimum-maximum stretch; native 8-bit grey is not windowed.
std::string VoiFor(const TIOParamsVals& p) {
    bool window = false, native = true;
    // Looks for a window centre (0028,1050) and reads the transfer syntax (0002,0010) among the
    // parsed tags.
    for (const auto& e : p.DicomTags.Items()) {
        if (e.Group == 0x0028 && e.Element == 0x1050) window = true;
        if (e.Group == 0x0002 && e.Element == 0x0010) {
            // The UID is taken up to its first NUL pad byte.
            const std::string uid(e.Data.begin(), std::find(e.Data.begin(), e.Data.end(), 0));
            // Syntaxes under 1.2.840.10008.1.2.4 (JPEG family) and 1.2.840.10008.1.2.5 (RLE) count
            // as compressed, so those files are not native.
            native = uid.rfind("1.2.840.10008.1.2.4", 0) != 0 && uid.rfind("1.2.840.10008.1.2.5", 0) != 0;
        }
    }
    // Colour pictures get no VOI option.
    if (p.SamplesPerPixel == 3) return "";
    // +Wi 1 selects the file's first window; -W turns windowing off, and +Wm stretches from
    // minimum to maximum.
    if (window) return "+Wi 1";
    if (native && p.BitsPerSample <= 8) return "-W";
    return "+Wm";
}

// Our decoding against dcmj2pnm's for one frame; `tolerance` in the output's
// own units.
void ExpectLikeDcmtk(const fs::path& file, int32_t frame, int tolerance) {
    TIEImageIO io;
    ASSERT_TRUE(LoadFile(io, file, frame)) << io.LastResult().Message;
    const PixelImage ours = Samples(*io.Bitmap());
    PixelImage theirs;
    // frame + 1 converts to dcmtk's 1-based numbering. Wide output is asked for when our samples
    // exceed 255, that is, for 16-bit grey.
    ASSERT_TRUE(Render(file, VoiFor(io.Params()), frame + 1, ours.maxval > 255, theirs));
    EXPECT_LE(test::MaxDifference(ours, theirs), tolerance);
}

// The corpus: each good file looks as dcmtk renders it, or is refused with a
// reason.
TEST(DicomOracle, CorpusFilesMatchDcmtkOrFailWithAReason) {
    REQUIRE_DCMTK();
    struct Refusal {
        const char* file;
        TIEResultCode code;
        const char* reason;
    };
    // Each refusal names a file, the result code it must give and a substring of its message.
    const Refusal refusals[] = {
        {"jpeg-extended-12bit.dcm", TIEResultCode::Unsupported, "1.2.840.10008.1.2.4.51"},
        {"j2k-lossless.dcm", TIEResultCode::Unsupported, "JPEG 2000"},
        {"j2k-lossy.dcm", TIEResultCode::Unsupported, "JPEG 2000"},
        {"truncated-pixel-data.dcm", TIEResultCode::Truncated, "ends after"},
    };
    int compared = 0;
    for (const auto& entry : test::CorpusFiles("dicom")) {
        SCOPED_TRACE(entry.file);
        const std::string name = entry.Path().filename().string();
        const Refusal* refusal = nullptr;
        for (const Refusal& r : refusals)
            if (name == r.file) refusal = &r;
        // Refused files must fail with that code and reason, and they do not count toward
        // compared.
        if (refusal) {
            TIEImageIO io;
            EXPECT_FALSE(LoadFile(io, entry.Path()));
            EXPECT_EQ(io.LastResult().Code, refusal->code);
            EXPECT_NE(io.LastResult().Message.find(refusal->reason), std::string::npos)
                << io.LastResult().Message;
            continue;
        }
        // Every other file must not be marked corrupt and must be within 1 of dcmtk's rendering,
        // baseline JPEG files included.
        EXPECT_FALSE(entry.Corrupt());
        const bool jpeg = name.rfind("jpeg-baseline", 0) == 0;
        ExpectLikeDcmtk(entry.Path(), 0, jpeg ? 1 : 1);
        ++compared;
    }
    // At least 9 files must be compared, so a corpus that is mostly refused or missing fails.
    EXPECT_GE(compared, 9);
}

TEST(DicomOracle, EveryFrameOfAMultiFrameFile) {
    REQUIRE_DCMTK();
    // The first, a middle and the last of the 10 frames, counted from 0.
    for (int frame : {0, 4, 9}) {
        SCOPED_TRACE(frame);
        ExpectLikeDcmtk(Corpus("multiframe-10-frames-12bit.dcm"), frame, 1);
    }
}

// The same pixels, whatever the encoding dcmtk gives them.
void ExpectSamePixels(const fs::path& a, const fs::path& b, int32_t frame = 0) {
    // Requires exact equality and that the loaded parameters report the requested frame.
    TIEImageIO x, y;
    ASSERT_TRUE(LoadFile(x, a, frame)) << x.LastResult().Message;
    ASSERT_TRUE(LoadFile(y, b, frame)) << y.LastResult().Message;
    EXPECT_EQ(x.Params().ImageIndex, frame);
    EXPECT_EQ(test::MaxDifference(Samples(*x.Bitmap()), Samples(*y.Bitmap())), 0);
}

bool Make(const std::string& tool, const std::string& options, const fs::path& in, const fs::path& out) {
    // The tool's output is discarded; success means exit status 0.
    return test::Run(tool + " " + options + " " + test::Quote(in.string()) + " " + test::Quote(out.string()) +
                     " >/dev/null 2>&1") == 0;
}

// Native explicit little-endian data from any corpus file.
bool MakeNative(const fs::path& in, const fs::path& out) {
    // Tries the three tools in turn and stops at the first one that exits with 0.
    return Make("dcmconv", "+te", in, out) || Make("dcmdrle", "", in, out) || Make("dcmdjpeg", "", in, out);
}

TEST(DicomOracle, ByteOrderAndImplicitFixturesReadAlike) {
    REQUIRE_DCMTK();
    test::TempDir dir;
    for (const char* source : {"ct-explicit-le-16bit.dcm", "mr-explicit-le.dcm", "rgb-rle.dcm"}) {
        SCOPED_TRACE(source);
        const fs::path native = dir / "native.dcm";
        ASSERT_TRUE(MakeNative(Corpus(source), native));
        // dcmconv +tb writes explicit big endian and +ti implicit little endian; both must read
        // like the native file and like dcmtk's rendering.
        for (const char* option : {"+tb", "+ti"}) {
            SCOPED_TRACE(option);
            const fs::path other = dir / "other.dcm";
            ASSERT_TRUE(Make("dcmconv", option, native, other));
            ExpectSamePixels(native, other);
            ExpectLikeDcmtk(other, 0, 1);
        }
    }
}

TEST(DicomOracle, RLEFixturesMatchTheirSource) {
    REQUIRE_DCMTK();
    test::TempDir dir;
    for (const char* source : {"ct-explicit-le-16bit.dcm", "mr-explicit-le.dcm", "rgb-rle.dcm",
                               "multiframe-10-frames-12bit.dcm"}) {
        SCOPED_TRACE(source);
        const fs::path native = dir / "native.dcm", rle = dir / "rle.dcm";
        ASSERT_TRUE(MakeNative(Corpus(source), native));
        ASSERT_TRUE(Make("dcmcrle", "", native, rle));
        ExpectSamePixels(native, rle);
        // For the multi-frame source, frame 5 is checked as well.
        if (std::string(source).rfind("multiframe", 0) == 0) ExpectSamePixels(native, rle, 5);
    }
}

// Lossless JPEG from dcmcjpeg with each predictor, read exactly as dcmdjpeg
// decompresses it.
TEST(DicomOracle, LosslessJPEGIsExactOnEveryPredictor) {
    REQUIRE_DCMTK();
    test::TempDir dir;
    for (const char* source : {"ct-explicit-le-16bit.dcm", "mr-explicit-le.dcm", "rgb-rle.dcm"}) {
        // +e1 and +el with +sv choose the lossless predictor, and +pt adds a point transform.
        for (const std::string options :
             {"+e1", "+el +sv 1", "+el +sv 2", "+el +sv 3", "+el +sv 4", "+el +sv 5", "+el +sv 6",
              "+el +sv 7", "+el +sv 1 +pt 2", "+el +sv 7 +pt 3"}) {
            SCOPED_TRACE(std::string(source) + " " + options);
            const fs::path native = dir / "native.dcm", jpeg = dir / "lossless.dcm", back = dir / "back.dcm";
            ASSERT_TRUE(MakeNative(Corpus(source), native));
            ASSERT_TRUE(Make("dcmcjpeg", options, native, jpeg));
            ASSERT_TRUE(Make("dcmdjpeg", "", jpeg, back));
            // Our decode of the compressed file must equal our read of dcmdjpeg's decompressed
            // copy.
            ExpectSamePixels(jpeg, back);
        }
    }
}

TEST(DicomOracle, EncapsulatedFrameLayouts) {
    REQUIRE_DCMTK();
    test::TempDir dir;
    const fs::path source = Corpus("multiframe-10-frames-12bit.dcm");
    // +fs 1 splits frames into several fragments and -ot leaves the offset table empty; the last
    // option set combines both.
    for (const char* options : {"+e1", "+e1 -ot", "+e1 +fs 1", "+el +sv 4 +fs 1 -ot"}) {
        SCOPED_TRACE(options);
        const fs::path jpeg = dir / "frames.dcm";
        ASSERT_TRUE(Make("dcmcjpeg", options, source, jpeg));
        TIEImageIO io;
        // Only several fragments per frame without a table is expected to be refused.
        const bool severalFragmentsNoTable = std::string(options).find("+fs 1 -ot") != std::string::npos;
        if (severalFragmentsNoTable) {
            // Frames of several fragments cannot be told apart without a table.
            EXPECT_FALSE(LoadFile(io, jpeg, 3));
            EXPECT_EQ(io.LastResult().Code, TIEResultCode::Unsupported);
            continue;
        }
        // Lossless, so frames 0, 3 and 9 must equal the source exactly.
        for (int frame : {0, 3, 9}) ExpectSamePixels(source, jpeg, frame);
    }
}

TEST(DicomOracle, BaselineJPEGAndItsRefusedExtendedSibling) {
    REQUIRE_DCMTK();
    test::TempDir dir;
    // img2dcm wraps a JPEG file as it is.
    for (const char* jpeg :
         {"jpeg/grayscale.jpg", "jpeg/baseline-420-testorig.jpg", "jpeg/restart-markers.jpg"}) {
        const fs::path in = test::CorpusDir() / jpeg;
        // JPEG corpus files that are missing are skipped.
        if (!fs::exists(in)) continue;
        SCOPED_TRACE(jpeg);
        const fs::path out = dir / "img.dcm";
        ASSERT_TRUE(Make("img2dcm", "", in, out));
        ExpectLikeDcmtk(out, 0, 1);
    }
    const fs::path native = dir / "native.dcm", extended = dir / "extended.dcm";
    // The baseline JPEG corpus file is decompressed and then re-encoded with +ee, which gives the
    // extended syntax 1.2.840.10008.1.2.4.51; that file must be refused with a message naming the
    // syntax.
    ASSERT_TRUE(Make("dcmdjpeg", "", Corpus("jpeg-baseline-gray.dcm"), native));
    ASSERT_TRUE(Make("dcmcjpeg", "+ee", native, extended));
    TIEImageIO io;
    EXPECT_FALSE(LoadFile(io, extended));
    EXPECT_EQ(io.LastResult().Code, TIEResultCode::Unsupported);
    EXPECT_NE(io.LastResult().Message.find("unsupported transfer syntax 1.2.840.10008.1.2.4.51"),
              std::string::npos);
}

TEST(DicomOracle, ConversionChoosesTheFrameByPageNumber) {
    REQUIRE_DCMTK();
    test::TempDir dir;
    const fs::path source = Corpus("multiframe-10-frames-12bit.dcm");
    TIEConvertRequest rq;
    rq.InputFile = source.string();
    rq.OutputFile = (dir / "frame.pgm").string();
    rq.ShowMissingMessage = false;
    // PageNumber is compared with dcmj2pnm's +F 7, so it counts frames from 1.
    rq.PageNumber = 7;
    TIEConvertResult r = RunConversion(rq);
    ASSERT_EQ(r.Status, TIEConvertStatus::Ok) << r.Message;
    // The single requested page is written to OutputFile and nothing else.
    ASSERT_EQ(r.Written, std::vector<std::string>{rq.OutputFile});  // one file, not split
    PixelImage ours, theirs;
    ASSERT_TRUE(test::ReadPNM(rq.OutputFile, ours));
    ASSERT_TRUE(Render(source, "+Wm", 7, false, theirs));
    EXPECT_LE(test::MaxDifference(test::ToRGB8(ours), theirs), 1);
    // Page 11 is beyond the 10 frames: the status is still Ok, but nothing is written.
    rq.PageNumber = 11;
    r = RunConversion(rq);
    EXPECT_EQ(r.Status, TIEConvertStatus::Ok);
    EXPECT_TRUE(r.Written.empty());
}

TEST(DicomOracle, AFileWithoutPreambleIsReadByItsExtension) {
    REQUIRE_DCMTK();
    test::TempDir dir;
    // dcmconv -F writes the data set alone: no preamble, no meta group.
    const fs::path bare = dir / "bare.dcm";
    ASSERT_TRUE(Make("dcmconv", "-F +te", Corpus("mr-explicit-le.dcm"), bare));
    // A non-zero first byte shows there is no zero preamble.
    ASSERT_NE(test::ReadFileBytes(bare)[0], 0);
    TIEConvertRequest rq;
    rq.InputFile = bare.string();
    rq.OutputFile = (dir / "bare.png").string();
    rq.ShowMissingMessage = false;
    // Goes through RunConversion without a forced kind, and must succeed on this bare data set.
    const TIEConvertResult r = RunConversion(rq);
    EXPECT_EQ(r.Status, TIEConvertStatus::Ok) << r.Message;
    // LoadFile forces the DICOM kind, so this compares pixels only, and requires them to be exact.
    ExpectSamePixels(Corpus("mr-explicit-le.dcm"), bare);
}

}  // namespace
}  // namespace velmora

namespace velmora {
namespace {

// Signed 16-bit CT data, rescaled by -1024, under the abdomen window 40/400
// (and a window centred on 0, which is a window all the same).
TEST(DicomOracle, CtWindowGivesDcmtksPicture) {
    REQUIRE_DCMTK();
    test::TempDir dir;
    // Each window is written as centre/width.
    for (const char* window : {"40/400", "0/2000"}) {
        SCOPED_TRACE(window);
        const std::string w(window);
        const fs::path ct = dir / "ct.dcm";
        fs::copy_file(Corpus("ct-explicit-le-16bit.dcm"), ct, fs::copy_options::overwrite_existing);
        // dcmodify -nb writes no backup file; -i inserts the centre (0028,1050) and width
        // (0028,1051) split from the string, so "40/400" gives 40 and 400.
        ASSERT_EQ(test::Run("dcmodify -nb -i \"(0028,1050)=" + w.substr(0, w.find('/')) +
                            "\" -i \"(0028,1051)=" + w.substr(w.find('/') + 1) + "\" " +
                            test::Quote(ct.string()) + " >/dev/null 2>&1"),
                  0);
        TIEImageIO io;
        ASSERT_TRUE(LoadFile(io, ct)) << io.LastResult().Message;
        // The CT data must load as 16-bit grey.
        ASSERT_EQ(io.Bitmap()->Layout(), ieGray16);
        PixelImage wide, narrow;
        // The 16-bit samples and the 8-bit RGB view are both compared with dcmtk's renderings of
        // the same window.
        ASSERT_TRUE(Render(ct, "+Wi 1", 1, true, wide));
        ASSERT_TRUE(Render(ct, "+Wi 1", 1, false, narrow));
        EXPECT_LE(test::MaxDifference(Samples(*io.Bitmap()), wide), 1);
        EXPECT_LE(test::MaxDifference(test::BitmapToRGB(*io.Bitmap()), narrow), 1);
        // The narrow window clips at both ends; the wide one is not stretched.
        const PixelImage ours = Samples(*io.Bitmap());
        // The 0/2000 window reaches no sample at its low end, so the darkest output stays above 0.
        if (w != "40/400") {
            EXPECT_GT(*std::min_element(ours.samples.begin(), ours.samples.end()), 0);
            continue;
        }
        // Centre 40 and width 400 span about -160 to 240, so this data clips to both 0 and 65535.
        EXPECT_EQ(*std::min_element(ours.samples.begin(), ours.samples.end()), 0);
        EXPECT_EQ(*std::max_element(ours.samples.begin(), ours.samples.end()), 65535);
    }
}

}  // namespace
}  // namespace velmora

namespace velmora {
namespace {

// The multi-image IO loads every frame into the attached view, and each page is compared with a
// single-frame load.
TEST(DicomOracle, MultiImageLoadingGivesEveryFrame) {
    REQUIRE_DCMTK();
    TIEMultiView view;
    TIEMultiIO multi;
    multi.AutoAdjustDPI = false;
    multi.SetAttachedMView(&view);
    const fs::path source = Corpus("multiframe-10-frames-12bit.dcm");
    multi.LoadPagesFromFile(source.string());
    ASSERT_FALSE(multi.Aborted) << multi.LastResult().Message;
    // One image per frame of the 10-frame file.
    ASSERT_EQ(view.ImageCount(), 10);
    for (int i : {0, 6, 9}) {
        SCOPED_TRACE(i);
        EXPECT_EQ(multi.PageParams(i)->FileType, fkDICOM);
        // Each page's parameters record the DICOM kind and that page's own frame index.
        EXPECT_EQ(multi.PageParams(i)->ImageIndex, i);
        TIEImageIO io;
        ASSERT_TRUE(LoadFile(io, source, i));
        // The page's bitmap must equal the single-frame load exactly.
        EXPECT_EQ(test::MaxDifference(test::BitmapToRGB(*view.GetBitmap(i)), test::BitmapToRGB(*io.Bitmap())),
                  0);
    }
}

}  // namespace
}  // namespace velmora
