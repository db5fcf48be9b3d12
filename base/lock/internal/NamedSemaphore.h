#pragma once

#include <semaphore.h>

#include <cstddef>
#include <cstdint>

namespace Corvanta::Lock::internal {

constexpr size_t kNameCapacity = 1024;

// Formats pattern with id into buffer. Named semaphores need a leading '/'
// here; patterns are written without it, so it is added when missing.
void FormatSemaphoreName(char* buffer, const char* pattern, uint32_t id);

// Creates a new semaphore (exclusive, owner-only, count 0) named from pattern
// and an id drawn from the nanosecond tick, drawing again while the name is
// taken. Returns SEM_FAILED on any other failure.
sem_t* CreateExclusive(const char* pattern, uint32_t* id);

// sem_open and sem_close share one table in the C library, guarded by a lock
// the thread checker cannot see; these take a lock of ours around them too.
sem_t* OpenSemaphore(const char* name, int flags);
int CloseSemaphore(sem_t* semaphore);

// Waits, repeating after interruptions. False on any other failure.
bool WaitRetrying(sem_t* semaphore);

// One non-blocking attempt for 0 ms, else polling every 1 ms.
bool TimedWait(sem_t* semaphore, uint32_t milliseconds);

}  // namespace Corvanta::Lock::internal
