/*
 * Collects sinks, passes each setter's value to them, and dispatches them when the event is
 * destroyed. Sinks must be added first: a setter reaches just those already in the list, so one
 * added after SetType never gets that type.
 */
#include "src/BootstrapperAnalytics/AnalyticsEvent.h"

#include "base/log/qhav/Message.h"
#include "src/BootstrapperAnalytics/Analytics.h"
#include "src/BootstrapperAnalytics/LogChannels.h"
#include "src/BootstrapperAnalytics/SinkRegistry.h"

namespace qha::analytics {

AnalyticsEvent::~AnalyticsEvent() {
  try {
    if (sinks_.empty()) {
      QHAV_LOG(AnalyticsChannel(), qhav::log::LEVEL_WARNING) << "No sinks available for dispatch";
      return;
    }
    // With no current instance the callback is not run and the sinks are dropped without a log
    // line. Otherwise the instance is held alive until the last sink has been dispatched.
    Analytics::WithInstance([this](Analytics& analytics) {
      for (const auto& sink : sinks_) sink->Dispatch(analytics.Processor());
    });
  } catch (...) {
    // Reports are fire-and-forget: a failure to build one never reaches the caller.
  }
}

AnalyticsEvent& AnalyticsEvent::AddSink(std::shared_ptr<Sink> sink) {
  if (!sink) return *this;
  // Without an instance the sink is still appended, only with the options it already had;
  // AddSinkType adds nothing in that case.
  Analytics::WithInstance([&sink](Analytics& analytics) { sink->SetOptions(analytics.Options()); });
  sinks_.push_back(std::move(sink));
  return *this;
}

AnalyticsEvent& AnalyticsEvent::AddSinkType(const std::string& type) {
  std::shared_ptr<Sink> sink;
  bool known = false;
  // The lookup, creation and options share one hold of the instance, so the registry cannot go
  // away between them. The log line is written after the hold has ended.
  const bool present = Analytics::WithInstance([&](Analytics& analytics) {
    known = analytics.Registry().Contains(type);
    if (known) {
      sink = analytics.Registry().Create(type);
      if (sink) sink->SetOptions(analytics.Options());
    }
  });
  // Checked before `known`, which is also false when there is no instance and would wrongly report
  // the type as unknown.
  if (!present) return *this;
  if (!known) {
    QHAV_LOG(AnalyticsChannel(), qhav::log::LEVEL_ERROR)
        << "Unable to set sink type on logger, sink type unknown. type=" << type;
    return *this;
  }
  // A registered type whose creation gives null adds no sink and logs nothing.
  if (sink) sinks_.push_back(std::move(sink));
  return *this;
}

// Defined here rather than in the header because the setters below are its only users.
template <typename Operation>
AnalyticsEvent& AnalyticsEvent::ForEachSink(const Operation& operation) {
  for (const auto& sink : sinks_) operation(*sink);
  return *this;
}

AnalyticsEvent& AnalyticsEvent::SetType(const std::string& type) {
  return ForEachSink([&](Sink& sink) { sink.SetType(type); });
}

AnalyticsEvent& AnalyticsEvent::SetContext(const AnalyticsContext& context) {
  return ForEachSink([&](Sink& sink) { sink.SetContext(context); });
}

AnalyticsEvent& AnalyticsEvent::SetCustomVariables(const Field<CustomVariables>& field) {
  return ForEachSink([&](Sink& sink) { sink.SetCustomVariables(field); });
}

// This and the next three setters have names of their own but all call SetField, told apart by the
// field's value type.
AnalyticsEvent& AnalyticsEvent::SetInt(const Field<int32_t>& field) {
  return ForEachSink([&](Sink& sink) { sink.SetField(field); });
}

AnalyticsEvent& AnalyticsEvent::SetBool(const Field<bool>& field) {
  return ForEachSink([&](Sink& sink) { sink.SetField(field); });
}

AnalyticsEvent& AnalyticsEvent::SetUInt64Field(const Field<uint64_t>& field) {
  return ForEachSink([&](Sink& sink) { sink.SetField(field); });
}

AnalyticsEvent& AnalyticsEvent::SetStringField(const Field<std::string>& field) {
  return ForEachSink([&](Sink& sink) { sink.SetField(field); });
}

}  // namespace qha::analytics
