#pragma once

#include <cstdint>

namespace qhl {

struct DownloadStatistics {
  double averageThroughput = 0.0;  // bytes per second since the last reset
  double currentThroughput = 0.0;  // smoothed bytes per second
  uint64_t totalBytes = 0;         // since the last reset
};

}  // namespace qhl
