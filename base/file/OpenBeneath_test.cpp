/*
 * Runs the beneath-a-folder calls on a scratch tree whose links lead from root/ to a sibling
 * folder outside/. Each test builds its own BeneathTree and starts from its root descriptor. The
 * two parameterized tests send one table through both OpenBeneath and the component walk, so the
 * two ways must agree on errno as well as on success. Tests that create or remove entries also
 * look into outside/ afterwards, since a wrong errno is not the only way a link could have been
 * followed.
 */
#include "base/file/OpenBeneath.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/file/testsupport/ScratchFolder.h"

namespace Corvanta::File {
namespace {

using testing::Exists;
using testing::ReadFileText;
using testing::ScratchFolder;

using OpenWay = int (*)(int, const char*, int, unsigned);

// root/ holds a real tree and links planted at every depth, each leading to outside/.
class BeneathTree {
 public:
  // Folders come before the files and links placed in them. A relative link is resolved from the
  // folder that holds it, so the targets gain one "../" per level: root/linkdir needs one to reach
  // outside/, root/dir/sub/linkdir needs three.
  BeneathTree() {
    mkdir((scratch_ / "root").c_str(), 0755);
    mkdir((scratch_ / "root/dir").c_str(), 0755);
    mkdir((scratch_ / "root/dir/sub").c_str(), 0755);
    mkdir((scratch_ / "outside").c_str(), 0755);
    scratch_.Write("root/dir/sub/file.txt", "inside");
    scratch_.Write("outside/secret.txt", "outside");
    Link("../outside", "root/linkdir");
    Link("../../outside", "root/dir/linkdir");
    Link("../../../outside", "root/dir/sub/linkdir");
    Link("dir/sub/file.txt", "root/linkfile");
    Link("../outside/secret.txt", "root/dir/linksecret");
    Link("../outside/absent.txt", "root/dangling");
    root_ = open((scratch_ / "root").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  // The body runs before scratch_ is destroyed, so the descriptor is closed while the tree still
  // stands.
  ~BeneathTree() {
    if (root_ >= 0) close(root_);
  }
  int root() const { return root_; }
  std::string operator/(const std::string& name) const { return scratch_ / name; }

 private:
  // symlink stores the target text without looking it up, which is what lets "dangling" point at a
  // file that does not exist.
  void Link(const char* target, const std::string& at) { EXPECT_EQ(symlink(target, (scratch_ / at).c_str()), 0); }
  ScratchFolder scratch_;
  int root_ = -1;
};

// A function pointer carries no default arguments, so calls through GetParam() must pass the mode
// that OpenBeneath would otherwise fill in.
class OpenBeneathTest : public ::testing::TestWithParam<OpenWay> {};

// The suffix follows the order of the values: index 0 is OpenBeneath, index 1 the walk. Where
// openat2 is turned away, OpenBeneath itself falls back to the walk, and "Kernel" then covers that
// path.
INSTANTIATE_TEST_SUITE_P(BothWays, OpenBeneathTest, ::testing::Values(&OpenBeneath, &internal::OpenBeneathByWalk),
                         [](const auto& info) { return std::string(info.index == 0 ? "Kernel" : "Walk"); });

// "dir/../dir/sub/file.txt" would end inside the root, yet it expects EXDEV: a ".." is refused
// from the text, before anything is opened. "linkfile" with O_PATH is the case where the open
// itself succeeds on the link and a later check has to turn it down.
TEST_P(OpenBeneathTest, LinksAndWaysOutAreRefusedAtEveryDepth) {
  BeneathTree tree;
  const struct {
    const char* path;
    int flags;
    int err;  // 0: opens
  } cases[] = {
      {"dir/sub/file.txt", O_RDONLY, 0},
      {"./dir//sub/./file.txt", O_RDONLY, 0},
      {"", O_RDONLY | O_DIRECTORY, 0},
      {".", O_RDONLY | O_DIRECTORY, 0},
      {"linkfile", O_RDONLY, ELOOP},
      {"linkfile", O_PATH, ELOOP},
      {"dir/linksecret", O_RDONLY, ELOOP},
      {"linkdir/secret.txt", O_RDONLY, ELOOP},
      {"dir/linkdir/secret.txt", O_RDONLY, ELOOP},
      {"dir/sub/linkdir/secret.txt", O_RDONLY, ELOOP},
      {"dir/sub/linkdir", O_RDONLY | O_DIRECTORY, ELOOP},
      {"../outside/secret.txt", O_RDONLY, EXDEV},
      {"dir/../../outside/secret.txt", O_RDONLY, EXDEV},
      {"dir/../dir/sub/file.txt", O_RDONLY, EXDEV},
      {"/etc/passwd", O_RDONLY, EXDEV},
      {"dir/sub/file.txt/more", O_RDONLY, ENOTDIR},
      {"dir/missing.txt", O_RDONLY, ENOENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Cleared so that an errno left by the previous case cannot satisfy this one.
    errno = 0;
    int fd = GetParam()(tree.root(), c.path, c.flags, 0666);
    if (c.err == 0) {
      ASSERT_GE(fd, 0) << std::strerror(errno);
      // No case passes O_CLOEXEC; the flag has to come from the function under test.
      EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
      close(fd);
    } else {
      EXPECT_EQ(fd, -1);
      EXPECT_EQ(errno, c.err) << std::strerror(errno);
      if (fd >= 0) close(fd);
    }
  }
}

// The two "dangling" cases differ by O_EXCL alone. With it the name counts as taken, link or not,
// and the result is EEXIST; without it the open gets as far as the link and fails with ELOOP.
TEST_P(OpenBeneathTest, NewFilesNeverLandThroughALink) {
  BeneathTree tree;
  const int create = O_WRONLY | O_CREAT | O_EXCL;
  const struct {
    const char* path;
    int flags;
    int err;
    // Relative to the scratch folder, whereas path is relative to root/. Null where the file
    // exists beforehand; the contents are compared after the loop instead.
    const char* mustNotExist;
  } cases[] = {
      {"dangling", create, EEXIST, "outside/absent.txt"},
      {"dangling", O_WRONLY | O_CREAT | O_TRUNC, ELOOP, "outside/absent.txt"},
      {"dir/linksecret", O_WRONLY | O_CREAT | O_TRUNC, ELOOP, nullptr},
      {"linkdir/new.txt", create, ELOOP, "outside/new.txt"},
      {"dir/sub/linkdir/new.txt", create, ELOOP, "outside/new.txt"},
      {"dir/sub/file.txt", create, EEXIST, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    errno = 0;
    int fd = GetParam()(tree.root(), c.path, c.flags, 0644);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(errno, c.err) << std::strerror(errno);
    if (fd >= 0) close(fd);
    if (c.mustNotExist) {
      EXPECT_FALSE(Exists(tree / c.mustNotExist));
    }
  }
  // The O_TRUNC case on linksecret would have emptied this file had the link been followed.
  EXPECT_EQ(ReadFileText(tree / "outside/secret.txt"), "outside");
  EXPECT_EQ(ReadFileText(tree / "root/dir/sub/file.txt"), "inside");

  // The same flags succeed on a free name in a real folder, so the refusals above are not due to
  // the flags.
  int fd = GetParam()(tree.root(), "dir/sub/new.txt", create, 0644);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  EXPECT_EQ(write(fd, "n", 1), 1);
  close(fd);
  EXPECT_EQ(ReadFileText(tree / "root/dir/sub/new.txt"), "n");
}

// The folder is held as O_PATH, which is enough to serve as the base of openat. "sub/file.txt"
// exists but expects EINVAL, because a name with a separator is refused before any system call.
TEST(OpenEntryBeneathTest, OpensOneEntryAndNeverWhatALinkNames) {
  BeneathTree tree;
  int dir = OpenBeneath(tree.root(), "dir", O_PATH | O_DIRECTORY);
  ASSERT_GE(dir, 0);
  struct Case {
    const char* name;
    int flags;
    int error;  // 0: opens
  } cases[] = {
      {"sub", O_PATH | O_DIRECTORY, 0},
      {"linkdir", O_PATH | O_DIRECTORY, ELOOP},
      {"linkdir", O_RDONLY, ELOOP},
      {"linksecret", O_WRONLY | O_APPEND, ELOOP},
      {"linksecret", O_WRONLY | O_CREAT | O_EXCL, EEXIST},
      {"..", O_PATH | O_DIRECTORY, EXDEV},
      {"sub/file.txt", O_RDONLY, EINVAL},
      {"", O_RDONLY, EINVAL},
      {".", O_RDONLY, EINVAL},
      {"absent", O_RDONLY, ENOENT},
  };
  for (const Case& c : cases) {
    errno = 0;
    int fd = OpenEntryBeneath(dir, c.name, c.flags);
    if (c.error == 0) {
      EXPECT_GE(fd, 0) << c.name << " " << strerror(errno);
      EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << c.name;
    } else {
      EXPECT_EQ(fd, -1) << c.name;
      EXPECT_EQ(errno, c.error) << c.name << " " << strerror(errno);
    }
    if (fd >= 0) close(fd);
  }
  int created = OpenEntryBeneath(dir, "new.txt", O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(created, 0);
  close(created);
  EXPECT_TRUE(Exists(tree / "root/dir/new.txt"));
  EXPECT_EQ(ReadFileText(tree / "outside/secret.txt"), "outside");
  close(dir);
}

// Links are refused in the folders leading to the entry, not in the entry itself:
// "dir/sub/linkdir" opens dir/sub and hands back "linkdir" unopened.
TEST(OpenParentBeneathTest, GivesTheFolderOfTheEntryAndItsName) {
  BeneathTree tree;
  std::string leaf;
  int parent = OpenParentBeneath(tree.root(), "dir/sub/linkdir", &leaf);
  ASSERT_GE(parent, 0) << std::strerror(errno);
  EXPECT_EQ(leaf, "linkdir");
  // The entry named is the link itself: removing it leaves what it names alone.
  EXPECT_EQ(unlinkat(parent, leaf.c_str(), 0), 0);
  EXPECT_FALSE(Exists(tree / "root/dir/sub/linkdir"));
  EXPECT_EQ(ReadFileText(tree / "outside/secret.txt"), "outside");
  // Readable, so a rename into it can be made durable.
  EXPECT_EQ(fsync(parent), 0);
  close(parent);

  // With a single component the parent path is empty, which opens the root folder again. The
  // result is a separate descriptor, so closing it leaves tree.root() usable.
  parent = OpenParentBeneath(tree.root(), "top.txt", &leaf);
  ASSERT_GE(parent, 0);
  EXPECT_EQ(leaf, "top.txt");
  close(parent);

  const struct {
    const char* path;
    int err;
  } refused[] = {{"linkdir/secret.txt", ELOOP}, {"dir/linkdir/x", ELOOP}, {"", EINVAL}, {"../x", EXDEV}};
  for (const auto& c : refused) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(OpenParentBeneath(tree.root(), c.path, &leaf), -1);
    EXPECT_EQ(errno, c.err);
  }
}

TEST(CreateDirectoriesBeneathTest, MakesMissingFoldersAndNeverOneThroughALink) {
  BeneathTree tree;
  EXPECT_TRUE(CreateDirectoriesBeneath(tree.root(), "a/b/c", 0755));
  struct stat st;
  // lstat, so that a link to a folder would not pass for a folder.
  ASSERT_EQ(lstat((tree / "root/a/b/c").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // A second run meets EEXIST at each component and must still succeed, as each one is a folder.
  EXPECT_TRUE(CreateDirectoriesBeneath(tree.root(), "a/b/c", 0755));
  EXPECT_TRUE(CreateDirectoriesBeneath(tree.root(), "dir/sub/d", 0755));

  // mkdirat answers EEXIST for "dangling" and for file.txt; stepping into the entry then tells
  // them apart as ELOOP and ENOTDIR. The last two paths are refused from their text, before any
  // folder is made.
  const struct {
    const char* path;
    int err;
  } refused[] = {
      {"linkdir/made", ELOOP},    {"dir/linkdir/made", ELOOP}, {"dir/sub/linkdir/made", ELOOP},
      {"dir/sub/linkdir", ELOOP}, {"dangling", ELOOP},         {"dir/sub/file.txt/made", ENOTDIR},
      {"../outside/made", EXDEV}, {"/tmp/made", EXDEV},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.path);
    errno = 0;
    EXPECT_FALSE(CreateDirectoriesBeneath(tree.root(), c.path, 0755));
    EXPECT_EQ(errno, c.err) << std::strerror(errno);
  }
  EXPECT_FALSE(Exists(tree / "outside/made"));
  EXPECT_FALSE(Exists(tree / "outside/absent.txt"));
}

}  // namespace
}  // namespace Corvanta::File
