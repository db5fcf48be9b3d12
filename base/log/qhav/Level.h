#pragma once

namespace qhav::log {

// The same scale as the C-style core; a line shows the level as one letter
// of "NDIWEF".
enum Level : int {
  LEVEL_NOISE = 0,
  LEVEL_DEBUG = 1,
  LEVEL_INFO = 2,
  LEVEL_WARNING = 3,
  LEVEL_ERROR = 4,
  LEVEL_FATAL = 5,
};

constexpr bool IsValidLevel(int level) { return level >= LEVEL_NOISE && level <= LEVEL_FATAL; }

}  // namespace qhav::log
