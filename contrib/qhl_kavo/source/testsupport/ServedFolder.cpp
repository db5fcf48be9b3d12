/*
 * Serves a folder to tests over nginx and counts text matches; a failed start marks the test
 * failed but still returns null.
 */
#include "testsupport/ServedFolder.h"

#include <gtest/gtest.h>

namespace kavo::test {

std::unique_ptr<peers::NginxServer> Serve(const std::string& root, const std::string& extraServerConfig) {
  peers::NginxOptions n;
  n.root = root;
  n.maxSeconds = 120;
  n.extraServerConfig = extraServerConfig;
  std::string error;
  std::unique_ptr<peers::NginxServer> server = peers::NginxServer::Start(n, &error);
  EXPECT_TRUE(server) << error;
  return server;
}

// Overlapping matches count: "aa" is found twice in "aaa".
size_t CountOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

}  // namespace kavo::test
