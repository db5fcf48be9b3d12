#pragma once

#include <string>

// Program-log statements of this library, channel "Main".
namespace ui::internal {

inline void LogDebug(const std::string&) {}
inline void LogInfo(const std::string&) {}
inline void LogWarning(const std::string&) {}
inline void LogError(const std::string&) {}

}  // namespace ui::internal
