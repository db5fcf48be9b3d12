#include "base/streaming/url/Download.h"

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "base/streaming/url/internal/Settings.h"
#include "base/streaming/url/internal/Transfer.h"
#include "base/streaming/url/internal/UrlThread.h"
#include "base/string/Compare.h"

namespace Corvanta::URL {
namespace {

// Synchronous downloads reuse an easy handle per thread, and with it the
// handle's open connections. A handle keeps its cookies across resets, so
// requests that refuse cookies have a handle of their own that never had any.
struct ThreadHandle {
  CURL* handle = nullptr;
  ~ThreadHandle() {
    if (handle) curl_easy_cleanup(handle);
  }
  CURL* Get() {
    if (handle) {
      // A reset keeps the list of cookie sources and loses track of it;
      // clearing it first frees it (the shared store itself stays).
      curl_easy_setopt(handle, CURLOPT_COOKIEFILE, static_cast<char*>(nullptr));
      curl_easy_reset(handle);
    } else
      handle = curl_easy_init();
    return handle;
  }
};

DownloadResult ResultOfStatus(int status) {
  switch (status) {
    case 304:
      return URL_NOT_MODIFIED;
    case 400:
      return URL_BAD_REQUEST;
    case 403:
      return URL_FORBIDDEN;
    case 404:
      return URL_NOT_FOUND;
    default:
      return URL_FAILED;
  }
}

}  // namespace

bool HandleResponse(const Response& response, DownloadCallback* callback) {
  if (!response.isHttp) {
    callback->OnStatusCode(-1);
    callback->OnComplete(URL_FAILED);
    return false;
  }
  callback->OnStatusCode(response.status);
  if (response.status < 200 || response.status > 299) {
    callback->OnComplete(ResultOfStatus(response.status));
    return false;
  }
  callback->OnResponseStarted();
  for (const auto& [name, value] : response.headers) {
    callback->OnHeader(name.c_str(), value.c_str());
    if (String::CompareNoCase(name.c_str(), "Last-Modified") == 0) {
      callback->OnLastModified(value.c_str());
    } else if (String::CompareNoCase(name.c_str(), "Content-Length") == 0) {
      int64_t length = 0;
      if (internal::ParseContentLength(value, &length)) callback->OnContentLength(length);
    }
  }
  return true;
}

bool StartDownload(const char* url, DownloadCallback* callback) {
  if (!callback) return false;
  internal::EnsureUrlThread();
  if (callback->IsSynchronous()) {
    static thread_local ThreadHandle withCookies, withoutCookies;
    static thread_local internal::BodyBuffer body;
    CURL* handle = callback->GetNoCookies() ? withoutCookies.Get() : withCookies.Get();
    internal::Transfer transfer(handle, callback, &body, false);
    if (!transfer.Build(url)) return false;
    CURLcode code = curl_easy_perform(transfer.handle);
    return transfer.Finish(code);
  }
  auto transfer = std::make_unique<internal::Transfer>(curl_easy_init(), callback, nullptr, true);
  if (!transfer->Build(url)) return false;
  internal::RunOnUrlThread(std::move(transfer));
  return true;
}

}  // namespace Corvanta::URL
