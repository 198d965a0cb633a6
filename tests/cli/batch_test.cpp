// The tool as people drive it: folders of files, trees, threads, pipes,
// existing outputs, failures in the middle and Ctrl-C.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include "tests/support/test_support.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;

struct Outcome {
    int status = 0;
    std::string out, err;
};

// Runs the tool through the shell (in `cwd` when given); `redirect` may feed
// stdin or take stdout.
Outcome Velmora(const std::string& args, const std::string& redirect = "", const fs::path& cwd = {}) {
    test::TempDir scratch;
    const std::string errFile = (scratch / "err").string();
    Outcome o;
    const std::string cd = cwd.empty() ? "" : "cd " + test::Quote(cwd.string()) + " && ";
    o.status = test::Run(cd + "timeout 120 " + test::Quote(test::VelmoraCli().string()) + " " + args + " " +
                             redirect + " 2>" + test::Quote(errFile),
                         redirect.find('>') == std::string::npos ? &o.out : nullptr);
    const auto err = test::ReadFileBytes(errFile);
    o.err.assign(err.begin(), err.end());
    return o;
}

std::string Q(const fs::path& p) { return test::Quote(p.string()); }

// Every regular file below `dir`, by relative path, with its bytes.
std::map<std::string, std::vector<uint8_t>> Tree(const fs::path& dir) {
    std::map<std::string, std::vector<uint8_t>> files;
    if (!fs::exists(dir)) return files;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file())
            files[e.path().lexically_relative(dir).string()] = test::ReadFileBytes(e.path());
    return files;
}

std::set<std::string> Names(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& [name, bytes] : Tree(dir)) names.insert(name);
    return names;
}

int CountLines(const std::string& s) { return int(std::count(s.begin(), s.end(), '\n')); }

// A folder of real files of every kind in the corpus (the smallest few of
// each, corrupt ones included), named after their corpus folders.
void FillMixedFolder(const fs::path& dir) {
    std::map<std::string, std::vector<std::pair<uintmax_t, fs::path>>> byFolder;
    for (const test::CorpusEntry& e : test::CorpusManifest()) {
        if (!fs::is_regular_file(e.Path())) continue;
        const std::string folder = e.file.substr(0, e.file.find('/'));
        byFolder[folder].push_back({fs::file_size(e.Path()), e.Path()});
    }
    fs::create_directories(dir);
    for (auto& [folder, files] : byFolder) {
        std::sort(files.begin(), files.end());
        for (size_t i = 0; i < files.size() && i < 3; ++i)
            fs::copy_file(files[i].second, dir / (folder + "-" + files[i].second.filename().string()));
    }
    // A multi-page TIFF, split into pages.
    fs::copy_file(test::CorpusDir() / "tiff/multipage-3-pages-palette-1bit.tiff", dir / "pages.tiff");
}

TEST(Batch, ThreadsWriteWhatOneThreadWrites) {
    VELMORA_REQUIRE_CORPUS();
    test::TempDir dir;
    FillMixedFolder(dir / "in");
    for (const char* to : {"png", "tif"}) {
        SCOPED_TRACE(to);
        const fs::path one = dir / (std::string("j1-") + to), four = dir / (std::string("j4-") + to);
        const Outcome a = Velmora("convert " + Q(dir / "in") + " -r --to " + to + " -j 1 -o " + Q(one));
        const Outcome b = Velmora("convert " + Q(dir / "in") + " -r --to " + to + " -j 4 -o " + Q(four));
        EXPECT_EQ(a.status, b.status);
        // Corrupt files fail, and the batch goes on past them.
        EXPECT_NE(a.status, 0);
        const auto serial = Tree(one), parallel = Tree(four);
        EXPECT_GT(serial.size(), 40u);
        EXPECT_TRUE(serial == parallel) << "the outputs of -j 1 and -j 4 differ";
        EXPECT_EQ(serial.count(std::string("pages-page-3.") + to), 1u);
        // One line per failure, then the summary.
        EXPECT_EQ(CountLines(a.err), CountLines(b.err)) << a.err << "\n---\n" << b.err;
        EXPECT_NE(b.err.find(std::to_string(serial.size() - 2) + " converted, 0 skipped"), std::string::npos)
            << b.err;
    }
}

// Each output takes its input's name with the new extension, in -o DIR
// (the tree mirrored) or beside the input.
TEST(Batch, NamesFollowTheInputs) {
    VELMORA_REQUIRE_CORPUS();
    test::TempDir dir;
    const fs::path png = test::CorpusDir() / "png/rgb-8bit.png";
    fs::create_directories(dir / "photos/2024/may");
    fs::create_directories(dir / "photos/.cache");
    fs::copy_file(png, dir / "photos/a.png");
    fs::copy_file(png, dir / "photos/2024/b.PNG");
    fs::copy_file(png, dir / "photos/2024/may/c.png");
    fs::copy_file(png, dir / "photos/2024/.hidden.png");
    fs::copy_file(png, dir / "photos/.cache/d.png");
    test::WriteFileBytes(dir / "photos/notes.txt", {'h', 'i'});

    Outcome o = Velmora("convert -r " + Q(dir / "photos") + " --to bmp -o " + Q(dir / "out") + " -q");
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, "");  // -q: no summary
    EXPECT_EQ(Names(dir / "out"), (std::set<std::string>{"a.bmp", "2024/b.bmp", "2024/may/c.bmp"}));

    // Without -o, beside the inputs; an output folder inside the tree is not
    // walked on the next run.
    o = Velmora("convert -r " + Q(dir / "photos") + " --to gif");
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_TRUE(fs::exists(dir / "photos/2024/may/c.gif"));
    EXPECT_FALSE(fs::exists(dir / "photos/.cache/d.gif"));
    EXPECT_FALSE(fs::exists(dir / "photos/2024/.hidden.gif"));
    for (const char* gif : {"photos/a.gif", "photos/2024/b.gif", "photos/2024/may/c.gif"})
        EXPECT_TRUE(fs::remove(dir / gif)) << gif;
    o = Velmora("convert -r " + Q(dir / "photos") + " --to tif -o " + Q(dir / "photos/tif"));
    ASSERT_EQ(o.status, 0) << o.err;
    o = Velmora("convert -r " + Q(dir / "photos") + " --to tif -o " + Q(dir / "photos/tif"));
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_FALSE(fs::exists(dir / "photos/tif/tif"));

    // Files named one by one (as a shell glob gives them), into -o DIR.
    o = Velmora("convert " + Q(dir / "photos/a.png") + " " + Q(dir / "photos/2024/b.PNG") + " --to .JPG -o " +
                Q(dir / "flat"));
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(Names(dir / "flat"), (std::set<std::string>{"a.jpg", "b.jpg"}));
}

// Problems of the command line are reported before any work: nothing is
// written at all.
TEST(Batch, ClashesAreRefusedBeforeAnyWork) {
    VELMORA_REQUIRE_CORPUS();
    test::TempDir dir;
    const fs::path png = test::CorpusDir() / "png/rgb-8bit.png";
    const fs::path bmp = test::CorpusDir() / "bmp/pal8-width124.bmp";
    fs::create_directories(dir / "x");
    fs::create_directories(dir / "y");
    fs::copy_file(png, dir / "x/same.png");
    fs::copy_file(bmp, dir / "y/same.bmp");
    fs::copy_file(bmp, dir / "x/other.bmp");
    fs::copy_file(bmp, dir / "x/scan.bmp");
    fs::copy_file(test::CorpusDir() / "tiff/multipage-3-pages-palette-1bit.tiff", dir / "x/scan.tif");
    fs::copy_file(png, dir / "x/scan-page-2.png");
    const auto before = Tree(dir.Path());
    const struct {
        std::string args, says;
    } cases[] = {
        // Two inputs, one output name.
        {Q(dir / "x/same.png") + " " + Q(dir / "y/same.bmp") + " --to gif -o " + Q(dir / "out"),
         "would both be written to"},
        {"-r " + Q(dir / "x") + " -r " + Q(dir / "y") + " --to gif -o " + Q(dir / "out"),
         "would both be written"},
        // An output that is one of the inputs: its own, another one, or a
        // page of a split.
        {Q(dir / "x/same.png") + " --to png", "would overwrite the input"},
        {Q(dir / "x/other.bmp") + " " + Q(dir / "x/same.png") + " --to png", "would overwrite the input"},
        {Q(dir / "x/scan.tif") + " " + Q(dir / "x/scan-page-2.png") + " --to png -o " + Q(dir / "x"),
         "would overwrite the input"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        const Outcome o = Velmora("convert " + c.args);
        EXPECT_EQ(o.status, 2);
        EXPECT_NE(o.err.find(c.says), std::string::npos) << o.err;
        EXPECT_NE(o.err.find("nothing was converted"), std::string::npos) << o.err;
        EXPECT_TRUE(Tree(dir.Path()) == before);
    }
}

TEST(Batch, NoClobberKeepsWhatExists) {
    VELMORA_REQUIRE_CORPUS();
    test::TempDir dir;
    fs::copy_file(test::CorpusDir() / "png/rgb-8bit.png", dir / "a.png");
    fs::copy_file(test::CorpusDir() / "bmp/pal8-width124.bmp", dir / "b.bmp");
    fs::copy_file(test::CorpusDir() / "tiff/multipage-3-pages-palette-1bit.tiff", dir / "c.tiff");
    fs::create_directories(dir / "out");
    const std::vector<uint8_t> mine = {'m', 'i', 'n', 'e'};
    test::WriteFileBytes(dir / "out/a.gif", mine);
    test::WriteFileBytes(dir / "out/c-page-1.gif", mine);  // a split done before
    const std::string inputs = Q(dir / "a.png") + " " + Q(dir / "b.bmp") + " " + Q(dir / "c.tiff");

    Outcome o = Velmora("convert " + inputs + " --to gif -o " + Q(dir / "out") + " --no-clobber");
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.err.find("1 converted, 2 skipped, 0 failed"), std::string::npos) << o.err;
    EXPECT_EQ(test::ReadFileBytes(dir / "out/a.gif"), mine);
    EXPECT_EQ(test::ReadFileBytes(dir / "out/c-page-1.gif"), mine);
    EXPECT_TRUE(fs::exists(dir / "out/b.gif"));

    // Without it, existing outputs are replaced, and no temporary is left.
    o = Velmora("convert " + inputs + " --to gif -o " + Q(dir / "out"));
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_NE(test::ReadFileBytes(dir / "out/a.gif"), mine);
    EXPECT_NE(test::ReadFileBytes(dir / "out/c-page-1.gif"), mine);
    EXPECT_EQ(Names(dir / "out"),
              (std::set<std::string>{"a.gif", "b.gif", "c-page-1.gif", "c-page-2.gif", "c-page-3.gif"}));
}

// A failing file does not stop the batch; the exit code is the class of
// the first failure in the order the inputs were given.
TEST(Batch, FailuresInTheMiddle) {
    VELMORA_REQUIRE_CORPUS();
    test::TempDir dir;
    fs::copy_file(test::CorpusDir() / "png/rgb-8bit.png", dir / "1.png");
    test::WriteFileBytes(dir / "2.bmp", std::vector<uint8_t>(64, 7));
    fs::copy_file(test::CorpusDir() / "bmp/pal8-width124.bmp", dir / "4.bmp");
    fs::create_directories(dir / "5.png");  // a folder without -r
    const struct {
        std::string inputs;
        int status, failures;
        std::string summary;
    } cases[] = {
        {"1.png 2.bmp 3-missing.gif 4.bmp", 4, 2, "2 converted, 0 skipped, 2 failed"},
        {"1.png 3-missing.gif 2.bmp 4.bmp", 3, 2, "2 converted, 0 skipped, 2 failed"},
        {"1.png 5.png 4.bmp", 4, 1, "2 converted, 0 skipped, 1 failed"},
        {"1.png 4.bmp", 0, 0, "2 converted, 0 skipped, 0 failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.inputs);
        fs::remove_all(dir / "out");
        const Outcome o = Velmora("convert " + c.inputs + " --to tga -j 3 -o out", "", dir.Path());
        EXPECT_EQ(o.status, c.status) << o.err;
        EXPECT_TRUE(fs::exists(dir / "out/1.tga"));
        EXPECT_TRUE(fs::exists(dir / "out/4.tga"));
        EXPECT_NE(o.err.find(c.summary), std::string::npos) << o.err;
        // Each failure is one line naming its file.
        EXPECT_EQ(CountLines(o.err), 1 + c.failures) << o.err;
        if (c.inputs.find("2.bmp") != std::string::npos)
            EXPECT_NE(o.err.find("\"2.bmp\""), std::string::npos);
        if (c.inputs.find("3-missing") != std::string::npos)
            EXPECT_NE(o.err.find("not found: 3-missing.gif"), std::string::npos);
    }
}

// Ctrl-C in the middle of a batch: the files under way finish, no other
// starts, every output left is whole, and no temporary file remains.
TEST(Batch, InterruptStopsCleanly) {
    VELMORA_REQUIRE_CORPUS();
    test::TempDir dir;
    const fs::path source = test::CorpusDir() / "jpeg2000/jp2-conformance-file1.jp2";
    constexpr int kFiles = 60;
    fs::create_directories(dir / "in");
    for (int i = 0; i < kFiles; ++i) fs::copy_file(source, dir / "in" / ("f" + std::to_string(i) + ".jp2"));
    ASSERT_EQ(Velmora("convert " + Q(source) + " " + Q(dir / "reference.png")).status, 0);
    const auto reference = test::ReadFileBytes(dir / "reference.png");

    const std::string cli = test::VelmoraCli().string(), in = (dir / "in").string(),
                      out = (dir / "out").string();
    const std::string errFile = (dir / "err").string();
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const int fd = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(fd, STDERR_FILENO);
        ::execl(cli.c_str(), cli.c_str(), "convert", "-r", in.c_str(), "--to", "png", "-o", out.c_str(), "-j",
                "2", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // Interrupted once a few outputs are there.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        std::error_code ec;
        size_t done = 0;
        for (fs::directory_iterator it(out, ec), end; !ec && it != end; it.increment(ec))
            done += it->path().extension() == ".png";
        if (done >= 3) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(::kill(pid, SIGINT), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    const auto errBytes = test::ReadFileBytes(errFile);
    const std::string err(errBytes.begin(), errBytes.end());
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 130) << err;
    EXPECT_NE(err.find("velmora: interrupted: "), std::string::npos) << err;
    EXPECT_NE(err.find(" not started"), std::string::npos) << err;
    const auto outputs = Tree(out);
    EXPECT_GE(outputs.size(), 3u);
    EXPECT_LT(outputs.size(), size_t(kFiles));
    for (const auto& [name, bytes] : outputs) {
        EXPECT_NE(name[0], '.') << "a temporary file was left: " << name;
        EXPECT_EQ(fs::path(name).extension(), ".png") << name;
        EXPECT_TRUE(bytes == reference) << name << " is not whole";
    }
}

// On a terminal, a progress line (files done of the total, the current file,
// time spent and left), cleared before a failure line and at the end; with
// -q nothing but failures. `script` lends the tool a terminal.
TEST(Batch, ProgressLineOnATerminal) {
    VELMORA_REQUIRE_CORPUS();
    if (!test::HaveTool("script")) GTEST_SKIP() << "script not found";
    test::TempDir dir;
    fs::copy_file(test::CorpusDir() / "png/rgb-8bit.png", dir / "a.png");
    test::WriteFileBytes(dir / "b.bmp", std::vector<uint8_t>(64, 7));
    fs::copy_file(test::CorpusDir() / "bmp/pal8-width124.bmp", dir / "c.bmp");
    const std::string command =
        test::Quote(test::VelmoraCli().string()) + " convert a.png b.bmp c.bmp --to gif -j 1";
    std::string out;
    test::Run("cd " + Q(dir.Path()) + " && script -qec " + test::Quote(command) + " /dev/null", &out);
    EXPECT_TRUE(std::regex_search(out, std::regex("\r\\[0/3\\] \\d+:\\d\\d  a\\.png\x1b\\[K"))) << out;
    EXPECT_TRUE(
        std::regex_search(out, std::regex("\r\\[1/3\\] \\d+:\\d\\d eta \\d+:\\d\\d  b\\.bmp\x1b\\[K")))
        << out;
    // The failure line starts on a cleared line.
    EXPECT_NE(out.find("\r\033[Kvelmora: cannot read \"b.bmp\""), std::string::npos) << out;
    EXPECT_NE(out.find("\r\033[Kvelmora: 2 converted, 0 skipped, 1 failed"), std::string::npos) << out;

    std::string quiet;
    test::Run("cd " + Q(dir.Path()) + " && script -qec " + test::Quote(command + " -q") + " /dev/null",
              &quiet);
    EXPECT_EQ(quiet.find('['), std::string::npos) << quiet;
    EXPECT_EQ(quiet.find("converted"), std::string::npos) << quiet;
    EXPECT_NE(quiet.find("velmora: cannot read \"b.bmp\""), std::string::npos) << quiet;
}

}  // namespace
}  // namespace velmora
