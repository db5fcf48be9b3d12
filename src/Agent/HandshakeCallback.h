#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "base/lock/Event.h"
#include "base/streaming/url/DownloadCallback.h"

namespace Agent {

// Finds the string value of a key in a reply without parsing it: the key in
// double quotes, then the next double quote at least two characters later;
// the value ends at the next quote not preceded by a backslash. Escapes are
// kept as they are.
bool ScanReply(const std::string& reply, const char* key, std::string* value);

// The "pid" of a reply: after the quoted key, everything but digits, minus
// signs and full stops is skipped; then an optional minus and digits.
bool ScanPid(const std::string& reply, int32_t* pid);

// The synchronous GET of the Agent's identity.
class HandshakeCallback : public Corvanta::URL::DownloadCallback {
 public:
  // The identity document is small; a reply beyond this is not the Agent's.
  static constexpr size_t kMaxReply = 64 * 1024;

  // Once `stop` is set (when given), the request ends, answered or not.
  explicit HandshakeCallback(uint32_t timeoutMs, const std::atomic<bool>* stop = nullptr);

  bool WantsContent() override { return true; }
  void OnContentLength(int64_t) override {}
  void OnStatusCode(int status) override { status_ = status; }
  uint32_t GetTimeoutMs() override { return timeoutMs_; }
  const Corvanta::URL::HeaderMap* GetHeaders() override { return &headers_; }
  bool IsCancelled() override { return stop_ && stop_->load(); }
  bool IsSynchronous() override { return true; }
  void Wait() override { completed_.Wait(); }
  const char* GetMethod() override { return "GET"; }
  bool GetAuxFlag() override { return true; }
  const char* GetUserAgent() override { return "Corvanta Web Client"; }
  bool GetNoCookies() override { return false; }
  bool OnData(const uint8_t* bytes, uint32_t length) override;
  // Stops the transfer itself at the cap, so a flood never reaches memory.
  uint64_t GetMaxBodyLength() override { return kMaxReply; }
  void OnComplete(Corvanta::URL::DownloadResult result) override;
  // The Agent is on 127.0.0.1; nothing it says may send the request elsewhere.
  bool FollowsRedirects() override { return false; }

  int StatusCode() const { return status_; }
  Corvanta::URL::DownloadResult Result() const { return result_; }
  const std::string& Reply() const { return reply_; }

 private:
  uint32_t timeoutMs_;
  const std::atomic<bool>* stop_;
  int status_ = 0;
  Corvanta::URL::DownloadResult result_ = Corvanta::URL::URL_FAILED;
  Corvanta::URL::HeaderMap headers_;
  std::string reply_;
  Corvanta::Event completed_;
};

}  // namespace Agent
