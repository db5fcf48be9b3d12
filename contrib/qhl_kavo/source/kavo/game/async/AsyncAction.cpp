/*
 * Carries a callback to its dispatcher's thread, or runs it on the caller's thread when there is
 * no dispatcher or it refuses the work. AsyncAction is a counted handle on an ActionImpl: Dispatch
 * posts the action, Run makes sure of the right dispatcher, and RunInline fires it. Whoever swaps
 * armed_ to false gets to use the callback, so racing or repeated calls do nothing more.
 */
#include "kavo/async/AsyncAction.h"

#include <utility>

#include "kavo/async/AsyncTokenTable.h"
#include "kavo/async/Dispatcher.h"

namespace kavo {
namespace detail {

ActionImpl::ActionImpl(uint64_t tokenId, std::weak_ptr<Dispatcher> dispatcher, void* userData, AsyncCallback callback)
    : tokenId_(tokenId),
      dispatcher_(std::move(dispatcher)),
      userData_(userData),
      callback_(callback),
      armed_(callback != nullptr) {}

ActionImpl::~ActionImpl() {
  // Unfired: the owner of the user data still hears of it, once, with -1.
  Dispatch(this, -1);
}

void ActionImpl::Dispatch(ActionImpl* action, int32_t result) {
  if (!action->IsArmed()) return;
  std::shared_ptr<Dispatcher> dispatcher = action->dispatcher_.lock();
  if (!dispatcher) {
    RunInline(action, result);
    return;
  }
  // A result of -1 with no references left comes from the destructor. A new handle on such an
  // object would destroy it a second time when released.
  if (result != -1 || action->RefCount() > 0) {
    AsyncAction queued(action);
    // A stopped dispatcher refuses; running here keeps the exactly-once promise.
    if (!dispatcher->Post(queued, result)) RunInline(action, result);
    return;
  }
  // Dying with its callback armed: a successor takes the callback (and the
  // token's action count) to the dispatcher's thread.
  if (!action->armed_.exchange(false, std::memory_order_acq_rel)) return;
  auto* successor = new ActionImpl(action->tokenId_, action->dispatcher_, action->userData_, action->callback_);
  // The successor now holds the token's reference; clearing the id keeps it from being released
  // twice.
  action->tokenId_ = 0;
  action->userData_ = nullptr;
  action->callback_ = nullptr;
  AsyncAction queued(successor);
  if (!dispatcher->Post(queued, -1)) RunInline(successor, -1);
}

void ActionImpl::Run(ActionImpl* action, int32_t result, Dispatcher* current) {
  if (!action->IsArmed()) return;
  std::shared_ptr<Dispatcher> own = action->dispatcher_.lock();
  // An action that belongs to another live dispatcher is sent there instead of running on this
  // thread.
  if (own && own.get() != current) {
    Dispatch(action, result);
    return;
  }
  RunInline(action, result);
}

void ActionImpl::RunInline(ActionImpl* action, int32_t result) {
  if (!action->armed_.exchange(false, std::memory_order_acq_rel)) return;
  action->callback_(action->userData_, result);
  // Released only after the callback has returned, so the token's action count covers it while it
  // runs.
  if (uint64_t token = std::exchange(action->tokenId_, 0)) {
    if (AsyncTokenTable* table = AsyncTokenTable::Instance()) table->ReleaseActionRef(token);
  }
  action->userData_ = nullptr;
  action->callback_ = nullptr;
}

}  // namespace detail

AsyncAction::AsyncAction(detail::ActionImpl* action) : action_(action) {
  if (action_) action_->AddRef();
}

AsyncAction& AsyncAction::operator=(const AsyncAction& other) {
  if (other.action_ == action_) return *this;
  // Taken before the old action is released, since that release might drop the last other
  // reference to the new one.
  if (other.action_) other.action_->AddRef();
  detail::ActionImpl* old = std::exchange(action_, other.action_);
  if (old) old->Release();
  return *this;
}

AsyncAction& AsyncAction::operator=(AsyncAction&& other) noexcept {
  if (this == &other) return *this;
  detail::ActionImpl* old = std::exchange(action_, std::exchange(other.action_, nullptr));
  if (old) old->Release();
  return *this;
}

void AsyncAction::Reset() {
  // The handle is emptied first, because the release may run a callback that looks at it.
  if (detail::ActionImpl* old = std::exchange(action_, nullptr)) old->Release();
}

void AsyncAction::Dispatch(int32_t result) const {
  if (action_) detail::ActionImpl::Dispatch(action_, result);
}

namespace {

struct ActionPair {
  AsyncAction first;
  AsyncAction second;
};

void RunPair(void* userData, int32_t result) {
  auto* pair = static_cast<ActionPair*>(userData);
  pair->first.Dispatch(result);
  pair->second.Dispatch(result);
  delete pair;
}

}  // namespace

// Replaces this action with one that fires the old one and then other, both with the same result.
// If the combined action dies unfired, its -1 reaches both through RunPair.
void AsyncAction::Append(const AsyncAction& other) {
  if (!other) return;
  if (!action_) {
    *this = other;
    return;
  }
  std::weak_ptr<Dispatcher> dispatcher;
  if (std::shared_ptr<Dispatcher> own = action_->LockDispatcher()) dispatcher = own;
  auto* pair = new ActionPair{*this, other};
  *this = AsyncAction(new detail::ActionImpl(0, std::move(dispatcher), pair, &RunPair));
}

// Without a callback out stays as it was. A tokenId of 0 means that no token is counted.
void MakeAsyncAction(AsyncAction& out, uint64_t tokenId, Dispatcher* dispatcher, void* userData,
                     AsyncCallback callback) {
  if (!callback) return;
  std::weak_ptr<Dispatcher> weak;
  if (dispatcher) weak = dispatcher->shared_from_this();  // throws std::bad_weak_ptr when not shared
  out = AsyncAction(new detail::ActionImpl(tokenId, std::move(weak), userData, callback));
  if (tokenId != 0) {
    if (AsyncTokenTable* table = AsyncTokenTable::Instance()) table->AddActionRef(tokenId);
  }
}

}  // namespace kavo
