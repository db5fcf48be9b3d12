/*
 * Looks for signs that something between client and servers answers in their place, by comparing
 * the digests and addresses of repeated downloads of the same range. AddEvent stamps and stores
 * each event in a bounded queue and, if enabled, has Analyze compare the newest with earlier ones.
 * The outcome goes into counters, a call to the countermeasure, or a logged report. One mutex
 * guards this state; Analyze and Report expect it to be held already.
 */
#include "qhl_dl2/downloader/StandardEventAnalyzer.h"

#include <iterator>

#include "base/log/crv/AnalyticRecord.h"
#include "qhl_dl2/shared/internal/Log.h"

namespace qhl {
namespace {

bool HasResult(const StandardEventAnalyzer::Event& event) {
  return event.fields.count(StandardEventAnalyzer::FIELD_ADDRESS) &&
         event.fields.count(StandardEventAnalyzer::FIELD_MD5);
}

// Throws if the key is absent, so callers check HasResult first.
const std::string& Field(const StandardEventAnalyzer::Event& event, uint32_t key) { return event.fields.at(key); }

}  // namespace

StandardEventAnalyzer::StandardEventAnalyzer(uint32_t flags, Clock clock) : flags_(flags), clock_(std::move(clock)) {}

// With null set, Analyze still counts the failure but makes no call.
void StandardEventAnalyzer::SetCountermeasure(IStandardCountermeasure* countermeasure) {
  std::lock_guard<std::mutex> lock(mutex_);
  countermeasure_ = countermeasure;
}

void StandardEventAnalyzer::AddEvent(const Event& event, bool setHasFallbackServers) {
  std::lock_guard<std::mutex> lock(mutex_);
  Event copy = event;
  // Replaces any time the caller set, so the window check relies on one clock.
  copy.time = clock_();
  while (events_.size() >= kMaxEvents) events_.pop_front();
  events_.push_back(std::move(copy));
  // Without bit 0 events are only recorded and the counters stay as they are.
  if (flags_ & 1) Analyze(setHasFallbackServers);
}

StandardEventAnalyzer::Counters StandardEventAnalyzer::GetCounters() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return counters_;
}

// Returns a copy, so the caller can walk it without the lock.
std::deque<StandardEventAnalyzer::Event> StandardEventAnalyzer::Events() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return events_;
}

size_t StandardEventAnalyzer::EventCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return events_.size();
}

void StandardEventAnalyzer::Analyze(bool setHasFallbackServers) {
  Event& newest = events_.back();
  if (!HasResult(newest)) return;
  TimePoint windowStart = clock_() - kWindow;
  // Goes from oldest to newest and leaves out the last element, which is the newest event itself.
  // Except for pairs skipped by `continue`, the first match settles the outcome.
  for (auto it = events_.begin(); it != std::prev(events_.end()); ++it) {
    Event& earlier = *it;
    // A matched event has already been counted in a pair and must not be counted again.
    if (earlier.time < windowStart || earlier.matched || !HasResult(earlier)) continue;
    if (earlier.path != newest.path || earlier.offset != newest.offset || earlier.size != newest.size) continue;

    const bool sameDigest = Field(earlier, FIELD_MD5) == Field(newest, FIELD_MD5);
    const bool sameAddress = Field(earlier, FIELD_ADDRESS) == Field(newest, FIELD_ADDRESS);
    if (setHasFallbackServers && !newest.fallback) {
      // A second plain attempt came back the same way: move the path to the
      // no-cache form and the fallback tier.
      ++counters_.tier1Failed;
      if (countermeasure_) {
        std::string path = newest.path;
        // Called with the mutex held, so an implementation must not call back into this analyzer
        // on the same thread.
        countermeasure_->EnableTierTwoNoCache(path);
      }
      return;
    }
    if (setHasFallbackServers) {
      earlier.matched = true;
      // Here the newest event is a fallback one. If a plain attempt gave digest A and the fallback
      // gives A again, tier two failed; if it gives B, that counts as a success.
      if (!earlier.fallback) {
        if (sameDigest) {
          ++counters_.tier2Failed;
          Report(earlier, newest);
        } else {
          ++counters_.success;
        }
      } else if (!sameDigest) {
        ++(sameAddress ? counters_.diffMD5same : counters_.diffMD5other);
      } else if (!sameAddress) {
        ++counters_.sameMD5other;
        Report(earlier, newest);
      } else {
        ++counters_.sameMD5same;
      }
      return;
    }
    // Without fallback servers, only the same digest from two different addresses is suspicious.
    // Other pairs are passed over, and the search goes on.
    if (sameAddress || !sameDigest) continue;
    ++counters_.tier1Failed;
    earlier.matched = true;
    Report(earlier, newest);
    return;
  }
}

void StandardEventAnalyzer::Report(const Event& earlier, const Event& newest) {
  const char* status = "FLAGGED";
  auto found = reported_.find(newest.path);
  if (found == reported_.end()) {
    // The first report for a path is FLAGGED; later ones for it are FAILED, whatever their offset
    // or size.
    reported_.emplace(newest.path, false);
  } else {
    found->second = true;
    status = "FAILED";
  }
  const std::string& hostOne = Field(newest, FIELD_ADDRESS);
  const std::string& hostTwo = Field(earlier, FIELD_ADDRESS);
  // The format needs one %s for each of the seven pairs added below, so change both together.
  crv::log::AnalyticRecord record(internal::LOG_WARNING, "qhl_downloader", __FILE__, __LINE__,
                                  "|pattern=transparentProxy%s%s%s%s%s%s%s");
  record.AddKeyValue(crv::log::KeyValue<const char*>{"path", newest.path.c_str()})
      .AddKeyValue(crv::log::KeyValue<unsigned long long>{"offset", newest.offset})
      .AddKeyValue(crv::log::KeyValue<unsigned long long>{"size", newest.size})
      .AddKeyValue(crv::log::KeyValue<const char*>{"status", status})
      .AddKeyValue(crv::log::KeyValue<const char*>{"host_one", hostOne.c_str()})
      .AddKeyValue(crv::log::KeyValue<const char*>{"host_two", hostTwo.c_str()})
      .AddKeyValue(crv::log::KeyValue<bool>{"fallback", newest.fallback});
  record.Emit();
  QHL_LOG(LOG_WARNING, "Downloader", "transparent proxy %s: %s %s %s %s", newest.path, status, hostOne, hostTwo,
          newest.fallback ? "true" : "false");
}

}  // namespace qhl
