#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "base/lock/Event.h"
#include "base/streaming/url/DownloadCallback.h"

namespace Corvanta::URL {

class ServerList;

// One attempt of a walk on one server: forwards to the caller's callback while
// attached and feeds the server's statistics. Two references at birth, one
// for the walk and one for the download in flight.
class MultiServerCallback : public DownloadCallback {
 public:
  MultiServerCallback(DownloadCallback* inner, const char* serverName, ServerList* list);

  // False when the attempt answered or ended within the time; true (and a
  // time-out counted for the server) when it did not.
  bool WaitForResponse(uint32_t milliseconds);
  // Stops forwarding, unless the attempt has answered meanwhile (then it
  // stays attached and false is returned). Once it returns true, no call
  // into the caller's callback is in progress or will come.
  bool Detach();
  bool IsAttached() const { return m_attached.load(std::memory_order_acquire); }
  void Release();

  const char* GetIfModifiedSince() override;
  bool WantsContent() override;
  void OnLastModified(const char* value) override;
  void OnContentLength(int64_t length) override;
  void OnResponseStarted() override;
  void OnHeader(const char* name, const char* value) override;
  void OnStatusCode(int status) override;
  uint32_t GetTimeoutMs() override;
  DownloadRange GetRange() override;
  const char* GetAuthorization() override;
  const HeaderMap* GetHeaders() override;
  bool IsCancelled() override;
  bool IsSynchronous() override { return false; }
  void Wait() override;
  const char* GetBody() override;
  const char* GetContentType() override;
  const char* GetMethod() override;
  bool GetAuxFlag() override;
  const char* GetUserAgent() override { return m_userAgent.c_str(); }
  std::pair<const char*, const char*> GetCookie() override;
  bool GetNoCookies() override;
  bool OnData(const uint8_t* bytes, uint32_t length) override;
  uint64_t GetMaxBodyLength() override;
  void OnComplete(DownloadResult result) override;
  bool FollowsRedirects() override;

 private:
  ~MultiServerCallback() override;

  std::mutex m_forward;  // held while a call is forwarded, and by Detach
  DownloadCallback* m_inner;
  Corvanta::Event m_event;
  std::atomic<bool> m_attached{true};
  std::atomic<int32_t> m_refCount{2};
  std::string m_serverName;
  std::string m_userAgent;
  ServerList* m_list;
  uint64_t m_startNs;
  std::atomic<int64_t> m_bytes{0};
  HeaderMap m_headers;
  bool m_headersBuilt = false;
  bool m_answered = false;  // a response start or the end was forwarded
};

}  // namespace Corvanta::URL
