#pragma once

#include <pthread.h>

#include <cstdint>

// Every mutex of the base library is recursive: a thread may take a mutex it
// already holds. All of them are made from one shared attribute object.
namespace Corvanta::Lock {

// Makes sure the shared recursive attribute exists. Safe to call from any
// number of threads at once; the first caller creates it, the others wait.
void InitMutexAttribute();

// Initialises a recursive mutex from the shared attribute. Returns the
// system's result (0 on success).
int InitMutex(pthread_mutex_t* mutex);
int DestroyMutex(pthread_mutex_t* mutex);
int Lock(pthread_mutex_t* mutex);
int Unlock(pthread_mutex_t* mutex);

// One try; the mutex when it was taken, else null.
pthread_mutex_t* TryLock(pthread_mutex_t* mutex);

// Polls every 1 ms until the mutex is taken or the time is up; 0 ms is one
// try. The mutex when taken, null when the time ran out.
pthread_mutex_t* TryLockFor(uint32_t milliseconds, pthread_mutex_t* mutex);

// A recursive mutex that owns its system object; usable with std::lock_guard
// and std::unique_lock.
class Mutex {
 public:
  Mutex() { InitMutex(&m_mutex); }
  ~Mutex() { DestroyMutex(&m_mutex); }
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() { Lock(&m_mutex); }
  void unlock() { Unlock(&m_mutex); }
  bool try_lock() { return TryLock(&m_mutex) != nullptr; }
  bool TryLockFor(uint32_t milliseconds) { return Corvanta::Lock::TryLockFor(milliseconds, &m_mutex) != nullptr; }

  pthread_mutex_t* Native() { return &m_mutex; }

 private:
  pthread_mutex_t m_mutex;
};

}  // namespace Corvanta::Lock
