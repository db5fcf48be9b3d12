#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "base/lock/RefCounted.h"

namespace kavo {

class Dispatcher;

using AsyncCallback = void (*)(void* userData, int32_t result);

namespace detail {

// A callback that runs exactly once with a result code. An action destroyed
// without having run still calls its callback, with -1, so that the owner of
// the user data always gets it back.
class ActionImpl : public Corvanta::Lock::RefCounted {
 public:
  ActionImpl(uint64_t tokenId, std::weak_ptr<Dispatcher> dispatcher, void* userData, AsyncCallback callback);

  // Hands the result over: posted to the action's dispatcher when it has one
  // that still exists, otherwise run here and now.
  static void Dispatch(ActionImpl* action, int32_t result);
  // The dispatcher step: runs inline unless the action belongs to another
  // dispatcher that still exists.
  static void Run(ActionImpl* action, int32_t result, Dispatcher* current);
  static void RunInline(ActionImpl* action, int32_t result);

  bool IsArmed() const { return armed_.load(std::memory_order_acquire); }
  uint64_t TokenId() const { return tokenId_; }
  std::shared_ptr<Dispatcher> LockDispatcher() const { return dispatcher_.lock(); }

 protected:
  ~ActionImpl() override;

 private:
  uint64_t tokenId_;
  std::weak_ptr<Dispatcher> dispatcher_;
  void* userData_;
  AsyncCallback callback_;
  // Claimed by the one thread that runs the callback.
  std::atomic<bool> armed_;
};

}  // namespace detail

// Holds at most one counted reference to an action.
class AsyncAction {
 public:
  AsyncAction() = default;
  explicit AsyncAction(detail::ActionImpl* action);
  AsyncAction(const AsyncAction& other) : AsyncAction(other.action_) {}
  AsyncAction(AsyncAction&& other) noexcept : action_(other.action_) { other.action_ = nullptr; }
  AsyncAction& operator=(const AsyncAction& other);
  AsyncAction& operator=(AsyncAction&& other) noexcept;
  ~AsyncAction() { Reset(); }

  void Reset();
  detail::ActionImpl* get() const { return action_; }
  explicit operator bool() const { return action_ != nullptr; }

  // Dispatches the held action (nothing when empty).
  void Dispatch(int32_t result) const;
  // Makes this holder run both its action and `other`'s, in that order, with
  // the same result. An empty holder simply takes `other`.
  void Append(const AsyncAction& other);

 private:
  detail::ActionImpl* action_ = nullptr;
};

// Replaces the holder's action by a new one. With a token id the action counts
// on that token until its callback has run. A dispatcher must be owned by a
// shared pointer (std::bad_weak_ptr otherwise; the holder is then unchanged).
// A null callback makes nothing.
void MakeAsyncAction(AsyncAction& out, uint64_t tokenId, Dispatcher* dispatcher, void* userData,
                     AsyncCallback callback);

}  // namespace kavo
