#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "peers/cdn/NginxServer.h"

namespace kavo::test {

// nginx on loopback serving the folder at "/", stopping itself after two
// minutes should a test hang. Null, with a test failure, when it does not
// start.
std::unique_ptr<peers::NginxServer> Serve(const std::string& root, const std::string& extraServerConfig = "");

// The server's access log once every URL is in it, or as it is after five
// seconds: nginx writes a request's line after its response has gone.
std::string AccessLogWith(const peers::NginxServer& server, const std::vector<std::string>& urls);

// How often `what` stands in the text: requests for a path in an access log.
size_t CountOf(const std::string& text, const std::string& what);

}  // namespace kavo::test
