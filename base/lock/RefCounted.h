#pragma once

#include <atomic>
#include <cstdint>

namespace Corvanta::Lock {

// Base of the library's reference-counted objects. The count changes only by
// atomic adds; the release that takes it from 1 to 0 deletes the object.
class RefCounted {
public:
    RefCounted(const RefCounted&) = delete;
    RefCounted& operator=(const RefCounted&) = delete;

    // Returns the new count.
    int32_t AddRef();
    // Returns the new count; at 0 the object has been deleted.
    int32_t Release();
    int32_t GetRefCount() const { return m_refCount.load(std::memory_order_relaxed); }

protected:
    explicit RefCounted(int32_t initialCount = 1) : m_refCount(initialCount) {}
    virtual ~RefCounted();

private:
    std::atomic<int32_t> m_refCount;
};

}  // namespace Corvanta::Lock
