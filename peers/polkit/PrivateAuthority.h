#pragma once

#include <string>

namespace peers {

// qh_polkit runs a test where pkexec asks an authority of the test's own: a
// system bus and polkitd in a mount and network namespace of their own, with
// one rule that answers every pkexec request of one user. The test finds the
// answer in QH_PRIVATE_AUTHORITY: "allow" or "deny", "none" where no authority
// runs at all; empty outside qh_polkit.
std::string PrivateAuthority();

// The user the rule answers for.
inline constexpr const char kPrivateAuthorityUser[] = "nobody";

// Where the build puts qh_polkit, below the build folder.
inline constexpr const char kPrivateAuthorityProgram[] = "peers/qh_polkit";

}  // namespace peers
