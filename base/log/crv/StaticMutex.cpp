/*
 * Sets the mutex up once, on the first Lock from whichever thread, and retires it once; the state
 * only moves from fresh to ready to destroyed.
 */
#include "base/log/crv/StaticMutex.h"

#include "base/module/AtExit.h"

namespace crv {

namespace {

void DestroyStaticMutex(void* mutex) { static_cast<StaticMutex*>(mutex)->Destroy(); }

}  // namespace

void StaticMutex::Init() {
  if (state_.load(std::memory_order_acquire) != kFresh) return;
  while (spin_.exchange(true, std::memory_order_acquire)) {
  }
  // Another thread may have finished the set-up while this one was spinning.
  if (state_.load(std::memory_order_relaxed) == kFresh) {
    pthread_mutex_init(&mutex_, nullptr);
    // Stored after the set-up, so a thread that reads kReady also sees an initialised mutex.
    state_.store(kReady, std::memory_order_release);
    // The destroyer runs among the exit handlers; a full table leaves the
    // mutex alive, which is harmless.
    AtExit(DestroyStaticMutex, this);
  }
  spin_.store(false, std::memory_order_release);
}

bool StaticMutex::Lock() {
  Init();
  if (state_.load(std::memory_order_acquire) != kReady) return false;
  pthread_mutex_lock(&mutex_);
  return true;
}

void StaticMutex::Unlock() { pthread_mutex_unlock(&mutex_); }

void StaticMutex::Destroy() {
  int expected = kReady;
  if (state_.compare_exchange_strong(expected, kDestroyed, std::memory_order_acq_rel)) {
    pthread_mutex_destroy(&mutex_);
  }
}

}  // namespace crv
