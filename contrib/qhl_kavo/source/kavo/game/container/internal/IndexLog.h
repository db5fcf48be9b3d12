#pragma once

#include "base/log/crv/Record.h"

// The channels the files of the shared index log under.
namespace kavo::shared_index {

inline constexpr const char* kIndexChannel = "MultiProcessIndex";
inline constexpr const char* kIndexFileChannel = "Container";

}  // namespace kavo::shared_index
