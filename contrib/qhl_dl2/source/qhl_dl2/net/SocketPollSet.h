#pragma once
// qhl::SocketPollSet: a readiness set that one thread waits on and any thread
// can wake.

#include <cstdint>
#include <memory>

#include "qhl_dl2/net/NetworkError.h"
#include "qhl_dl2/shared/Clock.h"

namespace qhl {

enum SocketPollBits : uint32_t {
  POLL_READABLE = 1,
  POLL_WRITABLE = 2,
  POLL_EXCEPTIONAL = 4,
};

struct SocketPollEvent {
  uint32_t descriptor;
  uint32_t bits;
};

class SocketPollSet {
 public:
  virtual ~SocketPollSet() = default;
  // Adds interest bits for a descriptor. Does not wake a waiter; call Notify.
  virtual NetworkError Add(int descriptor, uint32_t bits) = 0;
  // Clears interest bits; the entry goes when no interest is left.
  virtual NetworkError Remove(int descriptor, uint32_t bits) = 0;
  // Waits for readiness or a notification. `timeout` in nanoseconds, negative
  // for no limit. The events stay valid until the next Wait. One waiter at a time.
  virtual NetworkError Wait(const SocketPollEvent** events, uint32_t* count, Duration timeout) = 0;
  // Wakes the waiter, or makes the next Wait return at once when nobody waits.
  virtual void Notify() = 0;
};

}  // namespace qhl
