/*
 * Changes the count through atomic helpers; Release returns a local copy because the member is
 * gone after the delete.
 */
#include "base/lock/RefCounted.h"

#include "base/lock/Atomic.h"

namespace Corvanta::Lock {

RefCounted::~RefCounted() = default;

int32_t RefCounted::AddRef() {
    return Atomic::Increment(m_refCount);
}

int32_t RefCounted::Release() {
    const int32_t remaining = AtomicDecrement(m_refCount);
    if (remaining == 0) {
        delete this;
    }
    return remaining;
}

}  // namespace Corvanta::Lock
