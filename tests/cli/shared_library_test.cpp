// libvelmora.so as a host sees it.
#include <gtest/gtest.h>

#include <sstream>

#include "tests/support/test_support.h"

namespace velmora {
namespace {

// Runs nm on the shared library and requires its dynamic defined symbols to be exactly one name,
// so any other exported function fails; the test is skipped where nm is absent.
TEST(SharedLibrary, ExportsConvertImageAlone) {
    if (!test::HaveTool("nm")) GTEST_SKIP() << "nm not found";
    std::string out;
    ASSERT_EQ(test::Run("nm -D --defined-only " + test::Quote(test::VelmoraSharedLib().string()), &out), 0);
    std::istringstream lines(out);
    std::vector<std::string> names;
    // The symbol name follows the last space of each nm line; a line with no space gives npos, and
    // npos + 1 wraps to 0, so the whole line is kept.
    for (std::string line; std::getline(lines, line);) names.push_back(line.substr(line.rfind(' ') + 1));
    EXPECT_EQ(names, std::vector<std::string>{"ConvertImage"}) << out;
}

TEST(SharedLibrary, HostReportsAMissingInputOnce) {
    test::TempDir dir;
    const std::string missing = (dir / "none.tif").string();
    const std::string err = (dir / "err.txt").string();
    // Only stderr is redirected to a file, so the exact message and its single occurrence can be
    // compared, while the host still exits 0 for a missing input.
    const int status = test::Run(test::Quote(test::VelmoraHost().string()) + " " +
                                 test::Quote(test::VelmoraSharedLib().string()) + " " + test::Quote(missing) +
                                 " " + test::Quote((dir / "out.png").string()) + " 2>" + test::Quote(err));
    EXPECT_EQ(status, 0);
    const auto bytes = test::ReadFileBytes(err);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()),
              "VelmoraDLL: The file \"" + missing + "\" not found.\n");
    EXPECT_FALSE(std::filesystem::exists(dir / "out.png"));
}

}  // namespace
}  // namespace velmora
