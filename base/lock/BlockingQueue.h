#pragma once

#include <mutex>

#include "base/lock/Event.h"
#include "base/lock/ThreadSafeQueue.h"

namespace Corvanta::Util {

// A ThreadSafeQueue whose consumer can block while it is empty. The event is
// signalled only when the queue goes from empty to one item.
//
// Pop can return false with nothing taken: a consumer that drained the queue
// without waiting leaves the signal of an earlier push pending, and its next
// wait passes at once on an empty queue. False therefore never means "closed"
// or "no more items": consumers call Pop again and stop on a marker item of
// their own. (An event that could not be created never blocks, so such a
// queue's consumers poll instead of sleeping.)
template <typename T>
class BlockingQueue : public ThreadSafeQueue<T> {
 public:
  BlockingQueue() { m_event.Create(); }
  ~BlockingQueue() override { m_event.CloseQuietly(); }

  void Push(const T& item) override {
    std::lock_guard<Lock::Mutex> hold(this->m_mutex);
    this->m_items.push_back(item);
    if (this->m_items.size() == 1) {
      m_event.Signal();
    }
  }

  // Waits (without holding the mutex) while the queue is empty, then makes
  // one attempt to take the first item. See the class comment for false.
  bool Pop(T& out) {
    if (this->IsEmpty()) {
      m_event.Wait();
    }
    return ThreadSafeQueue<T>::TryPop(out);
  }

 private:
  Event m_event;
};

}  // namespace Corvanta::Util
