/*
 * Checks the path helpers: folding of dot segments, resolving of links, root length, free space
 * and the working directory. The folding table runs in a fixture that moves the process into a
 * scratch folder, because relative inputs are expected behind the working directory. That
 * directory belongs to the whole process, so the tests that change it save the old one first and
 * go back before they end.
 */
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "base/file/File.h"
#include "base/file/testsupport/ScratchFolder.h"

namespace Corvanta::File {
namespace {

using testing::ScratchFolder;

// One input and its folded form; a "$" in expected stands for the working directory.
struct AbsoluteCase {
  const char* path;
  const char* expected;
};

// Folding without resolving links; relative paths are placed behind the
// working directory ("$").
const AbsoluteCase kAbsoluteCases[] = {
    {"/a/./b", "/a/b"},
    {"/a/b/../c", "/a/c"},
    {"/x//y", "/x/y"},
    {"/a/b/..", "/a/b/.."},       // a final ".." stays
    {"/a/b/../../c", "/a/../c"},  // the second ".." in a row stays
    {"//a", "//a"},               // a leading pair stays
    {"/./a", "/./a"},             // a segment right after the root stays
    {"/../a", "/../a"},
    {"/a/.", "/a/"},  // a final "/." loses its dot
    {"/a/./././b", "/a/b"},
    {"\\a\\.\\b", "/a/b"},
    {"a/./b", "$/a/b"},
    {"a\\b", "$/a/b"},
    {"b/../x", "$/x"},
    {"/w/../x", "/x"},
    {"/a/b/c/../../d", "/a/b/../d"},
    {"/a///b", "/a/b"},
};

// The expected prefix comes from getcwd after the move rather than from scratch_.path(), since
// getcwd reports the folder without links. TearDown leaves the scratch folder before scratch_ is
// destroyed.
class AbsolutePathTest : public ::testing::TestWithParam<AbsoluteCase> {
 protected:
  void SetUp() override {
    ASSERT_NE(getcwd(saved_, sizeof saved_), nullptr);
    ASSERT_TRUE(SetWorkingDirectory(scratch_.path().c_str()));
    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    cwd_ = cwd;
  }
  void TearDown() override { ASSERT_TRUE(SetWorkingDirectory(saved_)); }
  // With "/tmp/s" as working directory, "$/a/b" becomes "/tmp/s/a/b". Each '$' is replaced, so a
  // table entry cannot expect a literal one.
  std::string Expected(const char* text) const {
    std::string out;
    for (const char* p = text; *p; ++p) out += *p == '$' ? cwd_ : std::string(1, *p);
    return out;
  }
  ScratchFolder scratch_;
  std::string cwd_;
  char saved_[PATH_MAX];
};

TEST_P(AbsolutePathTest, FoldsDotSegments) {
  char out[PATH_MAX];
  ASSERT_TRUE(GetAbsolutePath(GetParam().path, out, sizeof out, false));
  EXPECT_EQ(std::string(out), Expected(GetParam().expected));
}

INSTANTIATE_TEST_SUITE_P(Table, AbsolutePathTest, ::testing::ValuesIn(kAbsoluteCases));

// The scratch folder may itself lie behind a link, so the expected root goes through realpath
// first. In "link/missing/x" the existing "link" becomes "real" while the missing rest is kept as
// written.
TEST(AbsolutePathResolveTest, ResolvesLinksPrefixByPrefixAndKeepsMissingTails) {
  ScratchFolder scratch;
  mkdir((scratch / "real").c_str(), 0755);
  mkdir((scratch / "real/sub").c_str(), 0755);
  ASSERT_EQ(symlink((scratch / "real").c_str(), (scratch / "link").c_str()), 0);
  char resolvedRoot[PATH_MAX];
  ASSERT_NE(realpath(scratch.path().c_str(), resolvedRoot), nullptr);
  const std::string root = resolvedRoot;

  char out[PATH_MAX];
  ASSERT_TRUE(GetAbsolutePath((scratch / "link/sub/").c_str(), out, sizeof out, true));
  EXPECT_EQ(std::string(out), root + "/real/sub/");
  ASSERT_TRUE(GetAbsolutePath((scratch / "link/missing/x").c_str(), out, sizeof out, true));
  EXPECT_EQ(std::string(out), root + "/real/missing/x");
}

// "/abcdef" has 7 characters and fills the 8 bytes exactly with its terminator; "/abcdefgh" would
// need 10.
TEST(AbsolutePathBoundsTest, RefusesAResultThatDoesNotFit) {
  char out[8];
  EXPECT_FALSE(GetAbsolutePath("/abcdefgh", out, sizeof out, false));
  EXPECT_STREQ(out, "");
  EXPECT_TRUE(GetAbsolutePath("/abcdef", out, sizeof out, false));
  EXPECT_FALSE(GetAbsolutePath(nullptr, out, sizeof out, false));
}

// The volume name and the separator after it count: "/Volumes/" is 9, "Data" 4 and the next '/' 1,
// which makes 14. Without that last separator it is 13. "/Volumesx" does not match as a whole
// segment, so only the leading '/' counts.
TEST(RootLengthTest, CountsTheVolumePrefix) {
  struct {
    const char* path;
    int64_t length;
  } cases[] = {
      {"/Volumes/Data/x", 14},
      {"/volumes/Data", 13},
      {"\\Volumes\\D\\y", 11},
      {"/usr/bin", 1},
      {"/Volumesx/a", 1},
      {"relative/path", 0},
      {"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(GetRootLength(c.path), c.length) << c.path;
  EXPECT_EQ(GetRootLength(nullptr), 0);
}

TEST(AbsolutePathQueryTest, AcceptsBothSeparators) {
  EXPECT_TRUE(IsAbsolutePath("/a"));
  EXPECT_TRUE(IsAbsolutePath("\\a"));
  EXPECT_FALSE(IsAbsolutePath("a/b"));
  EXPECT_FALSE(IsAbsolutePath(nullptr));
}

TEST(FreeSpaceTest, MissingLevelsReportTheDeepestExistingAncestor) {
  ScratchFolder scratch;
  struct statfs fs;
  ASSERT_EQ(statfs(scratch.path().c_str(), &fs), 0);
  const int64_t expected = static_cast<int64_t>(fs.f_bsize) * static_cast<int64_t>(fs.f_bavail);
  const int64_t reported = GetFreeSpace((scratch / "missing/deeper").c_str());
  // Other tests write meanwhile; the volume is the same when the figure is close.
  EXPECT_NEAR(static_cast<double>(reported), static_cast<double>(expected), 64.0 * 1024 * 1024);
  EXPECT_GT(GetFreeSpace("/"), 0);
}

TEST(WorkingDirectoryTest, RoundTripsThroughTheStack) {
  ScratchFolder scratch;
  char saved[PATH_MAX];
  ASSERT_TRUE(GetWorkingDirectory(saved, sizeof saved));
  ASSERT_TRUE(SetWorkingDirectory(scratch.path().c_str()));
  char now[PATH_MAX];
  // EXPECT rather than ASSERT here, so that a failure still reaches the line that restores the
  // working directory.
  EXPECT_TRUE(GetWorkingDirectory(now, sizeof now));
  // Starts non-empty, so the terminator found below must have been written by the refused call.
  char small[4] = "xyz";
  EXPECT_FALSE(GetWorkingDirectory(small, sizeof small));
  EXPECT_EQ(small[0], '\0');
  ASSERT_TRUE(SetWorkingDirectory(saved));
  char resolved[PATH_MAX];
  ASSERT_NE(realpath(scratch.path().c_str(), resolved), nullptr);
  EXPECT_STREQ(now, resolved);
}

}  // namespace
}  // namespace Corvanta::File
