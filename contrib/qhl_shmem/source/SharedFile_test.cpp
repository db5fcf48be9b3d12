/*
 * Checks which files OpenSharedFile() accepts and which modes it and MakeSharedFolder() leave
 * behind. Each test walks a table of cases, rebuilds a folder with an exact mode for each, and
 * compares the outcome with the table. The folder's group write bit decides most of it: it widens
 * both the trusted owners and the modes. Cases that need files of another user run only as root.
 */
#include "qhl_shmem/SharedFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>

namespace qhl {
namespace {

class SharedFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/sharedfile-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string Path(const char* name) const { return dir_ + "/" + name; }
  // The temporary stream closes at the end of the statement, so callers may change owner or mode
  // straight afterwards.
  void Write(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }
  std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string dir_;
};

// What may sit at a container file's name, and whether it is opened: only a
// regular file of a trusted owner, never what a link points at.
TEST_F(SharedFileTest, OnlyARegularFileOfATrustedOwnerIsOpened) {
  const bool root = ::geteuid() == 0;
  struct Case {
    const char* name;
    // Puts something at the path under test; victim is a file outside the folder that no case may
    // change.
    std::function<void(const std::string& at, const std::string& victim)> plant;
    mode_t folderMode;
    int expected;  // 0 = opened, else the errno
    bool needsRoot;
  } cases[] = {
      {"a file of this user", [&](const std::string& at, const std::string&) { Write(at, "mine"); }, 0755, 0, false},
      {"a link to a file",
       [](const std::string& at, const std::string& v) { ASSERT_EQ(::symlink(v.c_str(), at.c_str()), 0); }, 0755, ELOOP,
       false},
      {"a link to nowhere",
       [](const std::string& at, const std::string& v) { ASSERT_EQ(::symlink((v + ".none").c_str(), at.c_str()), 0); },
       0755, ELOOP, false},
      {"a folder", [](const std::string& at, const std::string&) { ASSERT_EQ(::mkdir(at.c_str(), 0755), 0); }, 0755,
       EISDIR, false},
      {"a pipe", [](const std::string& at, const std::string&) { ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0); }, 0755,
       EPERM, false},
      {"another user's file in a private folder",
       [&](const std::string& at, const std::string&) {
         Write(at, "theirs");
         // The owner is neither this user nor the folder's owner, and 0755 grants the group no
         // write, so the group is not even considered.
         ASSERT_EQ(::chown(at.c_str(), 65534, 0), 0);
       },
       0755, EPERM, true},
      {"a file of the folder's group where the folder shares with its group",
       [&](const std::string& at, const std::string&) {
         Write(at, "shared");
         // The owner is foreign here too, but the folder has group 65534 and mode 02775, so the
         // matching group makes the file acceptable.
         ASSERT_EQ(::chown(at.c_str(), 65534, 65534), 0);
       },
       02775, 0, true},
      {"a file of this user that everyone may write",
       [&](const std::string& at, const std::string&) {
         Write(at, "mine");
         // The owner is right; the write bit for others alone causes the refusal.
         ASSERT_EQ(::chmod(at.c_str(), 0666), 0);
       },
       0755, EPERM, false},
      {"a file of the folder's group that everyone may write",
       [&](const std::string& at, const std::string&) {
         Write(at, "shared");
         ASSERT_EQ(::chown(at.c_str(), 65534, 65534), 0);
         ASSERT_EQ(::chmod(at.c_str(), 0666), 0);
       },
       02775, EPERM, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Giving a file to another user takes root, so these cases are left out otherwise.
    if (c.needsRoot && !root) continue;
    const std::string folder = Path("folder"), victim = Path("victim");
    std::filesystem::remove_all(folder);
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    if (root) {
      ASSERT_EQ(::chown(folder.c_str(), 0, 65534), 0);
    }
    // Set by chmod because the umask trims the mode given to mkdir.
    ASSERT_EQ(::chmod(folder.c_str(), c.folderMode), 0);
    Write(victim, "victim bytes");
    const std::string at = folder + "/file";
    c.plant(at, victim);
    // Asks for truncation on purpose: a refused file must keep its bytes, so the checks have to
    // come before the file is emptied.
    const int fd = OpenSharedFile(at.c_str(), O_RDWR | O_CREAT | O_TRUNC);
    EXPECT_EQ(fd >= 0 ? 0 : errno, c.expected);
    if (fd >= 0) ::close(fd);
    const int reading = OpenSharedFile(at.c_str(), O_RDONLY);  // must not wait for a writer of a pipe
    // Only success is compared, as the errno may differ: a folder opens read-only, where O_RDWR
    // gives EISDIR, and is then refused for not being a regular file.
    EXPECT_EQ(reading >= 0, c.expected == 0);
    if (reading >= 0) ::close(reading);
    EXPECT_EQ(Read(victim), "victim bytes");
    struct stat st;
    // Uses lstat() so that a planted link is not followed. Accepted files are left out because
    // O_TRUNC has emptied them.
    if (c.expected != 0 && ::lstat(at.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      EXPECT_GT(st.st_size, 0) << "refused, yet truncated";
    }
  }
}

// New files and folders are never writable by everyone and never lack the
// group write a folder that shares with its group passes on, whatever the
// umask; files only the users may open are no one else's.
TEST_F(SharedFileTest, NewFilesAndFoldersAreWritableByOthersOnlyWhereTheFolderShares) {
  // In the last row, umask 077 cuts the new file from 0664 to 0600. The group's 0060 is put back,
  // giving 0660, but read for others is not. The folder goes from 0775 to 0700 and then to 0770 in
  // the same way.
  struct Case {
    mode_t umask;
    mode_t parentMode;
    mode_t file, usersOnly, folder;
  } cases[] = {
      {0, 0755, 0644, 0600, 0755},   {0, 0775, 0664, 0660, 0775},   {0, 0777, 0664, 0660, 0775},
      {022, 0755, 0644, 0600, 0755}, {022, 0775, 0664, 0660, 0775}, {022, 02775, 0664, 0660, 02775},
      {077, 0775, 0660, 0660, 0770},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "umask " << std::oct << c.umask << ", parent " << c.parentMode);
    // The umask belongs to the whole process, so it is put back before the checks.
    const mode_t old = ::umask(c.umask);
    const std::string parent = Path("parent");
    std::filesystem::remove_all(parent);
    ASSERT_EQ(::mkdir(parent.c_str(), 0700), 0);
    // A separate chmod gives the parent its exact mode even under umask 077.
    ASSERT_EQ(::chmod(parent.c_str(), c.parentMode), 0);
    const std::string file = parent + "/new", usersOnly = parent + "/lock";
    const int fd = OpenSharedFile(file.c_str(), O_RDWR | O_CREAT);
    ASSERT_GE(fd, 0);
    ::close(fd);
    const int lock = OpenSharedFile(usersOnly.c_str(), O_RDWR | O_CREAT, FileReaders::kUsersOnly);
    ASSERT_GE(lock, 0);
    ::close(lock);
    ASSERT_TRUE(MakeSharedFolder((parent + "/sub").c_str()));
    // The second call meets EEXIST and must accept what is there.
    ASSERT_TRUE(MakeSharedFolder((parent + "/sub").c_str())) << "an existing folder is fine";
    ::umask(old);
    struct stat st;
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.file);
    ASSERT_EQ(::stat(usersOnly.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.usersOnly);
    ASSERT_EQ(::stat((parent + "/sub").c_str(), &st), 0);
    // The mask keeps the set-group-id bit in the comparison: under a 02775 parent the new folder
    // has to carry it too.
    EXPECT_EQ(st.st_mode & 07777, c.folder);
  }
  Write(Path("plain"), "x");
  // mkdir reports EEXIST for a plain file as well, so only the check for a folder tells the two
  // apart.
  EXPECT_FALSE(MakeSharedFolder(Path("plain").c_str()));
}

// A file this user made with a mode that is too open for what it is (an
// older build made every file 0644, the umask may have taken group write
// away) is given its mode when it is opened again.
TEST_F(SharedFileTest, AnExistingFileOfThisUserGetsTheModeOfWhatItIs) {
  // For users only in a 0775 folder, 0644 has 0004 too much and lacks 0020, which gives 0660. For
  // everyone in a 0755 folder, 0664 has 0020 too much, which gives 0644.
  struct Case {
    mode_t folderMode;
    FileReaders readers;
    mode_t before, after;
  } cases[] = {
      {0755, FileReaders::kUsersOnly, 0644, 0600}, {0755, FileReaders::kUsersOnly, 0640, 0600},
      {0775, FileReaders::kUsersOnly, 0664, 0660}, {0775, FileReaders::kUsersOnly, 0644, 0660},
      {0775, FileReaders::kEveryone, 0644, 0664},  {0755, FileReaders::kEveryone, 0644, 0644},
      {0755, FileReaders::kEveryone, 0664, 0644},  {0755, FileReaders::kUsersOnly, 0600, 0600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::oct << "folder " << c.folderMode << ", file " << c.before);
    const std::string folder = Path("folder");
    std::filesystem::remove_all(folder);
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(folder.c_str(), c.folderMode), 0);
    const std::string file = folder + "/file";
    Write(file, "x");
    ASSERT_EQ(::chmod(file.c_str(), c.before), 0);
    // Without O_CREAT, so only the repair of an existing file can produce the expected mode.
    const int fd = OpenSharedFile(file.c_str(), O_RDWR, c.readers);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ::close(fd);
    struct stat st;
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.after);
  }
}

}  // namespace
}  // namespace qhl
