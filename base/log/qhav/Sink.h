#pragma once

#include "base/log/qhav/Entry.h"

namespace qhav::log {

// A destination of program-log entries. The registry calls Receive under its
// mutex; a sink must never log into the program log from Write or Receive.
class Sink {
 public:
  virtual ~Sink() = default;

  // Synchronous output of one entry.
  virtual void Write(const Entry& entry) = 0;
  virtual void Start() {}
  virtual void Stop() {}
  virtual void Flush() {}
  // The dispatcher's entry point.
  virtual void Receive(const Entry& entry) { Write(entry); }
};

}  // namespace qhav::log
