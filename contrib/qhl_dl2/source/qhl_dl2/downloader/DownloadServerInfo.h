#pragma once
// qhl::DownloadServerInfo: one server of a set, as the caller describes it.

#include <cstdint>

#include "contrib/qhl_url/URL.h"

namespace qhl {

struct DownloadServerInfo {
  URL url;                // prefix the request paths are joined to
  uint32_t priority = 0;  // hosts of higher levels are preferred
  bool fallback = false;  // used only by downloads in fallback mode
  int32_t maxHosts = -1;  // newest addresses used; negative = all, 0 = none
};

}  // namespace qhl
