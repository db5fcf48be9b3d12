#pragma once

#include <ostream>

#include "base/log/qhav/ThreadedSink.h"

namespace qhav::log {

// Writes each entry as one line and flushes it, so the line is on disk as
// soon as it is logged. The stream is not owned.
class StreamSink : public ThreadedSink {
 public:
  explicit StreamSink(std::ostream& stream) : m_stream(stream) {}
  ~StreamSink() override;

  void Write(const Entry& entry) override;
  void Flush() override;

 private:
  std::ostream& m_stream;
};

}  // namespace qhav::log
