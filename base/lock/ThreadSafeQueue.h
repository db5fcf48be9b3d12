#pragma once

#include <cstddef>
#include <deque>
#include <mutex>

#include "base/lock/Mutex.h"

namespace Corvanta::Util {

// A first-in, first-out queue whose items are only touched under its own
// recursive mutex. No operation takes another lock while holding it.
template <typename T>
class ThreadSafeQueue {
 public:
  ThreadSafeQueue() = default;
  virtual ~ThreadSafeQueue() = default;
  ThreadSafeQueue(const ThreadSafeQueue&) = delete;
  ThreadSafeQueue& operator=(const ThreadSafeQueue&) = delete;

  static void Destroy(ThreadSafeQueue* queue) { delete queue; }

  virtual void Push(const T& item) {
    std::lock_guard<Lock::Mutex> hold(m_mutex);
    m_items.push_back(item);
  }

  // The first item, in place. The caller must know the queue is not empty
  // and that no other thread removes the item while it uses the reference.
  virtual T& Front() {
    std::lock_guard<Lock::Mutex> hold(m_mutex);
    return m_items.front();
  }

  virtual bool TryPop(T& out) {
    std::lock_guard<Lock::Mutex> hold(m_mutex);
    if (m_items.empty()) {
      return false;
    }
    out = std::move(m_items.front());
    m_items.pop_front();
    return true;
  }

  // Destroys and removes the first item; false when there is none.
  virtual bool DropFront() {
    std::lock_guard<Lock::Mutex> hold(m_mutex);
    if (m_items.empty()) {
      return false;
    }
    m_items.pop_front();
    return true;
  }

  // Exchanges the whole content with other. With an empty other this takes
  // every queued item at once and leaves the queue empty.
  void SwapAll(std::deque<T>& other) {
    std::lock_guard<Lock::Mutex> hold(m_mutex);
    m_items.swap(other);
  }

  size_t Size() const {
    std::lock_guard<Lock::Mutex> hold(m_mutex);
    return m_items.size();
  }

  bool IsEmpty() const { return Size() == 0; }

 protected:
  mutable Lock::Mutex m_mutex;
  std::deque<T> m_items;
};

}  // namespace Corvanta::Util
