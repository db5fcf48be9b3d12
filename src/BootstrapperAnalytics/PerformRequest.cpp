#include "src/BootstrapperAnalytics/PerformRequest.h"

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <vector>

#include "src/BootstrapperAnalytics/Endpoints.h"
#include "src/BootstrapperAnalytics/ProgramVersion.h"
#include "src/BootstrapperAnalytics/SystemProxy.h"

namespace qha::analytics::http {
namespace {

std::atomic<int32_t> g_connectMs{TransferLimits{}.connectMs};
std::atomic<int32_t> g_totalMs{TransferLimits{}.totalMs};
thread_local const std::atomic<int64_t>* t_deadlineNs = nullptr;

int64_t SteadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Milliseconds left before the thread's deadline, rounded up so that 0 means
// it has passed (the worker drops a queued job by the same test, so a transfer
// cut a moment early would let the next one start); -1 without one.
int64_t MillisecondsLeft() {
  const int64_t deadline = t_deadlineNs ? t_deadlineNs->load() : 0;
  if (deadline == 0) return -1;
  const int64_t left = deadline - SteadyNs();
  return left > 0 ? (left + 999999) / 1000000 : 0;
}

// How often a transfer that waits looks for a deadline set meanwhile; once
// there is one, the wait ends on it.
constexpr int kDeadlineCheckMs = 50;

// An answer's body is never read: the status is all the program uses, and the
// collectors are outside servers. The transfer ends where the body begins.
struct BodyCut {
  bool cut = false;
};

size_t EndAtTheBody(char*, size_t, size_t, void* user) {
  static_cast<BodyCut*>(user)->cut = true;
  return 0;
}

// One attempt, run on a multi handle of its own so that the wait for the
// network wakes often enough to end the transfer at the deadline.
CURLcode Transfer(CURL* handle) {
  CURLM* multi = curl_multi_init();
  if (!multi) return CURLE_OUT_OF_MEMORY;
  if (curl_multi_add_handle(multi, handle) != CURLM_OK) {
    curl_multi_cleanup(multi);
    return CURLE_FAILED_INIT;
  }
  CURLcode result = CURLE_OK;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      result = CURLE_RECV_ERROR;
      break;
    }
    if (running == 0) {
      int queued = 0;
      CURLMsg* message = curl_multi_info_read(multi, &queued);
      result = message && message->msg == CURLMSG_DONE ? message->data.result : CURLE_RECV_ERROR;
      break;
    }
    const int64_t left = MillisecondsLeft();
    if (left == 0) {
      result = CURLE_OPERATION_TIMEDOUT;
      break;
    }
    const int wait = left > 0 && left < kDeadlineCheckMs ? int(left) : kDeadlineCheckMs;
    if (curl_multi_poll(multi, nullptr, 0, wait, nullptr) != CURLM_OK) {
      result = CURLE_RECV_ERROR;
      break;
    }
  }
  curl_multi_remove_handle(multi, handle);
  curl_multi_cleanup(multi);
  return result;
}

// curl_global_init is not safe against a concurrent first use; every
// transfer passes through here first.
void InitializeCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

void SetThreadTransferDeadline(const std::atomic<int64_t>* deadlineNs) { t_deadlineNs = deadlineNs; }

TransferLimits GetTransferLimits() { return {g_connectMs.load(), g_totalMs.load()}; }

void SetTransferLimits(const TransferLimits& limits) {
  g_connectMs = limits.connectMs > 0 ? limits.connectMs : TransferLimits{}.connectMs;
  g_totalMs = limits.totalMs > 0 ? limits.totalMs : TransferLimits{}.totalMs;
}

const std::string& DefaultUserAgent() {
  static const std::string agent = std::string("Bootstrapper/") + ProgramVersionText();
  return agent;
}

std::pair<int, int32_t> PerformRequest(const std::string& url, const ConfigureHandle& configure,
                                       const std::string& method, const Headers& headers, const std::string& userAgent,
                                       int32_t redirectLimit, int32_t attempts, const void* body, int32_t bodyLength) {
  InitializeCurlOnce();
  CURL* handle = curl_easy_init();
  if (!handle) return {CURLE_FAILED_INIT, 0};

  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, method.c_str());

  curl_slist* headerList = nullptr;
  for (const auto& [name, value] : headers) {
    const std::string line = name + ": " + value;
    if (curl_slist* grown = curl_slist_append(headerList, line.c_str())) headerList = grown;
  }
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headerList);
  curl_easy_setopt(handle, CURLOPT_USERAGENT, userAgent.empty() ? DefaultUserAgent().c_str() : userAgent.c_str());

  // libcurl would otherwise apply http_proxy itself where the lookup says
  // direct (loopback, no_proxy); "" and "*" make direct explicit.
  std::vector<std::string> proxies;
  if (FindSystemProxy(url, proxies) && !proxies.empty()) {
    curl_easy_setopt(handle, CURLOPT_PROXY, proxies.front().c_str());
  } else {
    curl_easy_setopt(handle, CURLOPT_PROXY, "");
    curl_easy_setopt(handle, CURLOPT_NOPROXY, "*");
  }

  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, redirectLimit > 0 ? 1L : 0L);
  curl_easy_setopt(handle, CURLOPT_MAXREDIRS, static_cast<long>(redirectLimit));
  curl_easy_setopt(handle, CURLOPT_FAILONERROR, 0L);
  // Neither a URL setting nor a redirect may lead to another protocol.
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  const std::string caFile = GetEndpoints().caFile;
  if (!caFile.empty()) {
    curl_easy_setopt(handle, CURLOPT_CAINFO, caFile.c_str());
    curl_easy_setopt(handle, CURLOPT_CAPATH, "/etc/ssl/certs");
  }
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(g_connectMs.load()));
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(g_totalMs.load()));
  // Several threads transfer at once; time-outs must not rely on signals.
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  // A transfer that ends during a name lookup no one answers leaves the
  // lookup's thread to end by itself instead of waiting the resolver's
  // seconds for it.
  curl_easy_setopt(handle, CURLOPT_QUICK_EXIT, 1L);
  BodyCut answer;
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &EndAtTheBody);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &answer);

  // A negative length would make libcurl measure the body with strlen.
  if (bodyLength > 0 && body) {
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body);
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE, static_cast<long>(bodyLength));
  }
  if (configure) configure(handle);

  CURLcode result = CURL_LAST;
  for (int32_t attempt = 0; attempt < attempts; ++attempt) {
    const int64_t left = MillisecondsLeft();
    if (left == 0) {
      result = CURLE_OPERATION_TIMEDOUT;
      break;
    }
    // The deadline is Transfer's to keep, to the moment: libcurl's own timer,
    // in whole milliseconds, may end a transfer just before it.
    answer.cut = false;
    result = Transfer(handle);
    // Ended at the answer's body: the status is in.
    if (result == CURLE_WRITE_ERROR && answer.cut) result = CURLE_OK;
    if (result == CURLE_OK) break;
  }
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headerList);
  curl_easy_cleanup(handle);
  return {static_cast<int>(result), static_cast<int32_t>(status)};
}

}  // namespace qha::analytics::http
