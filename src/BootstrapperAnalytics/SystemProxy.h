#pragma once

#include <string>
#include <vector>

namespace qha::analytics {

// True with one entry, "host:port", when the system routes `url` through an
// HTTP or HTTPS proxy. Here the system's settings are the environment:
// http_proxy or https_proxy by the URL's scheme, no_proxy, and loopback
// targets always direct. A proxy without a port gets 8080. Read on every call.
bool FindSystemProxy(const std::string& url, std::vector<std::string>& out);

}  // namespace qha::analytics
