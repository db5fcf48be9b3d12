#pragma once

#include <string>
#include <vector>

namespace peers {

// Moves the calling process into network and mount namespaces of its own: only
// a loopback interface, brought up, and `hostsFile` (written with every name of
// `loopbackNames` on 127.0.0.1, plus "localhost") bind-mounted over /etc/hosts.
// Nothing outside the namespaces sees either. Needs root and a process with a
// single thread (the kernel refuses a new mount namespace to one that shares
// its file-system state). False with a reason on failure.
bool EnterPrivateNetwork(const std::vector<std::string>& loopbackNames, const std::string& hostsFile,
                         std::string* error);

// True in a process that qh_netns started (it sets QH_PRIVATE_NETWORK=1).
bool InPrivateNetwork();

// Where the build puts qh_netns, below the build folder.
inline constexpr const char kPrivateNetworkProgram[] = "peers/qh_netns";

}  // namespace peers
