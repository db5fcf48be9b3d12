/*
 * Runs real servers over a throwaway web root and fetches from them with curl, checking the bytes
 * that arrive and the access log. The fixture makes a fresh folder for each test. Each server is a
 * local of its test, so it is gone before TearDown deletes the folder it serves from.
 */
#include "peers/cdn/NginxServer.h"

#include "peers/pki/TestAuthority.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace peers {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as empty, so a missing download shows up as a mismatch.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class NginxServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qh-nginx-test-XXXXXX";
    dir_ = mkdtemp(tmpl);
    fs::create_directories(dir_ + "/www/data");
    // Each byte marks its own offset: range 5-9 must give "56789".
    std::ofstream(dir_ + "/www/data/object") << "0123456789abcdefghij";
  }
  void TearDown() override { fs::remove_all(dir_); }
  NginxOptions Options() const {
    NginxOptions o;
    o.root = dir_ + "/www";
    return o;
  }
  std::string dir_;
};

TEST_F(NginxServerTest, ServesRangesAndKeepsConnectionsAlive) {
  std::string error;
  auto server = NginxServer::Start(Options(), &error);
  ASSERT_TRUE(server) << error;
  std::string url = server->BaseUrl() + "/data/object";
  // Two requests in one curl run share one connection.
  ASSERT_EQ(RunProgram({"curl", "-sf", "-r", "5-9", "-o", dir_ + "/a", url, "-o", dir_ + "/b", url}), 0);
  EXPECT_EQ(Slurp(dir_ + "/a"), "56789");
  EXPECT_EQ(Slurp(dir_ + "/b"), "56789");
  std::string log = server->WaitForAccessLog(2);
  EXPECT_NE(log.find("\"GET /data/object HTTP/1.1\" 206 "), std::string::npos) << log;
  // A line ends with the request's number on its connection, so " 2" before the line end needs a
  // reused connection.
  EXPECT_NE(log.find(" 2\n"), std::string::npos) << "second request not on the same connection:\n" << log;
}

TEST_F(NginxServerTest, ServesHttpsWithACertificateOfATestAuthority) {
  // Folders with blanks in their names, as a checkout may have.
  TestAuthority ca(dir_ + "/a folder", "CdnTest");
  auto leaf = ca.IssueServer("localhost", {"localhost"}, {"127.0.0.1"});
  std::string error;
  NginxOptions options = Options();
  // SetUp has already filled the old path, so the folder is moved and the root set anew.
  fs::rename(dir_ + "/www", dir_ + "/web root");
  options.root = dir_ + "/web root";
  options.tlsCertificate = leaf.certificate;
  options.tlsKey = leaf.key;
  auto server = NginxServer::Start(options, &error);
  ASSERT_TRUE(server) << error;
  // rfind from position 0 is a prefix test; the port varies.
  EXPECT_EQ(server->BaseUrl().rfind("https://127.0.0.1:", 0), 0u);
  ASSERT_EQ(RunProgram({"curl", "-sf", "--cacert", ca.CertificateFile(), "-o", dir_ + "/c",
                        server->BaseUrl() + "/data/object"}),
            0);
  EXPECT_EQ(Slurp(dir_ + "/c"), "0123456789abcdefghij");
  // Without the test CA the certificate is refused.
  EXPECT_NE(RunProgram({"curl", "-sf", "-o", "/dev/null", server->BaseUrl() + "/data/object"}), 0);
}

TEST_F(NginxServerTest, ReportsAServerThatCannotStart) {
  std::string error;
  auto first = NginxServer::Start(Options(), &error);
  ASSERT_TRUE(first) << error;
  NginxOptions options = Options();
  // The first server still holds this port, so the second cannot bind it.
  options.port = first->Port();
  auto second = NginxServer::Start(options, &error);
  EXPECT_FALSE(second);
  EXPECT_NE(error.find("nginx"), std::string::npos) << error;
}

}  // namespace
}  // namespace peers
