#include <atomic>
#include <mutex>
#include <vector>

#include "base/lock/Mutex.h"
#include "base/thread/Thread.h"
#include "base/thread/internal/ServiceThreads.h"

namespace Corvanta::Thread {
namespace {

constexpr int64_t kShortSleepLimitNs = 101000000;
constexpr uint32_t kLongSleepMs = 100;

struct TimerEntry {
  Time due;
  TimerCallback callback;
  void* userData;
};

// Appending an entry and a pass are serialised by this mutex; a callback may
// add a timer (the mutex is recursive and the pass walks by index).
Lock::Mutex& TimerMutex() {
  static Lock::Mutex& mutex = *new Lock::Mutex;
  return mutex;
}

std::vector<TimerEntry>& Timers() {
  static std::vector<TimerEntry>& timers = *new std::vector<TimerEntry>;
  return timers;
}

std::atomic<bool> g_running{false};
std::atomic<bool> g_loopActive{false};

uint32_t RunPass() {
  std::lock_guard<Lock::Mutex> hold(TimerMutex());
  const Time now = Time::Now();
  Time latest = now;
  std::vector<TimerEntry>& timers = Timers();
  for (size_t i = 0; i < timers.size(); ++i) {
    if (timers[i].due <= now) {
      const Time next = timers[i].callback(timers[i].userData);
      if (next != Time(0)) {
        timers[i].due = next;
      }
    }
    latest = std::max(latest, timers[i].due);
  }
  const int64_t ahead = latest - now;
  if (ahead >= kShortSleepLimitNs) {
    return kLongSleepMs;
  }
  // At least 1 ms: an entry that keeps its due time fires on every pass,
  // and a pass without a pause would spin.
  const auto ms = static_cast<uint32_t>(ahead / 1000000);
  return ms > 0 ? ms : 1;
}

int32_t TimerLoop(void*) {
  while (g_running.load(std::memory_order_acquire)) {
    Sleep(RunPass());
  }
  g_loopActive.store(false, std::memory_order_release);
  return 0;
}

}  // namespace

void AddTimer(TimerCallback callback, void* userData) {
  if (callback == nullptr) {
    return;
  }
  {
    std::lock_guard<Lock::Mutex> hold(TimerMutex());
    Timers().push_back({Time::Now(), callback, userData});
  }
  if (g_running.exchange(true, std::memory_order_acq_rel)) {
    return;
  }
  while (g_loopActive.load(std::memory_order_acquire)) {
    Sleep(1);
  }
  g_loopActive.store(true, std::memory_order_release);
  if (!CreateDetached(TimerLoop, nullptr, nullptr)) {
    g_loopActive.store(false, std::memory_order_release);
    g_running.store(false, std::memory_order_release);
  }
}

namespace internal {

void StopTimers() {
  g_running.store(false, std::memory_order_release);
  while (g_loopActive.load(std::memory_order_acquire)) {
    Sleep(1);
  }
  std::lock_guard<Lock::Mutex> hold(TimerMutex());
  Timers().clear();
}

}  // namespace internal
}  // namespace Corvanta::Thread
