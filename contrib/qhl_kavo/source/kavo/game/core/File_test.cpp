/*
 * Exercises the local file tree, the interface defaults behind it, the named option bits and the
 * directory copy, remove and resolve helpers against real files in a temporary directory. The tree
 * tests share a fixture whose tree is rooted at that directory, so a test can prepare or check
 * files behind the tree's back and compare the two views. Expected failures are pinned down to the
 * exact error code, and often to whether a log line appears. Tests that need a device, a mount or
 * dropped privileges skip themselves when the system does not provide it.
 */
#include "kavo/File.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string>

#include "kavo/DirectoryTree.h"
#include "kavo/FileOptions.h"
#include "kavo/testsupport/DeepTree.h"
#include "kavo/testsupport/LogCapture.h"
#include "kavo/testsupport/TempDir.h"

namespace kavo {
namespace {

// Probes the first 1024 descriptor numbers; fcntl with F_GETFD fails on a closed one, so the sum
// is the number open. Only the difference between two calls matters, since the test runner holds
// some of its own.
int OpenDescriptors() {
  int n = 0;
  for (int fd = 0; fd < 1024; ++fd) n += fcntl(fd, F_GETFD) != -1;
  return n;
}

class FileTreeTest : public ::testing::Test {
 protected:
  // ASSERT here makes a failed Create stop the test before its body can use an empty tree_.
  void SetUp() override { ASSERT_EQ(FileTree::Create(tree_, {dir_.path().c_str(), false}), E_SUCCESS); }
  test::TempDir dir_;
  Corvanta::Lock::RefPtr<IFileTree> tree_;
};

TEST_F(FileTreeTest, OpenMissingIsNotFoundAndSilent) {
  test::LogCapture log;
  Corvanta::Lock::RefPtr<IFile> f;
  EXPECT_EQ(tree_->OpenFile(f, Path("missing"), OPEN_READ), E_NOT_FOUND);
  // OPEN_CREATE makes the file but not its parent, so a missing directory is still E_NOT_FOUND.
  // Neither miss may log, because callers can probe for files this way.
  EXPECT_EQ(tree_->OpenFile(f, Path("nodir/x"), OPEN_WRITE | OPEN_CREATE), E_NOT_FOUND);
  EXPECT_EQ(log.Count(), 0u);
  EXPECT_FALSE(f);
}

TEST_F(FileTreeTest, ReadWriteSeekAndClose) {
  Corvanta::Lock::RefPtr<IFile> f;
  ASSERT_EQ(tree_->OpenFile(f, Path("a.bin"), OPEN_READ_WRITE | OPEN_CREATE), E_SUCCESS);
  EXPECT_FALSE(f->IsWritable());  // files made by Open are flagged read-only...
  size_t n = 5;
  EXPECT_EQ(f->Write("hello", n), E_SUCCESS);  // ...yet write
  EXPECT_EQ(n, 5u);
  EXPECT_EQ(f->Tell(), 5u);
  // The offset goes in relative to the origin and comes back as the absolute position. Origin 0
  // counts from the start and 2 from the end, so -2 on this five-byte file gives 3; origin 3 is
  // refused.
  int64_t off = 1;
  EXPECT_EQ(f->Seek(off, 0), E_SUCCESS);
  EXPECT_EQ(off, 1);
  char buf[16];
  // The size argument is the capacity on entry and the bytes read on return. Four bytes remain
  // after the seek to 1, so a short read is still a success.
  n = sizeof buf;
  EXPECT_EQ(f->Read(buf, n), E_SUCCESS);
  EXPECT_EQ(std::string(buf, n), "ello");
  n = sizeof buf;
  // Reading at the end also succeeds, with a count of 0; callers must look at the count to notice
  // the end.
  EXPECT_EQ(f->Read(buf, n), E_SUCCESS);  // end of file
  EXPECT_EQ(n, 0u);
  off = -2;
  EXPECT_EQ(f->Seek(off, 2), E_SUCCESS);
  EXPECT_EQ(off, 3);
  EXPECT_EQ(f->Seek(off, 3), E_INVALID_ARGUMENT);
  FileInfo info;
  EXPECT_EQ(f->GetInfo(info), E_SUCCESS);
  EXPECT_EQ(info.flags, FI_TIME_VALID | FI_SIZE_VALID);
  EXPECT_EQ(info.size, 5u);
  EXPECT_EQ(info.modificationTime % 1000000, 0u);
  uint64_t size = 0;
  EXPECT_EQ(f->GetSize(size), E_SUCCESS);
  EXPECT_EQ(size, 5u);
  EXPECT_STREQ(f->GetName(), "a.bin");

  EXPECT_EQ(f->Close(), E_SUCCESS);
  // A second Close must be harmless. After it, calls that need the descriptor report
  // E_INVALID_ARGUMENT, and Tell falls back to 0.
  EXPECT_EQ(f->Close(), E_SUCCESS);
  n = 4;
  EXPECT_EQ(f->Read(buf, n), E_INVALID_ARGUMENT);
  EXPECT_EQ(f->Write("x", n), E_INVALID_ARGUMENT);
  EXPECT_EQ(f->Seek(off, 0), E_INVALID_ARGUMENT);
  EXPECT_EQ(f->GetInfo(info), E_INVALID_ARGUMENT);
  EXPECT_EQ(f->Tell(), 0u);
}

TEST_F(FileTreeTest, ReleasingWithoutCloseFreesTheDescriptor) {
  dir_.WriteFile("x", "data");
  int before = OpenDescriptors();
  // Each round uses three ways of opening a file, and f is dropped without Close on purpose. A
  // leak in one of them would leave the final count about 50 too high, which small changes
  // elsewhere could not hide.
  for (int i = 0; i < 50; ++i) {
    Corvanta::Lock::RefPtr<IFile> f;
    ASSERT_EQ(tree_->OpenFile(f, Path("x"), OPEN_READ), E_SUCCESS);
    std::unique_ptr<uint8_t[]> buf;
    uint32_t size = 0;
    ASSERT_EQ(tree_->ReadFileAlloc(Path("x"), buf, size), E_SUCCESS);
    ASSERT_EQ(std::string(reinterpret_cast<char*>(buf.get()), size), "data");
    char small[8];
    size_t n = sizeof small;
    ASSERT_EQ(tree_->ReadFile(Path("x"), small, n), E_SUCCESS);
  }
  EXPECT_EQ(OpenDescriptors(), before);
}

TEST_F(FileTreeTest, WriteReportsDiskFullWithTrueCount) {
  // On Linux, /dev/full accepts an open but fails each write with ENOSPC, which gives a full disk
  // without filling one.
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  Corvanta::Lock::RefPtr<IFileTree> dev;
  ASSERT_EQ(FileTree::Create(dev, {"/dev", false}), E_SUCCESS);
  Corvanta::Lock::RefPtr<IFile> f;
  ASSERT_EQ(dev->OpenFile(f, Path("full"), OPEN_WRITE), E_SUCCESS);
  size_t n = 100;
  EXPECT_EQ(f->Write(std::string(100, 'x').data(), n), E_DISK_FULL);
  // The requested 100 must be replaced by the number of bytes that really went out, even on
  // failure.
  EXPECT_EQ(n, 0u);
}

TEST_F(FileTreeTest, WriteLoopsOverShortWrites) {
  // A pipe takes at most its capacity per call when non-blocking is off; with a
  // reader draining it, a large write goes through several calls.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // One MiB is well above the default Linux pipe capacity of 64 KiB, so the writer has to wait for
  // the reader along the way.
  std::string big(1 << 20, 'z');
  pid_t child = fork();
  if (child == 0) {
    // The child must drop its copy of the write end, or its read loop would never see the end of
    // the stream.
    close(fds[1]);
    char buf[4096];
    size_t total = 0;
    for (ssize_t r; (r = read(fds[0], buf, sizeof buf)) > 0;) total += r;
    // _exit leaves without running the parent's test teardown or flushing its buffered output a
    // second time. The exit status carries the verdict on the byte count.
    _exit(total == big.size() ? 0 : 1);
  }
  close(fds[0]);
  // The File takes over the write end; closing it further down is what ends the child's loop.
  Corvanta::Lock::RefPtr<IFile> f(new File(fds[1], "pipe", false));
  size_t n = big.size();
  EXPECT_EQ(f->Write(big.data(), n), E_SUCCESS);
  EXPECT_EQ(n, big.size());
  // This has to come before waitpid: the child reads until the last write end is closed, so
  // waiting first would hang both processes.
  f->Close();
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(FileTreeTest, PathMapping) {
  // MapPath only builds the native name, so /data need not exist. An empty path gives the root
  // without a trailing slash, and an escaped slash (#2f#) stays escaped instead of becoming a
  // separator. Dot components are refused in plain and in escaped form (#2e2e#), even where the
  // path would climb back under the root.
  FileTree tree("/data", true);
  char native[kMaxNativePath + 1];
  struct Case {
    const char* path;
    bool ok;
    const char* native;
  } cases[] = {
      {"a/b", true, "/data/a/b"},   {"a:b", true, "/data/a:b"}, {"", true, "/data"}, {"x#2f#y", true, "/data/x#2f#y"},
      {"../etc/passwd", false, ""}, {"a/../../x", false, ""},   {"./a", false, ""},  {"#2e2e#/x", false, ""},
      {"a/:b", false, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tree.MapPath(Path(c.path), native), c.ok) << c.path;
    if (c.ok) {
      EXPECT_STREQ(native, c.native) << c.path;
    }
  }
  test::LogCapture log;
  // A root of 1000 characters, a separator and 30 more make 1031, too long for the native buffer.
  // The mapping must fail and log, not return a shortened path.
  FileTree deep(std::string(1000, 'r'), true);
  EXPECT_FALSE(deep.MapPath(Path(std::string(30, 'p').c_str()), native));
  EXPECT_TRUE(log.Has(crv::log::LEVEL_ERROR, "File", "path too long on Open()"));
}

TEST_F(FileTreeTest, DotDotNeverLeavesTheRoot) {
  dir_.MakeDir("inner");
  dir_.WriteFile("secret", "s");
  Corvanta::Lock::RefPtr<IFileTree> inner;
  // The subtree is rooted at inner, so "../secret" names a file that really exists one level up.
  // The refusals below therefore come from the path check and not from a missing file.
  ASSERT_EQ(tree_->OpenSubtree(inner, Path("inner"), SUBTREE_READ | SUBTREE_WRITE), E_SUCCESS);
  Corvanta::Lock::RefPtr<IFile> f;
  EXPECT_EQ(inner->OpenFile(f, Path("../secret"), OPEN_READ), E_INVALID_ARGUMENT);
  FileInfo info;
  EXPECT_EQ(inner->GetInfo(info, Path("..")), E_INVALID_ARGUMENT);
  EXPECT_EQ(inner->DeleteFile(Path("../secret")), E_INVALID_ARGUMENT);
  // Rename has two paths, and the destination needs the same check as the source; here only the
  // second one climbs out.
  EXPECT_EQ(inner->Rename(Path("x"), Path("../y")), E_INVALID_ARGUMENT);
  EXPECT_EQ(dir_.ReadFile("secret"), "s");
}

TEST_F(FileTreeTest, SubtreeCreation) {
  Corvanta::Lock::RefPtr<IFileTree> sub;
  // Creating the directory does not make the returned tree writable: that depends on SUBTREE_WRITE
  // alone.
  EXPECT_EQ(tree_->OpenSubtree(sub, Path("d"), SUBTREE_READ | SUBTREE_CREATE), E_SUCCESS);
  EXPECT_FALSE(sub->IsWritable());
  // Creating is idempotent. An existing directory is simply opened, unless SUBTREE_EXCLUSIVE turns
  // it into E_EXISTS.
  EXPECT_EQ(tree_->OpenSubtree(sub, Path("d"), SUBTREE_READ | SUBTREE_CREATE), E_SUCCESS);
  EXPECT_EQ(tree_->OpenSubtree(sub, Path("d"), SUBTREE_WRITE | SUBTREE_CREATE | SUBTREE_EXCLUSIVE), E_EXISTS);
  // Flags that ask for neither reading nor writing are an error, even though the directory exists.
  EXPECT_EQ(tree_->OpenSubtree(sub, Path("d"), 0), E_INVALID_ARGUMENT);
  ASSERT_EQ(tree_->OpenSubtree(sub, Path("d"), SUBTREE_WRITE), E_SUCCESS);
  EXPECT_TRUE(sub->IsWritable());
  Corvanta::Lock::RefPtr<IFile> f;
  ASSERT_EQ(sub->OpenFile(f, Path("in"), OPEN_WRITE | OPEN_CREATE), E_SUCCESS);
  f->Close();
  // The file was made through the subtree but is looked up from the parent, which shows that both
  // map to the same place on disk.
  EXPECT_TRUE(tree_->IsFile(Path("d/in")));
  dir_.WriteFile("plain", "");
  EXPECT_EQ(tree_->OpenSubtree(sub, Path("plain"), SUBTREE_READ), E_NOT_DIRECTORY);
  EXPECT_EQ(tree_->OpenSubtree(sub, Path("none"), SUBTREE_READ), E_NOT_FOUND);
  Corvanta::Lock::RefPtr<IFileTree> ro;
  // A read-only tree over the same directory must refuse to create, and must say so in the log
  // with the path in question.
  ASSERT_EQ(FileTree::Create(ro, {dir_.path().c_str(), true}), E_SUCCESS);
  test::LogCapture log;
  EXPECT_EQ(ro->OpenSubtree(sub, Path("e"), SUBTREE_READ | SUBTREE_CREATE), E_ACCESS_DENIED);
  EXPECT_TRUE(log.Contains("failed attempt to create a subdirectory 'e' in a read-only file tree"));
}

TEST_F(FileTreeTest, InfoDeleteRename) {
  dir_.WriteFile("f", "12345");
  dir_.MakeDir("sub");
  FileInfo info;
  // An arbitrary marker: GetInfo must leave fields it has no value for as the caller set them.
  info.entryIndex = 77;
  ASSERT_EQ(tree_->GetInfo(info, Path("f")), E_SUCCESS);
  EXPECT_EQ(info.size, 5u);
  EXPECT_FALSE(info.isDirectory);
  EXPECT_EQ(info.entryIndex, 77u);  // untouched
  EXPECT_TRUE(tree_->IsDirectory(Path("sub")));
  EXPECT_FALSE(tree_->Exists(Path("nothing")));
  EXPECT_EQ(tree_->Rename(Path("f"), Path("g")), E_SUCCESS);
  test::LogCapture log;
  // The first rename took f away, so the same source now fails. Unlike a missing file in OpenFile
  // or DeleteFile, this failure is logged.
  EXPECT_EQ(tree_->Rename(Path("f"), Path("h")), E_NOT_FOUND);
  EXPECT_TRUE(log.Contains("failed to rename file '"));
  // Remembers the count after the rename error, so the check below shows that deleting, even a
  // missing file, adds nothing.
  size_t logged = log.Count();
  EXPECT_EQ(tree_->DeleteFile(Path("g")), E_SUCCESS);
  EXPECT_EQ(tree_->DeleteFile(Path("g")), E_NOT_FOUND);
  EXPECT_EQ(log.Count(), logged);
  // Deleting directories is not offered by this tree, so sub survives and can serve the next
  // check, where reading a directory as a file is refused.
  EXPECT_EQ(tree_->DeleteDirectory(Path("sub")), E_UNSUPPORTED_QUERY_TYPE);
  std::unique_ptr<uint8_t[]> buf;
  uint32_t size;
  EXPECT_EQ(tree_->ReadFileAlloc(Path("sub"), buf, size), E_IS_DIRECTORY);
}

TEST_F(FileTreeTest, PermissionMappingDiffersByCall) {
  dir_.WriteFile("locked", "x");
  chmod((dir_ / "locked").c_str(), 0);
  dir_.MakeDir("closed");
  dir_.WriteFile("closed/in", "x");
  chmod((dir_ / "closed").c_str(), 0);
  // The child below may run as another user, who needs search permission on the temporary
  // directory to reach the entries at all.
  chmod(dir_.path().c_str(), 0755);
  // Root reads anything: check as an unprivileged user in a child process.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group has to go first: once the user id is given up, the process may no longer change
    // its group. Exit code 2 means that privileges could not be dropped, as opposed to 1 for a
    // wrong result.
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(2);
    Corvanta::Lock::RefPtr<IFile> f;
    FileInfo info;
    // The same EACCES comes back as E_IO_ERROR from opening and as E_ACCESS_DENIED from GetInfo.
    // Callers may depend on either, so the difference is pinned here.
    bool ok = tree_->OpenFile(f, Path("locked"), OPEN_READ) == E_IO_ERROR &&  // EACCES on open
              tree_->GetInfo(info, Path("closed/in")) == E_ACCESS_DENIED;     // EACCES on stat
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  // Restored before the first check that could leave the test, so the directory is not left closed
  // to whoever cleans up.
  chmod((dir_ / "closed").c_str(), 0700);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "cannot drop privileges";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(FileTreeTest, ListingYieldsEveryEntry) {
  dir_.WriteFile("one", "1");
  dir_.MakeDir("two");
  // This name is one that a Path cannot hold, though the file system accepts it.
  dir_.WriteFile(std::string(64, 'n'), "");
  Corvanta::Lock::RefPtr<IFileIterator> it;
  ASSERT_EQ(tree_->List(it, Path(""), 0), E_SUCCESS);
  std::set<std::string> names, dirs;
  int tooLong = 0;
  for (; !it->IsEnd(); it->Next()) {
    Path name;
    Error e = it->GetName(name);
    // The entry is reported as an error on GetName alone. The iterator stays usable, so a listing
    // can skip the name and go on.
    if (e == E_INSUFFICIENT_CAPACITY) {
      ++tooLong;
      continue;
    }
    ASSERT_EQ(e, E_SUCCESS);
    names.insert(name.ToString());
    if (it->IsDirectory()) dirs.insert(name.ToString());
    FileInfo info;
    ASSERT_EQ(it->GetInfo(info), E_SUCCESS);
  }
  // The listing passes on "." and "..", so a caller that walks down a tree has to filter them out
  // or it will never finish.
  EXPECT_EQ(names, (std::set<std::string>{".", "..", "one", "two"}));
  EXPECT_EQ(dirs, (std::set<std::string>{".", "..", "two"}));
  EXPECT_EQ(tooLong, 1);
  Path name;
  // Past the end, GetName says E_END while Next still succeeds. A loop must therefore test IsEnd
  // and not the result of Next.
  EXPECT_EQ(it->GetName(name), E_END);
  EXPECT_EQ(it->Next(), E_SUCCESS);
  test::LogCapture log;
  EXPECT_EQ(tree_->List(it, Path("one"), 0), E_NOT_DIRECTORY);
  EXPECT_EQ(tree_->List(it, Path("zzz"), 0), E_NOT_FOUND);
  EXPECT_TRUE(log.Contains("error listing directory '"));
}

TEST_F(FileTreeTest, InterfaceDefaultsOverAPlainTree) {
  // A minimal tree that only opens files: GetInfo and OpenSubtree come from
  // the interface's defaults.
  struct OpenOnly : IFileTree {
    Corvanta::Lock::RefPtr<IFileTree> real;
    bool IsWritable() override { return true; }
    Error OpenFile(Corvanta::Lock::RefPtr<IFile>& out, const Path& p, uint32_t mode) override {
      // Stands for a tree that can only tell a directory by refusing to open it; the default
      // GetInfo has to turn this error into an answer.
      if (p.ToString() == "dir") return E_IS_DIRECTORY;
      return real->OpenFile(out, p, mode);
    }
    Error List(Corvanta::Lock::RefPtr<IFileIterator>&, const Path&, uint32_t) override {
      return E_UNSUPPORTED_QUERY_TYPE;
    }
    Error DeleteFile(const Path&) override { return E_UNSUPPORTED_QUERY_TYPE; }
    Error DeleteDirectory(const Path&) override { return E_UNSUPPORTED_QUERY_TYPE; }
    Error Rename(const Path&, const Path&) override { return E_UNSUPPORTED_QUERY_TYPE; }
  };
  Corvanta::Lock::RefPtr<OpenOnly> t(new OpenOnly);
  t->real = tree_;
  dir_.WriteFile("f", "abc");
  FileInfo info;
  // Filled with junk so that the check below proves the default clears the flags for a directory,
  // where neither size nor time is known.
  info.flags = 0xff;
  ASSERT_EQ(t->GetInfo(info, Path("dir")), E_SUCCESS);
  EXPECT_TRUE(info.isDirectory);
  EXPECT_EQ(info.flags, 0u);
  // For a file the default opens it through the wrapped tree and asks the file itself, hence the
  // real size of 3.
  ASSERT_EQ(t->GetInfo(info, Path("f")), E_SUCCESS);
  EXPECT_EQ(info.size, 3u);
  Corvanta::Lock::RefPtr<IFileTree> sub;
  EXPECT_EQ(t->OpenSubtree(sub, Path("f"), SUBTREE_READ), E_NOT_DIRECTORY);
  // Succeeds although OpenOnly has no subtree support of its own: the default wraps the tree in a
  // proxy with a path prefix.
  EXPECT_EQ(t->OpenSubtree(sub, Path("dir"), SUBTREE_READ), E_SUCCESS);
  test::LogCapture log;
  char buf[4];
  size_t n = sizeof buf;
  EXPECT_EQ(t->ReadFile(Path("gone"), buf, n), E_NOT_FOUND);
  // The channel is that of the interface and not "File", which shows that the message comes from
  // the shared ReadFile.
  EXPECT_TRUE(log.Has(crv::log::LEVEL_ERROR, "IFileTree", "error opening file 'gone' for reading: E_NOT_FOUND"));
}

TEST(FileOptionsTest, RegistryHandsOutBits) {
  EXPECT_EQ(kRandomAccessOption, 0x2u);
  EXPECT_EQ(kShortReadOption, 0x4u);
  EXPECT_EQ(kResidentOnlyOption, 0x8u);
  EXPECT_EQ(FileOptionNames::GetMask("short-read"), 0x4u);
  // The actual bit depends on what was registered earlier in the process, so the test only
  // requires that the same name gets the same bit again.
  uint64_t m = FileOptionNames::GetMask("test-option");
  EXPECT_EQ(FileOptionNames::GetMask("test-option"), m);
  EXPECT_TRUE(FileOptionNames::IsSet(m | 1, "test-option"));
  // An unknown name reads as not set even when all 64 bits are on; asking must not match some
  // other option's bit.
  EXPECT_FALSE(FileOptionNames::IsSet(~0ull, "never-registered"));
}

// Bits live in a uint64_t, so there is room for 64 names. Seventy new ones pass that limit
// whatever was registered before. The death test runs in a child process, so these names do not
// use up the registry for other tests.
TEST(FileOptionsDeathTest, SixtyFifthNameAborts) {
  EXPECT_DEATH(
      {
        uint64_t seen = 0;
        for (int i = 0; i < 70; ++i) seen |= FileOptionNames::GetMask(("opt" + std::to_string(i)).c_str());
        (void)seen;
      },
      "");
}

TEST(FileOptionsTest, ScopedOptionsRestore) {
  struct Opts : File {
    // Built on descriptor -1 since no input or output takes place; the options are kept in a plain
    // field where the test can see them.
    Opts() : File(-1, "o", true) {}
    void SetOptions(const uint64_t& o) override { options = o; }
    uint64_t GetOptions() override { return options; }
    uint64_t options = 0x10;
  };
  Corvanta::Lock::RefPtr<Opts> f(new Opts);
  {
    // The scope adds its bit to those already set, 0x10 | 0x4 = 0x14, and its end must bring back
    // exactly 0x10.
    ScopedIFileOptions scoped(f.Get(), kShortReadOption);
    EXPECT_EQ(f->options, 0x14u);
  }
  EXPECT_EQ(f->options, 0x10u);
}

class DirectoryTreeTest : public ::testing::Test {
 protected:
  test::TempDir dir_;
};

TEST_F(DirectoryTreeTest, CopyKeepsLinksAsLinks) {
  dir_.MakeDir("src");
  dir_.MakeDir("src/sub");
  dir_.WriteFile("src/sub/f", std::string(200000, 'q'));
  dir_.WriteFile("src/g", "g");
  ASSERT_EQ(symlink("..", (dir_ / "src/sub/up").c_str()), 0);  // a loop if followed
  ASSERT_EQ(symlink("g", (dir_ / "src/link").c_str()), 0);
  EXPECT_TRUE(CopyDirectoryTree((dir_ / "src").c_str(), (dir_ / "dst").c_str()));
  EXPECT_EQ(dir_.ReadFile("dst/sub/f"), std::string(200000, 'q'));
  EXPECT_EQ(dir_.ReadFile("dst/g"), "g");
  struct stat st;
  // lstat looks at the link itself; stat would follow it and report a directory, hiding whether
  // the copy kept the link.
  ASSERT_EQ(lstat((dir_ / "dst/sub/up").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  char target[64] = {};
  // readlink writes no terminator. The zeroed array and the size reduced by one guarantee that
  // target ends in a null character.
  ASSERT_GT(readlink((dir_ / "dst/link").c_str(), target, sizeof target - 1), 0);
  EXPECT_STREQ(target, "g");
  EXPECT_FALSE(CopyDirectoryTree((dir_ / "none").c_str(), (dir_ / "dst2").c_str()));
  EXPECT_FALSE(CopyFile((dir_ / "none").c_str(), (dir_ / "x").c_str()));
}

TEST_F(DirectoryTreeTest, RemoveLeavesLinkTargets) {
  dir_.MakeDir("outside");
  dir_.WriteFile("outside/keep", "k");
  dir_.MakeDir("victim");
  dir_.MakeDir("victim/d");
  dir_.WriteFile("victim/d/f", "f");
  // An absolute link out of the tree. Removal must unlink it as an entry; going through it would
  // delete outside/keep.
  ASSERT_EQ(symlink((dir_ / "outside").c_str(), (dir_ / "victim/link").c_str()), 0);
  EXPECT_TRUE(RemoveDirectoryTree((dir_ / "victim").c_str()));
  struct stat st;
  EXPECT_NE(lstat((dir_ / "victim").c_str(), &st), 0);
  EXPECT_EQ(dir_.ReadFile("outside/keep"), "k");
  // The tree is already gone, and removing a missing tree counts as failure, not as nothing to do.
  EXPECT_FALSE(RemoveDirectoryTree((dir_ / "victim").c_str()));
  // Nor is a link given as the tree followed.
  ASSERT_EQ(symlink((dir_ / "outside").c_str(), (dir_ / "via").c_str()), 0);
  EXPECT_FALSE(RemoveDirectoryTree((dir_ / "via").c_str()));
  EXPECT_EQ(dir_.ReadFile("outside/keep"), "k");
}

// Lowers the process's descriptor limit so that only `spare` more can be open at once.
class FewDescriptors {
 public:
  // Walks up from descriptor 0 until enough free numbers have been passed; the limit becomes one
  // past the last of them. With 0 to 2 open and spare 8, it stops at 11, leaving 3 to 10 free.
  // Gaps between open descriptors count too, since new ones take the lowest free number.
  explicit FewDescriptors(int spare) {
    getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = 0;
    for (int free = 0; free < spare; ++lowered.rlim_cur)
      if (fcntl(static_cast<int>(lowered.rlim_cur), F_GETFD) == -1) ++free;
    setrlimit(RLIMIT_NOFILE, &lowered);
  }
  // Only the soft limit was lowered, so an unprivileged process may raise it again up to the
  // unchanged hard limit.
  ~FewDescriptors() { setrlimit(RLIMIT_NOFILE, &saved_); }
  // A copy would restore the limit at its own end, while the first object still relies on the
  // lowered one.
  FewDescriptors(const FewDescriptors&) = delete;
  FewDescriptors& operator=(const FewDescriptors&) = delete;

 private:
  rlimit saved_;
};

TEST_F(DirectoryTreeTest, RemoveReachesEveryDepthAndLeavesWhatLinksNameOutside) {
  dir_.MakeDir("outside");
  dir_.WriteFile("outside/keep", "k");
  const struct {
    const char* name;
    int depth;
    size_t nameLength;
    // The longest path built must exceed this, so that a case cannot quietly stop testing what its
    // name says. For instance, 24 levels of 200-character names come to over 4800 bytes.
    size_t pathsPast;
  } cases[] = {
      {"paths past 1023 bytes", 6, 200, 1023},
      {"paths past 4096 bytes", 24, 200, 4096},
      // More levels than the process may hold descriptors.
      {"thousands of levels", 2100, 1, 4096},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string victim = dir_ / c.name;
    ASSERT_EQ(mkdir(victim.c_str(), 0777), 0);
    ASSERT_GT(test::MakeDeepTree(victim, c.depth, c.nameLength, dir_ / "outside"), c.pathsPast);
    {
      // Limits only the removal. The block ends before the checks, so that they and the later
      // cases can open files as usual.
      FewDescriptors few(8);
      EXPECT_TRUE(RemoveDirectoryTree(victim.c_str()));
    }
    struct stat st;
    EXPECT_NE(lstat(victim.c_str(), &st), 0);
    EXPECT_EQ(dir_.ReadFile("outside/keep"), "k");
  }
}

TEST_F(DirectoryTreeTest, RemoveStaysOnTheMountOfItsTree) {
  dir_.MakeDir("outside");
  dir_.WriteFile("outside/keep", "k");
  dir_.MakeDir("victim");
  dir_.MakeDir("victim/d");
  dir_.WriteFile("victim/d/f", "f");
  dir_.MakeDir("victim/d/m");
  const std::string mountPoint = dir_ / "victim/d/m";
  // Bind mounts normally need privileges, so refusal skips the test instead of failing it.
  if (mount((dir_ / "outside").c_str(), mountPoint.c_str(), nullptr, MS_BIND, nullptr) != 0)
    GTEST_SKIP() << "cannot bind-mount here (" << std::strerror(errno) << ")";
  struct Unmount {
    std::string at;
    // Runs on early exits from a failed assertion as well, so the mount is gone before the
    // fixture's directory is destroyed. After the explicit umount2 below this second call merely
    // fails, and its result is ignored.
    ~Unmount() { umount2(at.c_str(), MNT_DETACH); }
  } unmount{mountPoint};
  // Reports failure because the mount point cannot go, yet the ordinary file beside it is deleted.
  // A false result therefore does not mean that the tree is untouched.
  EXPECT_FALSE(RemoveDirectoryTree((dir_ / "victim").c_str()));
  EXPECT_EQ(dir_.ReadFile("outside/keep"), "k");
  struct stat st;
  EXPECT_NE(lstat((dir_ / "victim/d/f").c_str(), &st), 0);
  ASSERT_EQ(umount2(mountPoint.c_str(), MNT_DETACH), 0);
  // With the mount gone, a second call finishes what the first one left.
  EXPECT_TRUE(RemoveDirectoryTree((dir_ / "victim").c_str()));
}

TEST_F(DirectoryTreeTest, ResolveRealPath) {
  dir_.MakeDir("d");
  char real[1024];
  // The temporary directory may itself lie behind a symbolic link, so expected results are built
  // on its resolved name.
  ASSERT_NE(realpath(dir_.path().c_str(), real), nullptr);
  std::string base = real;
  char out[1024];
  // An existing directory comes back with a trailing slash, which the next case, a name that does
  // not exist yet, does not get.
  EXPECT_TRUE(ResolveRealPath(nullptr, (dir_.path() + "/d/../d").c_str(), out, sizeof out));
  EXPECT_EQ(std::string(out), base + "/d/");
  // Only the last component may be missing; a missing parent, as in missing/x below, is a failure.
  EXPECT_TRUE(ResolveRealPath(nullptr, (dir_.path() + "/d/./new").c_str(), out, sizeof out));
  EXPECT_EQ(std::string(out), base + "/d/new");
  std::string canonical = base + "/d/new";
  // False also means that there was nothing to change, so callers cannot read it as an error
  // alone.
  EXPECT_FALSE(ResolveRealPath(nullptr, canonical.c_str(), out, sizeof out));  // already canonical
  EXPECT_FALSE(ResolveRealPath(nullptr, (dir_.path() + "/missing/x").c_str(), out, sizeof out));
  // Five bytes cannot hold the result, and it must be refused rather than cut short.
  EXPECT_FALSE(ResolveRealPath(nullptr, (dir_.path() + "/d/x").c_str(), out, 5));
  EXPECT_FALSE(ResolveRealPath(nullptr, std::string(1100, 'a').c_str(), out, sizeof out));
}

}  // namespace
}  // namespace kavo
