#pragma once

#include <memory>
#include <mutex>
#include <string>

namespace kavo {
class TelemetryLogParser;
}

namespace Bootstrapper {

// The parser that turns the content library's analytic log lines into
// telemetry. The worker replaces it while logging threads feed it, so both
// happen under one lock: a line never reaches a parser being destroyed.
class TelemetryParserHolder {
 public:
  TelemetryParserHolder();
  ~TelemetryParserHolder();
  TelemetryParserHolder(const TelemetryParserHolder&) = delete;
  TelemetryParserHolder& operator=(const TelemetryParserHolder&) = delete;

  void Replace(std::unique_ptr<kavo::TelemetryLogParser> parser);
  // Hands the line to the parser, if there is one; false without one.
  bool HandleEntry(const std::string& line);
  bool HasParser() const;
  void Clear();

 private:
  mutable std::mutex mutex_;
  std::unique_ptr<kavo::TelemetryLogParser> parser_;
};

class KavoAnalyticsHandler {
 public:
  // A new parser for the setup program's ("product=bts") or the Agent's
  // ("product=Agent") updates; each message it makes is sent as telemetry.
  static void StartTrackingBootstrapperAnalytics(TelemetryParserHolder& holder);
  static void StartTrackingAgentAnalytics(TelemetryParserHolder& holder);
};

}  // namespace Bootstrapper
