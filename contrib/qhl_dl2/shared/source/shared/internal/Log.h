#pragma once
// Log statements of the download stack: one call per line, the arguments
// filling the format's conversions in order.

#include <cstdint>
#include <string>
#include <type_traits>

namespace qhl::internal {

enum LogLevel : int {
  LOG_NOISE = 0,
  LOG_DEBUG = 1,
  LOG_INFO = 2,
  LOG_WARNING = 3,
  LOG_ERROR = 4,
  LOG_FATAL = 5,
};

template <class... Args>
inline void Log(int level, const char* channel, const char* file, int line, const char* format,
                const Args&... args) {
  (void)level, (void)channel, (void)file, (void)line, (void)format;
  ((void)args, ...);
}

}  // namespace qhl::internal

#define QHL_LOG(level, channel, ...) \
  ::qhl::internal::Log(::qhl::internal::level, channel, __FILE__, __LINE__, __VA_ARGS__)
