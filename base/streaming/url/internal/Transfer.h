#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <string>

#include "base/streaming/url/Download.h"
#include "base/streaming/url/internal/BodyBuffer.h"

namespace Corvanta::URL::internal {

// One download on one easy handle: the request built from the callback and
// what has come back so far. The handle is borrowed (synchronous runs reuse
// one per thread) or owned (asynchronous runs), see `ownsHandle`.
struct Transfer {
  // A synchronous transfer collects its body in `body`, emptied before use.
  Transfer(CURL* handle, DownloadCallback* callback, BodyBuffer* body, bool ownsHandle);
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Asks the callback's questions and sets the handle up. False for a URL
  // that cannot be formed or an invalid range; nothing was called back then.
  bool Build(const char* url);

  // Reports the end of the transfer (libcurl's result) to the callback:
  // status and headers, the body, then exactly one OnComplete. True only
  // when the body was delivered and accepted.
  bool Finish(CURLcode code);

  CURL* handle;
  DownloadCallback* callback;
  const bool synchronous;
  const bool ownsHandle;

  curl_slist* headerList = nullptr;
  std::string body;        // request body, kept alive for libcurl
  std::string escapedUrl;  // likewise

  Response response;
  int headStatus = 0;                         // the status of the head being received
  bool bodyTaken = false;                     // the write callback saw the current response's body
  bool followsRedirects = false;              // libcurl follows them (and throws their bodies away)
  bool responseHandled = false;               // HandleResponse has run
  bool ended = false;                         // OnComplete has run
  int abortReason = 0;                        // why the write callback stopped the transfer, 0: it did not
  DownloadResult pendingResult = URL_FAILED;  // refusal or cancellation, reported at the end
  BodyBuffer* received;                       // the whole body of a synchronous run, else null
  uint64_t maxBody = 0;                       // the most a synchronous run keeps, from the callback

  // The callback's time-out is the time the transfer may go without a body
  // byte moving either way. The tick (ms) when one last moved, 0 before the
  // start, and the counts it saw then.
  uint64_t idleLimitMs = 0;
  uint64_t lastActivityMs = 0;
  curl_off_t movedDown = 0, movedUp = 0;
  // The tick at which an idle transfer is cut; 0 before the start.
  uint64_t IdleDeadlineMs() const { return lastActivityMs ? lastActivityMs + idleLimitMs : 0; }

 private:
  static size_t OnHeaderLine(char* data, size_t size, size_t count, void* self);
  static size_t OnBody(char* data, size_t size, size_t count, void* self);
  static int OnProgress(void* self, curl_off_t downTotal, curl_off_t down, curl_off_t upTotal, curl_off_t up);
  size_t TakeBody(const char* data, size_t length);
  bool HandleOnce();
  void Complete(DownloadResult result);
};

// A Content-Length value in full 64 bits; false for anything but digits.
bool ParseContentLength(const std::string& text, int64_t* out);

// The monotonic tick the idle time-outs are measured on, in milliseconds.
uint64_t NowMs();

// Percent-escapes the bytes that may not stand in a URL (controls, blanks,
// non-ASCII and a few delimiters); existing escapes are kept as they are.
std::string EscapeUrl(const char* text);

// Proxy exclusions: the environment's list with loopback always added.
std::string NoProxyList();

}  // namespace Corvanta::URL::internal
