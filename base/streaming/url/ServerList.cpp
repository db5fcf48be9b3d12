/*
 * Turns recorded statistics into an order of servers and walks that order until one answers.
 * Attempts write their latency, rate, failures and time-outs into the entries, Score condenses
 * these into a number, and OrderServers sorts by it with a random weight. WalkServers then copies
 * the names and starts attempts one by one. The walk holds the list's mutex only for short
 * stretches, so running downloads can book their results meanwhile.
 */
#include "base/streaming/url/ServerList.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "base/streaming/url/Download.h"
#include "base/streaming/url/MultiServerCallback.h"
#include "base/string/Compare.h"
#include "base/string/Path.h"

namespace Corvanta::URL {

void MovingAverage::Add(double sample) {
  // A ring: with 20 slots the 21st sample overwrites slot 0, so the oldest one drops out.
  samples[count % capacity] = sample;
  ++count;
  int n = std::min(count, capacity);
  double sum = 0.0;
  for (int i = 0; i < n; ++i) sum += samples[i];
  average = sum / n;
}

void ServerList::AddServer(const char* name) {
  if (!name) return;
  std::lock_guard<Corvanta::Lock::Mutex> guard(m_lock);
  if (FindServer(name)) return;
  m_servers.push_back(ServerEntry{name, ServerStats{}});
}

ServerEntry* ServerList::FindServer(const char* name) {
  if (!name) return nullptr;
  for (ServerEntry& entry : m_servers)
    if (entry.name == name) return &entry;
  return nullptr;
}

void ServerList::Clear() {
  std::lock_guard<Corvanta::Lock::Mutex> guard(m_lock);
  m_servers.clear();
  m_maxRate = 0.0;
}

std::string ServerList::StripServer(const char* url) {
  if (!url) return {};
  std::lock_guard<Corvanta::Lock::Mutex> guard(m_lock);
  for (const ServerEntry& entry : m_servers) {
    // strstr finds an empty name at position 0, which would return the URL whole before later
    // names were looked at.
    if (entry.name.empty()) continue;
    const char* at = std::strstr(url, entry.name.c_str());
    if (at) return std::string(at + entry.name.size());
  }
  return url;
}

bool ServerList::IsEmpty() {
  std::lock_guard<Corvanta::Lock::Mutex> guard(m_lock);
  return m_servers.empty();
}

void ServerList::UpdateMaxRate(double rate) {
  std::lock_guard<Corvanta::Lock::Mutex> guard(m_lock);
  m_maxRate = std::max(m_maxRate, rate);
}

void ServerList::SetLatencyBound(double milliseconds) {
  std::lock_guard<Corvanta::Lock::Mutex> guard(m_lock);
  m_latencyBoundMs = milliseconds;
}

double ServerList::Score(const ServerStats& stats, double maxRate, double latencyBoundMs) {
  // Equals 100 × 1.1 to the fourth power, the score of a tried server with nothing measured
  // against it, and avoids dividing by zero attempts.
  if (stats.attempts == 0.0) return kFreshScore;
  double bound = latencyBoundMs * 1000000.0;
  // In nanoseconds, like the latencies. An average of 250 ms against a bound of 1000 ms gives (1.1
  // - 0.25) × 100 = 85; at the bound the term reaches 10 and stays there beyond it.
  double latencyTerm =
      bound < stats.latency.average ? 10.000000000000009 : (1.1 - stats.latency.average / bound) * 100.0;
  // One failure in two attempts gives a factor of 0.6. When all failed, 0.1 is left, so the score
  // does not drop to zero.
  double s1 = (1.1 - stats.failures / stats.attempts) * latencyTerm;
  double s2 = (1.1 - stats.timeouts / stats.attempts) * s1;
  double rateTerm;
  if (stats.rate.average == 0.0)
    rateTerm = 1.1;
  else if (maxRate == 0.0)
    rateTerm = 0.1;
  else
    rateTerm = stats.rate.average / maxRate + 0.1;
  return s2 * rateTerm;
}

void ServerList::OrderServers() {
  std::unique_lock<Corvanta::Lock::Mutex> guard(m_lock, std::try_to_lock);
  if (!guard.owns_lock()) return;
  std::vector<std::pair<double, size_t>> keys;
  keys.reserve(m_servers.size());
  for (size_t i = 0; i < m_servers.size(); ++i) {
    ServerEntry& entry = m_servers[i];
    // From 0 to 99. A weight of 40 on a score of 146.41 gives 5856.4 and beats 90 on 14.641, while
    // a weight of 0 cancels any score.
    entry.stats.weight = std::rand() % 100;
    keys.emplace_back(entry.stats.weight * Score(entry.stats, m_maxRate, m_latencyBoundMs), i);
  }
  std::sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<ServerEntry> ordered;
  ordered.reserve(m_servers.size());
  // Whole entries move, so statistics stay with their name, but pointers from an earlier
  // FindServer no longer fit.
  for (const auto& key : keys) ordered.push_back(std::move(m_servers[key.second]));
  m_servers.swap(ordered);
}

bool ServerList::Download(const char* file, DownloadCallback* callback, std::set<std::string>* tried, uint32_t waitMs) {
  std::set<std::string> none;
  return internal::WalkServers(this, file, callback, tried ? tried : &none, waitMs, 5000);
}

namespace internal {

bool WalkServers(ServerList* list, const char* file, DownloadCallback* callback, std::set<std::string>* tried,
                 uint32_t waitMs, size_t urlSize) {
  if (!file) file = "";
  if (!list || list->IsEmpty() || String::CompareNoCase(file, "http://", 7) == 0) return StartDownload(file, callback);

  // Keeps the list alive to the end of the walk, even if its other holders let go.
  list->AddRef();
  list->OrderServers();
  // Set after the ordering, so this value counts from the next ordering on.
  list->SetLatencyBound(waitMs);

  // Copied because other downloads may reorder the list during this walk.
  std::vector<std::string> names;
  list->Lock();
  {
    std::vector<ServerEntry>& servers = list->Servers();
    // Only tried servers at the front are passed over: with a tried, the order a, b, c gives b, c,
    // but b, a, c stays whole. When all were tried, the walk starts at the front again.
    size_t first = 0;
    if (tried) {
      while (first < servers.size() && tried->count(servers[first].name)) ++first;
      if (first == servers.size()) first = 0;
    }
    for (size_t i = first; i < servers.size(); ++i) names.push_back(servers[i].name);
  }
  list->Unlock();
  if (names.empty()) {  // emptied meanwhile
    list->Release();
    return StartDownload(file, callback);
  }

  auto startAttempt = [&](const std::string& name, const std::string& url, bool* started) {
    auto* attempt = new MultiServerCallback(callback, name.c_str(), list);
    list->Lock();
    // Counted before the start, since the download may book its outcome as soon as it runs.
    if (ServerEntry* entry = list->FindServer(name.c_str())) entry->stats.attempts += 1.0;
    list->Unlock();
    if (tried) tried->insert(name);
    *started = StartDownload(url.c_str(), attempt);
    if (!*started) attempt->Release();  // no OnComplete will come
    return attempt;
  };

  bool started = false;
  std::vector<char> joined(urlSize);
  Corvanta::Path::Combine(joined.data(), joined.size(), names[0].c_str(), file);
  MultiServerCallback* attempt = startAttempt(names[0], joined.data(), &started);
  for (size_t i = 1; i < names.size(); ++i) {
    // An attempt that ended in failure stops the walk too; only silence leads to the next server.
    if (!attempt->WaitForResponse(waitMs)) break;
    // An answer that came just after the wait ran out still ends the walk.
    if (!attempt->Detach()) break;
    attempt->Release();
    attempt = startAttempt(names[i], names[i] + file, &started);
  }
  // For an asynchronous caller the walk returns with the download still running, so that callback
  // must live until its OnComplete.
  if (started && attempt->IsAttached() && callback->IsSynchronous()) attempt->Wait();
  attempt->Release();
  list->Release();
  return started;
}

}  // namespace internal

}  // namespace Corvanta::URL
