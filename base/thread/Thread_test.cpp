/*
 * Real threads are created, suspended, released early, cancelled, joined and walked, and each test
 * checks the state this leaves behind. Two entry functions share a Probe with their test: one
 * records what it saw and ends, the other stays blocked until the test sets the release flag,
 * which gives a window in which the thread is surely alive. Where a test must act on a thread
 * already inside its entry, it polls the entered count first. The last test needs no thread of its
 * own and checks how long sleeps are split.
 */
#include "base/thread/Thread.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "base/lock/Event.h"
#include "base/thread/internal/SleepPieces.h"
#include "base/thread/testsupport/WaitUntilBlocked.h"

namespace Corvanta::Thread {
namespace {

// The atomics may be read while the thread runs. The two seen fields are plain, so a test reads
// them only after Wait has returned.
struct Probe {
  std::atomic<int> entered{0};
  std::atomic<bool> release{false};
  std::atomic<pid_t> tid{0};
  Object* seenCurrent = nullptr;
  char seenName[64] = {};
};

int32_t RecordAndReturn(void* argument) {
  auto* probe = static_cast<Probe*>(argument);
  probe->seenCurrent = GetCurrent();
  // Copies at most 63 characters; the array starts zeroed, so the last byte stays the terminator
  // even for a longer name.
  std::strncpy(probe->seenName, GetName(nullptr), sizeof probe->seenName - 1);
  // Counts up last: a test that polls this may let the probe go out of scope as soon as it reads
  // 1, so nothing below may touch the probe.
  ++probe->entered;
  return 7;
}

int32_t BlockUntilReleased(void* argument) {
  auto* probe = static_cast<Probe*>(argument);
  // Stored before the count goes up, so whoever sees entered at 1 also finds a valid id.
  probe->tid = Threads::testing::CurrentThreadId();
  ++probe->entered;
  while (!probe->release.load()) {
    usleep(1000);
  }
  return 3;
}

TEST(ThreadTest, RunsEntryAsNamedThreadAndKeepsItsExitCode) {
  Probe probe;
  Object* thread = nullptr;
  ASSERT_TRUE(Create(RecordAndReturn, &probe, &thread, "Bootstrapper", false, 0));
  ASSERT_NE(thread, nullptr);
  EXPECT_TRUE(Wait(thread));
  EXPECT_EQ(probe.entered.load(), 1);
  EXPECT_EQ(probe.seenCurrent, thread);
  EXPECT_STREQ(probe.seenName, "Bootstrapper");
  EXPECT_STREQ(GetName(thread), "Bootstrapper");
  EXPECT_EQ(GetExitCode(thread), 7);
  EXPECT_EQ(GetRunState(thread), kFinished);
  EXPECT_FALSE(IsAlive(thread));
  EXPECT_TRUE(Wait(thread));  // finished: returns at once
  Release(thread);
}

TEST(ThreadTest, SuspendedThreadWaitsForResume) {
  Probe probe;
  Object* thread = nullptr;
  ASSERT_TRUE(Create(RecordAndReturn, &probe, &thread, "suspended", true, 0));
  // Asleep under its name: it has seen it is suspended, where a thread that
  // ran anyway would have entered and ended.
  const pid_t tid = Threads::testing::FindThread("suspended");
  ASSERT_NE(tid, 0);
  EXPECT_TRUE(Threads::testing::WaitUntilBlocked(tid));
  EXPECT_EQ(probe.entered.load(), 0);
  EXPECT_EQ(GetRunState(thread), kSuspended);
  EXPECT_TRUE(IsAlive(thread));
  EXPECT_TRUE(Resume(thread));
  EXPECT_TRUE(Wait(thread));
  EXPECT_EQ(probe.entered.load(), 1);
  Release(thread);
}

TEST(ThreadTest, ReleasingBeforeTheEndLeavesTheThreadRunning) {
  Probe probe;
  Object* thread = nullptr;
  ASSERT_TRUE(Create(BlockUntilReleased, &probe, &thread, "detached", false, 0));
  // One reference belongs to the caller and one to the running thread, so the Release below cannot
  // free the object under the thread.
  EXPECT_EQ(GetRefCount(thread), 2);
  Release(thread);
  while (probe.entered.load() == 0) {
    usleep(1000);
  }
  probe.release = true;
  // Nothing to join any more; the thread frees its object when it ends,
  // which the leak and race checkers of the sanitizer builds watch.
  const std::string task = "/proc/self/task/" + std::to_string(probe.tid.load());
  // The task directory disappears when the thread has ended. Up to 10000 rounds of 1 ms give it
  // about ten seconds, and the probe must live that long because the thread reads it until it
  // leaves its loop.
  for (int i = 0; i < 10000 && std::filesystem::exists(task); ++i) {
    usleep(1000);
  }
  EXPECT_FALSE(std::filesystem::exists(task));
}

TEST(ThreadTest, CreateDetachedRunsWithoutAReference) {
  Event done;
  done.Create();
  ASSERT_TRUE(CreateDetached(
      [](void* argument) -> int32_t {
        static_cast<Event*>(argument)->Signal();
        return 0;
      },
      &done, "fire and forget"));
  EXPECT_TRUE(done.TimedWait(10000));
}

TEST(ThreadTest, StackSizeIsApplied) {
  struct Args {
    size_t stack = 0;
  } args;
  Object* thread = nullptr;
  ASSERT_TRUE(Create(
      [](void* argument) -> int32_t {
        pthread_attr_t attributes;
        pthread_getattr_np(pthread_self(), &attributes);
        pthread_attr_getstacksize(&attributes, &static_cast<Args*>(argument)->stack);
        pthread_attr_destroy(&attributes);
        return 0;
      },
      &args, &thread, nullptr, false, 262144));
  Wait(thread);
  Release(thread);
  // Sanitizer runtimes may add room of their own to what was asked for.
  EXPECT_GE(args.stack, 262144u);
  // The usual Linux default stack is 8 MiB, so a size below that shows the 256 KiB request was
  // used and not ignored.
  EXPECT_LT(args.stack, 8u << 20);
}

// Null is accepted as a thread that has already ended: Wait succeeds, IsAlive is false and the
// count is 0. A thread created with a null name reports an empty string, not null.
TEST(ThreadTest, NullAndUnnamedObjects) {
  EXPECT_TRUE(Wait(nullptr));
  EXPECT_FALSE(IsAlive(nullptr));
  EXPECT_EQ(GetRefCount(nullptr), 0);
  Release(nullptr);

  Probe probe;
  Object* thread = nullptr;
  ASSERT_TRUE(Create(RecordAndReturn, &probe, &thread, nullptr, false, 0));
  Wait(thread);
  EXPECT_STREQ(GetName(thread), "");
  Release(thread);
}

TEST(ThreadTest, MainThreadAndForeignThreads) {
  Initialize();
  // The test runner's main thread is the one that initialised the module
  // here, so it is "Main".
  ASSERT_NE(GetCurrent(), nullptr);
  EXPECT_STREQ(GetName(nullptr), "Main");
  EXPECT_TRUE(IsMainThread());

  // Both variables start with the opposite of the expected result, so a lambda that failed to
  // write them would fail the checks.
  Object* foreignCurrent = reinterpret_cast<Object*>(1);
  bool foreignIsMain = true;
  std::thread([&] {
    foreignCurrent = GetCurrent();
    foreignIsMain = IsMainThread();
  }).join();
  EXPECT_EQ(foreignCurrent, nullptr);
  EXPECT_FALSE(foreignIsMain);
}

TEST(ThreadTest, CancelEndsABlockedThreadAndFreesItsReference) {
  // A cancelled thread is never joined, so nothing orders its last reads
  // before a later reuse of this stack: keep its probe out of the stack.
  static Probe probe;
  Object* thread = nullptr;
  ASSERT_TRUE(Create(BlockUntilReleased, &probe, &thread, "victim", false, 0));
  while (probe.entered.load() == 0) {
    usleep(1000);
  }
  // The release flag stays false here, so only the cancel can end the loop in BlockUntilReleased;
  // its usleep is a cancellation point.
  EXPECT_TRUE(Cancel(thread));
  EXPECT_FALSE(IsAlive(thread));
  EXPECT_TRUE(Wait(thread));  // finished by the cancel: returns at once
  // Cancellation unwinds the thread, which gives its reference back.
  for (int i = 0; i < 10000 && GetRefCount(thread) != 1; ++i) {
    usleep(1000);
  }
  EXPECT_EQ(GetRefCount(thread), 1);
  Release(thread);
}

// The joinState of an object lets a single caller join, so the other waiters must learn of the end
// in another way and still return true.
TEST(ThreadTest, SeveralWaitersOfOneThreadAllReturn) {
  Probe probe;
  Object* thread = nullptr;
  ASSERT_TRUE(Create(BlockUntilReleased, &probe, &thread, "joined", false, 0));
  std::atomic<int> returned{0};
  std::vector<std::thread> waiters;
  // Sized once up front: atomics can be neither copied nor moved, so this vector could not grow
  // later. An id of 0 means the waiter has not started yet.
  std::vector<std::atomic<pid_t>> ids(3);
  for (int i = 0; i < 3; ++i) {
    // The index is captured by value because the loop changes it while the waiters start.
    waiters.emplace_back([&, i] {
      ids[i] = Corvanta::Threads::testing::CurrentThreadId();
      if (Wait(thread)) {
        ++returned;
      }
    });
  }
  // Every waiter is inside Wait before the thread may end.
  for (auto& id : ids) {
    while (id.load() == 0) std::this_thread::yield();
    EXPECT_TRUE(Corvanta::Threads::testing::WaitUntilBlocked(id.load()));
  }
  probe.release = true;
  for (auto& w : waiters) {
    w.join();
  }
  EXPECT_EQ(returned.load(), 3);
  Release(thread);
}

TEST(ThreadTest, ForEachSeesLiveThreads) {
  Probe probe;
  Object* thread = nullptr;
  ASSERT_TRUE(Create(BlockUntilReleased, &probe, &thread, "listed", false, 0));
  struct Search {
    Object* wanted;
    bool found = false;
  } search{thread};
  ForEach(
      [](Object* object, void* data) {
        auto* s = static_cast<Search*>(data);
        // Keeps an earlier match: the walk goes on to other threads after the wanted one, and a
        // plain assignment would lose the result.
        s->found = s->found || object == s->wanted;
      },
      &search);
  EXPECT_TRUE(search.found);
  probe.release = true;
  Wait(thread);
  Release(thread);
}

// One thread walks the live threads without pause while 200 short ones start and end, so objects
// are being freed during the walk. Nothing is expected of the names; reading them is what would
// touch freed memory if the walk did not keep its objects alive.
TEST(ThreadTest, ForEachRacingWithThreadsThatEndStaysSafe) {
  std::atomic<bool> stop{false};
  std::thread walker([&] {
    while (!stop.load()) {
      ForEach([](Object* object, void*) { (void)GetName(object); }, nullptr);
    }
  });
  for (int i = 0; i < 200; ++i) {
    Probe probe;
    ASSERT_TRUE(CreateDetached(RecordAndReturn, &probe, "short"));
    while (probe.entered.load() == 0) {
      usleep(100);
    }
  }
  stop = true;
  walker.join();
}

TEST(ThreadSleepTest, LongSleepsGoInPiecesTheSystemCallTakes) {
  struct Case {
    uint32_t ms;
    std::vector<uint32_t> pieces;
  };
  // The cases sit on the edges of the limit: 0 gives no piece, exactly 4000000 gives one with no
  // empty piece after it, and 4000001 leaves a last piece of 1. A full piece is 4000000000
  // microseconds, which still fits in 32 unsigned bits (4294967295).
  const Case cases[] = {
      {0, {}}, {1, {1}}, {4000000, {4000000}}, {4000001, {4000000, 1}}, {8000005, {4000000, 4000000, 5}},
  };
  for (const Case& c : cases) {
    std::vector<uint32_t> pieces;
    internal::ForEachSleepPiece(c.ms, [&](uint32_t piece) { pieces.push_back(piece); });
    EXPECT_EQ(pieces, c.pieces) << c.ms;
  }
  EXPECT_TRUE(Sleep(0));
}

}  // namespace
}  // namespace Corvanta::Thread
