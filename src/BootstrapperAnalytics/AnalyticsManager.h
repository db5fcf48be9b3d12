#pragma once

#include <memory>

#include "src/BootstrapperAnalytics/SinkRegistry.h"

namespace qha::analytics {

class Analytics;
class AnalyticsEventProcessor;

// The analytics machinery of one run: reads the opt-out, builds the sink
// registries ("BI", "GA" and the BI messages), starts the "Analytics" thread
// and makes the process's analytics instance. Only one may exist at a time.
// Its destruction first removes the instance (later events send nothing),
// then sends every request still queued and joins the thread.
class AnalyticsManager {
 public:
  AnalyticsManager();
  // With an explicit opt-out answer and queue limit instead of the user's
  // preference and the default limit.
  AnalyticsManager(bool enabled, size_t queueLimit);
  ~AnalyticsManager();
  AnalyticsManager(const AnalyticsManager&) = delete;
  AnalyticsManager& operator=(const AnalyticsManager&) = delete;

  bool Enabled() const { return enabled_; }

 private:
  void InitializeBI();
  void InitializeGA();

  bool enabled_;
  SinkRegistry sinkRegistry_;
  std::shared_ptr<SinkRegistry> protobufSinkRegistry_;
  std::unique_ptr<AnalyticsEventProcessor> processor_;
  std::unique_ptr<Analytics> analytics_;
};

}  // namespace qha::analytics
