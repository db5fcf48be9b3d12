/*
 * Tests the folder look-ups, the making of temporary folders and files, the random step, the
 * null-safe comparison and URL opening. The fixture points two XDG variables into a fresh
 * directory, so the look-ups and CreateTempFolder work on real folders there without touching the
 * user's. For URLs, a recording opener takes the place of the installed one while the test runs.
 */
#include "base/system/Folders.h"

#include "platform/url/UrlOpener.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>

namespace Corvanta::System {
namespace {

namespace fs = std::filesystem;

class FoldersTest : public ::testing::Test {
 protected:
  // Neither run nor data is created here, so a test can see a look-up make them. The old values
  // are copied into strings before setenv, which may invalidate what getenv returned.
  void SetUp() override {
    char tmpl[] = "/tmp/qh-folders-XXXXXX";
    root_ = mkdtemp(tmpl);
    for (const char* name : {"XDG_RUNTIME_DIR", "XDG_DATA_HOME"}) {
      const char* v = getenv(name);
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    setenv("XDG_RUNTIME_DIR", (root_ + "/run").c_str(), 1);
    setenv("XDG_DATA_HOME", (root_ + "/data").c_str(), 1);
  }
  void TearDown() override {
    // An unset variable must become unset again, not empty, hence the optional.
    for (const auto& [name, value] : saved_) {
      if (value)
        setenv(name.c_str(), value->c_str(), 1);
      else
        unsetenv(name.c_str());
    }
    fs::remove_all(root_);
  }
  std::string root_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(FoldersTest, FolderLookUpsCreateTheirFoldersAndNeedAFullBuffer) {
  char buffer[kFolderBufferSize];
  // The short buffer has to come first: after a successful call the data folder exists and the
  // next check would prove nothing.
  EXPECT_FALSE(GetSharedDataFolder(buffer, kFolderBufferSize - 1));
  EXPECT_FALSE(fs::exists(root_ + "/data")) << "a short buffer does not reach the system";
  ASSERT_TRUE(GetSharedDataFolder(buffer, sizeof buffer));
  EXPECT_EQ(std::string(buffer), root_ + "/data");
  EXPECT_TRUE(fs::is_directory(buffer));
  ASSERT_TRUE(GetCleanupFolder(buffer, sizeof buffer));
  EXPECT_EQ(std::string(buffer), root_ + "/run");
  EXPECT_TRUE(fs::is_directory(buffer));
}

TEST_F(FoldersTest, TempFoldersAreNewAndNamedFromThePrefix) {
  char a[kFolderBufferSize], b[kFolderBufferSize];
  ASSERT_TRUE(CreateTempFolder(nullptr, a, sizeof a));
  ASSERT_TRUE(CreateTempFolder("Patch", b, sizeof b));
  // The plain "Corvanta" parent also shows that run counted as the user's own folder; otherwise
  // the user's id would follow the name.
  EXPECT_TRUE(std::regex_match(std::string(a), std::regex(root_ + "/run/Corvanta/Temp_[0-9A-F]{8}")));
  EXPECT_TRUE(std::regex_match(std::string(b), std::regex(root_ + "/run/Corvanta/Patch_[0-9A-F]{8}")));
  EXPECT_TRUE(fs::is_directory(a));
  EXPECT_TRUE(fs::is_directory(b));
  // Without an output buffer the folder is still made and the call succeeds.
  EXPECT_TRUE(CreateTempFolder("NoOut", nullptr, 0));
}

TEST_F(FoldersTest, TempFoldersAreNewAndPrivate) {
  char a[kFolderBufferSize], b[kFolderBufferSize];
  ASSERT_TRUE(CreateTempFolder("Same", a, sizeof a));
  ASSERT_TRUE(CreateTempFolder("Same", b, sizeof b));
  EXPECT_STRNE(a, b);
  for (const char* p : {a, b}) {
    struct stat st {};
    ASSERT_EQ(lstat(p, &st), 0);
    // The mask drops the file type and keeps the permission and special bits.
    EXPECT_EQ(st.st_mode & 07777, 0700u) << p;
    EXPECT_TRUE(fs::is_empty(p));
  }
}

// Each case puts something in the parent's place, so mkdir reports EEXIST and the lstat checks
// must refuse it: the link and the file are not directories, and mode 0777 has the write bits of
// 022.
TEST_F(FoldersTest, TempFolderIsRefusedUnderAParentThatIsNotOursAlone) {
  const std::string run = root_ + "/run", elsewhere = root_ + "/elsewhere";
  fs::create_directories(run);
  fs::create_directories(elsewhere);
  struct Case {
    const char* name;
    std::function<void()> make;
  } cases[] = {
      {"a link to another folder", [&] { fs::create_directory_symlink(elsewhere, run + "/Corvanta"); }},
      {"a folder others can write",
       [&] {
         fs::create_directory(run + "/Corvanta");
         // A separate chmod, since the umask may strip write bits when the folder is created.
         chmod((run + "/Corvanta").c_str(), 0777);
       }},
      {"a file", [&] { fclose(fopen((run + "/Corvanta").c_str(), "w")); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the previous case; for the link this removes the link itself, not its target.
    fs::remove_all(run + "/Corvanta");
    c.make();
    char path[kFolderBufferSize] = "";
    EXPECT_FALSE(CreateTempFolder("Patch", path, sizeof path));
    EXPECT_TRUE(fs::is_empty(elsewhere));
  }
}

TEST_F(FoldersTest, TempFilesAreCreatedExclusively) {
  char path[1100];
  ASSERT_TRUE(MakeTempFile(root_.c_str(), "log-", path));
  EXPECT_TRUE(std::regex_match(std::string(path), std::regex(root_ + "/log-.{8}")));
  EXPECT_TRUE(fs::is_regular_file(path));
  char other[1100];
  ASSERT_TRUE(MakeTempFile((root_ + "/").c_str(), "log-", other));
  EXPECT_STRNE(path, other);
  // The first call fails in mkstemp, as the directory is missing. The second has 1100 + 1 + 1 + 8
  // = 1110 characters, over the limit of 1022, and is refused before anything is copied to the
  // buffer.
  EXPECT_FALSE(MakeTempFile((root_ + "/missing").c_str(), "x", other));
  EXPECT_FALSE(MakeTempFile(std::string(1100, 'a').c_str(), "x", other));
}

// From state 0 the first step gives 12345, whose upper half is zero, so the value is just the
// upper half of the second step: 3554416254 >> 16 = 54236.
TEST(TempRandomTest, TwoStepsOfTheRecurrence) {
  uint32_t state = 0;
  uint32_t v = TempRandomStep(&state);
  uint32_t s1 = 12345u, s2 = s1 * 1103515245u + 12345u;
  EXPECT_EQ(v, (s1 & 0xffff0000u) | (s2 >> 16));
  EXPECT_EQ(state, s2);
}

TEST(CompareNoCaseNullSafeTest, NullsAndCase) {
  const char* same = "x";
  EXPECT_EQ(String::CompareNoCaseNullSafe(same, same, 5), 0);
  EXPECT_EQ(String::CompareNoCaseNullSafe(nullptr, nullptr, 5), 0);
  EXPECT_EQ(String::CompareNoCaseNullSafe(nullptr, "a", 5), -1);
  EXPECT_EQ(String::CompareNoCaseNullSafe("a", nullptr, 5), 1);
  // The length of 5 stops the comparison before X and Y.
  EXPECT_EQ(String::CompareNoCaseNullSafe("HelloX", "helloY", 5), 0);
  EXPECT_LT(String::CompareNoCaseNullSafe("abc", "abd", 5), 0);
}

// The list is static because SetUrlOpener takes ownership of the object, and the test still has to
// read what was recorded.
class Recorder : public platform::url::UrlOpener {
 public:
  bool Open(const std::string& url) override {
    opened.push_back(url);
    return true;
  }
  static inline std::vector<std::string> opened;
};

TEST(OpenUrlTest, HandsTheUrlToTheOpener) {
  auto previous = platform::url::SetUrlOpener(std::make_unique<Recorder>());
  EXPECT_TRUE(OpenURL("https://help.example.test/a"));
  EXPECT_FALSE(OpenURL(nullptr));
  // The recorder accepts whatever it gets, so this refusal, and the URL's absence from the list
  // below, show that it was turned down earlier.
  EXPECT_FALSE(OpenURL("not a url"));
  EXPECT_EQ(Recorder::opened, (std::vector<std::string>{"https://help.example.test/a"}));
  platform::url::SetUrlOpener(std::move(previous));
}

}  // namespace
}  // namespace Corvanta::System
