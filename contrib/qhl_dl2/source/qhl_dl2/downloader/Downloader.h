#pragma once
// qhl::Downloader: byte ranges of files on the hosts of named server sets.
// Any thread may call it; sinks and completions run on the dispatcher's
// thread.

#include <cstdint>
#include <memory>
#include <utility>

#include "qhl_dl2/downloader/DownloadError.h"
#include "qhl_dl2/downloader/DownloadListener.h"
#include "qhl_dl2/downloader/DownloadRequest.h"
#include "qhl_dl2/downloader/DownloadServerSet.h"
#include "qhl_dl2/downloader/DownloadSink.h"
#include "qhl_dl2/downloader/DownloadStatistics.h"
#include "qhl_dl2/shared/Action.h"

namespace qhl {

class Fetcher;

class Downloader : public std::enable_shared_from_this<Downloader> {
 public:
  virtual ~Downloader() = default;
  // Replaces the fetcher of the same scheme (exact comparison).
  virtual void AddFetcher(const char* scheme, std::shared_ptr<Fetcher> fetcher) = 0;
  virtual void AddListener(std::shared_ptr<DownloadListener> listener) = 0;
  // Made on first use; null means "default".
  virtual std::shared_ptr<DownloadServerSet> GetServerSet(const char* name) = 0;
  // Calls the sink's Init before it returns; never returns 0. `error` lives
  // in the completion (detail::DownloadFn).
  virtual uint64_t Download(const DownloadRequest& request, DownloadSink* sink, DownloadError& error,
                            Action&& completion) = 0;
  virtual void Cancel(uint64_t id) = 0;
  virtual void CancelSet(const char* name) = 0;
  // Opens connections, up to this many to each host the set's next
  // downloads may be given (within the fetchers' limits), so that a burst of
  // downloads soon to come finds them open. Fetches nothing; hosts that are
  // still being looked up get theirs once they are known.
  virtual void Preconnect(const char* serverSet, uint32_t connectionsPerHost) = 0;
  virtual void GetStatistics(DownloadStatistics& out) = 0;
  virtual void ResetStatistics() = 0;
  virtual void Shutdown() = 0;
  // False when the dispatcher refused the request; the completion is dropped.
  virtual bool Shutdown(Action&& completion) = 0;
};

namespace detail {

// The completion of a download that holds the download's result.
template <class F>
struct DownloadFn {
  template <class G>
  explicit DownloadFn(G&& g) : fn(std::forward<G>(g)) {}
  F fn;
  DownloadError error = DOWNLOAD_OK;
  void operator()() { fn(error); }
  template <class G>
  static DownloadFn* Make(Action& out, G&& g) {
    return Action::Emplace<DownloadFn>(out, std::forward<G>(g));
  }
};

template <class G>
auto* MakeDownloadFn(Action& out, G&& g) {
  return DownloadFn<std::decay_t<G>>::Make(out, std::forward<G>(g));
}

}  // namespace detail

// Starts a download whose outcome only the sink sees.
inline uint64_t Download(Downloader& downloader, const DownloadRequest& request, DownloadSink* sink) {
  Action completion;
  auto* r = detail::MakeDownloadFn(completion, [](DownloadError) {});
  return downloader.Download(request, sink, r->error, std::move(completion));
}

}  // namespace qhl
