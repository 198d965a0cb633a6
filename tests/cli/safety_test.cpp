// What the tool must never do, whatever it is given: destroy its input, block
// on a pipe, spin on a device, or write something other than what was asked.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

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
    for (const std::string input : {fifo.string(), std::string("/dev/zero")}) {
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

}  // namespace
}  // namespace velmora
