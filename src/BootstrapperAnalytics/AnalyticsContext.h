#pragma once

#include <cstdint>
#include <string>

namespace qha::analytics {

// What every sink of an event learns about the run; copied by value.
struct AnalyticsContext {
  bool igr_mode = false;
  int32_t screen_width = 0;
  int32_t screen_height = 0;
  uint64_t session_id = 0;
  uint64_t qhav_account_id = 0;
  uint64_t rngseed = 0;
  std::string version;
  std::string locale;
  std::string region;
  std::string client_id;
};

}  // namespace qha::analytics
