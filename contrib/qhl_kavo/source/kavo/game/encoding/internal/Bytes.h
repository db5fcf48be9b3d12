/*
 * Provides a 64-bit constant with all its bits set.
 */
#pragma once

#include <cstdint>

namespace kavo::encoding {

inline constexpr uint64_t kAllOnes = ~uint64_t{0};

}  // namespace kavo::encoding
