/*
 * Tests the conversion entry point: per-extension output options, resize arithmetic, page naming
 * and path trimming, what RunConversion reports and leaves on disk for missing or unreadable
 * input, and the behaviour when file-backed images meet a full temporary folder. That last test
 * first converts normally to get a reference output. It then forks a child that mounts a 1 MB
 * tmpfs in its own namespace, points the temporary folder and memory threshold at it, and converts
 * again. The result must match the reference byte for byte.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "entry/convert.h"
#include "formats/params.h"
#include "image/bitmap.h"
#include "platform/platform.h"
#include "tests/support/test_support.h"

namespace velmora {
namespace {

// Each block reuses one TIOParamsVals, so a call with out-of-range values must leave the fields
// exactly as the previous call set them.
TEST(Convert, OutputOptionsFollowTheExtensionTable) {
    {
        TIOParamsVals p;
        ApplyOutputOptions(p, ".tif", 5, 7);
        EXPECT_EQ(p.TiffPhotometric, tfpCMYK);  // 5 -> 5, never the mask value 4
        EXPECT_EQ(p.TiffCompression, tfcJpeg);  // 7 -> 7, never old-style JPEG
        ApplyOutputOptions(p, ".tiff", 4, 6);
        EXPECT_EQ(p.TiffPhotometric, tfpPalette);
        EXPECT_EQ(p.TiffCompression, tfcLZW);
        ApplyOutputOptions(p, ".tif", 8, 11);  // out of range: as read
        EXPECT_EQ(p.TiffPhotometric, tfpPalette);
        EXPECT_EQ(p.TiffCompression, tfcLZW);
    }
    {
        TIOParamsVals p;
        ApplyOutputOptions(p, ".jpg", 2, 75);
        EXPECT_EQ(p.JpegColorSpace, 1);
        EXPECT_EQ(p.JpegQuality, 75);
        ApplyOutputOptions(p, ".jpeg", 6, 101);  // out of range: as read
        EXPECT_EQ(p.JpegColorSpace, 1);
        EXPECT_EQ(p.JpegQuality, 75);
        ApplyOutputOptions(p, ".jpe", 4, 10);  // aliases get nothing
        EXPECT_EQ(p.JpegColorSpace, 1);
        EXPECT_EQ(p.JpegQuality, 75);
    }
    {
        TIOParamsVals p;
        ApplyOutputOptions(p, ".jp2", 3, 75);
        EXPECT_EQ(p.J2kColorSpace, 2);
        // Quality 75 becomes a rate of 0.75; the next call's -1 is out of range and changes
        // neither field.
        EXPECT_DOUBLE_EQ(p.J2kRate, 0.75);
        ApplyOutputOptions(p, ".jp2", 4, -1);
        EXPECT_EQ(p.J2kColorSpace, 2);
        EXPECT_DOUBLE_EQ(p.J2kRate, 0.75);
    }
}

TEST(Convert, ResizeTargets) {
    struct Case {
        int w, h, nw, nh;
        bool resize;
        int ow, oh;
    };
    // A zero height keeps the aspect ratio, so 1600 x 1200 to width 800 gives 800 * 1200 / 1600 =
    // 600; a zero width or a negative height means no resize.
    const Case cases[] = {
        {1600, 1200, 800, 0, true, 800, 600},
        {1200, 1600, 800, 0, true, 600, 800},
        {1000, 1000, 800, 0, true, 800, 800},
        {640, 480, 800, 600, true, 800, 600},
        {640, 480, 0, 300, false, 0, 0},
        {640, 480, 800, -1, false, 0, 0},
        {3, 2, 5, 0, true, 5, 3},        // 5 / 1.5 = 3.33 -> 3
        {4, 1, 10, 0, true, 10, 2},      // 2.5 -> 2 (ties to even)
        {4, 1, 6, 0, true, 6, 2},        // 1.5 -> 2
        {20000, 1, 10, 0, true, 10, 1},  // a side that would vanish stays 1
    };
    for (const auto& c : cases) {
        int32_t ow = 0, oh = 0;
        EXPECT_EQ(ResizeTarget(c.w, c.h, c.nw, c.nh, ow, oh), c.resize) << c.w << "x" << c.h;
        if (c.resize) {
            EXPECT_EQ(ow, c.ow) << c.w << "x" << c.h << " -> " << c.nw;
            EXPECT_EQ(oh, c.oh) << c.w << "x" << c.h << " -> " << c.nw;
        }
    }
}

// The page suffix goes before the extension of the last path component only, so "dir.x/name" is
// treated as having none.
TEST(Convert, PageNamesAndTrimming) {
    EXPECT_EQ(PageOutputName("/out/scan.tif", 1), "/out/scan-page-1.tif");
    EXPECT_EQ(PageOutputName("a/b.PNG", 12), "a/b-page-12.PNG");
    EXPECT_EQ(PageOutputName("noext", 3), "noext-page-3");
    EXPECT_EQ(PageOutputName("dir.x/name", 2), "dir.x/name-page-2");
    EXPECT_EQ(TrimPath("  \t/tmp/a b.png\n "), "/tmp/a b.png");
}

TEST(Convert, MissingInputShowsOneMessageAndWritesNothing) {
    test::TempDir dir;
    std::vector<std::string> shown;
    auto old = platform::SetMessageHook(
        [&](const std::string& caption, const std::string& text) { shown.push_back(caption + "|" + text); });
    TIEConvertRequest rq;
    // The spaces around the path check that it is trimmed before the existence test, and that the
    // message shows the trimmed name.
    rq.InputFile = " " + (dir / "nope.bmp").string() + " ";
    rq.OutputFile = (dir / "out.bmp").string();
    const TIEConvertResult r = RunConversion(rq);
    // The hook is restored before any assertion can return early, so it never outlives the local
    // vector it writes to.
    platform::SetMessageHook(old);
    EXPECT_EQ(r.Status, TIEConvertStatus::MissingInput);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0], "VelmoraDLL|The file \"" + (dir / "nope.bmp").string() + "\" not found.");
    // An empty directory shows that neither the output nor any temporary file was created.
    EXPECT_TRUE(std::filesystem::is_empty(dir.Path()));
}

TEST(Convert, UnreadableInputWritesNothing) {
    test::TempDir dir;
    test::WriteFileBytes(dir / "junk.bmp", std::vector<uint8_t>(100, 0x55));
    TIEConvertRequest rq;
    rq.InputFile = (dir / "junk.bmp").string();
    rq.OutputFile = (dir / "out.bmp").string();
    EXPECT_EQ(RunConversion(rq).Status, TIEConvertStatus::CannotRead);
    EXPECT_FALSE(std::filesystem::exists(dir / "out.bmp"));
}

// A picture of `width` x `height` noise, as a binary PPM.
void WriteNoisePPM(const std::filesystem::path& file, int width, int height) {
    std::ofstream out(file, std::ios::binary);
    out << "P6\n" << width << " " << height << "\n255\n";
    // A fixed seed writes the same noise on every run; the high byte is used because the low bits
    // of a power-of-two LCG repeat quickly.
    uint32_t x = 12345;
    // int64_t keeps width * height * 3 from overflowing int for large pictures.
    for (int64_t i = 0; i < int64_t(width) * height * 3; ++i) {
        x = x * 1103515245u + 12345u;
        out.put(char(x >> 24));
    }
}

// Makes `dir` a 1 MB file system, visible to this process only (a private
// mount namespace; a user namespace when not root). False when the system
// allows neither.
bool MountSmallFileSystem(const std::string& dir) {
    if (::geteuid() == 0) {
        if (::unshare(CLONE_NEWNS) != 0) return false;
    } else {
        const uid_t uid = ::geteuid();
        const gid_t gid = ::getegid();
        // The ids are read before unshare, because inside a new user namespace with no maps
        // geteuid returns the overflow id.
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
        auto put = [](const char* file, const std::string& text) {
            const int fd = ::open(file, O_WRONLY);
            const bool ok = fd >= 0 && ::write(fd, text.data(), text.size()) == ssize_t(text.size());
            if (fd >= 0) ::close(fd);
            return ok;
        };
        // The current user is mapped to root inside the namespace; setgroups must be denied before
        // an unprivileged process may write gid_map.
        if (!put("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
            !put("/proc/self/setgroups", "deny") ||
            !put("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
            return false;
    }
    // Making / recursively private keeps the tmpfs mount from propagating outside this namespace.
    return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           ::mount("none", dir.c_str(), "tmpfs", 0, "size=1m") == 0;
}

TEST(Convert, AFullTemporaryFolderNeverKillsTheProcess) {
    // Images held in a file of the temporary folder, and that folder too
    // small for them: the space is claimed before the file is mapped, so the
    // image goes to memory instead of faulting when a page cannot be backed.
    test::TempDir dir;
    // 1000 * 600 * 3 = 1.8 MB; a quarter turn holds the source and the turned copy, well over the
    // 1 MB folder.
    WriteNoisePPM(dir / "in.ppm", 1000, 600);  // 1.8 MB of pixels, twice over in a turn
    std::filesystem::create_directory(dir / "tmp");
    TIEConvertRequest rq;
    rq.InputFile = (dir / "in.ppm").string();
    rq.OutputFile = (dir / "memory.png").string();
    rq.Rotation = 1;
    ASSERT_EQ(RunConversion(rq).Status, TIEConvertStatus::Ok);

    // The child carries the namespace, the mount and the process-wide overrides, so none of them
    // affects later tests.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Exit code 77 tells the parent to skip the test rather than fail it.
        if (!MountSmallFileSystem((dir / "tmp").string())) ::_exit(77);
        platform::SetTempDirectoryOverride((dir / "tmp").string());
        TIEBitmapSettings::SetMemoryThresholdOverride(1000);
        rq.OutputFile = (dir / "full.png").string();
        ::_exit(RunConversion(rq).Status == TIEConvertStatus::Ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "no way to mount a small file system here";
    // A fault while touching a mapped page that cannot be backed would kill the child with a
    // signal, which this line reports.
    ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(test::ReadFileBytes(dir / "full.png"), test::ReadFileBytes(dir / "memory.png"));
}

}  // namespace
}  // namespace velmora
