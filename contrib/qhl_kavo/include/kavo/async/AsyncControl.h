#pragma once

#include <cstdint>
#include <memory>

#include "base/lock/RefPtr.h"
#include "kavo/async/AsyncAction.h"

namespace kavo {

class AsyncSubsystem;
class AsyncToken;
class CompletionHandler;
class Dispatcher;

namespace detail {
class AsyncControlImpl;
}

// Owns the shared dispatcher thread (started on first use), the registered
// asynchronous subsystems and the completion handler, and gives the token
// operations a control-level face. Always owned through a shared pointer.
class AsyncControl {
  struct Key {};

 public:
  static std::shared_ptr<AsyncControl> Create();
  explicit AsyncControl(Key);
  // A waiting shutdown.
  ~AsyncControl();
  AsyncControl(const AsyncControl&) = delete;
  AsyncControl& operator=(const AsyncControl&) = delete;

  // Newest first; Attach runs before this returns.
  void AddSubsystem(AsyncSubsystem* subsystem);
  // Empty after a waiting shutdown stopped the thread.
  std::shared_ptr<Dispatcher> GetDispatcher();
  // False, keeping the first, when one is already set.
  bool SetCompletionHandler(CompletionHandler* handler);
  Corvanta::Lock::RefPtr<CompletionHandler> GetCompletionHandler();

  // Binds the action to the token; a token that cannot take it (closed, gone,
  // no id to be had) runs the action at once with 0 and the holder is emptied.
  void SetCompletion(AsyncToken& token, AsyncAction& action);
  bool TryGetResult(AsyncToken& token, int32_t* result);
  // On the control's dispatcher thread it runs queued work while it waits.
  int32_t Wait(AsyncToken& token);
  void Cancel(AsyncToken& token);
  void NotifyTokenComplete(uint64_t tokenId);
  void Shutdown(bool wait);

 private:
  Corvanta::Lock::RefPtr<detail::AsyncControlImpl> impl_;
};

}  // namespace kavo
