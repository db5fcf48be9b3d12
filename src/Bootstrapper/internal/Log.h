#pragma once

#include <string>

// Program-log statements of the bootstrapper core, channel "Main".
namespace Bootstrapper::internal {

inline void LogDebug(const std::string&) {}
inline void LogInfo(const std::string&) {}
inline void LogWarning(const std::string&) {}
inline void LogError(const std::string&) {}

}  // namespace Bootstrapper::internal
