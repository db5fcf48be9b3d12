#include "qhl_dl2/net/SimpleNetworkResolver.h"

#include <netdb.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "qhl_dl2/shared/internal/Log.h"

namespace qhl {

namespace detail {

// The action that carries one lookup to the worker thread and its completion
// back. A lookup that never gets to run still reports NET_CANCELED, from the
// destructor, so that no caller waits forever.
class ThreadedNetworkActionImpl {
 public:
  ThreadedNetworkActionImpl(std::weak_ptr<SimpleNetworkResolver> resolver, NetworkResolverRequest request,
                            std::vector<NetworkResolverInfo>& results, NetworkError& error,
                            std::weak_ptr<Dispatcher> dispatcher, Action&& completion)
      : resolver_(std::move(resolver)),
        request_(std::move(request)),
        results_(&results),
        error_(&error),
        dispatcher_(std::move(dispatcher)),
        completion_(std::move(completion)) {}
  ThreadedNetworkActionImpl(const ThreadedNetworkActionImpl&) = delete;
  ThreadedNetworkActionImpl& operator=(const ThreadedNetworkActionImpl&) = delete;

  ~ThreadedNetworkActionImpl() {
    if (ran_) return;
    *error_ = NET_CANCELED;
    Deliver();
  }

  void operator()() {
    ran_ = true;
    if (auto resolver = resolver_.lock()) {
      *error_ = SimpleNetworkResolver::Lookup(request_, *results_);
    } else {
      *error_ = NET_CANCELED;
    }
    Deliver();
  }

 private:
  void Deliver() {
    if (auto dispatcher = dispatcher_.lock()) dispatcher->Post(std::move(completion_));
    completion_.Reset();  // refused or no dispatcher: released unrun
  }

  std::weak_ptr<SimpleNetworkResolver> resolver_;
  NetworkResolverRequest request_;
  std::vector<NetworkResolverInfo>* results_;
  NetworkError* error_;
  std::weak_ptr<Dispatcher> dispatcher_;
  Action completion_;
  bool ran_ = false;
};

}  // namespace detail

SimpleNetworkResolver::SimpleNetworkResolver() : private_(std::make_shared<StandardDispatcher>()) {}

NetworkError SimpleNetworkResolver::Create(std::shared_ptr<SimpleNetworkResolver>& out) {
  std::shared_ptr<SimpleNetworkResolver> resolver(new SimpleNetworkResolver);
  try {
    // The worker holds only the private dispatcher, never the resolver, so the
    // resolver's owner decides when it goes.
    resolver->worker_ = std::thread([dispatcher = resolver->private_] {
      while (dispatcher->RunOnce()) {
      }
    });
  } catch (const std::system_error&) {
    return NET_ERR_INSUFFICIENT_CAPACITY;
  }
  out = std::move(resolver);
  return NET_OK;
}

SimpleNetworkResolver::~SimpleNetworkResolver() {
  private_->Shutdown();
  if (!worker_.joinable()) return;
  // The last reference can go on the worker itself (a lookup holds the
  // resolver while it runs); a thread cannot join itself.
  if (worker_.get_id() == std::this_thread::get_id()) {
    worker_.detach();
  } else {
    worker_.join();
  }
}

void SimpleNetworkResolver::SetDispatcher(const std::shared_ptr<Dispatcher>& dispatcher) {
  std::lock_guard<std::mutex> lock(mutex_);
  completion_ = dispatcher;
}

std::weak_ptr<Dispatcher> SimpleNetworkResolver::CompletionDispatcher() {
  std::lock_guard<std::mutex> lock(mutex_);
  return completion_;
}

void SimpleNetworkResolver::Resolve(const NetworkResolverRequest& request, std::vector<NetworkResolverInfo>& results,
                                    NetworkError& error, Action&& completion) {
  Action lookup;
  Action::Emplace<detail::ThreadedNetworkActionImpl>(
      lookup, std::static_pointer_cast<SimpleNetworkResolver>(shared_from_this()), request, results, error,
      CompletionDispatcher(), std::move(completion));
  // A refused post releases the lookup here, which reports the cancellation.
  private_->Post(std::move(lookup));
}

void SimpleNetworkResolver::Shutdown() { private_->Shutdown(); }

void SimpleNetworkResolver::ShutdownAndWait() {
  private_->Shutdown();
  // The worker observes the shutdown in its next RunOnce; once the thread has
  // been started that always happens.
  if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) private_->ShutdownAndWait();
}

NetworkError SimpleNetworkResolver::Lookup(const NetworkResolverRequest& request,
                                           std::vector<NetworkResolverInfo>& results) {
  results.clear();
  addrinfo hints;
  std::memset(&hints, 0, sizeof hints);
  hints.ai_family = request.type == NET_ADDR_INET6 ? AF_INET6 : AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* list = nullptr;
  int rc = ::getaddrinfo(request.host.c_str(), request.service.c_str(), &hints, &list);
  if (rc != 0) {
    int systemError = errno;
    QHL_LOG(LOG_ERROR, "Resolver", "error resolving network address '%s': [%s] %s", request.host.c_str(),
            std::to_string(rc).c_str(), ::gai_strerror(rc));
    if (rc == EAI_MEMORY) return NET_ERR_INSUFFICIENT_CAPACITY;
    if (rc == EAI_SYSTEM)
      QHL_LOG(LOG_ERROR, "Resolver", "system error occured during name resolution of host '%s': [%s] %s",
              request.host.c_str(), std::to_string(systemError).c_str(), std::strerror(systemError));
    return NET_ERR_FAILURE;
  }
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    if (ai->ai_socktype != SOCK_STREAM) continue;
    NetworkResolverInfo info;
    if (!NetworkAddress::FromSockAddr(ai->ai_addr, ai->ai_addrlen, &info.address)) continue;
    if (ai->ai_canonname) info.canonicalName = ai->ai_canonname;
    results.push_back(std::move(info));
  }
  ::freeaddrinfo(list);
  return NET_OK;
}

}  // namespace qhl
