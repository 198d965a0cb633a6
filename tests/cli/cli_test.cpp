// The command-line tool, run as a separate program.
#include <gtest/gtest.h>

#include <sstream>

#include "tests/support/test_support.h"

namespace velmora {
namespace {

// Exit status and both output streams of one run of the tool, as filled in by RunCli.
struct Outcome {
    int status;
    std::string out, err;
};

// The args go to the shell as written, so callers quote every path with test::Quote. Stdout is
// captured by test::Run, and stderr is redirected to a file in a scratch folder and read back
// after the run, so the two streams stay apart.
Outcome RunCli(const std::string& args) {
    test::TempDir dir;
    const std::string errFile = (dir / "err").string();
    Outcome o;
    o.status = test::Run(test::Quote(test::VelmoraCli().string()) + " " + args + " 2>" + test::Quote(errFile),
                         &o.out);
    const auto err = test::ReadFileBytes(errFile);
    o.err.assign(err.begin(), err.end());
    return o;
}

// Counts newline characters, so a last line without a trailing newline is not counted. The tests
// rely on each message ending in one newline.
int CountLines(const std::string& s) { return int(std::count(s.begin(), s.end(), '\n')); }

TEST(Cli, FormatsListsTheRegistry) {
    const Outcome o = RunCli("formats");
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(CountLines(o.out), 1 + 26);  // header and the 26 entries
    // The TIFF entry is expected to list all its extensions joined by semicolons.
    EXPECT_NE(o.out.find("TIF;TIFF;FAX;G3N;G3F;XIF"), std::string::npos);
    EXPECT_NE(o.out.find("Microsoft HD Photo"), std::string::npos);
}

TEST(Cli, UsageErrorsExitWithTwo) {
    // Each of these must be refused as a usage error: no command, an unknown command, convert with
    // one argument, an option missing its value or given a bad value, an unknown option, and info
    // with no file.
    for (const char* args : {"", "bogus", "convert onlyone", "convert a b --width", "convert a b --width x",
                             "convert a b --rotate 9", "convert a b --frobnicate 1", "info"}) {
        const Outcome o = RunCli(args);
        EXPECT_EQ(o.status, 2) << args;
        EXPECT_FALSE(o.err.empty()) << args;
    }
    EXPECT_EQ(RunCli("--help").status, 0);
    const Outcome v = RunCli("--version");
    EXPECT_EQ(v.status, 0);
    // rfind from position 0 can only match at the start, so this checks that stdout begins with
    // "velmora ".
    EXPECT_EQ(v.out.rfind("velmora ", 0), 0u);
}

TEST(Cli, MissingInputGivesOneLineAndNoOutput) {
    test::TempDir dir;
    const std::string out = (dir / "out.png").string();
    const Outcome o = RunCli("convert " + test::Quote((dir / "none.bmp").string()) + " " + test::Quote(out));
    // Exit code 3 marks a missing input, apart from 4 for an unreadable one in the next test; info
    // gives the same code.
    EXPECT_EQ(o.status, 3);
    EXPECT_EQ(CountLines(o.err), 1) << o.err;
    EXPECT_NE(o.err.find("none.bmp"), std::string::npos);
    // A missing input must not leave an output file behind, not even an empty one.
    EXPECT_FALSE(std::filesystem::exists(out));
    EXPECT_EQ(RunCli("info " + test::Quote((dir / "none.bmp").string())).status, 3);
}

TEST(Cli, UnreadableInputExitsWithFour) {
    test::TempDir dir;
    // The test expects these 64 bytes of value 7 to be taken as no known format, giving exit code
    // 4 rather than 3.
    test::WriteFileBytes(dir / "junk.dat", std::vector<uint8_t>(64, 7));
    const Outcome o = RunCli("convert " + test::Quote((dir / "junk.dat").string()) + " " +
                             test::Quote((dir / "o.bmp").string()));
    EXPECT_EQ(o.status, 4);
    EXPECT_EQ(CountLines(o.err), 1) << o.err;
    EXPECT_EQ(RunCli("info " + test::Quote((dir / "junk.dat").string())).status, 4);
}

TEST(Cli, InfoReportsKindAndSize) {
    VELMORA_REQUIRE_CORPUS();
    const Outcome o = RunCli("info --json " + test::Quote((test::CorpusDir() / "png/rgb-8bit.png").string()));
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.out.find("\"kind\": \"PNG\""), std::string::npos) << o.out;
}

// File names (and texts read from files) need not be UTF-8; the JSON output
// must stay valid: well-formed sequences pass, other bytes are read as Latin-1.
TEST(Cli, InfoJsonStaysValidUtf8) {
    test::TempDir dir;
    const std::string name = "caf\xe9 \xe2\x82\xac \xc3.pgm";  // Latin-1 e-acute, a euro sign, a cut sequence
    const std::string pgm = "P5\n1 1\n255\n";
    std::vector<uint8_t> bytes(pgm.begin(), pgm.end());
    bytes.push_back(0);
    test::WriteFileBytes(dir / name, bytes);
    const Outcome o = RunCli("info --json " + test::Quote((dir / name).string()));
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.out.find("caf\\u00e9 \xe2\x82\xac \\u00c3.pgm\""), std::string::npos) << o.out;
}

TEST(Cli, InfoListsTheTagsOfATiff) {
    VELMORA_REQUIRE_CORPUS();
    const Outcome o =
        RunCli("info " + test::Quote((test::CorpusDir() / "tiff/ccitt-g4-multipage.tiff").string()));
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.out.find("pages:       3"), std::string::npos) << o.out;
    // The count covers the first directory only, though the file has three pages.
    EXPECT_NE(o.out.find("tags:        20 in the first directory"), std::string::npos) << o.out;
    // tag number, name, type, count
    EXPECT_NE(o.out.find("  297  PageNumber                   SHORT     2\n"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("  293  T6Options                    LONG      1\n"), std::string::npos) << o.out;
}

TEST(Cli, SourceDateEpochFixesTheStampedTime) {
    // 1700000000 is 2023-11-14 22:13:20 UTC; the stamp must not depend on
    // the time zone either.
    VELMORA_REQUIRE_CORPUS();
    test::TempDir dir;
    const std::string in = test::Quote((test::CorpusDir() / "bmp/pal8-width124.bmp").string());
    const struct {
        const char* ext;
        std::string stamp;
    } cases[] = {
        {".tga", std::string("\x0B\x00\x0E\x00\xE7\x07\x16\x00\x0D\x00\x14\x00", 12)},
        {".pdf", "D:20231114221320"},
        {".ps", "Tue Nov 14 22:13:20 2023"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ext);
        std::vector<uint8_t> first;
        // Tokyo is nine hours ahead of UTC, so a stamp taken in local time would differ between
        // the two runs.
        for (const char* zone : {"UTC", "Asia/Tokyo"}) {
            // The output name takes the zone's first three letters, "UTC" or "Asi", so the second
            // run does not overwrite the first.
            const auto out = dir / (std::string(zone).substr(0, 3) + c.ext);
            ASSERT_EQ(test::Run(std::string("SOURCE_DATE_EPOCH=1700000000 TZ=") + zone + " " +
                                test::Quote(test::VelmoraCli().string()) + " convert " + in + " " +
                                test::Quote(out.string())),
                      0);
            const auto bytes = test::ReadFileBytes(out);
            EXPECT_NE(std::string(bytes.begin(), bytes.end()).find(c.stamp), std::string::npos) << zone;
            // The first zone's bytes become the reference. The second run must match it in every
            // byte, not just in the stamp.
            if (first.empty())
                first = bytes;
            else
                EXPECT_EQ(bytes, first) << "the output depends on the time zone";
        }
    }
}

TEST(Cli, HelpPerCommand) {
    const struct {
        const char* args;
        const char* says;
    } cases[] = {
        {"help convert", "--no-clobber"},  {"convert --help", "--no-clobber"},
        {"convert a b -h", "--to FORMAT"}, {"help info", "--json"},
        {"info --help", "JSON Lines"},     {"help formats", "--extensions"},
        {"help", "velmora help"},          {"--help", "convert"},
    };
    for (const auto& c : cases) {
        const Outcome o = RunCli(c.args);
        // Every help request exits 0 and prints to stdout; only help for an unknown command is a
        // usage error.
        EXPECT_EQ(o.status, 0) << c.args;
        EXPECT_NE(o.out.find(c.says), std::string::npos) << c.args << ":\n" << o.out;
    }
    EXPECT_EQ(RunCli("help bogus").status, 2);
}

// info takes many files: one report each (one JSON object per line with
// --json), and the exit code of the first that failed.
TEST(Cli, InfoTakesManyFiles) {
    VELMORA_REQUIRE_CORPUS();
    test::TempDir dir;
    test::WriteFileBytes(dir / "junk.dat", std::vector<uint8_t>(64, 7));
    const std::string files = test::Quote((test::CorpusDir() / "png/rgb-8bit.png").string()) + " " +
                              test::Quote((dir / "junk.dat").string()) + " " +
                              test::Quote((dir / "missing.png").string()) + " " +
                              test::Quote((test::CorpusDir() / "tiff/ccitt-g4-multipage.tiff").string());
    // The inputs, in order, are a good PNG, junk, a missing file and a three-page TIFF. The junk
    // fails first, so the status is 4, though the missing file alone would give 3.
    Outcome o = RunCli("info --json " + files);
    EXPECT_EQ(o.status, 4) << o.err;
    // Each file gives one line on stdout even when it fails, and each of the two failures also
    // writes one line to stderr.
    EXPECT_EQ(CountLines(o.out), 4) << o.out;
    EXPECT_EQ(CountLines(o.err), 2) << o.err;
    EXPECT_NE(o.out.find("\"error\": \"file not found\"}\n"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("\"pages\": 3,"), std::string::npos) << o.out;
    // When python3 is present, each stdout line is parsed as its own JSON value, which checks the
    // JSON Lines form. Without it, this check is skipped.
    if (test::HaveTool("python3")) {
        const std::string lines = (dir / "lines.json").string();
        test::WriteFileBytes(lines, std::vector<uint8_t>(o.out.begin(), o.out.end()));
        EXPECT_EQ(test::Run("python3 -c 'import json, sys; [json.loads(l) for l in sys.stdin]' < " +
                            test::Quote(lines)),
                  0)
            << o.out;
    }
    // Without --json, the same files give the plain report with aligned labels and the same exit
    // status.
    o = RunCli("info " + files);
    EXPECT_EQ(o.status, 4);
    EXPECT_NE(o.out.find("kind:        PNG"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("pages:       3"), std::string::npos) << o.out;
}

}  // namespace
}  // namespace velmora
