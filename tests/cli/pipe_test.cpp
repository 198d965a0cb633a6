// The tool in a pipe: "-" reads standard input and writes standard output,
// and what goes through a pipe is what goes through files.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <sstream>

#include "tests/support/test_support.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;

std::string Q(const fs::path& p) { return test::Quote(p.string()); }
std::string Cli() { return test::Quote(test::VelmoraCli().string()); }

// Runs a shell command line; stderr into `err`.
int Shell(const std::string& line, std::string* err = nullptr) {
    test::TempDir scratch;
    const int status = test::Run("( " + line + " ) 2>" + Q(scratch / "err"));
    if (err) {
        const auto bytes = test::ReadFileBytes(scratch / "err");
        err->assign(bytes.begin(), bytes.end());
    }
    return status;
}

// Every kind the corpus holds goes through a pipe as it goes through a file:
// the same PNG, byte for byte. The kind is found from the content alone.
TEST(Pipe, EveryReadableKindComesThroughStandardInput) {
    VELMORA_REQUIRE_CORPUS();
    test::TempDir dir;
    // The corpus names HD Photo files .jxr, an extension the library does
    // not register: the file conversion gets its copy under .wdp.
    const std::map<std::string, std::string> rename = {{"hdphoto", ".wdp"}};
    std::map<std::string, std::vector<test::CorpusEntry>> byFolder;
    for (const test::CorpusEntry& e : test::CorpusManifest())
        if (!e.Corrupt() && fs::is_regular_file(e.Path()))
            byFolder[e.file.substr(0, e.file.find('/'))].push_back(e);
    ASSERT_GE(byFolder.size(), 18u);
    for (const auto& [folder, entries] : byFolder) {
        SCOPED_TRACE(folder);
        // The first file of the folder that converts as a file.
        fs::path input;
        const fs::path viaFile = dir / (folder + "-file.png");
        for (const test::CorpusEntry& e : entries) {
            fs::path candidate = e.Path();
            if (auto r = rename.find(folder); r != rename.end()) {
                candidate = dir / (folder + r->second);
                fs::copy_file(e.Path(), candidate, fs::copy_options::overwrite_existing);
            }
            if (Shell(Cli() + " convert " + Q(candidate) + " " + Q(viaFile)) == 0) {
                input = e.Path();
                break;
            }
        }
        ASSERT_FALSE(input.empty()) << "no file of " << folder << " converts";
        const fs::path viaPipe = dir / (folder + "-pipe.png");
        std::string err;
        const int status = Shell(Cli() + " convert - --to png - < " + Q(input) + " > " + Q(viaPipe), &err);
        if (folder == "wbmp") {
            // WBMP has no signature: without a name there is nothing to know it by.
            EXPECT_EQ(status, 4);
            EXPECT_NE(err.find("no known format"), std::string::npos) << err;
            EXPECT_EQ(fs::file_size(viaPipe), 0u);
            continue;
        }
        ASSERT_EQ(status, 0) << input << ": " << err;
        EXPECT_EQ(test::ReadFileBytes(viaPipe), test::ReadFileBytes(viaFile)) << input;
    }
}

// Every kind that is written comes out of standard output as it is written to
// a file, and reads back.
TEST(Pipe, EveryWrittenKindGoesToStandardOutput) {
    VELMORA_REQUIRE_CORPUS();
    test::TempDir dir;
    const fs::path input = test::CorpusDir() / "png/rgb-8bit.png";
    std::string list;
    ASSERT_EQ(test::Run(Cli() + " formats --extensions", &list), 0);
    std::istringstream lines(list);
    int kinds = 0;
    const std::set<std::string> stamped = {"tga", "targa", "vda", "icb", "vst", "ps", "eps", "pdf"};
    for (std::string ext; std::getline(lines, ext);) {
        SCOPED_TRACE(ext);
        ++kinds;
        const fs::path file = dir / ("file." + ext), piped = dir / ("pipe." + ext);
        ASSERT_EQ(Shell(Cli() + " convert " + Q(input) + " " + Q(file)), 0);
        std::string err;
        ASSERT_EQ(Shell(Cli() + " convert " + Q(input) + " --to " + ext + " - > " + Q(piped), &err), 0)
            << err;
        // Targa, PostScript and PDF files carry the time they were written:
        // there only the sizes can be compared.
        if (stamped.count(ext))
            EXPECT_EQ(fs::file_size(piped), fs::file_size(file));
        else
            EXPECT_EQ(test::ReadFileBytes(piped), test::ReadFileBytes(file));
    }
    EXPECT_GE(kinds, 20);
    // Through two pipes as through two files.
    const fs::path piped = dir / "piped.png";
    ASSERT_EQ(Shell(Cli() + " convert - --to tif - < " + Q(input) + " | " + Cli() + " convert - --to png > " +
                    Q(piped)),
              0);
    ASSERT_EQ(Shell(Cli() + " convert " + Q(input) + " " + Q(dir / "step.tif") + " && " + Cli() +
                    " convert " + Q(dir / "step.tif") + " " + Q(dir / "step.png")),
              0);
    EXPECT_EQ(test::ReadFileBytes(piped), test::ReadFileBytes(dir / "step.png"));
}

TEST(Pipe, AStreamTakesOnePage) {
    VELMORA_REQUIRE_CORPUS();
    test::TempDir dir;
    const fs::path tiff = test::CorpusDir() / "tiff/multipage-3-pages-palette-1bit.tiff";
    std::string err;
    EXPECT_EQ(Shell(Cli() + " convert - --to png - < " + Q(tiff) + " > " + Q(dir / "all.png"), &err), 5);
    EXPECT_NE(err.find("has 3 pages and a stream takes one"), std::string::npos) << err;
    EXPECT_EQ(fs::file_size(dir / "all.png"), 0u);
    // --page chooses one: the page the split writes.
    ASSERT_EQ(Shell(Cli() + " convert --page 2 - --to png - < " + Q(tiff) + " > " + Q(dir / "two.png"), &err),
              0)
        << err;
    ASSERT_EQ(Shell(Cli() + " convert " + Q(tiff) + " " + Q(dir / "split.png")), 0);
    EXPECT_EQ(test::ReadFileBytes(dir / "two.png"), test::ReadFileBytes(dir / "split-page-2.png"));
    // Standard input to a named file, and the forms that make no sense.
    ASSERT_EQ(Shell(Cli() + " convert - " + Q(dir / "named.png") + " < " + Q(tiff)), 0);
    EXPECT_TRUE(fs::exists(dir / "named-page-3.png"));
    for (const char* args : {"convert - - ", "convert a.png - ", "convert - a.png --to png -o d",
                             "convert a.png b.png --to png -", "convert -r d --to png -"}) {
        SCOPED_TRACE(args);
        EXPECT_EQ(Shell(Cli() + " " + args + " < /dev/null", &err), 2);
        EXPECT_NE(err.find("usage:"), std::string::npos) << err;
    }
}

}  // namespace
}  // namespace velmora
