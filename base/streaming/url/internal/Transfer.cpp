#include "base/streaming/url/internal/Transfer.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>

#include "base/hash/Hex.h"
#include "base/streaming/url/internal/Settings.h"
#include "base/string/Compare.h"
#include "base/time/Time.h"

namespace Corvanta::URL::internal {
namespace {

// Redirects are followed only while no body byte has been delivered, which
// libcurl guarantees: it discards the bodies of the responses it follows.
constexpr long kMaxRedirects = 10;
// libcurl reads the body of a redirect it follows to its end and throws it
// away; past this much the body is not a redirect's note.
constexpr curl_off_t kMaxDiscardedBody = 64 * 1024;
// libcurl would wait without limit for a time-out of 0.
constexpr uint32_t kDefaultTimeoutMs = 60000;
// The bound of a whole transfer, apart from its idle time-out: generous, so
// that only a peer that trickles for ever meets it.
constexpr uint64_t kMaxTransferMs = 3600000;
// A synchronous body reaches OnData in one call with a 32-bit length.
constexpr uint64_t kMaxSynchronousBody = std::numeric_limits<uint32_t>::max();
// A synchronous download is usually one large body on one handle per thread:
// fewer, larger reads. Asynchronous ones are many at once and keep less each.
constexpr long kSynchronousReceiveBuffer = 1024 * 1024;
constexpr long kAsynchronousReceiveBuffer = 256 * 1024;

enum AbortReason : int {
  kNoAbort = 0,
  kAbortStatus,     // a synchronous run met a status outside 2xx: its body is not wanted
  kAbortTooLarge,   // a synchronous body beyond what one OnData call can carry
  kAbortOverLimit,  // a synchronous body beyond the callback's limit
  kAbortResult,     // OnData refused or IsCancelled: pendingResult says which
  kAbortEnded,      // HandleResponse ended the download
  kAbortIdle,       // no body byte moved for the callback's time-out
  kAbortFraming,    // a head whose Content-Length libcurl would frame the body by a guess
  kAbortDiscarded,  // a followed redirect's body that runs on
};

bool IsHttpStatusOk(long status) { return status >= 200 && status <= 299; }

// The first field of that name, or null.
const std::string* FindField(const std::vector<std::pair<std::string, std::string>>& fields, const char* wanted) {
  for (const auto& [name, value] : fields)
    if (String::CompareNoCase(name.c_str(), wanted) == 0) return &value;
  return nullptr;
}

// Every Content-Length field holds the same plain decimal number. libcurl
// frames by the leading digits of any other value ("1000abc" as 1000 bytes,
// "0xf4243" as none) and would call the cut body complete. A transfer coding
// frames the body by itself, and libcurl then ignores the length.
bool HasSoundLength(const std::vector<std::pair<std::string, std::string>>& fields) {
  if (FindField(fields, "Transfer-Encoding")) return true;
  bool found = false;
  int64_t length = 0;
  for (const auto& [name, value] : fields) {
    if (String::CompareNoCase(name.c_str(), "Content-Length") != 0) continue;
    int64_t parsed = 0;
    if (!ParseContentLength(value, &parsed) || (found && parsed != length)) return false;
    found = true;
    length = parsed;
  }
  return true;
}

// The body length a head declares; -1 without one.
int64_t DeclaredLength(const std::vector<std::pair<std::string, std::string>>& fields) {
  const std::string* value = FindField(fields, "Content-Length");
  int64_t parsed = 0;
  return value && ParseContentLength(*value, &parsed) ? parsed : -1;
}

// A response libcurl answers with a new request when redirects are followed.
bool IsFollowedRedirect(int status, const std::vector<std::pair<std::string, std::string>>& fields) {
  const bool redirect =
      status == 300 || status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
  return redirect && FindField(fields, "Location");
}

bool HasLineBreak(const std::string& text) { return text.find_first_of("\r\n") != std::string::npos; }

// Request fields in the order they are set; setting a name again replaces the
// earlier value, as a request's header dictionary does.
class HeaderFields {
 public:
  void Set(const std::string& name, const std::string& value) {
    for (auto& field : fields_) {
      if (String::CompareNoCase(field.first.c_str(), name.c_str()) == 0) {
        field.second = value;
        return;
      }
    }
    fields_.emplace_back(name, value);
  }
  // False when a name or value would split the request head.
  bool ToList(curl_slist** list) const {
    for (const auto& [name, value] : fields_) {
      if (name.empty() || HasLineBreak(name) || HasLineBreak(value) || name.find(':') != std::string::npos)
        return false;
      // "Name;" is libcurl's spelling of a field with an empty value.
      std::string line = value.empty() ? name + ";" : name + ": " + value;
      curl_slist* grown = curl_slist_append(*list, line.c_str());
      if (!grown) return false;
      *list = grown;
    }
    return true;
  }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

DownloadResult AsynchronousError(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return URL_TIMEOUT;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return URL_HOST_NOT_FOUND;
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      return URL_NO_CONNECTION;
    case CURLE_REMOTE_ACCESS_DENIED:
    case CURLE_FILE_COULDNT_READ_FILE:
      return URL_FORBIDDEN;
    default:
      return URL_FAILED;
  }
}

}  // namespace

uint64_t NowMs() { return Corvanta::Time::GetTickNs() / 1000000; }

bool ParseContentLength(const std::string& text, int64_t* out) {
  if (text.empty()) return false;
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    int digit = c - '0';
    if (value > (INT64_MAX - digit) / 10) return false;
    value = value * 10 + digit;
  }
  *out = value;
  return true;
}

std::string EscapeUrl(const char* text) {
  std::string out;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
    unsigned char c = *p;
    if (c <= 0x20 || c >= 0x7F || std::strchr("\"<>\\^`{|}", c)) {
      out += '%';
      out += Corvanta::Hash::HexDigit(c >> 4);
      out += Corvanta::Hash::HexDigit(c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string NoProxyList() {
  std::string list;
  const char* fromEnvironment = std::getenv("no_proxy");
  if (!fromEnvironment || !*fromEnvironment) fromEnvironment = std::getenv("NO_PROXY");
  if (fromEnvironment && *fromEnvironment) {
    // "*" already excludes everything, loopback included.
    if (std::strcmp(fromEnvironment, "*") == 0) return "*";
    list = std::string(fromEnvironment) + ",";
  }
  return list + "localhost,127.0.0.0/8,::1";
}

namespace {

// The proxy for the scheme as the program's proxy lookups read the
// environment (the lower-case name first); none gives "". Handed to libcurl
// explicitly, so that it never applies a reading of its own (all_proxy and
// the like); the no-proxy list still sends loopback and no_proxy hosts direct.
std::string ProxySetting(bool secure) {
  const char* value = std::getenv(secure ? "https_proxy" : "http_proxy");
  if (!value || !*value) value = std::getenv(secure ? "HTTPS_PROXY" : "HTTP_PROXY");
  return value && *value ? value : "";
}

}  // namespace

Transfer::Transfer(CURL* h, DownloadCallback* cb, BodyBuffer* body, bool owns)
    : handle(h), callback(cb), synchronous(body != nullptr), ownsHandle(owns), received(body) {
  if (received) received->Clear();
}

Transfer::~Transfer() {
  if (received) received->Clear();
  if (headerList) curl_slist_free_all(headerList);
  if (ownsHandle && handle) curl_easy_cleanup(handle);
}

bool Transfer::Build(const char* url) {
  if (!url || !handle) return false;

  // The URL, escaped, must parse with a scheme and a host.
  escapedUrl = EscapeUrl(url);
  CURLU* parsed = curl_url();
  if (!parsed) return false;
  char* scheme = nullptr;
  bool formed = curl_url_set(parsed, CURLUPART_URL, escapedUrl.c_str(), 0) == CURLUE_OK &&
                curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK;
  bool secure = formed && String::CompareNoCase(scheme, "https") == 0;
  curl_free(scheme);
  curl_url_cleanup(parsed);
  if (!formed) return false;

  uint32_t timeoutMs = callback->GetTimeoutMs();
  if (timeoutMs == 0) timeoutMs = kDefaultTimeoutMs;

  curl_easy_setopt(handle, CURLOPT_URL, escapedUrl.c_str());
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  // A transfer that ends during a name lookup no one answers leaves the
  // lookup's thread to end by itself instead of waiting the resolver's
  // seconds for it.
  curl_easy_setopt(handle, CURLOPT_QUICK_EXIT, 1L);
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  followsRedirects = callback->FollowsRedirects();
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, followsRedirects ? 1L : 0L);
  curl_easy_setopt(handle, CURLOPT_MAXREDIRS, kMaxRedirects);
  // Never from https down to http.
  curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https");
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  std::string extraCA = ExtraCAFile();
  if (!extraCA.empty()) curl_easy_setopt(handle, CURLOPT_CAINFO, extraCA.c_str());
  // Nothing of this transfer is kept for another: no alt-svc or
  // strict-transport records, in memory or in a file.
  curl_easy_setopt(handle, CURLOPT_ALTSVC_CTRL, 0L);
  curl_easy_setopt(handle, CURLOPT_HSTS_CTRL, 0L);
  // The time-out bounds the connection's set-up and, after it, the time
  // without data: a transfer that keeps receiving over a slow link is not cut.
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeoutMs));
  idleLimitMs = timeoutMs;
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<uint64_t>(kMaxTransferMs, timeoutMs)));
  curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &Transfer::OnProgress);
  curl_easy_setopt(handle, CURLOPT_XFERINFODATA, this);
  std::string proxy = ProxySetting(secure);
  curl_easy_setopt(handle, CURLOPT_PROXY, proxy.c_str());
  std::string noProxy = NoProxyList();
  curl_easy_setopt(handle, CURLOPT_NOPROXY, noProxy.c_str());
  curl_easy_setopt(handle, CURLOPT_BUFFERSIZE, synchronous ? kSynchronousReceiveBuffer : kAsynchronousReceiveBuffer);
  if (synchronous) maxBody = std::min<uint64_t>(callback->GetMaxBodyLength(), kMaxSynchronousBody);
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &Transfer::OnHeaderLine);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &Transfer::OnBody);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, this);

  HeaderFields fields;
  const char* method = callback->GetMethod();
  const char* bodyText = callback->GetBody();
  const bool carriesBody = bodyText && method && (std::strcmp(method, "POST") == 0 || std::strcmp(method, "PUT") == 0);
  if (!method || std::strcmp(method, "GET") == 0) {
    curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
  } else if (std::strcmp(method, "HEAD") == 0) {
    curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
  } else {
    if (HasLineBreak(method) || std::strchr(method, ' ')) return false;
    curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, method);
  }
  if (carriesBody) {
    body = std::string(bodyText) + "\r\n";
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body.data());
    const char* contentType = callback->GetContentType();
    fields.Set("Content-type", contentType ? contentType : "text/html");
  }

  if (const char* since = callback->GetIfModifiedSince()) fields.Set("If-Modified-Since", since);

  DownloadRange range = callback->GetRange();
  if (range.first != -1 || range.last != -1) {
    if (range.last < range.first) return false;
    char value[64];
    std::snprintf(value, sizeof value, "bytes=%" PRId64 "-%" PRId64, range.first, range.last);
    fields.Set("Range", value);
  }

  auto [cookieName, cookieValue] = callback->GetCookie();
  if (cookieName && cookieValue) fields.Set("Cookie", std::string(cookieName) + "=" + cookieValue);

  if (!callback->GetNoCookies()) {
    // The process's cookie store: what one response sets, later requests send.
    curl_easy_setopt(handle, CURLOPT_SHARE, CookieShare());
    curl_easy_setopt(handle, CURLOPT_COOKIEFILE, "");
  }

  if (const char* agent = callback->GetUserAgent()) fields.Set("User-Agent", agent);
  const char* authorization = callback->GetAuthorization();
  if (authorization && *authorization) fields.Set("Authorization", authorization);
  if (const HeaderMap* extra = callback->GetHeaders())
    for (const auto& [name, value] : *extra) fields.Set(name, value);

  if (!fields.ToList(&headerList)) return false;
  if (carriesBody) {
    // The body goes with the head, without waiting for a 100 status first
    // ("Expect:" is libcurl's spelling of "leave this field out").
    curl_slist* grown = curl_slist_append(headerList, "Expect:");
    if (!grown) return false;
    headerList = grown;
  }
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headerList);
  return true;
}

size_t Transfer::OnHeaderLine(char* data, size_t size, size_t count, void* self) {
  auto* transfer = static_cast<Transfer*>(self);
  size_t length = size * count;
  std::string line(data, length);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (line.compare(0, 5, "HTTP/") == 0) {
    // A new response (after an interim one, a redirect or a proxy's
    // CONNECT answer): only the last one's fields are reported.
    transfer->response.headers.clear();
    transfer->bodyTaken = false;
    const size_t space = line.find(' ');
    transfer->headStatus = space == std::string::npos ? 0 : std::atoi(line.c_str() + space + 1);
    return length;
  }
  if (line.empty()) {
    // The end of a head; an interim one has no body to frame.
    if (transfer->headStatus >= 200 && !HasSoundLength(transfer->response.headers)) {
      transfer->abortReason = kAbortFraming;
      return 0;
    }
    // The body of a redirect that is followed is read and thrown away, many
    // buffers between two progress calls: one said to be longer than what is
    // ever read of it is not read at all.
    if (transfer->followsRedirects && IsFollowedRedirect(transfer->headStatus, transfer->response.headers) &&
        DeclaredLength(transfer->response.headers) > kMaxDiscardedBody) {
      transfer->abortReason = kAbortDiscarded;
      return 0;
    }
    return length;
  }
  size_t colon = line.find(':');
  if (colon == std::string::npos || colon == 0) return length;
  size_t start = line.find_first_not_of(" \t", colon + 1);
  std::string value = start == std::string::npos ? std::string() : line.substr(start);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
  transfer->response.headers.emplace_back(line.substr(0, colon), std::move(value));
  return length;
}

// libcurl calls this whenever it works on the transfer, whether or not
// anything moved (at least once a second); headers do not count as data, so
// a peer sending heads for ever still idles out.
int Transfer::OnProgress(void* self, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
  auto* transfer = static_cast<Transfer*>(self);
  // Also while nothing arrives: a transfer waiting on a silent peer ends
  // within about a second of its cancel, not at its time-out. Once the
  // download has completed the callback may be gone, and is not asked.
  if (!transfer->ended && transfer->callback->IsCancelled()) {
    transfer->abortReason = kAbortResult;
    transfer->pendingResult = URL_CANCELLED;
    return 1;
  }
  // Body bytes counted that never reached the write callback are a followed
  // redirect's (the count starts again with each response).
  if (!transfer->bodyTaken && down > kMaxDiscardedBody) {
    transfer->abortReason = kAbortDiscarded;
    return 1;
  }
  const uint64_t now = NowMs();
  if (transfer->lastActivityMs == 0 || down != transfer->movedDown || up != transfer->movedUp) {
    transfer->lastActivityMs = now;
    transfer->movedDown = down;
    transfer->movedUp = up;
    return 0;
  }
  if (now - transfer->lastActivityMs < transfer->idleLimitMs) return 0;
  transfer->abortReason = kAbortIdle;
  return 1;
}

size_t Transfer::OnBody(char* data, size_t size, size_t count, void* self) {
  return static_cast<Transfer*>(self)->TakeBody(data, size * count);
}

size_t Transfer::TakeBody(const char* data, size_t length) {
  bodyTaken = true;
  if (synchronous) {
    if (received->Empty()) {
      long status = 0;
      curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
      if (!IsHttpStatusOk(status)) {
        abortReason = kAbortStatus;
        return 0;
      }
      curl_off_t expected = -1;
      curl_easy_getinfo(handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &expected);
      // A declared length beyond the limit ends the transfer before any of it is kept.
      if (expected > 0 && static_cast<uint64_t>(expected) > maxBody) {
        abortReason = maxBody < kMaxSynchronousBody ? kAbortOverLimit : kAbortTooLarge;
        return 0;
      }
      if (expected > 0) received->Reserve(static_cast<size_t>(expected));
    }
    if (received->Size() + length > maxBody) {
      abortReason = maxBody < kMaxSynchronousBody ? kAbortOverLimit : kAbortTooLarge;
      return 0;
    }
    if (!received->Append(data, length)) {
      abortReason = kAbortTooLarge;
      return 0;
    }
    return length;
  }

  if (!responseHandled && !HandleOnce()) {
    abortReason = kAbortEnded;
    return 0;
  }
  // libcurl hands over at most its receive buffer at a time, far below 4 GiB.
  bool accepted = callback->OnData(reinterpret_cast<const uint8_t*>(data), static_cast<uint32_t>(length));
  bool cancelled = callback->IsCancelled();
  if (cancelled || !accepted) {
    abortReason = kAbortResult;
    // Reported once libcurl has let go of the transfer.
    pendingResult = cancelled ? URL_CANCELLED : URL_REFUSED;
    return 0;
  }
  return length;
}

bool Transfer::HandleOnce() {
  if (responseHandled) return !ended;
  responseHandled = true;
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  response.status = static_cast<int>(status);
  if (!HandleResponse(response, callback)) {
    ended = true;
    return false;
  }
  return true;
}

void Transfer::Complete(DownloadResult result) {
  ended = true;
  callback->OnComplete(result);
}

bool Transfer::Finish(CURLcode code) {
  const int reason = abortReason;
  if (reason == kAbortIdle) code = CURLE_OPERATION_TIMEDOUT;
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  bool delivered = false;

  if (reason == kAbortEnded || ended) {
    // HandleResponse has already completed the download.
  } else if (reason == kAbortResult) {
    Complete(pendingResult);
  } else if (reason == kAbortFraming) {
    if (HandleOnce()) Complete(URL_FAILED);
  } else if (code == CURLE_OK || reason == kAbortStatus) {
    if (HandleOnce()) {
      if (synchronous) {
        static const uint8_t kNothing = 0;
        bool accepted =
            callback->OnData(received->Empty() ? &kNothing : received->Data(), static_cast<uint32_t>(received->Size()));
        Complete(accepted ? URL_OK : URL_REFUSED);
        delivered = accepted;
      } else {
        Complete(URL_OK);
      }
    }
  } else if (reason == kAbortTooLarge || reason == kAbortDiscarded) {
    if (HandleOnce()) Complete(URL_FAILED);
  } else if (reason == kAbortOverLimit) {
    // What OnData would have said, had it seen the body.
    if (HandleOnce()) Complete(URL_REFUSED);
  } else if (status >= 300 && status <= 399) {
    // A redirect that was not followed (too many, or a scheme not allowed).
    HandleOnce();
  } else if (code == CURLE_UNSUPPORTED_PROTOCOL && status == 0) {
    response.isHttp = false;
    HandleOnce();
  } else if (synchronous) {
    Complete(URL_NO_CONNECTION);
  } else if (status == 0 || HandleOnce()) {
    Complete(AsynchronousError(code));
  }

  if (synchronous) callback->Wait();
  return delivered;
}

}  // namespace Corvanta::URL::internal
