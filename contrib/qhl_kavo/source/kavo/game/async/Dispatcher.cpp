/*
 * Queues actions in a growing ring and runs them oldest first, one per RunOne call. Post and
 * RunOne share the ring under one mutex, while the action itself runs with the mutex released.
 * After Stop no post is accepted, but RunOne still hands out what was queued before; entries never
 * taken are released by the destructor.
 */
#include "kavo/async/Dispatcher.h"

#include <algorithm>
#include <utility>

namespace kavo {

namespace {
constexpr uint32_t kInitialCapacity = 8;
thread_local Dispatcher* t_current = nullptr;
}  // namespace

Dispatcher::~Dispatcher() {
  // Released in array order (delete[] alone would go from last to first); each unfired action reports
  // -1 on this thread (its weak reference to us no longer locks).
  for (uint32_t i = 0; i < capacity_; ++i) entries_[i].action.Reset();
  entries_.reset();
}

bool Dispatcher::Post(const AsyncAction& action, int32_t argument) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopped_.load(std::memory_order_relaxed)) return false;
  if (count_ == capacity_) {
    uint32_t grown = std::max(kInitialCapacity, 2 * count_);
    auto fresh = std::make_unique<Entry[]>(grown);
    // Unwraps the ring so the oldest entry lands at index 0: with capacity 8 and head 3, old slots
    // 3 to 7 become 0 to 4 and old slots 0 to 2 become 5 to 7.
    for (uint32_t i = 0; i < count_; ++i) fresh[i] = std::move(entries_[(head_ + i) % capacity_]);
    entries_ = std::move(fresh);
    capacity_ = grown;
    head_ = 0;
  }
  Entry& slot = entries_[(head_ + count_) % capacity_];
  slot.action = action;
  slot.argument = argument;
  bool wasEmpty = count_ == 0;
  ++count_;
  if (wasEmpty) wake_.notify_all();
  return true;
}

bool Dispatcher::RunOne(bool wait) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (wait) {
    while (count_ == 0) {
      // Checked only when the queue is empty, so a stop does not hide entries posted before it.
      if (stopped_.load(std::memory_order_relaxed)) return false;
      wake_.wait(lock);
    }
  } else if (count_ == 0) {
    return false;
  }
  Entry& oldest = entries_[head_];
  AsyncAction action = std::move(oldest.action);
  int32_t argument = oldest.argument;
  head_ = (head_ + 1) % capacity_;
  --count_;
  lock.unlock();
  // Without our lock, so the action may post more.
  if (action) detail::ActionImpl::Run(action.get(), argument, this);
  return true;
}

void Dispatcher::Stop() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopped_.load(std::memory_order_relaxed)) return;
  stopped_.store(true, std::memory_order_release);
  wake_.notify_all();
}

// Looks at the stop flag between entries, so a stop can leave queued actions behind for the
// destructor.
void Dispatcher::ThreadMain(Dispatcher* dispatcher) {
  t_current = dispatcher;
  while (!dispatcher->IsStopped()) dispatcher->RunOne(true);
  t_current = nullptr;
}

Dispatcher* Dispatcher::Current() { return t_current; }

uint32_t Dispatcher::Capacity() {
  std::lock_guard<std::mutex> lock(mutex_);
  return capacity_;
}

uint32_t Dispatcher::Count() {
  std::lock_guard<std::mutex> lock(mutex_);
  return count_;
}

}  // namespace kavo
