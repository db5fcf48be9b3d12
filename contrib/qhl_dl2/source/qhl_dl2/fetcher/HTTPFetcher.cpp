/*
 * Forwards calls to a shared implementation. Fetch goes to it directly on the caller's thread,
 * while cancel and shutdown are posted to the network's dispatcher.
 */
#include "qhl_dl2/fetcher/HTTPFetcher.h"

#include "qhl_dl2/fetcher/internal/HTTPFetcherImpl.h"
#include "qhl_dl2/shared/internal/Log.h"

namespace qhl {

int HTTPFetcher::Create(std::shared_ptr<HTTPFetcher>& out, const Parameters& parameters) {
  auto fetcher = std::make_shared<HTTPFetcher>();
  // The fetcher has to exist first, as the implementation's constructor takes it. The caller's
  // pointer is set only after Init.
  fetcher->impl_ = std::make_shared<HTTPFetcherImpl>(parameters, fetcher);
  fetcher->impl_->Init();
  out = std::move(fetcher);
  return 0;
}

uint64_t HTTPFetcher::Fetch(const FetchRequest& request, FetchSink* sink, FetchError& result, Action&& completion) {
  return impl_->Fetch(request, sink, result, std::move(completion));
}

FetchError HTTPFetcher::Cancel(uint64_t id) {
  // A weak pointer, so a queued cancel does not keep the implementation alive; if it is gone by
  // then, nothing happens.
  std::weak_ptr<HTTPFetcherImpl> weak = impl_;
  impl_->parameters.network->GetDispatcher()->Post(MakeAction([weak, id] {
    if (auto impl = weak.lock()) impl->Cancel(id);
  }));
  return FETCH_OK;
}

void HTTPFetcher::Shutdown() { Shutdown(Action()); }

bool HTTPFetcher::Shutdown(Action&& completion) {
  QHL_LOG(LOG_INFO, "Downloader", "HTTP: shutdown requested");
  std::weak_ptr<HTTPFetcherImpl> weak = impl_;
  return impl_->parameters.network->GetDispatcher()->Post(MakeAction([weak, done = std::move(completion)] {
    if (auto impl = weak.lock()) impl->ShutdownNow();
    // Runs even when the implementation is already gone, so whoever waits for the shutdown still
    // hears of it.
    done.Invoke();
  }));
}

const void* HTTPFetcher::GetParameters() const { return &impl_->parameters; }
const HTTPFetcher::Parameters& HTTPFetcher::Params() const { return impl_->parameters; }

}  // namespace qhl
