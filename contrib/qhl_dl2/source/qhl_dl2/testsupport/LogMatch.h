#pragma once
// Whether a captured log line of a channel contains a text.

#include <string>

#include "base/log/crv/testsupport/CapturingSink.h"

namespace qhl::testing {

inline bool Logged(const crv::log::testing::CapturingSink& sink, const char* channel, const std::string& text,
                   int level = -1) {
  for (const auto& line : sink.Lines())
    if (line.channel == channel && line.text.find(text) != std::string::npos && (level < 0 || line.level == level))
      return true;
  return false;
}

}  // namespace qhl::testing
