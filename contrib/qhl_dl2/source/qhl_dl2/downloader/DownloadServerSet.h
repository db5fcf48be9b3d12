#pragma once
// qhl::DownloadServerSet: a named list of servers whose addresses serve a
// downloader's requests.

#include <memory>

#include "qhl_dl2/downloader/DownloadError.h"
#include "qhl_dl2/downloader/DownloadServerInfo.h"
#include "qhl_dl2/shared/Action.h"

namespace qhl {

class DownloadServerSet : public std::enable_shared_from_this<DownloadServerSet> {
 public:
  virtual ~DownloadServerSet() = default;

  // Starts adding a server and reports only whether it was accepted; the
  // lookups that follow run on the dispatcher.
  DownloadError Add(const DownloadServerInfo& server);

  // `hostCount` and `error` are written before `completion` runs; keep them
  // in the completion (detail::AddServerFn).
  virtual DownloadError Add(const DownloadServerInfo& server, unsigned long& hostCount, DownloadError& error,
                            Action&& completion) = 0;
  virtual const char* GetName() const = 0;
  virtual bool SetThroughputLimit(double bytesPerSecond) = 0;
  virtual double GetThroughputLimit() const = 0;
  virtual void ClearThroughputLimit() = 0;
};

namespace detail {

template <class F>
struct AddServerFn {
  template <class G>
  explicit AddServerFn(G&& g) : fn(std::forward<G>(g)) {}
  F fn;
  unsigned long hostCount = 0;
  DownloadError error = DOWNLOAD_OK;
  void operator()() { fn(error, hostCount); }
  template <class G>
  static AddServerFn* Make(Action& out, G&& g) {
    return Action::Emplace<AddServerFn>(out, std::forward<G>(g));
  }
};

template <class G>
auto* MakeAddServerFn(Action& out, G&& g) {
  return AddServerFn<std::decay_t<G>>::Make(out, std::forward<G>(g));
}

}  // namespace detail
}  // namespace qhl
