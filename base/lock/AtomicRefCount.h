#pragma once

#include <atomic>
#include <cstdint>

namespace Corvanta::Lock {

// An intrusive count for objects held through RefPtr. A new object starts at 0;
// its creator takes the first reference, and the release that brings the count
// to 0 deletes it. Copying an object does not copy its count.
class AtomicRefCount {
 public:
  void AddRef() const { m_refCount.fetch_add(1, std::memory_order_relaxed); }
  void Release() const {
    if (m_refCount.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
  int32_t RefCount() const { return m_refCount.load(std::memory_order_relaxed); }

 protected:
  AtomicRefCount() = default;
  AtomicRefCount(const AtomicRefCount&) : m_refCount(0) {}
  AtomicRefCount& operator=(const AtomicRefCount&) { return *this; }
  virtual ~AtomicRefCount() = default;

 private:
  mutable std::atomic<int32_t> m_refCount{0};
};

}  // namespace Corvanta::Lock
