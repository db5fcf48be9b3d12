#pragma once

#include <cstdint>

#include "base/lock/RefCounted.h"
#include "base/lock/RefPtr.h"

namespace kavo {

class AsyncControl;

// A unit of asynchronous work registered with an AsyncControl, which keeps its
// subsystems in a list linked through `next`.
class AsyncSubsystem : public Corvanta::Lock::RefCounted {
 public:
  Corvanta::Lock::RefPtr<AsyncSubsystem> next;

  virtual void Attach(AsyncControl* owner) { (void)owner; }
  // Called outside the owner's lock when it shuts down and waits.
  virtual void Detach(AsyncControl* owner) { (void)owner; }
  virtual void Cancel(AsyncControl* owner, uint64_t tokenId) = 0;
  virtual void OnTokenComplete(AsyncControl* owner, uint64_t tokenId) = 0;
  virtual void Shutdown(AsyncControl* owner, bool wait) = 0;

 protected:
  ~AsyncSubsystem() override = default;
};

}  // namespace kavo
