/*
 * Counts bytes in three counters and derives a recent download rate from a ring of timed samples
 * of the third. Each count goes through Add, which updates the counter, may take a sample and then
 * reports to the callback. One recursive mutex guards all of this state, and the callback runs
 * while it is held. Counting goes on while statistics are stopped; only the reports cease.
 */
#include "base/streaming/storage/DownloadStatistics.h"

#include <mutex>

#include "base/streaming/manifest/ManifestInfo.h"
#include "base/time/Time.h"

namespace Corvanta::Streaming {
namespace {

constexpr int kRingSize = 51;
constexpr uint32_t kSampleIntervalMs = 100;
constexpr uint32_t kThrottleMs = 5000;

struct Sample {
  uint64_t bytes = 0;
  uint32_t timeMs = 0;
};

struct DownloadStatistics {
  // Recursive, so that a callback may call GetDownloadRate or the setters on the same thread.
  std::recursive_mutex mutex;
  uint64_t counters[3] = {};
  uint32_t startMs = Time::GetTickMs();
  Sample ring[kRingSize];
  int index = 0;
  ProgressCallback callback = nullptr;
  bool enabled = false;
  bool throttle = false;
};

DownloadStatistics& Stats() {
  static DownloadStatistics* stats = [] {
    // The first use of the statistics also registers this rate as the source for the manifest
    // code.
    SetDownloadRateSource([] { return static_cast<int>(GetDownloadRate()); });
    return new DownloadStatistics;
  }();
  return *stats;
}

void TakeSample(DownloadStatistics& s) {
  const uint32_t now = Time::GetTickMs();
  // Unsigned subtraction gives the right age even after the tick counter wraps.
  if (s.ring[s.index].timeMs != 0 && now - s.ring[s.index].timeMs <= kSampleIntervalMs) return;
  s.index = (s.index + 1) % kRingSize;
  // Stores the running total, not a difference. Time 0 marks an empty slot, so a tick of 0 is
  // stored as 1.
  s.ring[s.index] = {s.counters[2], now ? now : 1};
}

// Finds the oldest and newest filled slots other than the current one and divides their
// difference. With 10000 bytes at 1000 ms and 30000 at 2000 ms the rate is 20000 bytes per second,
// whatever the current slot holds.
uint32_t RateLocked(DownloadStatistics& s) {
  int oldest = -1, newest = -1;
  for (int i = 1; i < kRingSize; ++i) {
    int slot = (s.index + i) % kRingSize;
    if (s.ring[slot].timeMs != 0) {
      oldest = slot;
      break;
    }
  }
  for (int i = 1; i < kRingSize; ++i) {
    int slot = (s.index - i + kRingSize) % kRingSize;
    if (s.ring[slot].timeMs != 0) {
      newest = slot;
      break;
    }
  }
  int64_t bytes, ms;
  // With fewer than two other samples, the current one is measured against the start time instead.
  if (oldest < 0 || oldest == newest) {
    if (s.ring[s.index].timeMs == 0) return 0;
    bytes = static_cast<int64_t>(s.ring[s.index].bytes);
    ms = static_cast<int64_t>(s.ring[s.index].timeMs - s.startMs);
  } else {
    bytes = static_cast<int64_t>(s.ring[newest].bytes) - static_cast<int64_t>(s.ring[oldest].bytes);
    ms = static_cast<int64_t>(s.ring[newest].timeMs - s.ring[oldest].timeMs);
  }
  // Guards the division, and gives 0 when no bytes arrived or no time passed between the samples.
  if (bytes <= 0 || ms <= 0) return 0;
  return static_cast<uint32_t>(bytes * 1000 / ms);
}

void Report(DownloadStatistics& s) {
  if (!s.enabled || !s.callback) return;
  if (s.throttle && Time::GetTickMs() - s.startMs < kThrottleMs) return;
  s.callback(s.counters[0], s.counters[1], s.counters[2], RateLocked(s));
}

void Add(int counter, uint64_t length, bool sample) {
  DownloadStatistics& s = Stats();
  std::lock_guard<std::recursive_mutex> guard(s.mutex);
  s.counters[counter] += length;
  if (sample) TakeSample(s);
  Report(s);
}

}  // namespace

void CountBytesA(uint64_t length) { Add(0, length, false); }
void CountBytesB(uint64_t length) { Add(1, length, false); }
void CountFetchedBytes(uint64_t length) { Add(2, length, true); }

void SetProgressCallback(ProgressCallback callback) {
  DownloadStatistics& s = Stats();
  std::lock_guard<std::recursive_mutex> guard(s.mutex);
  s.callback = callback;
}

void StartStatistics() {
  DownloadStatistics& s = Stats();
  std::lock_guard<std::recursive_mutex> guard(s.mutex);
  s.startMs = Time::GetTickMs();
  TakeSample(s);
  s.enabled = true;
}

void StopStatistics(bool reset) {
  DownloadStatistics& s = Stats();
  std::lock_guard<std::recursive_mutex> guard(s.mutex);
  s.enabled = false;
  // Without reset, the counters and samples stay and a later start goes on from them.
  if (!reset) return;
  for (uint64_t& c : s.counters) c = 0;
  for (Sample& sample : s.ring) sample = {};
  s.index = 0;
  s.startMs = Time::GetTickMs();
}

void SetStatisticsThrottle(bool throttle) {
  DownloadStatistics& s = Stats();
  std::lock_guard<std::recursive_mutex> guard(s.mutex);
  s.throttle = throttle;
}

uint32_t GetDownloadRate() {
  DownloadStatistics& s = Stats();
  std::lock_guard<std::recursive_mutex> guard(s.mutex);
  return RateLocked(s);
}

// Drops the callback and the samples but keeps the counters and the enabled flag. The rate is 0
// until the next sample.
void ResetServerStatistics() {
  DownloadStatistics& s = Stats();
  std::lock_guard<std::recursive_mutex> guard(s.mutex);
  s.callback = nullptr;
  s.startMs = 0;
  for (Sample& sample : s.ring) sample = {};
  s.index = 0;
}

void GetStatisticsCounters(uint64_t* first, uint64_t* second, uint64_t* fetched) {
  DownloadStatistics& s = Stats();
  std::lock_guard<std::recursive_mutex> guard(s.mutex);
  if (first) *first = s.counters[0];
  if (second) *second = s.counters[1];
  if (fetched) *fetched = s.counters[2];
}

}  // namespace Corvanta::Streaming
