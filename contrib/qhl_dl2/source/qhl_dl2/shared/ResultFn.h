#pragma once
// Result adaptors: the callable of an action that also holds the outputs of the
// operation it completes, so those outputs need no storage outside the action.
// The caller passes references to the members as the operation's outputs and
// the adaptor's own action as its completion.

#include <tuple>
#include <utility>

namespace qhl::detail {

// Holds results R... (value-initialised) and calls F with them when invoked.
template <class F, class... R>
struct ResultFn {
  template <class G>
  explicit ResultFn(G&& g) : fn(std::forward<G>(g)) {}
  void operator()() {
    std::apply([this](R&... r) { fn(r...); }, results);
  }
  template <size_t I>
  auto& Get() {
    return std::get<I>(results);
  }

  F fn;
  std::tuple<R...> results{};
};

}  // namespace qhl::detail
