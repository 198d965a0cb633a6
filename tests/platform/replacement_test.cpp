// A file replaced in one step: what is left behind on failure, what the new
// file keeps of the old one, and how long a name may be.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "platform/platform.h"
#include "tests/support/test_support.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> Names(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

void WriteAll(int fd, const std::string& text) {
    ASSERT_EQ(::write(fd, text.data(), text.size()), ssize_t(text.size()));
}

std::string Text(const fs::path& file) {
    const auto bytes = test::ReadFileBytes(file);
    return std::string(bytes.begin(), bytes.end());
}

// Both ways a new file is made: nameless where the system allows, and under
// a hidden name elsewhere.
class Replacement : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override { platform::SetNamelessReplacements(GetParam()); }
    void TearDown() override { platform::SetNamelessReplacements(true); }
};

TEST_P(Replacement, CommitReplacesAndKeepsThePermissions) {
    test::TempDir dir;
    const fs::path target = dir / "out.png";
    test::WriteFileBytes(target, {'o', 'l', 'd'});
    ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
    fs::create_symlink("out.png", dir / "link.png");
    {
        platform::TReplacement r;
        const int fd = r.Begin((dir / "link.png").string());
        ASSERT_GE(fd, 0) << r.Reason();
        WriteAll(fd, "new");
        // Until it is put in place the old file is whole.
        EXPECT_EQ(Text(target), "old");
        ASSERT_TRUE(r.Commit()) << r.Reason();
        ::close(fd);
    }
    EXPECT_EQ(Text(target), "new");
    EXPECT_TRUE(fs::is_symlink(dir / "link.png"));  // the link is followed, not replaced
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(Names(dir.Path()), (std::vector<std::string>{"link.png", "out.png"}));
}

TEST_P(Replacement, NothingIsLeftWithoutACommitOrAfterASignal) {
    test::TempDir dir;
    const fs::path target = dir / "out.png";
    {
        platform::TReplacement r;
        const int fd = r.Begin(target.string());
        ASSERT_GE(fd, 0) << r.Reason();
        WriteAll(fd, "partial");
        ::close(fd);
    }
    EXPECT_TRUE(fs::is_empty(dir.Path()));
    // What a signal handler does while a file is written under its name.
    platform::TReplacement r;
    const int fd = r.Begin(target.string());
    ASSERT_GE(fd, 0) << r.Reason();
    EXPECT_EQ(Names(dir.Path()).size(), GetParam() ? 0u : 1u);
    platform::RemovePendingFiles();
    EXPECT_TRUE(fs::is_empty(dir.Path()));
    ::close(fd);
}

INSTANTIATE_TEST_SUITE_P(Ways, Replacement, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Nameless" : "Named"; });

TEST(ReplacementNames, StayWithinTheNameLimit) {
    // The hidden name is shortened, never past the limit, and never through
    // the middle of a UTF-8 sequence.
    const std::string hex = "0123ABCD";
    for (size_t length : {1, 200, 240, 241, 255}) {
        SCOPED_TRACE(length);
        const std::string target = "/dir/" + std::string(length, 'n');
        const std::string temp = platform::SiblingTempName(target, hex);
        EXPECT_EQ(temp.rfind("/dir/.", 0), 0u);
        EXPECT_LE(temp.size() - 5, 255u);
        EXPECT_EQ(temp.substr(temp.size() - 14), "." + hex + ".part");
    }
    std::string accented;
    while (accented.size() < 260) accented += "\xC3\xA9";  // é
    const std::string temp = platform::SiblingTempName(accented, hex);
    const std::string kept = temp.substr(1, temp.size() - 15);
    EXPECT_EQ(kept.size() % 2, 0u) << "a sequence was cut";
    EXPECT_EQ(accented.compare(0, kept.size(), kept), 0);
}

TEST(ReplacementNames, RefusesWhatIsNotARegularFile) {
    test::TempDir dir;
    fs::create_directory(dir / "sub.png");
    for (const fs::path& target : {dir / "sub.png", fs::path("/dev/null")}) {
        SCOPED_TRACE(target.string());
        platform::TReplacement r;
        EXPECT_LT(r.Begin(target.string()), 0);
        EXPECT_NE(r.Reason().find(fs::is_directory(target) ? "a directory" : "not a regular file"),
                  std::string::npos)
            << r.Reason();
    }
    EXPECT_TRUE(fs::exists("/dev/null"));
}

}  // namespace
}  // namespace velmora
