#include "base/lock/internal/NamedSemaphore.h"

#include <errno.h>
#include <fcntl.h>

#include <cstdio>
#include <mutex>

#include "base/lock/internal/Poll.h"
#include "base/time/Time.h"

namespace Corvanta::Lock::internal {
namespace {

constexpr int kMaxCreateAttempts = 10000;

std::mutex& TableMutex() {
  static auto* mutex = new std::mutex;  // semaphores close during static destruction too
  return *mutex;
}

}  // namespace

sem_t* OpenSemaphore(const char* name, int flags) {
  std::lock_guard<std::mutex> guard(TableMutex());
  return (flags & O_CREAT) ? sem_open(name, flags, 0600, 0) : sem_open(name, flags);
}

int CloseSemaphore(sem_t* semaphore) {
  std::lock_guard<std::mutex> guard(TableMutex());
  return sem_close(semaphore);
}

void FormatSemaphoreName(char* buffer, const char* pattern, uint32_t id) {
  size_t used = 0;
  if (pattern[0] != '/') {
    buffer[used++] = '/';
  }
  // The pattern is the caller's name template with at most one conversion for the id, so it cannot be a
  // literal here; the name is cut at the capacity.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  std::snprintf(buffer + used, kNameCapacity - used, pattern, id);
#pragma GCC diagnostic pop
}

sem_t* CreateExclusive(const char* pattern, uint32_t* id) {
  char name[kNameCapacity];
  // A pattern without a conversion names one fixed semaphore: drawing new
  // ids cannot help there, so the retries are bounded.
  for (int attempt = 0; attempt < kMaxCreateAttempts; ++attempt) {
    *id = static_cast<uint32_t>(Corvanta::Time::GetTickNs());
    FormatSemaphoreName(name, pattern, *id);
    sem_t* semaphore = OpenSemaphore(name, O_CREAT | O_EXCL);
    if (semaphore != SEM_FAILED) {
      return semaphore;
    }
    if (errno != EEXIST) {
      return SEM_FAILED;
    }
  }
  return SEM_FAILED;
}

bool WaitRetrying(sem_t* semaphore) {
  if (semaphore == SEM_FAILED) {
    return false;
  }
  for (;;) {
    if (sem_wait(semaphore) == 0) {
      return true;
    }
    if (errno != EINTR) {
      return false;
    }
  }
}

bool TimedWait(sem_t* semaphore, uint32_t milliseconds) {
  if (semaphore == SEM_FAILED) {
    return false;
  }
  return PollFor(milliseconds, [semaphore] { return sem_trywait(semaphore) == 0; });
}

}  // namespace Corvanta::Lock::internal
