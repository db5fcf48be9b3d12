/*
 * A detached service thread walks the live threads every 250 ms and calls the hang handler for
 * each one whose last heartbeat is at least its timeout old. Heartbeat and timeout are atomics in
 * the thread object, so threads update them without a lock. Setting a nonzero timeout starts the
 * service on demand; g_running asks the loop to go on, and g_loopActive tells whether a loop may
 * still be running.
 */
#include <atomic>

#include "base/thread/Thread.h"
#include "base/thread/internal/ServiceThreads.h"
#include "base/thread/internal/ThreadObject.h"

namespace Corvanta::Thread {
namespace {

constexpr uint32_t kPassIntervalMs = 250;

std::atomic<bool> g_running{false};
std::atomic<bool> g_loopActive{false};
std::atomic<HangHandler> g_hangHandler{nullptr};

void CheckOne(Object* object, void* nowArgument) {
  const Time now = *static_cast<const Time*>(nowArgument);
  const uint64_t timeout = object->watchdogTimeout.load(std::memory_order_acquire);
  if (timeout == 0) {
    return;
  }
  // A thread may beat after the pass took its time, which makes this negative. Without the sign
  // test the cast would turn it into a huge value and report a healthy thread. With a timeout of
  // 1000000, a beat at 5000000 is reported from 6000000 on.
  const int64_t overdue = now.Ns() - object->heartbeat.load(std::memory_order_acquire);
  if (overdue >= 0 && static_cast<uint64_t>(overdue) >= timeout) {
    // Loaded once into a local, so a handler cleared meanwhile cannot become a null call. A thread
    // that stays silent is reported again on every pass.
    if (HangHandler handler = g_hangHandler.load(std::memory_order_acquire)) {
      handler(object, now);
    }
  }
}

int32_t WatchdogLoop(void*) {
  while (g_running.load(std::memory_order_acquire)) {
    Time now = Time::Now();
    ForEach(CheckOne, &now);
    Sleep(kPassIntervalMs);
  }
  g_loopActive.store(false, std::memory_order_release);
  return 0;
}

}  // namespace

void Heartbeat(Object* object) {
  if (object == nullptr) {
    object = GetCurrent();
  }
  if (object != nullptr) {
    object->heartbeat.store(Time::Now().Ns(), std::memory_order_release);
  }
}

// A null object means the calling thread. Zero switches the check off for this object but leaves
// the service running for the others.
void SetWatchdogTimeout(Object* object, uint64_t nanoseconds) {
  if (object == nullptr) {
    object = GetCurrent();
  }
  if (object == nullptr) {
    return;
  }
  object->watchdogTimeout.store(nanoseconds, std::memory_order_release);
  if (nanoseconds != 0) {
    Heartbeat(object);
    StartWatchdog();
  }
}

void StartWatchdog() {
  if (g_running.exchange(true, std::memory_order_acq_rel)) {
    return;
  }
  // A loop told to stop may still be finishing its last pass.
  while (g_loopActive.load(std::memory_order_acquire)) {
    Sleep(1);
  }
  // Set before the thread exists, so a stop that comes while it is starting waits for it too.
  g_loopActive.store(true, std::memory_order_release);
  if (!CreateDetached(WatchdogLoop, nullptr, nullptr)) {
    // Clearing both flags lets a later call try again.
    g_loopActive.store(false, std::memory_order_release);
    g_running.store(false, std::memory_order_release);
  }
}

void SetHangHandler(HangHandler handler) { g_hangHandler.store(handler, std::memory_order_release); }

namespace internal {

// May block for the rest of a pass and its 250 ms sleep. It must not be called from the hang
// handler, which runs on the loop's own thread and would wait for itself.
void StopWatchdog() {
  g_running.store(false, std::memory_order_release);
  while (g_loopActive.load(std::memory_order_acquire)) {
    Sleep(1);
  }
}

}  // namespace internal
}  // namespace Corvanta::Thread
