// What the tool must never do, whatever it is given: destroy its input, block
// on a pipe, spin on a device, write something other than what was asked,
// or leave a half-written file behind. The library entry point (through the
// example host, in a process of its own) is held to the same rules.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tests/support/test_support.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;

struct Outcome {
    int status = 0;
    std::string text;  // stdout and stderr
};

Outcome Velmora(const std::string& args) {
    Outcome o;
    // `timeout` turns a hang into a failure instead of a stuck test run.
    o.status =
        test::Run("timeout 20 " + test::Quote(test::VelmoraCli().string()) + " " + args + " 2>&1", &o.text);
    return o;
}

TEST(Safety, TheInputIsNeverOverwritten) {
    VELMORA_REQUIRE_CORPUS();
    test::TempDir dir;
    const fs::path single = dir / "one.bmp";
    fs::copy_file(test::CorpusDir() / "bmp/pal8-width124.bmp", single);
    // A multi-page input whose first page name is the input's own name.
    const fs::path pages = dir / "x-page-1.tif";
    fs::copy_file(test::CorpusDir() / "tiff/multipage-5-scan.tif", pages);
    const fs::path link = dir / "alias.bmp";
    fs::create_hard_link(single, link);
    const struct {
        fs::path input, output;
    } cases[] = {
        {single, single},
        {single, link},
        {pages, dir / "x.tif"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input.string() + " -> " + c.output.string());
        const auto before = test::ReadFileBytes(c.input);
        const Outcome o =
            Velmora("convert " + test::Quote(c.input.string()) + " " + test::Quote(c.output.string()));
        EXPECT_EQ(o.status, 5) << o.text;
        EXPECT_NE(o.text.find("it is the input file"), std::string::npos) << o.text;
        EXPECT_EQ(test::ReadFileBytes(c.input), before);
    }
}

TEST(Safety, OnlyRegularFilesAreRead) {
    test::TempDir dir;
    const fs::path fifo = dir / "pipe.bmp";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& input : {fifo.string(), std::string("/dev/zero")}) {
        SCOPED_TRACE(input);
        const Outcome o =
            Velmora("convert " + test::Quote(input) + " " + test::Quote((dir / "out.png").string()));
        EXPECT_EQ(o.status, 4) << o.text;
        EXPECT_NE(o.text.find("not a regular file"), std::string::npos) << o.text;
    }
}

TEST(Safety, WhatCannotBeDoneAsAskedFails) {
    VELMORA_REQUIRE_CORPUS();
    test::TempDir dir;
    const std::string in = test::Quote((test::CorpusDir() / "bmp/pal8-width124.bmp").string());
    const std::string out = (dir / "out.png").string();
    // 46341 x 46341 x 3 bytes is over the default pixel limit.
    Outcome o = Velmora("convert " + in + " " + test::Quote(out) + " --width 46341 --height 46341");
    EXPECT_EQ(o.status, 4) << o.text;
    EXPECT_NE(o.text.find("cannot resize"), std::string::npos) << o.text;
    EXPECT_FALSE(fs::exists(out));
    for (const char* blank : {"''", "'   '"}) {
        o = Velmora("convert " + in + " " + blank);
        EXPECT_EQ(o.status, 2) << blank << ": " << o.text;
    }
}

// ConvertImage through the example host: it never reports, so what it did is
// read from the files.
int Host(const std::string& input, const std::string& output, const std::string& options = "") {
    return test::Run("timeout 20 " + test::Quote(test::VelmoraHost().string()) + " " +
                     test::Quote(test::VelmoraSharedLib().string()) + " " + test::Quote(input) + " " +
                     test::Quote(output) + " " + options + " 2>&1");
}

TEST(Safety, TheLibraryEntryKeepsTheSameRules) {
    VELMORA_REQUIRE_CORPUS();
    test::TempDir dir;
    const fs::path pages = dir / "x-page-1.tif";
    fs::copy_file(test::CorpusDir() / "tiff/multipage-5-scan.tif", pages);
    const fs::path bmp = test::CorpusDir() / "bmp/pal8-width124.bmp";
    const fs::path fifo = dir / "pipe.bmp";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_directory(dir / "folder.bmp");
    const auto before = test::ReadFileBytes(pages);
    const struct {
        const char* name;
        fs::path input;
        std::string output, options;
    } cases[] = {
        {"a page name is the input", pages, "x.tif", ""},
        {"impossible resize", bmp, "big.png", "46341 46341"},
        {"a pipe", fifo, "pipe.png", ""},
        {"a device", "/dev/zero", "zero.png", ""},
        {"a directory", dir / "folder.bmp", "folder.png", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Host(c.input.string(), (dir / c.output).string(), c.options), 0);
        if (c.output != "x.tif") {
            EXPECT_FALSE(fs::exists(dir / c.output));
        }
    }
    EXPECT_EQ(test::ReadFileBytes(pages), before);
}

// The permission bits of a file, for comparing.
unsigned Mode(const fs::path& file) {
    struct stat st;
    return ::stat(file.c_str(), &st) == 0 ? unsigned(st.st_mode & 07777) : 0u;
}

TEST(Safety, AReplacedFileKeepsWhatCpKeeps) {
    VELMORA_REQUIRE_CORPUS();
    test::TempDir dir;
    ASSERT_EQ(::chmod(dir.Path().c_str(), 0777), 0);
    const std::string in = test::Quote((test::CorpusDir() / "bmp/pal8-width124.bmp").string());
    const fs::path priv = dir / "private.png", locked = dir / "locked.png";
    test::WriteFileBytes(priv, {'o', 'l', 'd'});
    test::WriteFileBytes(locked, {'o', 'l', 'd'});
    ASSERT_EQ(::chmod(priv.c_str(), 0600), 0);
    ASSERT_EQ(::chmod(locked.c_str(), 0444), 0);
    Outcome o = Velmora("convert " + in + " " + test::Quote(priv.string()));
    EXPECT_EQ(o.status, 0) << o.text;
    EXPECT_GT(fs::file_size(priv), 3u);
    EXPECT_EQ(Mode(priv), 0600u);
    // A file its owner made read-only is refused, as `cp` refuses it; root
    // may write anything, so the check runs as an ordinary user.
    std::string user;
    if (::geteuid() == 0) {
        if (!test::HaveTool("setpriv")) GTEST_SKIP() << "setpriv not found to drop root";
        user = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
    }
    o.status = test::Run(user + "timeout 20 " + test::Quote(test::VelmoraCli().string()) + " convert " + in +
                             " " + test::Quote(locked.string()) + " 2>&1",
                         &o.text);
    EXPECT_EQ(o.status, 5) << o.text;
    EXPECT_NE(o.text.find("may not be written: Permission denied"), std::string::npos) << o.text;
    EXPECT_EQ(fs::file_size(locked), 3u);
    EXPECT_EQ(Mode(locked), 0444u);
}

TEST(Safety, NamesUpToTheSystemLimit) {
    VELMORA_REQUIRE_CORPUS();
    test::TempDir dir;
    const std::string in = test::Quote((test::CorpusDir() / "bmp/pal8-width124.bmp").string());
    for (size_t length : {240, 241, 255, 256}) {
        SCOPED_TRACE(length);
        const fs::path out = dir / (std::string(length - 4, 'n') + ".png");
        const Outcome o = Velmora("convert " + in + " " + test::Quote(out.string()));
        if (length <= 255) {
            EXPECT_EQ(o.status, 0) << o.text;
            EXPECT_TRUE(fs::exists(out));
        } else {
            EXPECT_EQ(o.status, 5) << o.text;
            EXPECT_NE(o.text.find("File name too long"), std::string::npos) << o.text;
        }
    }
    // Only the outputs: no hidden file left beside them.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path()), fs::directory_iterator()), 3);
}

// True when process `pid` has a file open in `dir` (a nameless file shows
// there as "dir/#<n> (deleted)").
bool WritesIn(pid_t pid, const fs::path& dir) {
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        const fs::path target = fs::read_symlink(fd.path(), ec);
        if (!ec && target.parent_path() == dir) return true;
    }
    return false;
}

TEST(Safety, AnInterruptedWriteLeavesNothing) {
    test::TempDir dir;
    // Noise compresses slowly: the PNG is still being written when the
    // interrupt comes.
    {
        std::ofstream ppm(dir / "in.ppm", std::ios::binary);
        ppm << "P6\n3000 3000\n255\n";
        uint32_t x = 1;
        for (int i = 0; i < 3000 * 3000 * 3; ++i) ppm.put(char((x = x * 1103515245u + 12345u) >> 24));
    }
    const fs::path out = dir / "out";
    fs::create_directory(out);
    const std::string cli = test::VelmoraCli().string(), in = (dir / "in.ppm").string(),
                      target = (out / "out.png").string();
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::execl(cli.c_str(), "velmora", "convert", in.c_str(), target.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    bool seen = false;
    int status = 0;
    for (int i = 0; i < 200000 && !seen; ++i) {
        seen = WritesIn(pid, out);
        if (!seen && ::waitpid(pid, &status, WNOHANG) == pid) break;
        if (!seen) ::usleep(100);
    }
    if (seen) {
        ::kill(pid, SIGINT);
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    }
    ASSERT_TRUE(seen) << "the conversion ended before it could be interrupted";
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT);
    EXPECT_TRUE(fs::is_empty(out));
}

TEST(Safety, EveryPageIsFoundByOneWalkOfTheFile) {
    // 40,000 one-pixel pages: walking the directory chain again from the
    // start for every page would read 800 million directories (minutes);
    // one walk takes a moment. `timeout` turns the slow way into a failure.
    constexpr uint32_t kPages = 40000;
    std::vector<uint8_t> b = {'I', 'I', 42, 0, 8, 0, 0, 0};
    auto put16 = [&](uint32_t v) { b.insert(b.end(), {uint8_t(v), uint8_t(v >> 8)}); };
    auto put32 = [&](uint32_t v) {
        b.insert(b.end(), {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)});
    };
    const uint16_t tags[][2] = {{256, 4}, {257, 4}, {258, 3}, {259, 3},
                                {262, 3}, {273, 4}, {277, 3}, {279, 4}};
    constexpr uint32_t kDirBytes = 2 + 8 * 12 + 4;
    for (uint32_t i = 0; i < kPages; ++i) {
        const uint32_t at = uint32_t(b.size());
        const uint32_t pixel = at + kDirBytes;
        const uint32_t values[] = {1, 1, 8, 1, 1, pixel, 1, 1};
        put16(8);
        for (int t = 0; t < 8; ++t) {
            put16(tags[t][0]);
            put16(tags[t][1]);
            put32(1);
            put32(values[t]);
        }
        put32(i + 1 < kPages ? pixel + 2 : 0);  // the next directory, after the pixel and a pad byte
        b.insert(b.end(), {uint8_t(i), 0});
    }
    test::TempDir dir;
    test::WriteFileBytes(dir / "pages.tif", b);
    const Outcome o = Velmora("convert " + test::Quote((dir / "pages.tif").string()) + " " +
                              test::Quote((dir / "out.png").string()) + " --page 40000");
    EXPECT_EQ(o.status, 0) << o.text;
    EXPECT_TRUE(fs::exists(dir / "out-page-40000.png"));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path()), fs::directory_iterator()), 2);
}

}  // namespace
}  // namespace velmora
