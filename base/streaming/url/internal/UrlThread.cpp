/*
 * Runs asynchronous transfers on one detached thread around a libcurl multi handle. RunOnUrlThread
 * queues a transfer under the mutex and wakes the poll; RunLoop moves queued transfers into its
 * own map, keyed by easy handle, drives them and calls Finish on each one libcurl reports as done.
 * The map needs no lock because the loop alone touches it.
 */
#include "base/streaming/url/internal/UrlThread.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <unordered_map>

#include "base/streaming/url/internal/Settings.h"
#include "base/thread/Thread.h"

namespace Corvanta::URL::internal {
namespace {

constexpr int kPollMs = 1000;
constexpr int kMinPollMs = 10;

struct UrlThread {
  CURLM* multi = nullptr;
  std::mutex mutex;
  std::deque<std::unique_ptr<Transfer>> incoming;
};

UrlThread* g_thread = nullptr;

int32_t RunLoop(void* argument) {
  auto* self = static_cast<UrlThread*>(argument);
  std::unordered_map<CURL*, std::unique_ptr<Transfer>> running;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(self->mutex);
      while (!self->incoming.empty()) {
        std::unique_ptr<Transfer> transfer = std::move(self->incoming.front());
        self->incoming.pop_front();
        CURL* handle = transfer->handle;
        if (curl_multi_add_handle(self->multi, handle) != CURLM_OK) {
          // The connection could not be made at all.
          transfer->Finish(CURLE_FAILED_INIT);
          continue;
        }
        running.emplace(handle, std::move(transfer));
      }
    }
    int active = 0;
    curl_multi_perform(self->multi, &active);
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(self->multi, &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      // Handle and result are copied out first, since removing the handle invalidates the message
      // libcurl returned.
      CURL* handle = message->easy_handle;
      CURLcode code = message->data.result;
      curl_multi_remove_handle(self->multi, handle);
      auto it = running.find(handle);
      if (it == running.end()) continue;
      std::unique_ptr<Transfer> transfer = std::move(it->second);
      running.erase(it);
      transfer->Finish(code);
    }
    // Awake by the next transfer's idle deadline, so that it is cut on time;
    // a few milliseconds at least, so that a deadline passed before libcurl
    // called the transfer back does not make the loop spin.
    int waitMs = kPollMs;
    const uint64_t now = NowMs();
    for (const auto& [handle, transfer] : running) {
      const uint64_t deadline = transfer->IdleDeadlineMs();
      // A deadline 250 ms ahead lowers the wait from 1000 to 250; one already passed gives 0,
      // where a plain unsigned subtraction would wrap to a huge value.
      if (deadline) waitMs = static_cast<int>(std::min<uint64_t>(waitMs, deadline > now ? deadline - now : 0));
    }
    waitMs = std::max(waitMs, kMinPollMs);
    curl_multi_poll(self->multi, nullptr, 0, waitMs, nullptr);
  }
  return 0;
}

}  // namespace

void EnsureUrlThread() {
  static std::once_flag once;
  // The multi handle is set before the thread starts, and call_once holds concurrent first callers
  // until g_thread is set.
  std::call_once(once, [] {
    InitializeCurl();
    auto* self = new UrlThread;
    self->multi = curl_multi_init();
    g_thread = self;
    Thread::CreateDetached(&RunLoop, self, "URL Thread");
  });
}

void RunOnUrlThread(std::unique_ptr<Transfer> transfer) {
  EnsureUrlThread();
  {
    std::lock_guard<std::mutex> lock(g_thread->mutex);
    g_thread->incoming.push_back(std::move(transfer));
  }
  // Without the wake-up a new transfer could sit queued for up to kPollMs; one sent between polls
  // makes the next poll return at once.
  curl_multi_wakeup(g_thread->multi);
}

}  // namespace Corvanta::URL::internal
