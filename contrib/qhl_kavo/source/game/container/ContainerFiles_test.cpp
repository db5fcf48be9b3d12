// The files of a local container: never reached through a link planted at
// their names, never writable by everyone, shared with a group where the
// folder grants it.

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "kavo/container/ContainerHandler.h"
#include "testsupport/QueryRead.h"
#include "testsupport/TempDir.h"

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
    if (S_ISDIR(st.st_mode)) {
      EXPECT_EQ(st.st_mode & 07777, 0755u) << entry.path();
    } else {
      ++files;
      EXPECT_EQ(st.st_mode & 07777, 0644u) << entry.path();
    }
  }
  EXPECT_GT(files, 17u) << "16 index files, the shared block, the lock and data";
}

// A set-group-id folder that grants its group write: another user of that
// group stores into the container that this one made, and this one reads it.
TEST(ContainerFilesTest, AGroupFolderSharesTheContainerWithTheGroupsUsers) {
  if (::geteuid() != 0) GTEST_SKIP() << "another user is needed, and only root can become one";
  test::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string shared = dir / "shared";
  ASSERT_EQ(::mkdir(shared.c_str(), 0755), 0);
  ASSERT_EQ(::chown(shared.c_str(), 0, 65534), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 02775), 0);
  const mode_t old = ::umask(002);
  ContainerHandler* h = Open(shared + "/data");
  ASSERT_NE(h, nullptr);
  ASSERT_TRUE(Store(h, 1));
  const pid_t other = ::fork();
  if (other == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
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
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(ReadsBack(h, 2));
  h->Release();
  for (const auto& entry : fs::recursive_directory_iterator(shared)) {
    struct stat st;
    ASSERT_EQ(::lstat(entry.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0002, 0u) << entry.path();
    EXPECT_EQ(st.st_gid, 65534u) << entry.path();
  }
}

}  // namespace
}  // namespace kavo
