#pragma once

#include <pthread.h>

#include <atomic>

namespace crv {

// A mutex in static storage that is set up on first use, safely against
// concurrent first users, and torn down by the exit handlers. Once torn
// down, Lock() reports false and callers go on without locking: code that
// logs during process exit must not touch a destroyed mutex.
class StaticMutex {
 public:
  constexpr StaticMutex() = default;
  StaticMutex(const StaticMutex&) = delete;
  StaticMutex& operator=(const StaticMutex&) = delete;

  void Init();
  bool IsInitialized() const { return state_.load(std::memory_order_acquire) == kReady; }

  // Initialises on first use; true when the mutex was taken.
  bool Lock();
  void Unlock();

  // Destroys the mutex and clears the mark; later users run unlocked.
  void Destroy();

  class Guard {
   public:
    explicit Guard(StaticMutex& mutex) : mutex_(mutex), locked_(mutex.Lock()) {}
    ~Guard() {
      if (locked_) mutex_.Unlock();
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    StaticMutex& mutex_;
    bool locked_;
  };

 private:
  enum : int { kFresh = 0, kReady = 1, kDestroyed = 2 };

  std::atomic<bool> spin_{false};
  std::atomic<int> state_{kFresh};
  pthread_mutex_t mutex_ = PTHREAD_MUTEX_INITIALIZER;
};

}  // namespace crv
