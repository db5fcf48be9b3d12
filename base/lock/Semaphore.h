#pragma once

#include <semaphore.h>

#include <cstdint>

namespace Corvanta {

// A counting semaphore whose name stays in the system while it is open, so
// that another process can open it by name.
class Semaphore {
 public:
  static constexpr const char* kNamePattern = "com.corvanta.sem-%08x";

  Semaphore() = default;
  ~Semaphore() { Close(); }
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // A fresh name from kNamePattern, created exclusively with count 0 and
  // owner-only access. False on any failure but a taken name (which draws a
  // new id).
  bool Create();
  // Opens an existing semaphore, such as one created by another process
  // (the name as GetName gives it).
  bool Open(const char* name);

  int Post();
  bool Wait();
  bool TimedWait(uint32_t milliseconds);

  // Closes the handle. The name is removed only by the handle that created
  // it: an opener must not take the name away from its creator.
  int Close();

  bool IsValid() const { return m_semaphore != SEM_FAILED; }
  uint32_t GetId() const { return m_id; }
  // The system name of a created semaphore; empty for an opened one.
  void GetName(char* buffer, unsigned size) const;

 private:
  sem_t* m_semaphore = SEM_FAILED;
  uint32_t m_id = 0;
  bool m_ownsName = false;
};

}  // namespace Corvanta
