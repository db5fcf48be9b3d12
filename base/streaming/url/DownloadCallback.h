#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>

namespace Corvanta::URL {

// The one final result of a download, handed to DownloadCallback::OnComplete.
enum DownloadResult : int32_t {
  URL_OK = 0,              // the body was delivered completely and accepted
  URL_FAILED = 1,          // any failure without a code of its own
  URL_TIMEOUT = 2,         // asynchronous runs only; synchronous ones report URL_NO_CONNECTION
  URL_NOT_FOUND = 3,       // 404
  URL_NOT_MODIFIED = 4,    // 304
  URL_REFUSED = 5,         // OnData returned false
  URL_FORBIDDEN = 6,       // 403, or a local file that may not be read
  URL_HOST_NOT_FOUND = 7,  // the name did not resolve
  URL_NO_CONNECTION = 8,   // the connection was lost; in a synchronous run, any transport error
  URL_CANCELLED = 9,       // IsCancelled returned true
  URL_BAD_REQUEST = 10,    // 400
};

// Inclusive byte range; (-1, -1) asks for the whole resource.
struct DownloadRange {
  int64_t first = -1;
  int64_t last = -1;
};

using HeaderMap = std::map<std::string, std::string>;

// Describes one download and receives its response. The questions are asked
// while the request is built (on the calling thread); the response operations
// run on the calling thread for a synchronous download and on the URL thread
// otherwise. Returned texts must stay valid until StartDownload has returned.
class DownloadCallback {
 public:
  static constexpr uint64_t kDefaultMaxBodyLength = 4u << 20;

  virtual ~DownloadCallback() = default;

  virtual const char* GetIfModifiedSince() { return nullptr; }
  virtual bool WantsContent() = 0;
  virtual void OnLastModified(const char* /*value*/) {}
  virtual void OnContentLength(int64_t /*length*/) {}
  // A 2xx status has arrived; the header hooks follow.
  virtual void OnResponseStarted() {}
  // Every field of a 2xx response, in arrival order, after OnResponseStarted.
  virtual void OnHeader(const char* /*name*/, const char* /*value*/) {}
  // The HTTP status, or -1 when the response is not an HTTP response.
  virtual void OnStatusCode(int status) = 0;
  virtual uint32_t GetTimeoutMs() = 0;
  virtual DownloadRange GetRange() { return {}; }
  virtual const char* GetAuthorization() { return nullptr; }
  // Extra request headers, set last: they replace fields of the same name.
  virtual const HeaderMap* GetHeaders() { return nullptr; }
  // Asked while the transfer runs, at least about once a second (also
  // while it waits for an answer), and after every block of data of an
  // asynchronous download. True ends it with URL_CANCELLED.
  virtual bool IsCancelled() = 0;
  virtual bool IsSynchronous() = 0;
  // Blocks until OnComplete has run.
  virtual void Wait() = 0;
  virtual const char* GetBody() { return nullptr; }
  virtual const char* GetContentType() { return nullptr; }
  virtual const char* GetMethod() {
    if (GetBody()) return "POST";
    return WantsContent() ? "GET" : "HEAD";
  }
  // Not read by the download itself; forwarding callbacks pass it on.
  virtual bool GetAuxFlag() { return false; }
  virtual const char* GetUserAgent() { return "Corvanta Web Client"; }
  virtual std::pair<const char*, const char*> GetCookie() { return {nullptr, nullptr}; }
  // True keeps the request out of the process's cookie store.
  virtual bool GetNoCookies() { return false; }
  // A block of the body; false refuses the rest.
  virtual bool OnData(const uint8_t* bytes, uint32_t length) = 0;
  // The longest body a synchronous run collects for its one OnData call:
  // a longer one stops the transfer as soon as it shows, without OnData,
  // and ends with URL_REFUSED, so memory stays within what OnData takes.
  // The default fits a small answer; a caller that holds more says so.
  virtual uint64_t GetMaxBodyLength() { return kDefaultMaxBodyLength; }
  virtual void OnComplete(DownloadResult result) = 0;
  // False ends a redirect with its own status instead of following it, for
  // callers that must talk to one server only.
  virtual bool FollowsRedirects() { return true; }
};

}  // namespace Corvanta::URL
