/*
 * Exercises the recursive mutex from its owner and from other threads. Since the owner can always
 * take it again, exclusion shows only across threads, so Holder keeps the mutex on a thread of its
 * own while the test thread tries to get it. The remaining cases race the initialisation and count
 * under contention.
 */
#include "base/lock/Mutex.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "base/thread/testsupport/WaitUntilBlocked.h"

namespace Corvanta::Lock {
namespace {

// Holds the mutex on another thread until released.
class Holder {
 public:
  explicit Holder(pthread_mutex_t* mutex) : m_mutex(mutex) {
    // Started in the body, when both flags already have their initial values.
    m_thread = std::thread([this] {
      Lock(m_mutex);
      m_held = true;
      while (!m_release) {
        usleep(1000);
      }
      Unlock(m_mutex);
    });
    // Returns only once the mutex is held, so a test can rely on it being taken from the next line
    // on.
    while (!m_held) {
      usleep(1000);
    }
  }
  ~Holder() {
    // Must come before the join, or the thread would loop forever and the join never return.
    m_release = true;
    m_thread.join();
  }

 private:
  pthread_mutex_t* m_mutex;
  std::atomic<bool> m_held{false};
  std::atomic<bool> m_release{false};
  std::thread m_thread;
};

TEST(MutexTest, OwnerCanTakeItAgain) {
  Mutex mutex;
  mutex.lock();
  EXPECT_TRUE(mutex.try_lock());
  EXPECT_TRUE(mutex.TryLockFor(50));
  // Three unlocks match the three takes above; with one fewer the other thread could not get it.
  mutex.unlock();
  mutex.unlock();
  mutex.unlock();
  // Fully released: another thread can take it now.
  bool taken = false;
  std::thread([&] {
    taken = mutex.try_lock();
    if (taken) {
      mutex.unlock();
    }
  }).join();
  EXPECT_TRUE(taken);
}

TEST(MutexTest, TryLockForGivesUpWhileAnotherThreadHoldsIt) {
  Mutex mutex;
  // Declared after the mutex, so it is destroyed first and unlocks before the mutex goes away.
  Holder holder(mutex.Native());
  EXPECT_EQ(TryLock(mutex.Native()), nullptr);
  EXPECT_EQ(TryLockFor(0, mutex.Native()), nullptr);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(TryLockFor(50, mutex.Native()), nullptr);
  // Measured on the whole-millisecond tick, so up to 1 ms can be missing.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(49));
}

TEST(MutexTest, TryLockForTakesItOnceReleased) {
  Mutex mutex;
  pthread_mutex_t* got = nullptr;
  {
    auto holder = std::make_unique<Holder>(mutex.Native());
    std::atomic<pid_t> waiterId{0};
    std::thread waiter([&] {
      waiterId = Corvanta::Threads::testing::CurrentThreadId();
      got = TryLockFor(10000, mutex.Native());
      if (got) {
        Unlock(got);
      }
    });
    while (waiterId.load() == 0) std::this_thread::yield();
    EXPECT_TRUE(Corvanta::Threads::testing::WaitUntilBlocked(waiterId.load()));
    // Destroying the holder unlocks the mutex and ends its thread, which lets the polling waiter
    // succeed.
    holder.reset();
    waiter.join();
  }
  EXPECT_EQ(got, mutex.Native());
}

TEST(MutexTest, ManyThreadsInitialisingAtOnceAllGetRecursiveMutexes) {
  constexpr int kThreads = 8;
  std::vector<pthread_mutex_t> mutexes(kThreads);
  std::vector<std::thread> threads;
  std::atomic<int> recursive{0};
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      InitMutex(&mutexes[i]);
      Lock(&mutexes[i]);
      // A second take by the same thread succeeds only on a recursive mutex, and needs an unlock
      // of its own.
      if (TryLock(&mutexes[i]) != nullptr) {
        ++recursive;
        Unlock(&mutexes[i]);
      }
      Unlock(&mutexes[i]);
      DestroyMutex(&mutexes[i]);
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  EXPECT_EQ(recursive.load(), kThreads);
}

TEST(MutexTest, GuardsACounterUnderContention) {
  Mutex mutex;
  long counter = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 10000; ++k) {
        std::lock_guard<Mutex> hold(mutex);
        ++counter;
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  // The counter is a plain long, so an update lost to a missing lock would leave it below 4 *
  // 10000.
  EXPECT_EQ(counter, 40000);
}

}  // namespace
}  // namespace Corvanta::Lock
