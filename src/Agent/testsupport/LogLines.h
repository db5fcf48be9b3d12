#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/log/qhav/Sink.h"
#include "base/log/qhav/SinkRegistry.h"
#include "base/log/qhav/testsupport/CaptureSink.h"

namespace Agent::testing {

// The program log's lines for as long as it lives.
class LogLines {
 public:
  LogLines() : captured_(std::make_shared<qhav::log::testing::Captured>()) {
    qhav::log::Enable();
    sink_ = new qhav::log::testing::CaptureSink(captured_);
    qhav::log::AddSink(sink_);
  }
  ~LogLines() {
    qhav::log::RemoveSink(sink_);
    delete sink_;
  }
  std::vector<std::string> Texts() const {
    std::vector<std::string> out;
    for (const auto& entry : captured_->Entries()) out.push_back(entry.text);
    return out;
  }
  // True when a line begins with the text.
  bool Has(const std::string& start) const { return Level(start) >= 0; }
  // The level of the first line that begins with the text; -1 when none does.
  int Level(const std::string& start) const {
    for (const auto& entry : captured_->Entries())
      if (entry.text.compare(0, start.size(), start) == 0) return entry.level;
    return -1;
  }

 private:
  std::shared_ptr<qhav::log::testing::Captured> captured_;
  qhav::log::Sink* sink_;
};

}  // namespace Agent::testing
