/*
 * Runs nginx over a folder for a test and reads back what was requested from its access log.
 */
#include "kavo/testsupport/ServedFolder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace kavo::test {

std::unique_ptr<peers::NginxServer> Serve(const std::string& root, const std::string& extraServerConfig) {
  peers::NginxOptions n;
  n.root = root;
  n.maxSeconds = 120;
  n.extraServerConfig = extraServerConfig;
  std::string error;
  std::unique_ptr<peers::NginxServer> server = peers::NginxServer::Start(n, &error);
  // A non-fatal expectation: the test goes on after a failed start, so the caller must check for
  // null before using the server.
  EXPECT_TRUE(server) << error;
  return server;
}

std::string AccessLogWith(const peers::NginxServer& server, const std::vector<std::string>& urls) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    std::string log = server.ReadAccessLog();
    bool all = true;
    for (const std::string& url : urls) all = all && log.find(url) != std::string::npos;
    // The log is read before the clock is checked, so even a late pass returns fresh text,
    // possibly with URLs still absent.
    if (all || std::chrono::steady_clock::now() > until) return log;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

size_t CountOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  // Steps on by one character, so overlapping matches count: "aa" stands twice in "aaa". A path
  // also counts inside a longer one that contains it.
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

}  // namespace kavo::test
