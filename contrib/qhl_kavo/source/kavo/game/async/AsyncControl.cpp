#include "kavo/async/AsyncControl.h"

#include <chrono>
#include <mutex>
#include <thread>
#include <utility>

#include "kavo/AsyncSubsystem.h"
#include "kavo/async/AsyncToken.h"
#include "kavo/async/AsyncTokenTable.h"
#include "kavo/async/CompletionHandler.h"
#include "kavo/async/Dispatcher.h"

namespace kavo {
namespace detail {

class AsyncControlImpl : public Corvanta::Lock::RefCounted {
 public:
  explicit AsyncControlImpl(AsyncControl* control) : control(control) {}

  AsyncControl* control;
  // Recursive: a subsystem's Cancel may complete a token, whose notification
  // comes back here on the same thread.
  std::recursive_mutex subsystemMutex;
  Corvanta::Lock::RefPtr<AsyncSubsystem> subsystems;
  std::mutex dispatcherMutex;
  std::unique_ptr<std::thread> thread;
  std::shared_ptr<Dispatcher> dispatcher;
  bool shutDown = false;
  std::mutex handlerMutex;
  Corvanta::Lock::RefPtr<CompletionHandler> completionHandler;

 protected:
  ~AsyncControlImpl() override = default;
};

}  // namespace detail

std::shared_ptr<AsyncControl> AsyncControl::Create() {
  auto control = std::make_shared<AsyncControl>(Key{});
  if (AsyncTokenTable* table = AsyncTokenTable::Instance()) table->SetNotifier(control);
  return control;
}

AsyncControl::AsyncControl(Key) : impl_(new detail::AsyncControlImpl(this)) {}

AsyncControl::~AsyncControl() { Shutdown(true); }

void AsyncControl::AddSubsystem(AsyncSubsystem* subsystem) {
  if (!subsystem) return;
  std::lock_guard<std::recursive_mutex> lock(impl_->subsystemMutex);
  subsystem->next = impl_->subsystems;
  impl_->subsystems = Corvanta::Lock::RefPtr<AsyncSubsystem>(subsystem);
  subsystem->Attach(this);
}

std::shared_ptr<Dispatcher> AsyncControl::GetDispatcher() {
  std::lock_guard<std::mutex> lock(impl_->dispatcherMutex);
  if (impl_->thread) return impl_->dispatcher;
  if (impl_->shutDown) return nullptr;
  if (!impl_->dispatcher) impl_->dispatcher = std::make_shared<Dispatcher>();
  // The thread keeps the dispatcher alive for as long as it runs.
  // std::thread throws std::system_error when it cannot start.
  impl_->thread =
      std::make_unique<std::thread>([dispatcher = impl_->dispatcher] { Dispatcher::ThreadMain(dispatcher.get()); });
  return impl_->dispatcher;
}

bool AsyncControl::SetCompletionHandler(CompletionHandler* handler) {
  std::lock_guard<std::mutex> lock(impl_->handlerMutex);
  if (impl_->completionHandler) return false;
  impl_->completionHandler = Corvanta::Lock::RefPtr<CompletionHandler>(handler);
  return true;
}

Corvanta::Lock::RefPtr<CompletionHandler> AsyncControl::GetCompletionHandler() {
  std::lock_guard<std::mutex> lock(impl_->handlerMutex);
  return impl_->completionHandler;
}

void AsyncControl::SetCompletion(AsyncToken& token, AsyncAction& action) {
  uint64_t id = token.GetId(true);
  AsyncTokenTable* table = AsyncTokenTable::Instance();
  if (table && table->Bind(id, action)) return;
  // The continuation is never lost: it runs now, as if the token had completed.
  AsyncAction refused = std::move(action);
  refused.Dispatch(0);
}

bool AsyncControl::TryGetResult(AsyncToken& token, int32_t* result) {
  uint64_t id = token.GetId(true);
  AsyncTokenTable* table = AsyncTokenTable::Instance();
  return !table || table->Poll(id, result);
}

int32_t AsyncControl::Wait(AsyncToken& token) {
  uint64_t id = token.GetId(true);
  AsyncTokenTable* table = AsyncTokenTable::Instance();
  if (!table) return 0;
  Dispatcher* self = Dispatcher::Current();
  bool own = false;
  if (self) {
    std::lock_guard<std::mutex> lock(impl_->dispatcherMutex);
    own = self == impl_->dispatcher.get();
  }
  if (!own) return table->Wait(id);
  // On the dispatcher thread the token may wait for work queued behind this
  // very call: the queue is served until the token is done.
  while (!table->Poll(id, nullptr)) {
    if (!self->RunOne(false)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return table->Wait(id);  // done: only reads the result
}

void AsyncControl::Cancel(AsyncToken& token) {
  uint64_t id = token.GetId(true);
  std::lock_guard<std::recursive_mutex> lock(impl_->subsystemMutex);
  if (AsyncTokenTable* table = AsyncTokenTable::Instance()) table->Cancel(id);
  for (AsyncSubsystem* s = impl_->subsystems.Get(); s; s = s->next.Get()) s->Cancel(this, id);
}

void AsyncControl::NotifyTokenComplete(uint64_t tokenId) {
  std::lock_guard<std::recursive_mutex> lock(impl_->subsystemMutex);
  for (AsyncSubsystem* s = impl_->subsystems.Get(); s; s = s->next.Get()) s->OnTokenComplete(this, tokenId);
}

void AsyncControl::Shutdown(bool wait) {
  {
    std::unique_lock<std::recursive_mutex> lock(impl_->subsystemMutex);
    for (AsyncSubsystem* s = impl_->subsystems.Get(); s; s = s->next.Get()) s->Shutdown(this, wait);
    if (!wait) return;
    while (impl_->subsystems) {
      Corvanta::Lock::RefPtr<AsyncSubsystem> first = impl_->subsystems;
      impl_->subsystems = first->next;
      first->next.Reset();
      lock.unlock();
      first->Detach(this);
      lock.lock();
      first.Reset();
    }
  }
  std::unique_ptr<std::thread> thread;
  std::shared_ptr<Dispatcher> dispatcher;
  {
    std::lock_guard<std::mutex> lock(impl_->dispatcherMutex);
    if (!impl_->thread) return;
    impl_->dispatcher->Stop();
    thread = std::move(impl_->thread);
    dispatcher = std::move(impl_->dispatcher);
    impl_->shutDown = true;
  }
  // Joined outside the lock: an action still running may ask for the dispatcher.
  // When the last owner goes away on the dispatcher thread itself, it cannot
  // join itself; the thread ends on its own once it sees the stop.
  if (thread->get_id() == std::this_thread::get_id())
    thread->detach();
  else
    thread->join();
}

}  // namespace kavo
