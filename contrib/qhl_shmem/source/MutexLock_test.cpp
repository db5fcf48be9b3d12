/*
 * Checks the named mutex and the file lock against real processes and threads. A fixture gives
 * each mutex test a fresh folder and a name in it. Children made by fork build their own MutexLock
 * on that name and report through an exit status or a pipe, and the parent asserts on the result.
 * The last test needs no fixture: it sets FileLock objects on two descriptors of one file inside a
 * single process.
 */
#include "qhl_shmem/MutexLock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/log/crv/testsupport/CapturingSink.h"
#include "qhl_shmem/FileLock.h"

namespace qhl {
namespace {

class MutexLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp() writes the chosen name over the X's, so this must be a writable array.
    char pattern[] = "/tmp/mutexlock-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    // The name lies inside dir_, so what the mutex puts beside it goes away with the folder.
    name_ = dir_ + "/writer";
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Whether another process can take the mutex right now.
  bool OtherProcessCanTake() {
    pid_t pid = ::fork();
    if (pid == 0) {
      // The child opens the name afresh instead of using an object inherited through fork, so it
      // competes as an unrelated process would.
      MutexLock other(name_.c_str(), 0);
      bool taken = other.IsOpen() && other.TryLock();
      if (taken) other.Unlock();
      ::_exit(taken ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child that died of a signal counts as not having taken the mutex.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  std::string dir_, name_;
};

TEST_F(MutexLockTest, RecursiveLockNeedsAsManyUnlocksBeforeAnotherProcessGetsIt) {
  MutexLock lock(name_.c_str(), 0);
  ASSERT_TRUE(lock.IsOpen());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(lock.Lock());
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(lock.Unlock());
    // Three locks less one or two unlocks leave a depth of 2 or 1, so the child must fail both
    // times.
    EXPECT_FALSE(OtherProcessCanTake()) << "after " << i + 1 << " unlocks";
  }
  ASSERT_TRUE(lock.Unlock());
  EXPECT_TRUE(OtherProcessCanTake());
}

TEST_F(MutexLockTest, AnOwnerKilledWhileHoldingIsReportedAsAbandoned) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    MutexLock held(name_.c_str(), MutexLock::kRecordOwner, MutexLock::TakeNow{});
    (void)::write(ready[1], held.IsOpen() ? "1" : "0", 1);
    // The child never leaves this scope, so no destructor releases the mutex; only the kill ends
    // the hold.
    for (;;) ::pause();
  }
  char c = 0;
  // Blocks until the child has finished its constructor; a kill before that could strike before
  // the mutex was held.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, '1');
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);

  // Stands before the lock object, so that lines logged while opening or locking are both
  // captured.
  crv::log::testing::CapturingSink sink;
  MutexLock lock(name_.c_str(), MutexLock::kRecordOwner);
  ASSERT_TRUE(lock.Lock());
  EXPECT_TRUE(lock.Abandoned());
  bool logged = false;
  for (const auto& line : sink.Lines())
    logged |= line.channel == "MutexLock" &&
              line.text.find("mutex abandoned by PID " + std::to_string(pid)) != std::string::npos;
  EXPECT_TRUE(logged);
  ASSERT_TRUE(lock.Unlock());

  // Released properly, the next owner finds nothing abandoned.
  ASSERT_TRUE(lock.Lock());
  // The flag describes the latest acquisition, not the life of the object.
  EXPECT_FALSE(lock.Abandoned());
  ASSERT_TRUE(lock.Unlock());
}

TEST_F(MutexLockTest, FirstUserIsTheOnlyProcessWithTheMutexOpen) {
  {
    MutexLock first(name_.c_str(), MutexLock::kSharedLockFile, MutexLock::TakeNow{});
    ASSERT_TRUE(first.IsOpen());
    EXPECT_TRUE(first.FirstUser());
    // Gives up the mutex but keeps it open: the child can then take it at once and must still find
    // that it is not the first user.
    first.Unlock();
    pid_t pid = ::fork();
    if (pid == 0) {
      MutexLock second(name_.c_str(), MutexLock::kSharedLockFile, MutexLock::TakeNow{});
      bool first_user = second.FirstUser();
      second.Unlock();
      ::_exit(second.IsOpen() && !first_user ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // The block has closed the parent's object and the child has exited, so nobody has the mutex
  // open and the next one counts as first again.
  MutexLock again(name_.c_str(), MutexLock::kSharedLockFile, MutexLock::TakeNow{});
  EXPECT_TRUE(again.FirstUser());
  again.Unlock();
}

TEST_F(MutexLockTest, TryLockNeverWaits) {
  MutexLock lock(name_.c_str(), 0);
  ASSERT_TRUE(lock.Lock());
  bool taken = true;
  // Needs a second thread, because the owning thread would succeed by recursion. The join comes
  // before the read, so a plain bool is enough.
  std::thread([&] { taken = lock.TryLock(); }).join();
  EXPECT_FALSE(taken);
  EXPECT_TRUE(lock.TryLock());  // recursive for the owner
  ASSERT_TRUE(lock.Unlock());
  ASSERT_TRUE(lock.Unlock());
  MutexLock other(name_.c_str(), 0);
  ASSERT_TRUE(other.TryLock());
  EXPECT_FALSE(OtherProcessCanTake());
  EXPECT_EQ(other.LastError(), 0);
  ASSERT_TRUE(other.Unlock());
}

TEST_F(MutexLockTest, ANameTooLongOpensNothing) {
  // The whole name is 1016 characters however long the folder is: 21 for the folder, 1 slash and
  // 994 times 'n'.
  std::string name = dir_ + "/" + std::string(1024 - 8 - dir_.size() - 1, 'n');
  MutexLock lock(name.c_str(), 0);
  EXPECT_FALSE(lock.IsOpen());
  EXPECT_EQ(lock.LastError(), ENAMETOOLONG);
}

// Threads of one process through one object, and two objects on one name:
// either way every increment happens under the mutex.
TEST_F(MutexLockTest, ThreadsAndObjectsOfOneProcessExcludeEachOther) {
  MutexLock a(name_.c_str(), 0), b(name_.c_str(), 0);
  ASSERT_TRUE(a.IsOpen() && b.IsOpen());
  // Deliberately not atomic: only the mutex protects it, so a failed exclusion can show up as lost
  // increments.
  int counter = 0;
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    // Threads 1, 3 and 5 use one object and 0, 2 and 4 the other, which covers both kinds of
    // contention in one run.
    MutexLock& lock = t % 2 ? a : b;
    threads.emplace_back([&] {
      for (int i = 0; i < 300; ++i) {
        ASSERT_TRUE(lock.Lock());
        ASSERT_TRUE(lock.Lock());  // recursion inside the hold
        // fetch_add() returns the value before the addition, so anything but 0 means another
        // thread is inside.
        if (inside.fetch_add(1) != 0) overlap = true;
        ++counter;
        inside.fetch_sub(1);
        ASSERT_TRUE(lock.Unlock());
        ASSERT_TRUE(lock.Unlock());
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(overlap);
  // 6 threads times 300 rounds.
  EXPECT_EQ(counter, 1800);
}

// Without the owner record an ordinary lock writes nothing to the lock file
// (one system call less per acquisition); the locking constructor alone
// clears a record an owner-recording user may have left.
TEST_F(MutexLockTest, OnlyTheLockingConstructorClearsTheOwnerRecord) {
  auto record = [&] {
    std::ifstream in(name_ + ".lock.0", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  // The temporary stream is closed at the end of the statement, so the bytes are in the file
  // before a lock opens it.
  auto plant = [&] { std::ofstream(name_ + ".lock.0", std::ios::binary) << "PID!"; };
  plant();
  MutexLock lock(name_.c_str(), 0);
  ASSERT_TRUE(lock.Lock());
  EXPECT_EQ(record(), "PID!");
  ASSERT_TRUE(lock.Unlock());
  lock.Close();
  MutexLock taken(name_.c_str(), 0, MutexLock::TakeNow{});
  ASSERT_TRUE(taken.IsOpen());
  // The record is overwritten with zeros in place; the file keeps its four bytes.
  EXPECT_EQ(record(), std::string(4, '\0'));
  ASSERT_TRUE(taken.Unlock());
}

// A holder that stops holding the mutex stops nobody for longer than the
// bound: other processes and other threads of a waiting process give up.
TEST_F(MutexLockTest, LockWithinGivesUpWhileAnotherProcessHoldsIt) {
  int held[2];
  ASSERT_EQ(::pipe(held), 0);
  pid_t holder = ::fork();
  if (holder == 0) {
    MutexLock mine(name_.c_str(), 0);
    if (!mine.Lock()) ::_exit(1);
    (void)!::write(held[1], "h", 1);
    ::pause();
    ::_exit(0);
  }
  char c;
  // Returns once the holder has the mutex, so the timed waits below cannot win a race against it.
  ASSERT_EQ(::read(held[0], &c, 1), 1);
  MutexLock lock(name_.c_str(), 0);
  ASSERT_TRUE(lock.IsOpen());
  std::atomic<int> timedOut{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i)
    threads.emplace_back([&] {
      if (!lock.LockWithin(std::chrono::milliseconds(200))) ++timedOut;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(timedOut.load(), 3);
  EXPECT_FALSE(lock.LockWithin(std::chrono::milliseconds(50)));
  EXPECT_EQ(lock.LastError(), ETIMEDOUT);
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  // The kernel drops the locks of a killed process, so this needs only a fraction of its bound.
  ASSERT_TRUE(lock.LockWithin(std::chrono::milliseconds(5000)));
  ASSERT_TRUE(lock.Unlock());
}

// Two separate opens of one file must conflict even within one process, which classic per-process
// fcntl locks would not do.
TEST(FileLockTest, DescriptorsExcludeEachOtherAndConversionKeepsTheFile) {
  char pattern[] = "/tmp/filelock-XXXXXX";
  int fd1 = ::mkstemp(pattern);
  ASSERT_GE(fd1, 0);
  // Opened while the name still exists; after the unlink the file lives on through its
  // descriptors.
  int fd2 = ::open(pattern, O_RDWR);
  ::unlink(pattern);
  FileLock one(fd1, FileLock::kAdoptUnlocked), two(fd2, FileLock::kAdoptUnlocked);
  ASSERT_EQ(one.LockExclusive(), 0);
  EXPECT_EQ(two.TryLockShared(), -1);
  EXPECT_EQ(two.TryLockExclusive(), -1);
  ASSERT_EQ(one.LockShared(), 0);  // converted in place
  EXPECT_EQ(two.TryLockExclusive(), -1);
  EXPECT_EQ(two.TryLockShared(), 0);
  // An exclusive lock needs the file to itself, so the other descriptor's shared lock blocks the
  // conversion until it is released.
  EXPECT_EQ(one.TryLockExclusive(), -1);
  EXPECT_EQ(two.Unlock(), 0);
  EXPECT_EQ(one.TryLockExclusive(), 0);
  one.Detach();  // the lock stays on the descriptor
  EXPECT_EQ(two.TryLockShared(), -1);
  {
    FileLock moved(std::move(two));
    EXPECT_EQ(two.state(), FileLock::kDetached);
    EXPECT_EQ(moved.state(), FileLock::kUnlocked);
  }
  ::close(fd1);
  // Closing fd1 dropped the lock that Detach() had left on it, so nothing stands in the way here.
  FileLock three(fd2, FileLock::kTakeExclusive);
  EXPECT_EQ(three.Error(), 0);
  EXPECT_EQ(three.state(), FileLock::kExclusive);
  three.Unlock();
  ::close(fd2);
}

}  // namespace
}  // namespace qhl
