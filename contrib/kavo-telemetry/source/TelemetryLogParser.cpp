/*
 * Routes each analytic line to a message parser and delivers the finished message to the callback.
 * Lines come in through the logger sink or directly through HandleEntry, which splits them, picks
 * a factory by level and subsystem, feeds the remaining pairs in order and then applies the extra
 * fields. The factory table and extra fields are the state shared between lines; everything
 * gathered from a line lives in a parser made for it. The factories must be in place before the
 * sink is registered, because lines may arrive from then on.
 */
#include "contrib/kavo-telemetry/source/TelemetryLogParser.h"

#include "base/log/crv/Level.h"
#include "base/log/crv/LogCore.h"
#include "contrib/kavo-telemetry/source/MessageParsers.h"

namespace kavo {
namespace {

constexpr const char kAnalyticChannel[] = "analytic";
constexpr const char kFallbackLevel[] = "any";
constexpr const char kFallbackSubsystem[] = "unrecognized";
// Level, subsystem and at least one pair more; the count does not look at the keys.
constexpr size_t kMinimumPairs = 3;

template <typename Parser>
TelemetryLogParser::Factory Make() {
  // Each call makes a new parser, so no field or matched pattern carries over from one line to the
  // next.
  return [] { return std::make_unique<Parser>(); };
}

std::string FactoryKey(const std::string& level, const std::string& subsystem) { return level + "_" + subsystem; }

// Undoes the log writer's escapes of '|' and '%' in a value (after the split,
// so an escaped separator never separates).
std::string UnescapeValue(const std::string& value) {
  if (value.find('%') == std::string::npos) return value;
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    const std::string escape = value.substr(i, 3);
    // One pass without rescanning the output: "%257C" becomes "%7C" and not '|'. Any other '%',
    // such as the one ending "cdn%", is copied unchanged.
    if (escape == "%7C" || escape == "%7c" || escape == "%25") {
      out += escape == "%25" ? '%' : '|';
      i += 2;
    } else {
      out += value[i];
    }
  }
  return out;
}

}  // namespace

TelemetryLogParser::TelemetryLogParser(Callback callback, const std::string& extraFields, bool feedExternally,
                                       bool reportUnrecognized)
    : extraFields_(SplitFields(extraFields)), callback_(std::move(callback)), feedExternally_(feedExternally) {
  // Lookup is exact, case included, so "info" must stay in lower case and "WARNING" and "ERROR" in
  // upper case.
  AddParserFactory("info", "VaultDefrag", Make<CompactionMessageParser>());
  AddParserFactory("info", "qhl_downloader", Make<DownloadPerformanceMessageParser>());
  AddParserFactory("WARNING", "qhl_downloader", Make<TransparentProxyMessageParser>());
  AddParserFactory("ERROR", "qhl_downloader", Make<TruncatedErrorMessageParser>());
  AddParserFactory("info", "GarbageCollection", Make<GarbageCollectionMessageParser>());
  AddParserFactory("info", "VAULTRepair", Make<RepairSummaryMessageParser>());
  AddParserFactory("ERROR", "ContainerRepair", Make<RepairFailureMessageParser>());
  // An empty factory still takes the slot; CreateParser answers null for it, and a fallback added
  // later would not replace it.
  AddParserFactory(kFallbackLevel, kFallbackSubsystem,
                   reportUnrecognized ? Make<UnrecognizedMessageParser>() : Factory());
  if (!feedExternally_) crv::log::AddSink(this, crv::log::LEVEL_INFO, kAnalyticChannel, &OnAnalyticLogLine);
}

TelemetryLogParser::~TelemetryLogParser() {
  // Once this returns no call of the sink is in progress.
  if (!feedExternally_) crv::log::RemoveSink(this, &OnAnalyticLogLine);
}

void TelemetryLogParser::OnAnalyticLogLine(void* userData, int, const char*, const char* text) {
  if (userData && text) static_cast<TelemetryLogParser*>(userData)->HandleEntry(text);
}

void TelemetryLogParser::AddParserFactory(const std::string& level, const std::string& subsystem, Factory factory) {
  factories_.emplace(FactoryKey(level, subsystem), std::move(factory));
}

std::unique_ptr<IMessageParser> TelemetryLogParser::CreateParser(const std::string& level,
                                                                 const std::string& subsystem) const {
  auto it = factories_.find(FactoryKey(level, subsystem));
  if (it == factories_.end()) it = factories_.find(FactoryKey(kFallbackLevel, kFallbackSubsystem));
  if (it == factories_.end() || !it->second) return nullptr;
  return it->second();
}

TelemetryLogParser::Fields TelemetryLogParser::SplitFields(const std::string& text) {
  Fields fields;
  size_t start = 0;
  for (;;) {
    const size_t bar = text.find('|', start);
    const std::string piece = text.substr(start, bar == std::string::npos ? std::string::npos : bar - start);
    const size_t equals = piece.find('=');
    // Splits at the first '=', so b=x=y gives the key b with the value x=y.
    if (equals != std::string::npos && equals > 0)
      fields.emplace_back(piece.substr(0, equals), UnescapeValue(piece.substr(equals + 1)));
    if (bar == std::string::npos) return fields;
    start = bar + 1;
  }
}

void TelemetryLogParser::HandleEntry(const std::string& text) {
  const Fields fields = SplitFields(text);
  if (fields.size() < kMinimumPairs) return;

  std::string level, subsystem;
  std::unique_ptr<IMessageParser> parser;
  for (const auto& [key, value] : fields) {
    if (key == "level") {
      level = value;
      // Level and subsystem may come in either order. Pairs seen before both are known go nowhere,
      // and a repeated level or subsystem starts a new parser, losing what the previous one had
      // gathered.
      if (!subsystem.empty()) parser = CreateParser(level, subsystem);
    } else if (key == "subsystem") {
      subsystem = value;
      if (!level.empty()) parser = CreateParser(level, subsystem);
    } else if (key == "source" || key == "line") {
      // Skipped so that the place of the log call does not end up in an unrecognized message's
      // data.
      continue;
    } else if (parser && !parser->ParseField(key, value)) {
      return;
    }
  }
  if (!parser || !parser->ShouldSend()) return;
  // The results are ignored on purpose: at this point the message is going out, and an extra field
  // can change its content but not stop it.
  for (const auto& [key, value] : extraFields_) parser->ParseField(key, value);
  // The message belongs to the local parser, so the reference is valid only during the callback.
  if (callback_) callback_(parser->GetMessage());
}

}  // namespace kavo
