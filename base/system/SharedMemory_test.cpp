/*
 * Tests shared segments with real processes: a forked child opens the same name, writes data, or
 * holds or waits for the lock while the parent watches. Other tests cover who owns a segment,
 * which existing ones are refused, and how names are derived. Segments outlive the processes that
 * made them, so the fixture unlinks its name after the test. Cases that switch user or change an
 * owner need root.
 */
#include "base/system/SharedMemory.h"

#include "base/file/DirectoryOwner.h"
#include "base/string/testsupport/BuiltLocale.h"

#include <fcntl.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

namespace Corvanta {
namespace {

class SharedMemoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep parallel runs and other tests from meeting in one
    // segment.
    name_ = "/qh-shm-test-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }
  void TearDown() override { shm_unlink(name_.c_str()); }
  std::string name_;
};

TEST_F(SharedMemoryTest, TwoProcessesMeetInTheSameSegment) {
  SharedMemory* s = SharedMemory::Open(name_.c_str(), 10000);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(SharedMemory::HeaderSize() % static_cast<size_t>(sysconf(_SC_PAGESIZE)), 0u);
  EXPECT_GE(SharedMemory::HeaderSize(), SharedMemory::kHeaderBytes);
  EXPECT_EQ(s->LockWord()->load(), 0u) << "a new segment is unlocked";
  pid_t child = fork();
  if (child == 0) {
    SharedMemory* t = SharedMemory::Open(name_.c_str(), 10000);
    if (!t) _exit(1);
    // The ten bytes end exactly at 10000, the last byte asked for, so the mapping must cover the
    // full size. The child writes through its own Open and not through the mapping inherited from
    // the parent, which shows that the name leads to the same memory.
    std::memcpy(static_cast<char*>(t->Data()) + 9990, "from child", 10);
    SharedMemory::Close(t);
    // _exit leaves without running the test framework's exit work a second time in the child.
    _exit(0);
  }
  int status;
  waitpid(child, &status, 0);
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(std::string(static_cast<char*>(s->Data()) + 9990, 10), "from child");
  SharedMemory::Close(s);
}

TEST_F(SharedMemoryTest, ALockLeftByADeadProcessIsTakenOver) {
  SharedMemory* s = SharedMemory::Open(name_.c_str(), 64);
  ASSERT_NE(s, nullptr);
  pid_t child = fork();
  if (child == 0) {
    SharedMemory::ProcessLock lock;
    // The inherited mapping is MAP_SHARED, so the parent sees the child's id appear in the lock
    // word.
    SharedMemory::LockByProcess(&lock, static_cast<uint32_t>(getpid()), s);
    pause();  // killed while holding the lock
    _exit(0);
  }
  while (s->LockWord()->load() != static_cast<uint32_t>(child)) std::this_thread::yield();
  kill(child, SIGKILL);
  // Reaping must come before the lock attempt. A killed child that nobody has waited for still
  // exists for kill with signal 0, so LockByProcess would take it for a live holder and yield
  // forever.
  waitpid(child, nullptr, 0);
  SharedMemory::ProcessLock lock;
  SharedMemory::LockByProcess(&lock, static_cast<uint32_t>(getpid()), s);
  EXPECT_EQ(s->LockWord()->load(), static_cast<uint32_t>(getpid()));
  EXPECT_TRUE(SharedMemory::UnlockByProcess(&lock));
  EXPECT_EQ(s->LockWord()->load(), 0u);
  // The first unlock set lock.segment to null, so a second one returns false without touching the
  // word.
  EXPECT_FALSE(SharedMemory::UnlockByProcess(&lock));
  SharedMemory::Close(s);
}

TEST_F(SharedMemoryTest, ALiveHolderOfAnotherUserKeepsItsLock) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  // Made elevated for user 65534, so that user's process can open it too.
  File::SetInvokingUser(65534);
  SharedMemory* s = SharedMemory::Open(name_.c_str(), 64);
  File::ClearInvokingUser();
  ASSERT_NE(s, nullptr);
  // Process 1 is alive and not the waiter's to signal: the null signal fails
  // with EPERM, which must not count as a dead holder.
  s->LockWord()->store(1);
  pid_t child = fork();
  if (child == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    SharedMemory* t = SharedMemory::Open(name_.c_str(), 64);
    if (!t) _exit(3);
    SharedMemory::ProcessLock lock;
    // There is no timeout: while the word names a live process the child stays in this call, which
    // is why the parent has to kill it.
    SharedMemory::LockByProcess(&lock, static_cast<uint32_t>(getpid()), t);
    _exit(4);  // only reached when the lock was stolen
  }
  // The waiter spins without a sign of how far it got: 200 ms are thousands
  // of its judgements of the holder, any one of which would steal the lock.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(s->LockWord()->load(), 1u);
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  // Death by signal shows that the child was still waiting. Exit codes 2 and 3 mean its setup
  // failed, and 4 that it got the lock.
  EXPECT_TRUE(WIFSIGNALED(status)) << "the waiter ended by itself with " << WEXITSTATUS(status);
  SharedMemory::Close(s);
}

TEST(SharedMemoryNameTest, CaseAndSeparatorStyleDoNotMatter) {
  char a[SharedMemory::kNameSize], b[SharedMemory::kNameSize], c[SharedMemory::kNameSize];
  ASSERT_TRUE(SharedMemory::MakeName("C:\\Games\\Quill\\Data.IDX", 3, a));
  ASSERT_TRUE(SharedMemory::MakeName("c:/games/quill/data.idx", 3, b));
  ASSERT_TRUE(SharedMemory::MakeName("c:/games/quill/data.idx", 4, c));
  EXPECT_STREQ(a, b);
  // The number is part of the hashed text, so one path can have several segments.
  EXPECT_STRNE(b, c);
  EXPECT_EQ(std::strlen(a), 32u);
  // MD5 of "c:/games/quill/data.idx3", upper-case hex.
  EXPECT_STREQ(b, "3868599E64EC5F92A60E1EA03F030258");
  char empty[SharedMemory::kNameSize];
  ASSERT_TRUE(SharedMemory::MakeName(nullptr, 0, empty));
  EXPECT_STREQ(empty, "CFCD208495D565EF66E7DFF9F98764DA");  // MD5 of "0"
}

TEST_F(SharedMemoryTest, SegmentsAreForTheirUserOnly) {
  struct Case {
    const char* name;
    long invoking;       // -1: none
    const char* passed;  // PKEXEC_UID, null: unset
    uid_t owner;
  } cases[] = {
      {"our own", -1, nullptr, geteuid()},
      {"made elevated for an invoking user", 4321, nullptr, geteuid() == 0 ? 4321u : geteuid()},
      {"made elevated, the user as the helper passed it", -1, "4322", geteuid() == 0 ? 4322u : geteuid()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.invoking >= 0) File::SetInvokingUser(static_cast<uid_t>(c.invoking));
    if (c.passed) setenv("PKEXEC_UID", c.passed, 1);
    SharedMemory* s = SharedMemory::Open(name_.c_str(), 64);
    // Both ways of naming the invoking user last for the whole process. They are cleared before
    // the first assertion, so that a failure cannot carry them into a later test.
    File::ClearInvokingUser();
    unsetenv("PKEXEC_UID");
    ASSERT_NE(s, nullptr);
    struct stat st {};
    // Opened again by name, because SharedMemory does not expose its descriptor.
    int fd = shm_open(name_.c_str(), O_RDONLY, 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(fstat(fd, &st), 0);
    close(fd);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_uid, c.owner);
    SharedMemory::Close(s);
    // Without this the next case would find the existing segment. As root, the one made for 4321
    // would then be refused for 4322.
    shm_unlink(name_.c_str());
  }
}

TEST_F(SharedMemoryTest, ASegmentOthersCouldOpenOrOfAnotherUserIsRefused) {
  struct Case {
    const char* name;
    mode_t mode;
    uid_t owner;
  } cases[] = {
      {"open to everyone", 0666, geteuid()},
      {"open to the group", 0660, geteuid()},
      {"of another user", 0600, 65534},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only root can give a segment to another user, so that case is passed over otherwise.
    if (c.owner != geteuid() && geteuid() != 0) continue;
    int fd = shm_open(name_.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    // One bit for group or others is enough for a refusal: 0660 & 077 leaves 060.
    ASSERT_EQ(fchmod(fd, c.mode), 0);
    if (c.owner != geteuid()) {
      ASSERT_EQ(fchown(fd, c.owner, static_cast<gid_t>(-1)), 0);
    }
    close(fd);
    EXPECT_EQ(SharedMemory::Open(name_.c_str(), 64), nullptr);
    shm_unlink(name_.c_str());
  }
}

TEST_F(SharedMemoryTest, OpenFailsCleanlyForABadName) {
  EXPECT_EQ(SharedMemory::Open("", 64), nullptr);
  // The empty name is turned away before anything is created. This one passes the length check,
  // but shm_open rejects a second slash, so Open has to release a half-built object with no
  // descriptor and no mappings.
  EXPECT_EQ(SharedMemory::Open("/a/b", 64), nullptr);
}

// The name is how two processes meet, and each may run under another locale.
TEST(SharedMemoryNameTest, TheLocaleSetChangesNoName) {
  const auto turkish = String::testing::BuiltLocale::Turkish();
  ASSERT_TRUE(turkish.set()) << "localedef needs the Debian package locales";
  char name[SharedMemory::kNameSize];
  ASSERT_TRUE(SharedMemory::MakeName("C:\\GAMES\\QUILL\\DATA.IDX", 3, name));
  EXPECT_STREQ(name, "3868599E64EC5F92A60E1EA03F030258");  // as for "c:/games/quill/data.idx" in the C locale
}

}  // namespace
}  // namespace Corvanta
