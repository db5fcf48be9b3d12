#pragma once

#include <semaphore.h>

#include <cstdint>

namespace Corvanta {

// An auto-reset event over a process-private named semaphore: a signal sets
// it, a wait consumes the signal. Signals that do not overlap leave at most
// one pending signal; two threads signalling at the same moment can leave two.
//
// An event is unusable until Create; when creation fails it stays unusable:
// signals and waits fail, timed waits report a time-out.
class Event {
 public:
  static constexpr const char* kNamePattern = "com.corvanta.event-%08x";

  Event() = default;
  ~Event() { CloseQuietly(); }
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void Create() { CreateNamed(kNamePattern); }
  // pattern is a format with one unsigned conversion for the id. The name is
  // removed right after creation, so no other handle can open it.
  void CreateNamed(const char* pattern);

  // A non-blocking wait (consuming a pending signal) followed by a post.
  // Returns the post's result (0 on success).
  int Signal();
  // Blocks until signalled and consumes the signal. False when the wait
  // failed for a reason other than an interruption.
  bool Wait();
  // True when a signal was consumed within the time; 0 ms is one attempt.
  bool TimedWait(uint32_t milliseconds);

  // Returns the system's result; a closed event is unusable again.
  int Close();
  void CloseQuietly() noexcept;

  bool IsValid() const { return m_semaphore != SEM_FAILED; }
  uint32_t GetId() const { return m_id; }

 private:
  sem_t* m_semaphore = SEM_FAILED;
  uint32_t m_id = 0;
};

}  // namespace Corvanta
