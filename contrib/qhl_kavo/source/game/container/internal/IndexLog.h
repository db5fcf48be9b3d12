#pragma once

#include "base/log/crv/Record.h"

// What the files of the shared index log under, and how.
namespace kavo::shared_index {

inline constexpr const char* kIndexChannel = "MultiProcessIndex";
inline constexpr const char* kIndexFileChannel = "Container";

inline void Log(int level, const char* channel, const char* format) {
  crv::log::Record(level, channel, __FILE__, __LINE__, format).Emit();
}

}  // namespace kavo::shared_index
