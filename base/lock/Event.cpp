/*
 * Implements an auto-reset event on a semaphore that is unlinked once created and lives on through
 * its open handle.
 */
#include "base/lock/Event.h"

#include "base/lock/internal/NamedSemaphore.h"

namespace Corvanta {

void Event::CreateNamed(const char* pattern) {
  CloseQuietly();
  m_semaphore = Lock::internal::CreateExclusive(pattern, &m_id);
  if (m_semaphore != SEM_FAILED) {
    char name[Lock::internal::kNameCapacity];
    Lock::internal::FormatSemaphoreName(name, pattern, m_id);
    sem_unlink(name);
  }
}

int Event::Signal() {
  if (m_semaphore == SEM_FAILED) {
    return -1;
  }
  // Takes back a pending signal so repeats do not pile up: a count of 1 drops to 0, then returns
  // to 1.
  sem_trywait(m_semaphore);
  return sem_post(m_semaphore);
}

bool Event::Wait() { return Lock::internal::WaitRetrying(m_semaphore); }

bool Event::TimedWait(uint32_t milliseconds) { return Lock::internal::TimedWait(m_semaphore, milliseconds); }

int Event::Close() {
  if (m_semaphore == SEM_FAILED) {
    return -1;
  }
  const int result = Lock::internal::CloseSemaphore(m_semaphore);
  // Makes a second Close, such as the destructor's, return -1 instead of closing the handle twice.
  m_semaphore = SEM_FAILED;
  return result;
}

void Event::CloseQuietly() noexcept { Close(); }

}  // namespace Corvanta
