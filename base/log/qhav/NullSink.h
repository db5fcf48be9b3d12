/*
 * Discards each entry, so registering an instance adds no output.
 */
#pragma once

#include "base/log/qhav/Sink.h"

namespace qhav::log {

class NullSink : public Sink {
 public:
  void Write(const Entry&) override {}
};

}  // namespace qhav::log
