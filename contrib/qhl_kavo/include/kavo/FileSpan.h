#pragma once

#include <cstdint>

namespace crv::log {
class Record;
}

namespace kavo {

// A byte range. A size of all ones means "to the end" wherever the operation
// taking the span says so.
struct FileSpan {
  uint64_t offset = 0;
  uint64_t size = 0;

  // The span cut so that it ends at or before `limit`; empty when the limit
  // lies before the offset.
  FileSpan Clip(uint64_t limit) const {
    if (limit < offset) return {offset, 0};
    uint64_t room = limit - offset;
    return {offset, size < room ? size : room};
  }

  friend bool operator==(const FileSpan&, const FileSpan&) = default;
};

inline constexpr uint64_t kSpanToEnd = ~uint64_t{0};

// Adds "{offset=%d,size=%d}" as a string argument.
crv::log::Record& AddFileSpanToLog(crv::log::Record& record, const FileSpan& span);

}  // namespace kavo
