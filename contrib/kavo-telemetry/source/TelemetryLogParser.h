#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "contrib/kavo-telemetry/source/IMessageParser.h"

namespace kavo {

// Turns the analytic lines of the C-style logger ("level=info|subsystem=...|
// key=value|...") into telemetry messages. The line's level and subsystem
// pick a message parser; the fixed extra fields (such as "product=bts") are
// applied last and override the line's own pairs. Lines that make no message
// are dropped silently.
class TelemetryLogParser {
 public:
  using Callback = std::function<void(const google::protobuf::MessageLite& message)>;
  using Factory = std::function<std::unique_ptr<IMessageParser>()>;
  using Fields = std::vector<std::pair<std::string, std::string>>;

  // With feedExternally false the parser registers itself with the logger for
  // the channel "analytic" (level info and above) until it is destroyed;
  // otherwise its owner hands it lines through HandleEntry. Without
  // reportUnrecognized, lines without a parser of their own are dropped.
  TelemetryLogParser(Callback callback, const std::string& extraFields, bool feedExternally, bool reportUnrecognized);
  ~TelemetryLogParser();
  TelemetryLogParser(const TelemetryLogParser&) = delete;
  TelemetryLogParser& operator=(const TelemetryLogParser&) = delete;

  void HandleEntry(const std::string& text);
  // A logger sink: user data is the parser.
  static void OnAnalyticLogLine(void* userData, int level, const char* channel, const char* text);

  // A key that is present keeps its first factory.
  void AddParserFactory(const std::string& level, const std::string& subsystem, Factory factory);
  // The parser of "<level>_<subsystem>", else of "any_unrecognized"; null when neither applies.
  std::unique_ptr<IMessageParser> CreateParser(const std::string& level, const std::string& subsystem) const;

  // The "key=value" pieces of a "|"-separated text, in order; pieces without
  // a key are dropped, nothing is trimmed. The log writer's escapes in values
  // ("%7C" for '|', "%25" for '%') are undone.
  static Fields SplitFields(const std::string& text);

 private:
  std::map<std::string, Factory> factories_;
  Fields extraFields_;
  Callback callback_;
  bool feedExternally_;
};

}  // namespace kavo
