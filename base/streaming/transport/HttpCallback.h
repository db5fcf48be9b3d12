#pragma once

#include <cstdint>
#include <string>

#include "base/lock/Event.h"
#include "base/streaming/url/DownloadCallback.h"

namespace System_Streaming {

// Collects a whole small file (an included manifest) synchronously.
class HttpCallback : public Corvanta::URL::DownloadCallback {
 public:
  // The most a manifest may hold; a longer body is refused, whichever way it
  // is downloaded.
  static constexpr uint32_t kMaxBodyLength = 8u << 20;

  HttpCallback();

  bool WantsContent() override { return true; }
  // A new response: what an abandoned earlier one left is dropped.
  void OnStatusCode(int status) override;
  uint32_t GetTimeoutMs() override { return static_cast<uint32_t>(timeoutMs); }
  bool IsCancelled() override { return cancelled; }
  bool IsSynchronous() override { return true; }
  void Wait() override { event.Wait(); }
  bool OnData(const uint8_t* bytes, uint32_t length) override;
  uint64_t GetMaxBodyLength() override { return kMaxBodyLength; }
  void OnComplete(Corvanta::URL::DownloadResult result) override;
  virtual void SetTimeoutMs(int milliseconds) { timeoutMs = milliseconds; }

  // Body emptied, count and result 0, time-out back to 60 s.
  void Reset();

  std::string body;
  int received = 0;
  Corvanta::URL::DownloadResult result = Corvanta::URL::URL_OK;
  int timeoutMs = 60000;
  Corvanta::Event event;
  bool cancelled = false;
};

}  // namespace System_Streaming
