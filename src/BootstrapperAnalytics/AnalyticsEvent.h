#pragma once

#include <memory>
#include <string>
#include <vector>

#include "src/BootstrapperAnalytics/Sink.h"

namespace qha::analytics {

// A short-lived list of sinks: every setter goes to each sink in order, and
// the destructor dispatches them to the current analytics instance. Built,
// filled and destroyed on one thread.
class AnalyticsEvent {
 public:
  AnalyticsEvent() = default;
  ~AnalyticsEvent();
  AnalyticsEvent(const AnalyticsEvent&) = delete;
  AnalyticsEvent& operator=(const AnalyticsEvent&) = delete;

  // Gives the sink the instance's options (when there is an instance) and appends it.
  AnalyticsEvent& AddSink(std::shared_ptr<Sink> sink);
  // A sink of a registered type; an unknown type is logged and adds nothing.
  AnalyticsEvent& AddSinkType(const std::string& type);

  AnalyticsEvent& SetType(const std::string& type);
  AnalyticsEvent& SetContext(const AnalyticsContext& context);
  AnalyticsEvent& SetCustomVariables(const Field<CustomVariables>& field);
  AnalyticsEvent& SetInt(const Field<int32_t>& field);
  AnalyticsEvent& SetBool(const Field<bool>& field);
  AnalyticsEvent& SetUInt64Field(const Field<uint64_t>& field);
  AnalyticsEvent& SetStringField(const Field<std::string>& field);

  size_t SinkCount() const { return sinks_.size(); }

 private:
  template <typename Operation>
  AnalyticsEvent& ForEachSink(const Operation& operation);

  std::vector<std::shared_ptr<Sink>> sinks_;
};

}  // namespace qha::analytics
