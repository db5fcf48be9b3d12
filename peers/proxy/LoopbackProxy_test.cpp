/*
 * Drives a live LoopbackProxy over plain sockets and checks statuses, bodies, counters and
 * recorded targets. Each test gets its own temporary web root and proxy from the fixture, and the
 * two relaying tests also start an nginx origin on that root. Connect, Send and Read act as a
 * small HTTP client: the test keeps one buffer per connection, so bytes received past one response
 * are there for the next Read. The refusal test needs no origin and ends by destroying the proxy
 * under an open client.
 */
#include "peers/proxy/LoopbackProxy.h"

#include "peers/cdn/NginxServer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace peers {
namespace {

namespace fs = std::filesystem;

// Returns a connected socket that the caller must close, or -1 when the connection fails.
int Connect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{20, 0};  // a broken proxy fails the test instead of hanging it
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A partial send counts as failure, so true means the kernel took the whole text. MSG_NOSIGNAL
// makes a write to a closed connection return an error instead of raising SIGPIPE, which would end
// the test process.
bool Send(int fd, const std::string& text) {
  return send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

struct Response {
  std::string head;
  std::string body;
  int status = 0;
};

// One response from a keep-alive stream; `buffer` carries what was read past it.
Response Read(int fd, std::string& buffer, bool headRequest = false) {
  Response r;
  char chunk[4096];
  size_t end;
  // The buffer is searched before anything is received, so a pipelined answer that arrived with an
  // earlier one is parsed without waiting on the socket.
  while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    // A close, an error or the timeout before the blank line leaves status at 0, which matches no
    // expected status.
    if (n <= 0) return r;
    buffer.append(chunk, static_cast<size_t>(n));
  }
  r.head = buffer.substr(0, end + 4);
  buffer.erase(0, end + 4);
  // The digits start after the nine characters of "HTTP/1.1 ", so "HTTP/1.1 206 ..." gives 206.
  r.status = std::atoi(r.head.c_str() + 9);
  size_t at = r.head.find("Content-Length: ");
  // A HEAD answer may announce a length though no body follows, and waiting for one would block
  // until the timeout. Otherwise the number starts 16 characters into the match, past
  // "Content-Length: ". Without that header the body is taken as empty.
  size_t length = at == std::string::npos || headRequest ? 0 : std::strtoul(r.head.c_str() + at + 16, nullptr, 10);
  while (buffer.size() < length) {
    ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    // A body cut short is returned as empty, with head and status already filled in.
    if (n <= 0) return r;
    buffer.append(chunk, static_cast<size_t>(n));
  }
  r.body = buffer.substr(0, length);
  buffer.erase(0, length);
  return r;
}

class LoopbackProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so the template has to be a writable array.
    char tmpl[] = "/tmp/qh-proxy-test-XXXXXX";
    dir_ = mkdtemp(tmpl);
    fs::create_directories(dir_ + "/www/data");
    // The temporary stream is closed at the end of the statement, so the 20 bytes are on disk
    // before an origin serves them.
    std::ofstream(dir_ + "/www/data/object") << "0123456789abcdefghij";
    std::string error;
    proxy_ = LoopbackProxy::Start(&error);
    ASSERT_TRUE(proxy_) << error;
  }
  void TearDown() override {
    // The refusal test has already emptied this pointer; reset then does nothing.
    proxy_.reset();
    fs::remove_all(dir_);
  }
  std::unique_ptr<NginxServer> Origin() {
    NginxOptions o;
    o.root = dir_ + "/www";
    o.maxSeconds = 120;
    std::string error;
    auto server = NginxServer::Start(o, &error);
    // ASSERT macros need a function returning void, so this only records the failure and callers
    // assert on the returned pointer.
    EXPECT_TRUE(server) << error;
    return server;
  }
  std::string dir_;
  std::unique_ptr<LoopbackProxy> proxy_;
};

TEST_F(LoopbackProxyTest, RelaysPipelinedAbsoluteFormRequestsInOriginForm) {
  auto origin = Origin();
  ASSERT_TRUE(origin);
  // The alias is added in mixed case and requested as "cdn.test", so host names must match
  // regardless of case.
  ASSERT_TRUE(proxy_->AddAlias("Cdn.Test", "127.0.0.1"));
  std::string port = std::to_string(origin->Port());
  // Sent as written here and compared with RelayedTargets() at the end, in the same order and with
  // the query kept.
  std::vector<std::string> targets = {"http://127.0.0.1:" + port + "/data/object",
                                      "http://cdn.test:" + port + "/data/object?x=1",
                                      "http://localhost:" + port + "/data/object"};
  int fd = Connect(proxy_->Port());
  ASSERT_GE(fd, 0);
  // All three go out before any answer is read: the proxy must keep them apart.
  ASSERT_TRUE(Send(fd, "GET " + targets[0] + " HTTP/1.1\r\nHost: 127.0.0.1:" + port +
                           "\r\nRange: bytes=5-9\r\nProxy-Connection: keep-alive\r\n\r\n"
                           "GET " +
                           targets[1] + " HTTP/1.1\r\nHost: cdn.test:" + port +
                           "\r\n\r\n"
                           "HEAD " +
                           targets[2] + " HTTP/1.1\r\nHost: localhost:" + port + "\r\n\r\n"));
  std::string buffer;
  Response ranged = Read(fd, buffer);
  EXPECT_EQ(ranged.status, 206) << ranged.head;
  // Both ends of a byte range are inclusive: 5-9 selects five of the 20 bytes.
  EXPECT_EQ(ranged.body, "56789");
  EXPECT_NE(ranged.head.find("Connection: keep-alive"), std::string::npos) << ranged.head;
  Response whole = Read(fd, buffer);
  EXPECT_EQ(whole.status, 200) << whole.head;
  EXPECT_EQ(whole.body, "0123456789abcdefghij");
  Response head = Read(fd, buffer, true);
  EXPECT_EQ(head.status, 200) << head.head;
  EXPECT_NE(head.head.find("Content-Length: 20"), std::string::npos) << head.head;
  EXPECT_TRUE(buffer.empty()) << "a HEAD answer carried a body";
  close(fd);

  EXPECT_EQ(proxy_->Relayed(), 3u);
  EXPECT_EQ(proxy_->Refused(), 0u);
  EXPECT_EQ(proxy_->RelayedTargets(), targets);
  std::string log = origin->WaitForAccessLog(3);
  // The log quotes the request line as the origin received it. A path without scheme and host
  // shows that the absolute form was rewritten.
  EXPECT_NE(log.find("\"GET /data/object HTTP/1.1\" 206 "), std::string::npos) << log;
  EXPECT_NE(log.find("\"GET /data/object?x=1 HTTP/1.1\" 200 "), std::string::npos) << log;
  EXPECT_NE(log.find("\"HEAD /data/object HTTP/1.1\" 200 "), std::string::npos) << log;
}

TEST_F(LoopbackProxyTest, TunnelsToALoopbackOriginCarryBytesBothWays) {
  auto origin = Origin();
  ASSERT_TRUE(origin);
  ASSERT_TRUE(proxy_->AddAlias("tunnelled.test", "127.0.0.1"));
  const std::string port = std::to_string(origin->Port());
  for (const std::string host : {"127.0.0.1", "tunnelled.test", "localhost"}) {
    int fd = Connect(proxy_->Port());
    ASSERT_GE(fd, 0);
    // The first request rides along with the CONNECT, as an eager client sends it.
    ASSERT_TRUE(Send(fd, "CONNECT " + host + ":" + port + " HTTP/1.1\r\nHost: " + host + ":" + port +
                             "\r\n\r\nGET /data/object HTTP/1.1\r\nHost: " + host + "\r\n\r\n"));
    std::string buffer;
    // The tunnel's 200 is read as having no body when it carries no Content-Length, so origin
    // bytes that came with it stay in the buffer for the next Read.
    Response tunnel = Read(fd, buffer);
    EXPECT_EQ(tunnel.status, 200) << host;
    Response first = Read(fd, buffer);
    EXPECT_EQ(first.status, 200) << host;
    EXPECT_EQ(first.body, "0123456789abcdefghij") << host;
    // Sent once the tunnel is in use, so later client bytes must be carried too. "Connection:
    // close" asks the origin to hang up after answering.
    ASSERT_TRUE(Send(fd, "HEAD /data/object HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n"));
    EXPECT_EQ(Read(fd, buffer, true).status, 200) << host;
    char byte;
    EXPECT_EQ(recv(fd, &byte, 1, 0), 0) << host;  // the origin's close ends the tunnel
    close(fd);
  }
  // A tunnel counts once whatever it carries: two requests through each of three tunnels still
  // make 3.
  EXPECT_EQ(proxy_->Relayed(), 3u);
  EXPECT_EQ(proxy_->Refused(), 0u);
  EXPECT_EQ(proxy_->RelayedTargets(),
            (std::vector<std::string>{"127.0.0.1:" + port, "tunnelled.test:" + port, "localhost:" + port}));
}

TEST_F(LoopbackProxyTest, RefusesWhatItCannotRelayAndNothingLeavesLoopback) {
  // The rejected alias must leave nothing behind; the outside.test cases below still expect 403.
  EXPECT_FALSE(proxy_->AddAlias("outside.test", "10.0.0.1"));
  // A loopback port that nothing listens on.
  int closedPort;
  {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    // sin_port is still 0, so the kernel picks a free port and getsockname reads back which one.
    bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    closedPort = ntohs(sa.sin_port);
    close(fd);
  }
  struct Case {
    std::string request;
    int status;
    // Whether the request adds to Refused(). A 502 does not: its target was allowed, but the
    // origin could not be reached.
    bool refused;
  };
  const std::vector<Case> cases = {
      {"GET http://example.invalid/x HTTP/1.1\r\nHost: example.invalid\r\n\r\n", 403, true},
      {"GET http://outside.test:80/x HTTP/1.1\r\n\r\n", 403, true},
      {"GET http://10.0.0.1:8080/x HTTP/1.1\r\n\r\n", 403, true},
      {"GET http://user@127.0.0.1/x HTTP/1.1\r\n\r\n", 400, true},
      {"GET https://127.0.0.1/x HTTP/1.1\r\n\r\n", 400, true},
      {"GET /origin-form HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 400, true},
      {"POST http://127.0.0.1/x HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", 501, true},
      {"DELETE http://127.0.0.1/x HTTP/1.1\r\n\r\n", 501, true},
      {"GET http://127.0.0.1:" + std::to_string(closedPort) + "/x HTTP/1.1\r\n\r\n", 502, false},
      // Tunnels lead to loopback only, and only to an authority with a port.
      {"CONNECT example.invalid:443 HTTP/1.1\r\n\r\n", 403, true},
      {"CONNECT outside.test:443 HTTP/1.1\r\n\r\n", 403, true},
      {"CONNECT 10.0.0.1:443 HTTP/1.1\r\n\r\n", 403, true},
      {"CONNECT 127.0.0.1 HTTP/1.1\r\n\r\n", 400, true},
      {"CONNECT http://127.0.0.1:443/ HTTP/1.1\r\n\r\n", 400, true},
      {"CONNECT 127.0.0.1:" + std::to_string(closedPort) + " HTTP/1.1\r\n\r\n", 502, false},
  };
  uint64_t refused = 0;
  for (const Case& c : cases) {
    int fd = Connect(proxy_->Port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(Send(fd, c.request));
    std::string buffer;
    EXPECT_EQ(Read(fd, buffer).status, c.status) << c.request;
    close(fd);
    refused += c.refused;
    // Checked after every case so that a miscount names its request. The total reaches 8 after
    // DELETE, stays 8 through the first 502 and ends at 13.
    EXPECT_EQ(proxy_->Refused(), refused) << c.request;
  }
  EXPECT_EQ(proxy_->Relayed(), 0u);

  // An idle client does not keep the proxy from stopping.
  int idle = Connect(proxy_->Port());
  ASSERT_GE(idle, 0);
  std::string buffer;
  ASSERT_TRUE(Send(idle, cases[0].request));
  // Served, so accepted: stopping cannot reset it out of the backlog. Nothing
  // unread is left on the proxy's side either, so the close is an orderly one.
  ASSERT_EQ(Read(idle, buffer).status, 403);
  proxy_.reset();
  char byte;
  // 0 means an orderly end of stream; a reset or the receive timeout would give -1.
  EXPECT_EQ(recv(idle, &byte, 1, 0), 0);
  close(idle);
}

}  // namespace
}  // namespace peers
