/*
 * Manages one named semaphore handle, with SEM_FAILED meaning none. Create and Open first close
 * what was held. Only Create sets m_ownsName, which makes Close unlink the name and GetName report
 * it.
 */
#include "base/lock/Semaphore.h"

#include <fcntl.h>

#include <cstdio>

#include "base/lock/internal/NamedSemaphore.h"

namespace Corvanta {

bool Semaphore::Create() {
  Close();
  m_semaphore = Lock::internal::CreateExclusive(kNamePattern, &m_id);
  m_ownsName = m_semaphore != SEM_FAILED;
  return m_ownsName;
}

bool Semaphore::Open(const char* name) {
  Close();
  if (name == nullptr) {
    return false;
  }
  m_semaphore = Lock::internal::OpenSemaphore(name, 0);
  return m_semaphore != SEM_FAILED;
}

int Semaphore::Post() { return m_semaphore == SEM_FAILED ? -1 : sem_post(m_semaphore); }

bool Semaphore::Wait() { return Lock::internal::WaitRetrying(m_semaphore); }

bool Semaphore::TimedWait(uint32_t milliseconds) { return Lock::internal::TimedWait(m_semaphore, milliseconds); }

int Semaphore::Close() {
  if (m_semaphore == SEM_FAILED) {
    return -1;
  }
  const int result = Lock::internal::CloseSemaphore(m_semaphore);
  m_semaphore = SEM_FAILED;
  if (m_ownsName) {
    char name[Lock::internal::kNameCapacity];
    // The name is not stored, so it is formatted again from the same pattern and id that Create
    // used.
    Lock::internal::FormatSemaphoreName(name, kNamePattern, m_id);
    sem_unlink(name);
    m_ownsName = false;
  }
  return result;
}

void Semaphore::GetName(char* buffer, unsigned size) const {
  if (buffer == nullptr || size == 0) {
    return;
  }
  // Leaves an empty string for a handle that does not own a name.
  buffer[0] = '\0';
  if (m_ownsName) {
    char name[Lock::internal::kNameCapacity];
    Lock::internal::FormatSemaphoreName(name, kNamePattern, m_id);
    std::snprintf(buffer, size, "%s", name);
  }
}

}  // namespace Corvanta
