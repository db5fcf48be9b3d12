#pragma once

#include <string>

#include "peers/pki/TestAuthority.h"

namespace peers {

// Makes "<folder>/<name>" around the reporter stand-in program at `program`
// and signs it; returns the bundle's path (empty on failure).
std::string MakeReporterBundle(const std::string& folder, const std::string& program, const TestAuthority::Leaf& signer,
                               const std::string& name = "Corvanta Error.app");

// Where the build puts the reporter stand-in, below the build folder.
inline constexpr const char kReporterProgram[] = "peers/qh_error_reporter";

}  // namespace peers
