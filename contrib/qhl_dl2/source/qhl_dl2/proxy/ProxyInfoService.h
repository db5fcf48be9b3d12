#pragma once
// qhl::ProxyInfoService: asynchronous proxy lookups whose answers arrive as
// actions on a dispatcher.

#include <memory>
#include <utility>

#include "qhl_dl2/fetcher/Fetcher.h"
#include "qhl_dl2/proxy/ProxyInfo.h"
#include "qhl_dl2/shared/Action.h"

namespace qhl {

class ProxyInfoService : public std::enable_shared_from_this<ProxyInfoService> {
 public:
  virtual ~ProxyInfoService() = default;
  // `info` and `error` are written before `completion` is posted; they must
  // live until it runs (or is dropped unrun): keep them in the completion
  // (detail::GetProxyInfoFn).
  virtual void GetProxyInfo(const URL& target, ProxyInfo* info, FetchError* error, Action&& completion) = 0;
  // New requests complete at once with FETCH_CANCELED; running ones finish.
  virtual void BeginShutdown() = 0;
  // BeginShutdown, then waits until no lookup is running.
  virtual void Shutdown() = 0;
};

namespace detail {

// The completion of a proxy lookup that holds the lookup's outputs.
template <class F>
struct GetProxyInfoFn {
  template <class G>
  explicit GetProxyInfoFn(G&& g) : fn(std::forward<G>(g)) {}
  F fn;
  ProxyInfo info;
  FetchError error = FETCH_OK;
  void operator()() { fn(error, info); }
  template <class G>
  static GetProxyInfoFn* Make(Action& out, G&& g) {
    return Action::Emplace<GetProxyInfoFn>(out, std::forward<G>(g));
  }
};

template <class G>
auto* MakeGetProxyInfoFn(Action& out, G&& g) {
  return GetProxyInfoFn<std::decay_t<G>>::Make(out, std::forward<G>(g));
}

}  // namespace detail
}  // namespace qhl
