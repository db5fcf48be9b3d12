// The files of a local container: never reached through a link planted at
// their names, never writable by everyone, shared with a group where the
// folder grants it, and those whose locks decide for every process no one
// else's to open.

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "kavo/container/ContainerHandler.h"
#include "kavo/game/container/MultiProcessIndex.h"
#include "kavo/testsupport/QueryRead.h"
#include "kavo/testsupport/TempDir.h"

namespace kavo {
namespace {

namespace fs = std::filesystem;

Key KeyOf(uint32_t i) {
  uint8_t b[16] = {};
  const uint64_t mixed = (uint64_t{i} + 1) * 0x9E3779B97F4A7C15ull;
  std::memcpy(b, &mixed, 8);
  std::memcpy(b + 8, &mixed, 8);
  return Key(b, 16);
}

std::vector<uint8_t> Content(uint32_t i) {
  std::vector<uint8_t> v(100 + i * 37);
  std::mt19937 rng(i);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

ContainerHandler* Open(const std::string& path, bool expectExisting = false) {
  ContainerHandlerParams params;
  params.path = path;
  params.expectExisting = expectExisting;
  Error e = E_SUCCESS;
  return CreateContainerHandler(params, &e);
}

bool Store(IQueryHandler* h, uint32_t i) { return test::StoreWhole(h, KeyOf(i), Content(i)); }

bool ReadsBack(IQueryHandler* h, uint32_t i) {
  const auto want = Content(i);
  std::vector<uint8_t> got(want.size());
  QueryParams q;
  q.kind = QA_READ_DATA;
  q.key = KeyOf(i);
  q.span = kWholeKeySpan;
  q.data = got.data();
  return h->Query(q).error == E_SUCCESS && got == want;
}

// A link planted at a container file's name, pointing at a file elsewhere:
// opening and storing must refuse it and leave that file as it was.
TEST(ContainerFilesTest, ALinkAtAContainerFileNameReachesNothingElsewhere) {
  for (const char* name : {"shmem", "index.lock.0", "0000000001.idx", "data.000"}) {
    SCOPED_TRACE(name);
    test::TempDir dir;
    dir.MakeDir("data");
    const std::string victim(21000, 'v');
    dir.WriteFile("victim", victim);
    ASSERT_EQ(::symlink((dir / "victim").c_str(), (dir / (std::string("data/") + name)).c_str()), 0);
    // The container may refuse to open, refuse to store, or drop the link
    // as a damaged file; it never writes through it.
    ContainerHandler* h = Open(dir / "data");
    if (h != nullptr) {
      if (Store(h, 1)) {
        EXPECT_TRUE(ReadsBack(h, 1));
      }
      h->Release();
    }
    EXPECT_EQ(dir.ReadFile("victim"), victim);
  }
}

// With no umask at all, nothing of the container is writable by others.
TEST(ContainerFilesTest, NothingIsWritableByEveryoneWhateverTheUmask) {
  test::TempDir dir;
  const pid_t child = ::fork();
  if (child == 0) {
    ::umask(0);
    ContainerHandler* h = Open(dir / "data");
    if (h == nullptr || !Store(h, 1)) ::_exit(2);
    h->Release();
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
    struct stat st;
    ASSERT_EQ(::lstat(entry.path().c_str(), &st), 0);
    const std::string name = entry.path().filename();
    if (S_ISDIR(st.st_mode)) {
      EXPECT_EQ(st.st_mode & 07777, 0755u) << entry.path();
    } else {
      ++files;
      // The files whose locks decide for every process are no one else's to open.
      const bool usersOnly = name == "shmem" || name == "index.lock.0";
      EXPECT_EQ(st.st_mode & 07777, usersOnly ? 0600u : 0644u) << entry.path();
    }
  }
  EXPECT_GT(files, 17u) << "16 index files, the shared block, the lock and data";
}

// A set-group-id folder that grants its group write: another user of that
// group stores into the container that this one made, and this one reads it,
// whatever umask this one made it under.
TEST(ContainerFilesTest, AGroupFolderSharesTheContainerWithTheGroupsUsers) {
  if (::geteuid() != 0) GTEST_SKIP() << "another user is needed, and only root can become one";
  for (const mode_t mask : {002, 022}) {
    SCOPED_TRACE(testing::Message() << "umask " << std::oct << mask);
    test::TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const std::string shared = dir / "shared";
    ASSERT_EQ(::mkdir(shared.c_str(), 0755), 0);
    ASSERT_EQ(::chown(shared.c_str(), 0, 65534), 0);
    ASSERT_EQ(::chmod(shared.c_str(), 02775), 0);
    const mode_t old = ::umask(mask);
    ContainerHandler* h = Open(shared + "/data");
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(Store(h, 1));
    const pid_t other = ::fork();
    if (other == 0) {
      if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
          ::setresuid(65534, 65534, 65534) != 0)
        ::_exit(2);
      ContainerHandler* mine = Open(shared + "/data", true);
      if (mine == nullptr) ::_exit(3);
      const bool ok = ReadsBack(mine, 1) && Store(mine, 2);
      mine->Release();
      ::_exit(ok ? 0 : 4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(other, &status, 0), other);
    ::umask(old);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "3: not opened, 4: not stored or read";
    EXPECT_TRUE(ReadsBack(h, 2));
    h->Release();
    for (const auto& entry : fs::recursive_directory_iterator(shared)) {
      struct stat st;
      ASSERT_EQ(::lstat(entry.path().c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0002, 0u) << entry.path();
      EXPECT_EQ(st.st_mode & 0060, 0060u) << entry.path();
      EXPECT_EQ(st.st_gid, 65534u) << entry.path();
    }
  }
}

// This test program run again as another user, for one of the child tests
// below, with one variable set; its lines are read as it writes them, and it
// ends once its input is closed.
class OtherUser {
 public:
  OtherUser(uid_t uid, gid_t gid, const char* childTest, const std::string& variable) {
    char self[4096] = {};
    if (::readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return;
    const std::vector<std::string> args = {"/usr/bin/setpriv",
                                           "--reuid=" + std::to_string(uid),
                                           "--regid=" + std::to_string(gid),
                                           "--clear-groups",
                                           self,
                                           std::string("--gtest_filter=ContainerFilesChild.") + childTest,
                                           "--gtest_also_run_disabled_tests"};
    std::vector<char*> argv, envp;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::string env = variable;
    envp.push_back(env.data());
    envp.push_back(nullptr);
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    input_ = in[1];
    output_ = out[0];
  }
  ~OtherUser() { Finish(); }

  // The next line that starts with one of the words, within 20 s; empty when none came.
  std::string LineStartingWith(const std::vector<std::string>& words) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::string line;
    while (output_ >= 0 && std::chrono::steady_clock::now() < end) {
      pollfd p{output_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char c;
      if (::read(output_, &c, 1) != 1) break;
      if (c != '\n') {
        line += c;
        continue;
      }
      for (const std::string& word : words)
        if (line.compare(0, word.size(), word) == 0) return line;
      line.clear();
    }
    return std::string();
  }
  // Closes its input and waits for it; its exit status, or -1.
  int Finish() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
    int status = -1;
    if (pid_ > 0 && ::waitpid(pid_, &status, 0) == pid_) status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    pid_ = -1;
    if (output_ >= 0) ::close(output_);
    output_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1, output_ = -1;
};

// Run only by the test below, as the other user: a read lock on the file
// when it may be opened, held until the test closes this one's input.
TEST(ContainerFilesChild, DISABLED_HoldsAReadLockOnTheFileItIsGiven) {
  const char* path = std::getenv("QH_LOCK_FILE");
  ASSERT_NE(path, nullptr);
  const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    std::printf("refused: %s\n", std::strerror(errno));
    return;
  }
  struct flock lock = {};
  lock.l_type = F_RDLCK;
  lock.l_whence = SEEK_SET;
  if (::fcntl(fd, F_OFD_SETLK, &lock) != 0) {
    std::printf("no lock: %s\n", std::strerror(errno));
    return;
  }
  std::printf("holding\n");
  std::fflush(stdout);
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  ::close(fd);
}

// A user who can only read the container's folder (or, where the folder is
// a group's, is not of that group) holds a read lock on the file if it may:
// the writer lock's file, whose holders every store waits for, or the shared
// block, whose holders make the next opener take what it holds as current
// (here a damaged block, as one left by a power cut would be stale). Nothing
// the owner does may depend on that user.
TEST(ContainerFilesTest, AUserWhoMayOnlyReadTheFolderHoldsNothingOfTheContainer) {
  if (::geteuid() != 0) GTEST_SKIP() << "another user is needed, and only root can become one";
  if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is not installed";
  // A group of this test's own, so that the other user is not of it.
  constexpr gid_t kGroup = 64242;
  if (::getgrgid(kGroup) != nullptr) GTEST_SKIP() << "group " << kGroup << " exists here";
  struct Case {
    const char* file;
    bool groupFolder;
  } cases[] = {{"index.lock.0", false}, {"shmem", false}, {"index.lock.0", true}, {"shmem", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.file << (c.groupFolder ? " in a group's folder" : ""));
    test::TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    std::string folder = dir.path();
    if (c.groupFolder) {
      folder = dir / "shared";
      ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
      ASSERT_EQ(::chown(folder.c_str(), 0, kGroup), 0);
      ASSERT_EQ(::chmod(folder.c_str(), 02775), 0);
    }
    const std::string data = folder + "/data";
    ContainerHandler* h = Open(data);
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(Store(h, 1));
    h->Release();
    if (std::string(c.file) == "shmem") {
      const int fd = ::open((data + "/shmem").c_str(), O_WRONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      const uint32_t damaged = 9;
      ASSERT_EQ(::pwrite(fd, &damaged, 4, 0), 4);
      ::close(fd);
    }
    OtherUser other(65534, 65534, "DISABLED_HoldsAReadLockOnTheFileItIsGiven", "QH_LOCK_FILE=" + data + "/" + c.file);
    const std::string said = other.LineStartingWith({"holding", "refused", "no lock"});
    EXPECT_NE(said, "holding");
    EXPECT_FALSE(said.empty()) << "the other user's process said nothing";

    MultiProcessIndex::SetWaitBound(std::chrono::milliseconds(300));
    Error e = E_SUCCESS;
    ContainerHandlerParams params;
    params.path = data;
    params.expectExisting = true;
    h = CreateContainerHandler(params, &e);
    EXPECT_NE(h, nullptr) << GetErrorName(e);
    if (h != nullptr) {
      EXPECT_TRUE(Store(h, 2));
      EXPECT_TRUE(ReadsBack(h, 1));
      EXPECT_TRUE(ReadsBack(h, 2));
      h->Release();
    }
    MultiProcessIndex::SetWaitBound(std::chrono::milliseconds(30000));
    EXPECT_EQ(other.Finish(), 0);
  }
}

}  // namespace
}  // namespace kavo
