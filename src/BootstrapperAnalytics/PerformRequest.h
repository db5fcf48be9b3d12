#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <utility>

typedef void CURL;

namespace qha::analytics::http {

using Headers = std::unordered_map<std::string, std::string>;
using ConfigureHandle = std::function<void(CURL* handle)>;

// Time limits of every transfer. They are finite because one blocked
// transfer would hold every later report and the program's exit.
struct TransferLimits {
  int32_t connectMs = 10000;
  int32_t totalMs = 30000;
};
TransferLimits GetTransferLimits();
void SetTransferLimits(const TransferLimits& limits);

// A deadline for the transfers of the calling thread, in nanoseconds of the
// steady clock (0: none), read while they run: a transfer is cut short at it
// and none starts after it. Null clears it. The request processor's thread
// sets one, which its drain at exit fills in.
void SetThreadTransferDeadline(const std::atomic<int64_t>* deadlineNs);

// "Bootstrapper/" and the program's version.
const std::string& DefaultUserAgent();

// One transfer over libcurl, tried up to `attempts` times until its result is
// CURLE_OK. An empty user agent means the default one. HTTP error statuses
// complete the transfer; only http and https are spoken, certificates and
// host names are verified. The proxy is the program's own lookup's answer
// (FindSystemProxy), never libcurl's reading of the environment. Nothing of
// the answer's body is read: the transfer ends where it begins, complete.
// Returns the last transfer result (CURL_LAST when no attempt was made) and
// the HTTP status (0 without a response).
std::pair<int, int32_t> PerformRequest(const std::string& url, const ConfigureHandle& configure,
                                       const std::string& method, const Headers& headers, const std::string& userAgent,
                                       int32_t redirectLimit, int32_t attempts, const void* body, int32_t bodyLength);

}  // namespace qha::analytics::http
