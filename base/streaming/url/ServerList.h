#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "base/lock/Mutex.h"
#include "base/lock/RefCounted.h"
#include "base/streaming/url/DownloadCallback.h"

namespace Corvanta::URL {

// The mean of the last `capacity` samples.
struct MovingAverage {
  static constexpr int kCapacity = 20;
  int capacity = kCapacity;
  int count = 0;  // samples added so far, never reset
  double samples[kCapacity] = {};
  double average = 0.0;

  void Add(double sample);
};

struct ServerStats {
  MovingAverage latency;  // ns from the start of an attempt to its 2xx response
  MovingAverage rate;     // bytes per second of successful attempts
  double failures = 0.0;
  double attempts = 0.0;
  double timeouts = 0.0;
  double maxLatency = 0.0;
  double maxRate = 0.0;
  int weight = 100;  // the random weight of the last ordering
};

struct ServerEntry {
  std::string name;  // put in front of a file part to make an attempt's URL
  ServerStats stats;
};

// Interchangeable servers of the same files, with statistics of their recent
// downloads. Before each download the list is reordered by a random weight
// times a score, so better servers come first more often. Created with no
// reference; every holder takes one and the last release deletes it.
class ServerList : public Corvanta::Lock::RefCounted {
 public:
  // The score of a server nothing was tried on yet.
  static constexpr double kFreshScore = 146.41000000000008;

  ServerList() : RefCounted(0) {}

  // Appends a server unless one of that exact name is listed.
  void AddServer(const char* name);
  // Callers hold the lock; the entry is valid while they do.
  ServerEntry* FindServer(const char* name);
  void Clear();
  // The text behind the first occurrence of the first listed name that the
  // URL holds; the URL itself when it holds none.
  std::string StripServer(const char* url);
  bool IsEmpty();
  void Lock() { m_lock.lock(); }
  void Unlock() { m_lock.unlock(); }
  void UpdateMaxRate(double rate);
  void SetLatencyBound(double milliseconds);
  // Draws new weights and sorts by weight × score; does nothing when the
  // lock is busy, so a download never waits for another's ordering.
  void OrderServers();

  // Walks the servers for the file, one attempt at a time, each abandoned
  // when it has not answered within waitMs; servers named in `tried` are
  // skipped for the first attempt, and every server tried is added to it.
  bool Download(const char* file, DownloadCallback* callback, std::set<std::string>* tried, uint32_t waitMs);

  static double Score(const ServerStats& stats, double maxRate, double latencyBoundMs);

  // Callers hold the lock.
  std::vector<ServerEntry>& Servers() { return m_servers; }
  double GetMaxRate() const { return m_maxRate; }
  double GetLatencyBound() const { return m_latencyBoundMs; }

 private:
  ~ServerList() override = default;

  std::vector<ServerEntry> m_servers;
  Corvanta::Lock::Mutex m_lock;
  double m_maxRate = 0.0;
  double m_latencyBoundMs = 1000.0;
};

namespace internal {
// The walk of both variants: with `tried` it is the list's own, without it the
// transport's. urlSize bounds the first attempt's joined URL.
bool WalkServers(ServerList* list, const char* file, DownloadCallback* callback, std::set<std::string>* tried,
                 uint32_t waitMs, size_t urlSize);
}  // namespace internal

}  // namespace Corvanta::URL
