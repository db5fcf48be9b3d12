#pragma once
// qhl::StandardEventAnalyzer: compares the ends of repeated (retry) downloads.
// The same bytes for the same range from a different address mean something
// between us and the servers answered both times: a transparent proxy.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "qhl_dl2/downloader/IStandardCountermeasure.h"
#include "qhl_dl2/shared/Clock.h"

namespace qhl {

class StandardEventAnalyzer {
 public:
  enum FieldKey : uint32_t {
    FIELD_ADDRESS = 0,  // text of the host that completed the download
    FIELD_MD5 = 1,      // 32 lower-case hex digits; only for a success
    FIELD_ERROR = 2,    // name of the download's error
  };

  struct Event {
    std::string path;
    uint64_t offset = 0;
    uint64_t size = 0;
    bool fallback = false;
    bool matched = false;
    std::map<uint32_t, std::string> fields;
    TimePoint time = 0;  // set when added
  };

  struct Counters {
    uint64_t success = 0;
    uint64_t tier2Failed = 0;
    uint64_t diffMD5other = 0;
    uint64_t diffMD5same = 0;
    uint64_t sameMD5other = 0;
    uint64_t sameMD5same = 0;
    uint64_t tier1Failed = 0;
  };

  static constexpr size_t kMaxEvents = 128;
  static constexpr Duration kWindow = 300 * kNanosecondsPerSecond;

  using Clock = std::function<TimePoint()>;

  explicit StandardEventAnalyzer(uint32_t flags, Clock clock = SteadyNow);

  void SetCountermeasure(IStandardCountermeasure* countermeasure);
  // Queues a copy; analyses it when bit 0 of the flags is set.
  void AddEvent(const Event& event, bool setHasFallbackServers);

  Counters GetCounters() const;
  size_t EventCount() const;
  // A copy of the queued events, oldest first.
  std::deque<Event> Events() const;

 private:
  // The newest event against the window; mutex_ held.
  void Analyze(bool setHasFallbackServers);
  void Report(const Event& earlier, const Event& newest);

  uint32_t flags_;
  Clock clock_;
  std::deque<Event> events_;
  mutable std::mutex mutex_;
  IStandardCountermeasure* countermeasure_ = nullptr;
  std::map<std::string, bool> reported_;
  Counters counters_;
};

}  // namespace qhl
