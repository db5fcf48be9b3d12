/*
 * Checks that a new thread has a signal stack whichever way it was started, and that the stack is
 * unmapped whichever way the thread ends. The probes start a thread by one route, let it store the
 * answer of HasSignalStack() in a local flag, and join it before they return that flag. The second
 * test looks from outside: it compares the number of memory mappings of the process before and
 * after a batch of threads.
 */
#include "base/thread/start/ThreadStart.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>

#include "base/thread/Thread.h"

namespace Corvanta::Thread {
namespace {

void* RecordSignalStack(void* result) {
  *static_cast<bool*>(result) = HasSignalStack();
  return nullptr;
}

// The new thread writes through a pointer into this frame, so the join must come before `has` is
// read and before the frame goes away. A thread that could not be started also gives false.
bool OnRawThread() {
  bool has = false;
  pthread_t thread;
  if (pthread_create(&thread, nullptr, RecordSignalStack, &has) != 0) return false;
  pthread_join(thread, nullptr);
  return has;
}

bool OnStdThread() {
  bool has = false;
  std::thread([&] { has = HasSignalStack(); }).join();
  return has;
}

bool OnProgramThread() {
  bool has = false;
  Object* thread = nullptr;
  auto entry = [](void* result) -> int32_t {
    RecordSignalStack(result);
    return 0;
  };
  if (!Create(entry, &has, &thread, "Probe", false, 0)) return false;
  Wait(thread);
  Release(thread);
  return has;
}

bool OnThreadOfAThread() {
  bool has = false;
  std::thread([&] { has = OnRawThread(); }).join();
  return has;
}

TEST(ThreadStartTest, EveryThreadRunsItsSignalHandlersOnAStackOfItsOwn) {
  struct Case {
    const char* origin;
    bool (*run)();
  } cases[] = {{"pthread_create", OnRawThread},
               {"std::thread", OnStdThread},
               {"Thread::Create", OnProgramThread},
               {"a thread started by a thread", OnThreadOfAThread}};
  for (const Case& c : cases) EXPECT_TRUE(c.run()) << c.origin;
}

// The maps file has one line per mapping, so counting lines counts mappings.
size_t MappingCount() {
  std::ifstream maps("/proc/self/maps");
  size_t lines = 0;
  for (std::string line; std::getline(maps, line);) ++lines;
  return lines;
}

// However a thread ends, its signal stack goes with it.
TEST(ThreadStartTest, AThreadsSignalStackIsFreedHoweverItEnds) {
  struct Case {
    const char* how;
    void* (*body)(void*);
    bool cancel;
  } cases[] = {{"return", [](void*) -> void* { return nullptr; }, false},
               {"pthread_exit", [](void*) -> void* { pthread_exit(nullptr); }, false},
               {"cancellation",
                [](void*) -> void* {
                  // pause() is a cancellation point, so the cancel request takes effect here and
                  // the join can return.
                  for (;;) pause();
                },
                true}};
  constexpr int kThreads = 64;
  auto run = [](const Case& c) {
    for (int i = 0; i < kThreads; ++i) {
      pthread_t thread;
      ASSERT_EQ(pthread_create(&thread, nullptr, c.body, nullptr), 0) << c.how;
      if (c.cancel) pthread_cancel(thread);
      pthread_join(thread, nullptr);
    }
  };
  // What the C library and a sanitizer keep of ended threads is in place first.
  run(cases[0]);
  for (const Case& c : cases) {
    // Counted anew for each way of ending, so that one case's leftovers are not charged to the
    // next. With 64 threads the limit is 16 extra mappings, room for unrelated changes.
    const size_t before = MappingCount();
    run(c);
    // Each stack kept would add its own mappings.
    EXPECT_LT(MappingCount(), before + kThreads / 4) << c.how;
  }
}

}  // namespace
}  // namespace Corvanta::Thread
