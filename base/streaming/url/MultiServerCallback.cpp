/*
 * Relays one download attempt on one server to the caller's callback and books the outcome in the
 * shared server list. The walking thread uses WaitForResponse, Detach and Release, while the
 * download calls the forwarded methods and ends with OnComplete, which drops the download's own
 * reference. m_forward guards the attachment and the answered flag, and the list's lock guards the
 * statistics; the code here takes the two one after the other, not nested.
 */
#include "base/streaming/url/MultiServerCallback.h"

#include "base/streaming/url/ServerList.h"
#include "base/time/Time.h"

namespace Corvanta::URL {

// Forwards while attached. The forwarding lock makes Detach wait for a call in
// progress, so an abandoned attempt never calls into a callback that is gone.
#define QH_FORWARD(fallback, call)                                                \
  do {                                                                            \
    std::lock_guard<std::mutex> guard(m_forward);                                 \
    if (!m_attached.load(std::memory_order_acquire) || !m_inner) return fallback; \
    return m_inner->call;                                                         \
  } while (0)

MultiServerCallback::MultiServerCallback(DownloadCallback* inner, const char* serverName, ServerList* list)
    : m_inner(inner), m_serverName(serverName ? serverName : ""), m_list(list), m_startNs(Time::GetTickNs()) {
  m_event.Create();
  // Copied while the caller's callback is at hand, because GetUserAgent answers without the
  // forwarding lock, even after a detach.
  const char* agent = inner ? inner->GetUserAgent() : nullptr;
  if (agent) m_userAgent = agent;
  // An abandoned attempt can outlast the walk and still books its result, so it holds the list
  // itself.
  if (m_list) m_list->AddRef();
}

MultiServerCallback::~MultiServerCallback() {
  if (m_list) m_list->Release();
}

bool MultiServerCallback::WaitForResponse(uint32_t milliseconds) {
  if (m_event.TimedWait(milliseconds)) return false;
  m_list->Lock();
  // Looked up by name each time, since an ordering moves the entries and Clear removes them.
  if (ServerEntry* entry = m_list->FindServer(m_serverName.c_str())) entry->stats.timeouts += 1.0;
  m_list->Unlock();
  return true;
}

bool MultiServerCallback::Detach() {
  std::lock_guard<std::mutex> guard(m_forward);
  // The flag is set under this same lock, so either the answer wins and the walk keeps this
  // attempt, or the detach wins and later calls get their fallbacks.
  if (m_answered) return false;
  m_attached.store(false, std::memory_order_release);
  m_inner = nullptr;
  return true;
}

void MultiServerCallback::Release() {
  if (m_refCount.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

const char* MultiServerCallback::GetIfModifiedSince() { QH_FORWARD(nullptr, GetIfModifiedSince()); }
bool MultiServerCallback::WantsContent() { QH_FORWARD(false, WantsContent()); }
void MultiServerCallback::OnLastModified(const char* value) { QH_FORWARD(, OnLastModified(value)); }
void MultiServerCallback::OnContentLength(int64_t length) { QH_FORWARD(, OnContentLength(length)); }
void MultiServerCallback::OnHeader(const char* name, const char* value) { QH_FORWARD(, OnHeader(name, value)); }
void MultiServerCallback::OnStatusCode(int status) { QH_FORWARD(, OnStatusCode(status)); }
uint32_t MultiServerCallback::GetTimeoutMs() { QH_FORWARD(60000u, GetTimeoutMs()); }
DownloadRange MultiServerCallback::GetRange() { QH_FORWARD(DownloadRange{}, GetRange()); }
const char* MultiServerCallback::GetAuthorization() { QH_FORWARD(nullptr, GetAuthorization()); }
bool MultiServerCallback::IsCancelled() { QH_FORWARD(true, IsCancelled()); }
const char* MultiServerCallback::GetBody() { QH_FORWARD(nullptr, GetBody()); }
const char* MultiServerCallback::GetContentType() { QH_FORWARD(nullptr, GetContentType()); }
bool MultiServerCallback::GetAuxFlag() { QH_FORWARD(true, GetAuxFlag()); }
bool MultiServerCallback::GetNoCookies() { QH_FORWARD(true, GetNoCookies()); }
bool MultiServerCallback::FollowsRedirects() { QH_FORWARD(true, FollowsRedirects()); }
uint64_t MultiServerCallback::GetMaxBodyLength() { QH_FORWARD(kDefaultMaxBodyLength, GetMaxBodyLength()); }
std::pair<const char*, const char*> MultiServerCallback::GetCookie() {
  QH_FORWARD((std::pair<const char*, const char*>{nullptr, nullptr}), GetCookie());
}

const char* MultiServerCallback::GetMethod() {
  {
    // The block frees the lock before the base method runs. Should that one ask an overridden
    // method such as WantsContent, m_forward would be locked again, and std::mutex is not
    // recursive.
    std::lock_guard<std::mutex> guard(m_forward);
    if (m_attached.load(std::memory_order_acquire) && m_inner) return m_inner->GetMethod();
  }
  return DownloadCallback::GetMethod();
}

const HeaderMap* MultiServerCallback::GetHeaders() {
  std::lock_guard<std::mutex> guard(m_forward);
  // The first call decides: the caller's map is copied once, so the returned pointer stays valid
  // after a detach.
  if (!m_headersBuilt) {
    m_headersBuilt = true;
    if (m_attached.load(std::memory_order_acquire) && m_inner) {
      if (const HeaderMap* theirs = m_inner->GetHeaders()) m_headers = *theirs;
    }
  }
  return &m_headers;
}

// Runs on the walking thread itself (after the last attempt was started), so
// it must not hold the forwarding lock: OnComplete needs it meanwhile.
void MultiServerCallback::Wait() {
  DownloadCallback* inner = m_attached.load(std::memory_order_acquire) ? m_inner : nullptr;
  if (inner) inner->Wait();
}

void MultiServerCallback::OnResponseStarted() {
  double sample = static_cast<double>((Time::GetTickNs() + 1) - m_startNs);
  // Booked before the attachment check, so the late answer of an abandoned server still enters its
  // average.
  m_list->Lock();
  if (ServerEntry* entry = m_list->FindServer(m_serverName.c_str())) {
    entry->stats.latency.Add(sample);
    if (entry->stats.latency.average > entry->stats.maxLatency) entry->stats.maxLatency = entry->stats.latency.average;
  }
  m_list->Unlock();
  std::lock_guard<std::mutex> guard(m_forward);
  if (!m_attached.load(std::memory_order_acquire) || !m_inner) return;
  // Set before the signal and under the lock, so a walk whose wait has just run out finds Detach
  // refusing.
  m_answered = true;
  m_event.Signal();
  m_inner->OnResponseStarted();
}

bool MultiServerCallback::OnData(const uint8_t* bytes, uint32_t length) {
  m_bytes.fetch_add(length, std::memory_order_relaxed);
  QH_FORWARD(false, OnData(bytes, length));
}

void MultiServerCallback::OnComplete(DownloadResult result) {
  m_list->Lock();
  if (ServerEntry* entry = m_list->FindServer(m_serverName.c_str())) {
    switch (result) {
      case URL_FAILED:
      case URL_TIMEOUT:
      case URL_NOT_FOUND:
      case URL_FORBIDDEN:
      case URL_HOST_NOT_FOUND:
      case URL_NO_CONNECTION:
        entry->stats.failures += 1.0;
        break;
      case URL_OK: {
        // The added 1 keeps the divisor above zero when start and end fall on the same tick.
        double elapsed = static_cast<double>((Time::GetTickNs() + 1) - m_startNs);
        // Bytes per second from nanoseconds: 500 bytes in 250000000 ns give 2000.
        double rate = static_cast<double>(m_bytes.load()) * 1000000000.0 / elapsed;
        entry->stats.rate.Add(rate);
        if (entry->stats.rate.average > entry->stats.maxRate) entry->stats.maxRate = entry->stats.rate.average;
        // Locks the list's mutex again on this thread, so that mutex must allow nested locking.
        m_list->UpdateMaxRate(entry->stats.rate.average);
        break;
      }
      default:
        break;
    }
  }
  m_list->Unlock();
  {
    std::lock_guard<std::mutex> guard(m_forward);
    if (m_attached.load(std::memory_order_acquire) && m_inner) {
      m_answered = true;
      // The caller gets its result before the signal, so a walk woken by it finds the end already
      // delivered.
      m_inner->OnComplete(result);
      m_event.Signal();
    }
  }
  // Outside the block above, because this may delete the object, and with it the mutex its guard
  // has to unlock.
  Release();
}

#undef QH_FORWARD

}  // namespace Corvanta::URL
