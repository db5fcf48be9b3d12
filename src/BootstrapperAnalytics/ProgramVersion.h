#pragma once

#include <cstdint>

namespace qha::analytics {

// The program's version as four dot-separated numbers, and its last number.
inline constexpr const char kVersionText[] = "1.15.0.2916";
inline constexpr int32_t kBuildNumber = 2916;

}  // namespace qha::analytics
