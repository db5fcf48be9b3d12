#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "kavo/async/AsyncAction.h"

namespace kavo {

// A queue of actions served by one thread. Owned through a shared pointer so
// that actions can hold a weak reference to it.
class Dispatcher : public std::enable_shared_from_this<Dispatcher> {
 public:
  Dispatcher() = default;
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Queues the action with the result it will receive; false once stopped.
  bool Post(const AsyncAction& action, int32_t argument);
  // Runs the oldest entry; false when none was run. With wait, blocks until
  // an entry arrives or the dispatcher is stopped with an empty queue.
  bool RunOne(bool wait);
  void Stop();
  bool IsStopped() const { return stopped_.load(std::memory_order_acquire); }

  // Body of the dispatcher thread: runs entries until stopped. Entries still
  // queued then are released with the dispatcher.
  static void ThreadMain(Dispatcher* dispatcher);
  // The dispatcher whose thread this is; null on any other thread. Work that
  // blocks must not wait there for entries only that thread would run.
  static Dispatcher* Current();

  uint32_t Capacity();
  uint32_t Count();

 private:
  struct Entry {
    AsyncAction action;
    int32_t argument = 0;
  };

  std::unique_ptr<Entry[]> entries_;
  uint32_t capacity_ = 0;
  uint32_t count_ = 0;
  uint32_t head_ = 0;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::atomic<bool> stopped_{false};
};

}  // namespace kavo
