// The installed tree as its users meet it: C hosts built against it with
// pkg-config or CMake after installing into a folder of their choosing (and
// moving it), and the shell completion of the tool.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "tests/support/test_support.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;

std::string Q(const fs::path& p) { return test::Quote(p.string()); }

// The host ignores ConvertImage's result and exits 0 whenever it gets two arguments, and 2
// otherwise. The test therefore judges the call by the output file it leaves.
constexpr const char* kHost =
    "#include <velmora.h>\n"
    "int main(int argc, char** argv) {\n"
    "    if (argc != 3) return 2;\n"
    "    ConvertImage(argv[1], argv[2], 0, 0, 0, 0, -1, 0);\n"
    "    return 0;\n"
    "}\n";

void WriteText(const fs::path& path, const std::string& text) {
    test::WriteFileBytes(path, std::vector<uint8_t>(text.begin(), text.end()));
}

// Installs the build into a staging folder, then moves the tree elsewhere:
// nothing in it may remember where it was installed.
fs::path StagedInstall(const test::TempDir& dir) {
    // Moving the staged tree after installing means any absolute path recorded at install time now
    // points at a folder that no longer exists.
    const fs::path staged = dir / "staged", moved = dir / "moved";
    std::string log;
    if (test::Run("cmake --install " + Q(VELMORA_BINARY_DIR) + " --prefix " + Q(staged) + " 2>&1", &log) !=
        0) {
        // On failure the test records it and returns an empty path, which the caller's
        // ASSERT_FALSE turns into a stop.
        ADD_FAILURE() << log;
        return {};
    }
    fs::rename(staged, moved);
    return moved;
}

// The search returns the first velmora.pc found, in directory-iteration order, or an empty path if
// there is none. This way the test does not assume which subfolder holds it.
fs::path FindFile(const fs::path& root, const std::string& name) {
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.path().filename() == name) return e.path();
    return {};
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// GCC defines the __SANITIZE_* macros, while clang reports sanitizers only through __has_feature,
// so both are checked.
#define VELMORA_SANITIZED_BUILD 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VELMORA_SANITIZED_BUILD 1
#endif
#endif

TEST(Install, HostsBuildAgainstAMovedInstall) {
#ifdef VELMORA_SANITIZED_BUILD
    // An instrumented library needs its sanitizer's runtime in every host
    // that links it; a plain host is what this test builds, so it runs in
    // the ordinary build only.
    GTEST_SKIP() << "the library is built with a sanitizer";
#endif
    // GTEST_SKIP inside this loop ends the whole test at the first missing tool.
    for (const char* tool : {"cmake", "cc", "pkg-config"})
        if (!test::HaveTool(tool)) GTEST_SKIP() << tool << " not found";
    test::TempDir dir;
    const fs::path prefix = StagedInstall(dir);
    ASSERT_FALSE(prefix.empty());
    EXPECT_TRUE(fs::exists(prefix / "include/velmora.h"));
    EXPECT_TRUE(fs::exists(prefix / "bin/velmora"));
    EXPECT_TRUE(fs::exists(prefix / "share/bash-completion/completions/velmora"));
    const fs::path pc = FindFile(prefix, "velmora.pc");
    ASSERT_FALSE(pc.empty());
    WriteText(dir / "host.c", kHost);
    const fs::path input = fs::path(VELMORA_SOURCE_DIR) / "examples/sample.bmp";
    std::string log;

    // pkg-config.
    const std::string flags =
        "$(PKG_CONFIG_PATH=" + Q(pc.parent_path()) + " pkg-config --cflags --libs velmora)";
    const std::string libdir =
        "$(PKG_CONFIG_PATH=" + Q(pc.parent_path()) + " pkg-config --variable=libdir velmora)";
    // The rpath is the libdir that pkg-config reports, so the built host finds the shared library
    // in the moved tree at run time.
    ASSERT_EQ(test::Run("cc " + Q(dir / "host.c") + " -o " + Q(dir / "pc-host") + " " + flags +
                            " -Wl,-rpath," + libdir + " 2>&1",
                        &log),
              0)
        << log;
    ASSERT_EQ(test::Run(Q(dir / "pc-host") + " " + Q(input) + " " + Q(dir / "pc.png")), 0);
    EXPECT_TRUE(fs::exists(dir / "pc.png"));

    // find_package(velmora) and velmora::velmora.
    fs::create_directories(dir / "project");
    // CMAKE_PREFIX_PATH points find_package at the moved prefix. The REQUIRED version 0.1 also
    // exercises the package's version check.
    WriteText(dir / "project/CMakeLists.txt",
              "cmake_minimum_required(VERSION 3.22)\n"
              "project(host C)\n"
              "find_package(velmora 0.1 REQUIRED)\n"
              "add_executable(host " +
                  (dir / "host.c").string() +
                  ")\n"
                  "target_link_libraries(host PRIVATE velmora::velmora)\n");
    ASSERT_EQ(test::Run("cmake -S " + Q(dir / "project") + " -B " + Q(dir / "project/build") +
                            " -DCMAKE_PREFIX_PATH=" + Q(prefix) + " 2>&1 && cmake --build " +
                            Q(dir / "project/build") + " 2>&1",
                        &log),
              0)
        << log;
    ASSERT_EQ(test::Run(Q(dir / "project/build/host") + " " + Q(input) + " " + Q(dir / "cmake.png")), 0);
    // Both hosts convert the same sample.bmp, so their PNGs must match byte for byte. The size
    // check below guards against both being empty.
    EXPECT_EQ(test::ReadFileBytes(dir / "cmake.png"), test::ReadFileBytes(dir / "pc.png"));
    EXPECT_GT(fs::file_size(dir / "cmake.png"), 0u);
}

// What bash offers after a partial word.
std::vector<std::string> Complete(const std::vector<std::string>& words) {
    // The CLI path is word 0 of COMP_WORDS, so COMP_CWORD = words.size() indexes the last given
    // word, the one being completed.
    std::string array = test::Quote(test::VelmoraCli().string());
    for (const std::string& w : words) array += " " + test::Quote(w);
    const std::string script = std::string("source ") + test::Quote(VELMORA_SOURCE_DIR "/cli/velmora.bash") +
                               "; COMP_WORDS=(" + array + "); COMP_CWORD=" + std::to_string(words.size()) +
                               "; _velmora; printf '%s\\n' \"${COMPREPLY[@]}\"";
    std::string out;
    // _velmora, from the sourced script, fills COMPREPLY, and printf writes one candidate per
    // line. Empty lines are dropped and the list is sorted, so the comparisons do not depend on
    // the order bash offers.
    test::Run("bash -c " + test::Quote(script), &out);
    std::vector<std::string> offered;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty()) offered.push_back(line);
    std::sort(offered.begin(), offered.end());
    return offered;
}

TEST(Install, BashCompletesCommandsOptionsAndFormats) {
    if (!test::HaveTool("bash")) GTEST_SKIP() << "bash not found";
    using V = std::vector<std::string>;
    // Each of these prefixes must complete to exactly one candidate.
    EXPECT_EQ(Complete({"in"}), V{"info"});
    EXPECT_EQ(Complete({"convert", "a.tif", "--no"}), V{"--no-clobber"});
    EXPECT_EQ(Complete({"info", "--j"}), V{"--json"});
    EXPECT_EQ(Complete({"help", "f"}), V{"formats"});
    // --to offers what the tool writes.
    const V p = Complete({"convert", "a.tif", "--to", "p"});
    for (const char* ext : {"png", "pdf", "ps", "psd", "pcx"})
        EXPECT_NE(std::find(p.begin(), p.end(), ext), p.end()) << ext;
    // pct starts with p but must not be among the offered formats.
    EXPECT_EQ(std::find(p.begin(), p.end(), "pct"), p.end());
}

}  // namespace
}  // namespace velmora
