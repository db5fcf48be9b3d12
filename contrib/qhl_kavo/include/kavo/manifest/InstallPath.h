#pragma once

#include <string_view>

namespace kavo {

enum class InstallPathProblem {
  kNone,
  kEmpty,
  kAbsolute,        // begins with "/"
  kBackslash,       // a separator of another platform, or an escape
  kEmptyComponent,  // "a//b" or a trailing "/"
  kDotComponent,    // "." or ".."
  kControlByte,     // a byte below 0x20
};

// Whether an install path from a manifest stays inside the installation when
// joined to it. Manifests keep their paths as read; whoever turns one into a
// file name checks it here first.
InstallPathProblem CheckInstallPath(std::string_view path);
inline bool ValidateInstallPath(std::string_view path) { return CheckInstallPath(path) == InstallPathProblem::kNone; }

}  // namespace kavo
