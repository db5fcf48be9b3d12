#pragma once

#include <string>

#include "kavo/game/encoding/internal/Log.h"

namespace kavo::testing {

// Drops the encoding layer's log lines from the first call on, for fuzz
// targets: they feed it bad input by the million.
inline void QuietEncodingLogs() {
  static const bool quiet = [] {
    encoding::SetLogObserverForTesting([](int, const char*, const std::string&) {});
    return true;
  }();
  (void)quiet;
}

}  // namespace kavo::testing
