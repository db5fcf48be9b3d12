/*
 * Wraps pthread mutexes and initialises them from one recursive attribute built on first use. The
 * first caller claims that job through a counter and raises a ready flag when done; callers that
 * come meanwhile sleep in 1 ms steps until they see it.
 */
#include "base/lock/Mutex.h"

#include <unistd.h>

#include <atomic>

#include "base/lock/internal/Poll.h"

namespace Corvanta::Lock {
namespace {

pthread_mutexattr_t g_attribute;
std::atomic<uint8_t> g_attributeReady{0};
std::atomic<uint32_t> g_attributeClaims{0};

}  // namespace

void InitMutexAttribute() {
  if (g_attributeReady.load(std::memory_order_acquire)) {
    return;
  }
  // fetch_add returns the old value: three racing callers get 0, 1 and 2, and only the one with 0
  // builds the attribute.
  if (g_attributeClaims.fetch_add(1, std::memory_order_acq_rel) == 0) {
    pthread_mutexattr_init(&g_attribute);
    pthread_mutexattr_settype(&g_attribute, PTHREAD_MUTEX_RECURSIVE);
    // Pairs with the acquire loads: whoever reads 1 also sees the finished attribute.
    g_attributeReady.store(1, std::memory_order_release);
    return;
  }
  while (!g_attributeReady.load(std::memory_order_acquire)) {
    usleep(1000);
  }
}

int InitMutex(pthread_mutex_t* mutex) {
  InitMutexAttribute();
  return pthread_mutex_init(mutex, &g_attribute);
}

int DestroyMutex(pthread_mutex_t* mutex) { return pthread_mutex_destroy(mutex); }

int Lock(pthread_mutex_t* mutex) { return pthread_mutex_lock(mutex); }

int Unlock(pthread_mutex_t* mutex) { return pthread_mutex_unlock(mutex); }

pthread_mutex_t* TryLock(pthread_mutex_t* mutex) { return pthread_mutex_trylock(mutex) == 0 ? mutex : nullptr; }

pthread_mutex_t* TryLockFor(uint32_t milliseconds, pthread_mutex_t* mutex) {
  bool taken = internal::PollFor(milliseconds, [mutex] { return pthread_mutex_trylock(mutex) == 0; });
  return taken ? mutex : nullptr;
}

}  // namespace Corvanta::Lock
