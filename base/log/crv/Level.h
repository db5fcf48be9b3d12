#pragma once

namespace crv::log {

// Levels are plain ints on purpose: callers pass any value through, and
// values outside 0..5 are still dispatched (without a tag).
enum Level : int {
  LEVEL_NOISE = 0,
  LEVEL_DEBUG = 1,
  LEVEL_INFO = 2,
  LEVEL_WARNING = 3,
  LEVEL_ERROR = 4,
  LEVEL_FATAL = 5,
};

}  // namespace crv::log
