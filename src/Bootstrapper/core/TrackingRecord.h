#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "base/lock/Event.h"

namespace Bootstrapper {

// What the Agent last reported about one target (the Agent's own update, or
// the client): written on the Agent client's policy thread, read by the
// worker, and every write is followed by a signal of the event.
class TrackingRecord {
 public:
  using Parameters = std::map<std::string, std::string>;

  TrackingRecord() { event.Create(); }
  TrackingRecord(const TrackingRecord&) = delete;
  TrackingRecord& operator=(const TrackingRecord&) = delete;

  void Reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    code = 0;
    status = 0;
    parameters_.clear();
    done = false;
    completed = false;
  }
  void SetError(int32_t errorCode, const Parameters& parameters) {
    std::lock_guard<std::mutex> lock(mutex_);
    parameters_ = parameters;
    code = errorCode;
  }
  Parameters GetParameters() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return parameters_;
  }
  void Signal() { event.Signal(); }
  bool Wait(uint32_t milliseconds) { return event.TimedWait(milliseconds); }

  std::atomic<int32_t> code{0};
  std::atomic<int32_t> status{0};
  std::atomic<bool> done{false};
  std::atomic<bool> completed{false};
  Corvanta::Event event;

 private:
  mutable std::mutex mutex_;
  Parameters parameters_;
};

}  // namespace Bootstrapper
