/*
 * Checks the folder rules against a controlled environment: which variable wins, what the defaults
 * are, and what is created with which mode and owner. ScopedEnv carries each test's variables and
 * restores them at its end, which matters because the environment belongs to the whole process.
 * The creating tests work in a fresh folder below /tmp and remove it as their last step.
 */
#include "platform/folders/SpecialFolders.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>

namespace platform::folders {
namespace {

// Sets variables for one test and puts the old values back.
class ScopedEnv {
 public:
  void Set(const char* name, const char* value) {
    // Only the first Set of a name records the old value. A second one, as for XDG_DATA_HOME
    // below, would otherwise save the test's own value and restore that.
    if (!saved_.count(name)) {
      const char* old = getenv(name);
      // nullopt marks a variable that was not set, which differs from one set to an empty string:
      // the destructor must unset the first and set the second.
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~ScopedEnv() {
    for (auto& [name, value] : saved_) {
      if (value)
        setenv(name.c_str(), value->c_str(), 1);
      else
        unsetenv(name.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST(SpecialFoldersTest, XdgVariablesThenHomeDefaults) {
  ScopedEnv env;
  env.Set("HOME", "/home/quill/");
  env.Set("XDG_DATA_HOME", nullptr);
  // A value without a leading "/" is treated as if unset, so the default below HOME is expected.
  env.Set("XDG_CONFIG_HOME", "relative/ignored");
  env.Set("XDG_CACHE_HOME", "/var/cache/quill");
  env.Set("TMPDIR", nullptr);
  env.Set("XDG_RUNTIME_DIR", nullptr);
  EXPECT_EQ(Path(Folder::kApplicationSupport), "/home/quill/.local/share");
  EXPECT_EQ(Path(Folder::kPreferences), "/home/quill/.config");
  EXPECT_EQ(Path(Folder::kUserLibrary), "/home/quill/.local");
  EXPECT_EQ(Path(Folder::kCaches), "/var/cache/quill");
  EXPECT_EQ(Path(Folder::kTemporary), "/tmp");
  // With neither XDG_RUNTIME_DIR nor TMPDIR set, two fallbacks follow one another: cleanup to
  // temporary, then temporary to "/tmp".
  EXPECT_EQ(Path(Folder::kCleanup), "/tmp");
  env.Set("XDG_RUNTIME_DIR", "/run/user/1000");
  env.Set("XDG_DATA_HOME", "/data/");
  EXPECT_EQ(Path(Folder::kCleanup), "/run/user/1000");
  EXPECT_EQ(Path(Folder::kApplicationSupport), "/data");
}

TEST(SpecialFoldersTest, SharedDataIsASettingWithADefault) {
  ScopedEnv env;
  env.Set("XDG_DATA_HOME", "/data");
  EXPECT_EQ(Path(Folder::kSharedData), "/data");
  SetSharedDataFolder("/srv/shared/");
  EXPECT_EQ(Path(Folder::kSharedData), "/srv/shared");
  // The setting outlives the test and ScopedEnv does not cover it, so it is cleared here; that
  // also shows the default returning.
  SetSharedDataFolder("");
  EXPECT_EQ(Path(Folder::kSharedData), "/data");
}

TEST(SpecialFoldersTest, EnsureCreatesMissingFolders) {
  char tmpl[] = "/tmp/qh-folders-XXXXXX";
  std::string root = mkdtemp(tmpl);
  ScopedEnv env;
  // Neither "a" nor "b" exists yet, so this also exercises the making of parents.
  env.Set("XDG_CONFIG_HOME", (root + "/a/b/config").c_str());
  EXPECT_EQ(Ensure(Folder::kPreferences), root + "/a/b/config");
  struct stat st;
  ASSERT_EQ(stat((root + "/a/b/config").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The mask drops the file type bits, leaving the permissions to compare.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A file in the way is an error, not a folder.
  std::filesystem::create_directories(root + "/c");
  FILE* f = fopen((root + "/c/file").c_str(), "w");
  fclose(f);
  env.Set("XDG_CONFIG_HOME", (root + "/c/file/config").c_str());
  // The recursion reaches "/c/file", finds something that is not a folder and gives up, so Ensure
  // returns an empty path.
  EXPECT_EQ(Ensure(Folder::kPreferences), "");
  std::filesystem::remove_all(root);
}

// Run as root on behalf of a user (PKEXEC_UID), the folders made in the
// user's home are the user's: a root-owned ~/.local would lock the user out
// of their own data.
TEST(SpecialFoldersTest, FoldersMadeAsRootForAUserAreTheUsers) {
  // Only root can give folders away, so an ordinary run skips the test instead of failing it.
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  constexpr uid_t kUser = 65534;
  char tmpl[] = "/tmp/qh-folders-XXXXXX";
  const std::string root = mkdtemp(tmpl);
  const std::string home = root + "/home";
  ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
  // The home folder exists and belongs to the user beforehand, so MakeTree stops there and creates
  // just the two folders checked below.
  ASSERT_EQ(chown(home.c_str(), kUser, kUser), 0);
  ScopedEnv env;
  env.Set("HOME", home.c_str());
  env.Set("XDG_DATA_HOME", nullptr);
  env.Set("PKEXEC_UID", std::to_string(kUser).c_str());
  EXPECT_EQ(Ensure(Folder::kApplicationSupport), home + "/.local/share");
  // Both levels are checked, because handing over only the innermost folder would leave "/.local"
  // with root.
  for (const char* made : {"/.local", "/.local/share"}) {
    struct stat st;
    ASSERT_EQ(stat((home + made).c_str(), &st), 0) << made;
    EXPECT_EQ(st.st_uid, kUser) << made;
  }
  // Without someone it runs for, root's folders stay root's.
  env.Set("PKEXEC_UID", nullptr);
  env.Set("XDG_CACHE_HOME", (root + "/cache").c_str());
  EXPECT_EQ(Ensure(Folder::kCaches), root + "/cache");
  struct stat st;
  ASSERT_EQ(stat((root + "/cache").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace platform::folders
