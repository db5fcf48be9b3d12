/*
 * Each adaptor is a callable that bundles the caller's function with the fields an operation
 * writes, and it is built inside the action that serves as the completion. Make returns a pointer
 * to it, so the fields can be passed by reference next to the moved action; the operation fills
 * them and then runs the action, which hands them to the function. The pointer is good only while
 * the action's callable lives.
 */
#pragma once
// Result adaptors of the network operations: the outputs live inside the
// completion action, so the caller needs no storage that outlives it.
//
//   qhl::Action done;
//   auto* r = qhl::detail::RecvFn<F>::Make(done, [](qhl::NetworkError e, size_t n) { ... });
//   r->bytes = sizeof buffer;
//   connection->Recv(buffer, r->bytes, r->error, std::move(done));

#include <cstddef>
#include <type_traits>
#include <utility>
#include <vector>

#include "qhl_dl2/net/NetworkError.h"
#include "qhl_dl2/net/NetworkResolver.h"
#include "qhl_dl2/shared/Action.h"

namespace qhl::detail {

template <class F>
struct ConnectFn {
  template <class G>
  explicit ConnectFn(G&& g) : fn(std::forward<G>(g)) {}
  F fn;
  NetworkError error = NET_OK;
  void operator()() { fn(error); }
  template <class G>
  static ConnectFn* Make(Action& out, G&& g) {
    return Action::Emplace<ConnectFn>(out, std::forward<G>(g));
  }
};

template <class F>
struct SendFn {
  template <class G>
  explicit SendFn(G&& g) : fn(std::forward<G>(g)) {}
  F fn;
  NetworkError error = NET_OK;
  size_t bytes = 0;
  // `bytes` may still hold the requested length after a failure, so an error with 512 asked for is
  // reported as 0 bytes.
  void operator()() { fn(error, error == NET_OK ? bytes : size_t{0}); }
  template <class G>
  static SendFn* Make(Action& out, G&& g) {
    return Action::Emplace<SendFn>(out, std::forward<G>(g));
  }
};

template <class F>
struct RecvFn {
  template <class G>
  explicit RecvFn(G&& g) : fn(std::forward<G>(g)) {}
  F fn;
  NetworkError error = NET_OK;
  size_t bytes = 0;
  void operator()() { fn(error, error == NET_OK ? bytes : size_t{0}); }
  template <class G>
  static RecvFn* Make(Action& out, G&& g) {
    return Action::Emplace<RecvFn>(out, std::forward<G>(g));
  }
};

template <class F>
struct ResolveFn {
  template <class G>
  explicit ResolveFn(G&& g) : fn(std::forward<G>(g)) {}
  F fn;
  NetworkError error = NET_OK;
  std::vector<NetworkResolverInfo> results;
  // The list is passed by reference and goes away with the adaptor; a function that needs it
  // longer must copy or move it out.
  void operator()() { fn(error, results); }
  template <class G>
  static ResolveFn* Make(Action& out, G&& g) {
    return Action::Emplace<ResolveFn>(out, std::forward<G>(g));
  }
};

// Deduces F: `auto* r = qhl::detail::MakeRecvFn(done, lambda);`
template <class G>
auto* MakeConnectFn(Action& out, G&& g) {
  // Decaying G makes the adaptor own its function: a lambda passed as an lvalue is copied, not
  // kept as a reference.
  return ConnectFn<std::decay_t<G>>::Make(out, std::forward<G>(g));
}
template <class G>
auto* MakeSendFn(Action& out, G&& g) {
  return SendFn<std::decay_t<G>>::Make(out, std::forward<G>(g));
}
template <class G>
auto* MakeRecvFn(Action& out, G&& g) {
  return RecvFn<std::decay_t<G>>::Make(out, std::forward<G>(g));
}
template <class G>
auto* MakeResolveFn(Action& out, G&& g) {
  return ResolveFn<std::decay_t<G>>::Make(out, std::forward<G>(g));
}

}  // namespace qhl::detail
