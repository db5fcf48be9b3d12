#include "src/Bootstrapper/core/KavoAnalyticsHandler.h"

#include "contrib/kavo-telemetry/source/TelemetryLogParser.h"
#include "src/BootstrapperAnalytics/AnalyticsEvent.h"
#include "src/BootstrapperAnalytics/SinkTelemetry.h"

namespace Bootstrapper {
namespace {

void SendTelemetry(const google::protobuf::MessageLite& message) {
  auto sink = std::make_shared<qha::analytics::SinkTelemetry>();
  sink->SetMessage(message);
  // The event dispatches its sinks when it ends.
  qha::analytics::AnalyticsEvent().AddSink(sink);
}

void StartTracking(TelemetryParserHolder& holder, const char* extraFields) {
  // Fed by the bootstrap object's log bridge rather than a sink of its own.
  holder.Replace(std::make_unique<kavo::TelemetryLogParser>(&SendTelemetry, extraFields, true, true));
}

}  // namespace

TelemetryParserHolder::TelemetryParserHolder() = default;
TelemetryParserHolder::~TelemetryParserHolder() = default;

void TelemetryParserHolder::Replace(std::unique_ptr<kavo::TelemetryLogParser> parser) {
  // The old parser is destroyed under the lock too.
  std::lock_guard<std::mutex> lock(mutex_);
  parser_ = std::move(parser);
}

bool TelemetryParserHolder::HandleEntry(const std::string& line) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!parser_) return false;
  parser_->HandleEntry(line);
  return true;
}

void TelemetryParserHolder::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  parser_.reset();
}

bool TelemetryParserHolder::HasParser() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return parser_ != nullptr;
}

void KavoAnalyticsHandler::StartTrackingBootstrapperAnalytics(TelemetryParserHolder& holder) {
  StartTracking(holder, "product=bts");
}

void KavoAnalyticsHandler::StartTrackingAgentAnalytics(TelemetryParserHolder& holder) {
  StartTracking(holder, "product=Agent");
}

}  // namespace Bootstrapper
