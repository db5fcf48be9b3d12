/*
 * Turns a log statement into one Record: QHL_LOG adds the call site, Log builds the record,
 * AddArgument appends each argument by its type, and Emit comes last. The type is chosen at
 * compile time, so the format's conversions must match the branch taken.
 */
#pragma once
// Log statements of the download stack through the C-style log core: one call
// per line, the arguments filling the format's conversions in order.

#include <cstdint>
#include <string>
#include <type_traits>

#include "base/log/crv/Record.h"

namespace qhl::internal {

enum LogLevel : int {
  LOG_NOISE = 0,
  LOG_DEBUG = 1,
  LOG_INFO = 2,
  LOG_WARNING = 3,
  LOG_ERROR = 4,
  LOG_FATAL = 5,
};

template <class T>
void AddArgument(crv::log::Record& record, const T& value) {
  using V = std::decay_t<T>;
  // Tested first, since bool would otherwise end up in the 32-bit unsigned branch.
  if constexpr (std::is_same_v<V, bool>) {
    record.AddBool(value);
  } else if constexpr (std::is_same_v<V, std::string>) {
    record.AddString(value.c_str());
  } else if constexpr (std::is_convertible_v<V, const char*>) {
    record.AddString(value);
  } else if constexpr (std::is_floating_point_v<V>) {
    record.AddDouble(static_cast<double>(value));
  } else if constexpr (std::is_enum_v<V>) {
    // Enums go out as 64 bits whatever their size; is_signed is false for them, so the later
    // branches would treat them as unsigned.
    record.AddInt64(static_cast<int64_t>(value));
  } else if constexpr (std::is_signed_v<V> && sizeof(V) <= 4) {
    record.AddInt(static_cast<int32_t>(value));
  } else if constexpr (std::is_signed_v<V>) {
    record.AddInt64(static_cast<int64_t>(value));
  } else if constexpr (sizeof(V) <= 4) {
    record.AddUInt(static_cast<uint32_t>(value));
  } else {
    record.AddUInt64(static_cast<uint64_t>(value));
  }
}

template <class... Args>
inline void Log(int level, const char* channel, const char* file, int line, const char* format, const Args&... args) {
  crv::log::Record record(level, channel, file, line, format);
  (AddArgument(record, args), ...);
  record.Emit();
}

}  // namespace qhl::internal

// The level is pasted behind a namespace, so it must be a bare enumerator such as LOG_INFO.
#define QHL_LOG(level, channel, ...) \
  ::qhl::internal::Log(::qhl::internal::level, channel, __FILE__, __LINE__, __VA_ARGS__)
