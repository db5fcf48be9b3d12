/*
 * Makes a blocking proxy lookup asynchronous by running each request on a thread of its own. The
 * thread writes the result through the caller's pointers, posts the completion to the network's
 * dispatcher and then removes its entry from running_. One mutex guards that list, the request
 * counter and the shutdown flag, and Shutdown waits on the list becoming empty. The public class
 * forwards to a shared implementation, which each lookup thread also holds.
 */
#include "qhl_dl2/proxy/StandardProxyInfoService.h"

#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>

namespace qhl {

class StandardProxyInfoServiceImpl : public std::enable_shared_from_this<StandardProxyInfoServiceImpl> {
 public:
  StandardProxyInfoServiceImpl(std::shared_ptr<SyncProxyInfoService> service, std::shared_ptr<Dispatcher> dispatcher)
      : service_(std::move(service)), dispatcher_(std::move(dispatcher)) {}

  void GetProxyInfo(const URL& target, ProxyInfo* info, FetchError* error, Action&& completion) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (shuttingDown_) {
      *error = FETCH_CANCELED;
      dispatcher_->Post(std::move(completion));
      return;
    }
    uint64_t id = ++requests_;
    auto self = shared_from_this();
    // The entry exists before the thread can look for it.
    running_.push_back({id, std::thread()});
    // The mutex stays locked until the thread object is stored here. A lookup that ends at once
    // must wait for it, or it would detach an empty std::thread, which throws.
    auto entry = std::prev(running_.end());
    try {
      // The target is copied into the closure, so the caller's URL need not outlive this call;
      // info and error remain the caller's to keep alive.
      entry->thread = std::thread([self, id, target, info, error, completion = std::move(completion)]() mutable {
        self->LookupMain(id, target, info, error, std::move(completion));
      });
    } catch (...) {
      // An entry left without a thread would keep Shutdown waiting forever.
      running_.erase(entry);
      throw;
    }
  }

  void BeginShutdown() {
    std::lock_guard<std::mutex> lock(mutex_);
    shuttingDown_ = true;
  }

  void Shutdown() {
    std::unique_lock<std::mutex> lock(mutex_);
    shuttingDown_ = true;
    // By the time this returns, each lookup has handed its completion to the dispatcher, though
    // the completion may not have run yet.
    ended_.wait(lock, [this] { return running_.empty(); });
  }

 private:
  struct Lookup {
    uint64_t id;
    std::thread thread;
  };

  void LookupMain(uint64_t id, const URL& target, ProxyInfo* info, FetchError* error, Action completion) {
    *error = service_->GetProxyInfo(target, *info);
    dispatcher_->Post(std::move(completion));
    std::lock_guard<std::mutex> lock(mutex_);
    // Notifying before the erase works because the mutex is held: a waiter can test the list only
    // after this function lets go.
    ended_.notify_all();
    for (auto it = running_.begin(); it != running_.end();) {
      if (it->id == id) {
        // A thread cannot join itself, and destroying a std::thread that is still joinable ends
        // the process, so it detaches first.
        it->thread.detach();
        it = running_.erase(it);
      } else {
        ++it;
      }
    }
  }

  std::shared_ptr<SyncProxyInfoService> service_;
  std::shared_ptr<Dispatcher> dispatcher_;
  uint64_t requests_ = 0;  // under mutex_, so the ids count from 1 without gaps
  std::list<Lookup> running_;
  bool shuttingDown_ = false;
  std::mutex mutex_;
  std::condition_variable ended_;
};

FetchError StandardProxyInfoService::Create(std::shared_ptr<ProxyInfoService>& out, const Parameters& parameters) {
  out.reset();
  if (!parameters.network || !parameters.network->GetDispatcher()) return FETCH_ERR_INVALID_ARGUMENT;
  std::shared_ptr<SyncProxyInfoService> service = parameters.service;
  if (!service) {
    FetchError error = SyncProxyInfoService::CreateDefault(service);
    if (error != FETCH_OK) return error;
    if (!service) return FETCH_ERR_FAILURE;
  }
  // Shared ownership keeps the dispatcher object alive for lookups that post after the network has
  // released it.
  std::shared_ptr<Dispatcher> dispatcher = parameters.network->GetDispatcher()->shared_from_this();
  out = std::make_shared<StandardProxyInfoService>(
      std::make_shared<StandardProxyInfoServiceImpl>(std::move(service), std::move(dispatcher)));
  return FETCH_OK;
}

StandardProxyInfoService::StandardProxyInfoService(std::shared_ptr<StandardProxyInfoServiceImpl> impl)
    : impl_(std::move(impl)) {}

StandardProxyInfoService::~StandardProxyInfoService() { impl_->Shutdown(); }

void StandardProxyInfoService::GetProxyInfo(const URL& target, ProxyInfo* info, FetchError* error,
                                            Action&& completion) {
  impl_->GetProxyInfo(target, info, error, std::move(completion));
}

void StandardProxyInfoService::BeginShutdown() { impl_->BeginShutdown(); }

void StandardProxyInfoService::Shutdown() { impl_->Shutdown(); }

}  // namespace qhl
