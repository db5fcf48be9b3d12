#pragma once

// A telemetry line: "level=<word>", "|subsystem=<name>", then the format's
// items, so the finished text is key=value pairs joined by "|". It reaches
// only the sinks of the channel "analytic" (and those without a filter).

#include "base/log/crv/Record.h"

namespace crv::log {

class AnalyticRecord : public RecordAdds<AnalyticRecord> {
 public:
  static constexpr int kCapacity = 4096;

  AnalyticRecord(int level, const char* subsystem, const char* file, int line, const char* format);

  void Emit();

  // As for Record: kept for whoever holds the record, never in the text.
  const char* File() const { return file_; }
  int Line() const { return line_; }

 private:
  void WritePrefix(const char* subsystem);

  const char* file_;
  int line_;
  char text_[kCapacity];
};

}  // namespace crv::log
