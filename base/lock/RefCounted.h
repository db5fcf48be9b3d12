#pragma once

#include <atomic>
#include <cstdint>

namespace Corvanta::Lock {

// Base of the intrusively counted objects held through RefPtr. The count
// starts at 0 unless the creator says otherwise: a RefPtr made from the new
// object (or MakeRef) takes the first reference. A creator that keeps the
// first reference itself starts at 1 and hands it over with RefPtr::Adopt.
// The release that brings the count to 0 deletes the object. A copy of an
// object starts a count of its own at 0.
class RefCounted {
 public:
  // Both return the new count; at 0 the object has been deleted.
  int32_t AddRef() const { return m_refCount.fetch_add(1, std::memory_order_relaxed) + 1; }
  int32_t Release() const {
    // Acquire-release, so that the thread that deletes sees every write
    // made before the other releases.
    const int32_t remaining = m_refCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (remaining == 0) {
      delete this;
    }
    return remaining;
  }
  int32_t RefCount() const { return m_refCount.load(std::memory_order_relaxed); }

 protected:
  explicit RefCounted(int32_t initialCount = 0) : m_refCount(initialCount) {}
  RefCounted(const RefCounted&) : m_refCount(0) {}
  RefCounted& operator=(const RefCounted&) { return *this; }
  virtual ~RefCounted() = default;
  // For a creator that keeps the first reference, before the object is shared.
  void SetRefCount(int32_t count) const { m_refCount.store(count, std::memory_order_relaxed); }

 private:
  mutable std::atomic<int32_t> m_refCount;
};

}  // namespace Corvanta::Lock
