#pragma once

#include <sstream>

#include "base/log/qhav/Sink.h"

namespace qhav::log {

// Lines to the standard error stream.
class DebugSink : public Sink {
 public:
  void Write(const Entry& entry) override;

 private:
  std::ostringstream m_line;
};

}  // namespace qhav::log
