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

 private:
  void WritePrefix(const char* subsystem);

  char text_[kCapacity];
};

}  // namespace crv::log
