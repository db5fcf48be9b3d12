/*
 * Runs TLS connections over loopback against a real nginx server, and in one test through a
 * CONNECT proxy, with certificates from a test authority. The fixture creates a plain network and
 * a TLS network on top of it, and trusts the authority through the extra CA file. Completions
 * arrive only while RunUntil drives the plain network's loop, so the tests start an operation, run
 * the loop until a flag is set and then look at the result. The cases cover data exchange, unread
 * input, tunnels, refused certificates and the rules for connect, close and shutdown.
 */
#include "qhl_dl2/tls/TLSNetworkConnection.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/log/crv/testsupport/CapturingSink.h"
#include "peers/cdn/NginxServer.h"
#include "peers/proxy/LoopbackProxy.h"
#include "qhl_dl2/net/StandardNetwork.h"
#include "qhl_dl2/testsupport/LogMatch.h"
#include "qhl_dl2/testsupport/LoopTesting.h"
#include "qhl_dl2/testsupport/TLSTestPKI.h"
#include "qhl_dl2/tls/TLSNetwork.h"

namespace qhl {
namespace {

using crv::log::testing::CapturingSink;
using qhl::testing::Loopback4;
using qhl::testing::RunUntil;
using qhl::testing::TLSTestPKI;

class TLSConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the pattern has to be a writable array.
    char pattern[] = "/tmp/qhl-tlsconn-XXXXXX";
    dir_ = mkdtemp(pattern);
    std::filesystem::create_directories(dir_ + "/www");
    std::ofstream(dir_ + "/www/hello.txt") << "hello over tls\n";
    ASSERT_EQ(StandardNetwork::CreateDefault(plain_), NET_OK);
    // Without this extra anchor the server certificates would chain to an authority the system
    // store does not know.
    ASSERT_EQ(TLSNetwork::Create(tls_, plain_.get(), TLSTestPKI::Get().ca->CertificateFile()), NET_OK);
  }
  void TearDown() override {
    // Released from the outside in: the connection shares the TLS network's state, and both rest
    // on the plain network, which is shut down last.
    connection_.reset();
    tls_.reset();
    plain_->Shutdown();
    std::filesystem::remove_all(dir_);
  }

  std::unique_ptr<peers::NginxServer> Serve(const peers::TestAuthority::Leaf& leaf) {
    peers::NginxOptions options;
    options.root = dir_ + "/www";
    options.tlsCertificate = leaf.certificate;
    options.tlsKey = leaf.key;
    options.maxSeconds = 60;
    std::string error;
    auto server = peers::NginxServer::Start(options, &error);
    // ASSERT macros need a function returning void, so a failed start is only recorded here and
    // callers must check for null.
    EXPECT_TRUE(server) << error;
    return server;
  }

  // Replaces connection_ with a new connection, so one test can connect several times. The name is
  // what the certificate is checked against; the address is always loopback.
  NetworkError Connect(uint32_t port, const char* name) {
    EXPECT_EQ(tls_->CreateConnection(connection_, Loopback4(port), name), NET_OK);
    bool done = false;
    // Starts as a failure, so a connect that never reports a result cannot pass for a success.
    NetworkError error = NET_ERR_FAILURE;
    connection_->Connect(error, MakeAction([&] { done = true; }));
    EXPECT_TRUE(RunUntil(*plain_, [&] { return done; }));
    return error;
  }

  // Sends a request and reads until the server closes the connection.
  std::string Exchange(const std::string& request) {
    size_t length = request.size();
    NetworkError sendError = NET_ERR_FAILURE;
    bool sent = false;
    // Not waited for here: the receives below run the loop that also moves the request out, and
    // the outcome of the send is checked at the end.
    connection_->Send(request.data(), length, sendError, MakeAction([&] { sent = true; }));
    std::string response;
    bool ended = false;
    while (!ended) {
      // The 15 byte body of hello.txt alone takes at least three receives of 7 bytes.
      char buffer[7];  // small on purpose: a record is handed out over many receives
      size_t size = sizeof buffer;
      NetworkError error = NET_ERR_FAILURE;
      bool done = false;
      connection_->Recv(buffer, size, error, MakeAction([&] { done = true; }));
      // On a timeout or error the response stays short, and the caller's checks on its text fail.
      if (!RunUntil(*plain_, [&] { return done; }) || error != NET_OK) break;
      // NET_OK with no bytes is the end of the stream.
      if (size == 0) ended = true;
      response.append(buffer, size);
    }
    EXPECT_TRUE(sent);
    EXPECT_EQ(sendError, NET_OK);
    EXPECT_EQ(length, request.size());
    return response;
  }

  std::string dir_;
  std::shared_ptr<Network> plain_;
  std::shared_ptr<Network> tls_;
  std::shared_ptr<NetworkConnection> connection_;
};

TEST_F(TLSConnectionTest, FetchesFromTheServerByNameAndByAddress) {
  auto server = Serve(TLSTestPKI::Get().good);
  ASSERT_TRUE(server);
  // The two names take different paths in the filter: the first is sent to the server and matched
  // as a host name, the second is matched as an IP address.
  for (const char* name : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(Connect(server->Port(), name), NET_OK);
    std::string response =
        Exchange(std::string("GET /hello.txt HTTP/1.1\r\nHost: ") + name + "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(response.rfind("HTTP/1.1 200", 0), 0u) << response;
    EXPECT_NE(response.find("\r\n\r\nhello over tls\n"), std::string::npos) << response;
    // The server has already ended the stream, but that does not close this side, so the first
    // Close still succeeds.
    EXPECT_EQ(connection_->Close(), NET_OK);
  }
}

// What arrived and no receive took (plaintext the TLS layer holds, the
// server's end) is seen without being taken; once all was read, nothing is.
TEST_F(TLSConnectionTest, UnreadInputIsSeenAndLeftInPlace) {
  auto server = Serve(TLSTestPKI::Get().good);
  ASSERT_TRUE(server);
  ASSERT_EQ(Connect(server->Port(), "localhost"), NET_OK);
  auto send = [&](const std::string& request) {
    size_t length = request.size();
    NetworkError error = NET_ERR_FAILURE;
    bool done = false;
    connection_->Send(request.data(), length, error, MakeAction([&] { done = true; }));
    ASSERT_TRUE(RunUntil(*plain_, [&] { return done; }));
    ASSERT_EQ(error, NET_OK);
    ASSERT_EQ(length, request.size());
  };
  // capacity is a copy that Recv overwrites with the number of bytes received, and the string is
  // then cut to that size.
  auto receive = [&](size_t capacity) {
    std::string bytes(capacity, '\0');
    NetworkError error = NET_ERR_FAILURE;
    bool done = false;
    connection_->Recv(bytes.data(), capacity, error, MakeAction([&] { done = true; }));
    EXPECT_TRUE(RunUntil(*plain_, [&] { return done; }));
    EXPECT_EQ(error, NET_OK);
    bytes.resize(capacity);
    return bytes;
  };
  auto rest = [&] {
    // The condition is never met, so the loop runs its full 100 ms and anything still on its way
    // can arrive.
    auto never = [] { return false; };
    RunUntil(*plain_, never, 100 * kNanosecondsPerMillisecond);
  };
  const std::string body = "hello over tls\n";
  // Both requests use the same connection, so the one that makes the server close it has to come
  // last.
  for (const char* connection : {"keep-alive", "close"}) {
    SCOPED_TRACE(connection);
    send(std::string("GET /hello.txt HTTP/1.1\r\nHost: localhost\r\nConnection: ") + connection + "\r\n\r\n");
    // Ten bytes end in the middle of the status line, just after the first digit of the status
    // code.
    std::string response = receive(10);
    ASSERT_EQ(response, "HTTP/1.1 2");
    // The rest of the record waits in the TLS layer.
    EXPECT_TRUE(connection_->HasUnreadInput());
    // Reading byte by byte until the text ends with the body takes nothing beyond the response.
    // The size test comes first because the 10 bytes read so far are fewer than the 15 of the
    // body, and the subtraction would wrap around.
    while (response.size() < body.size() || response.compare(response.size() - body.size(), body.size(), body) != 0) {
      std::string more = receive(1);
      ASSERT_EQ(more.size(), 1u) << response;
      response += more;
    }
    rest();
    // Kept alive, nothing follows the response; closed, the end does.
    const bool closed = std::string(connection) == "close";
    // After the second response the server's end is waiting, and it counts as unread input.
    EXPECT_EQ(connection_->HasUnreadInput(), closed);
  }
  // The end is still there for the next receive.
  EXPECT_EQ(receive(16), "");
}

TEST_F(TLSConnectionTest, ATunnelThroughTheProxyVerifiesTheOriginEndToEnd) {
  const auto& pki = TLSTestPKI::Get();
  auto good = Serve(pki.good), misnamed = Serve(pki.wrongName);
  ASSERT_TRUE(good && misnamed);
  std::string error;
  auto proxy = peers::LoopbackProxy::Start(&error);
  ASSERT_TRUE(proxy) << error;
  NetworkAddress proxyAddress = Loopback4(static_cast<uint32_t>(proxy->Port()));
  struct Case {
    const char* what;
    const char* name;
    int port;
    NetworkError connect;
  } cases[] = {
      {"the origin's own name", "localhost", good->Port(), NET_OK},
      // The proxy reaches only loopback; the name stays what is verified.
      {"an origin the proxy refuses", "elsewhere.test", good->Port(), NET_ERR_ACCESS_DENIED},
      {"a certificate for another name", "localhost", misnamed->Port(), NET_ERR_PROTOCOL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The connection goes to the proxy's address, while the name and port say where the tunnel
    // should lead.
    ASSERT_EQ(tls_->CreateTunnelConnection(connection_, proxyAddress, c.name, static_cast<uint32_t>(c.port)), NET_OK);
    bool done = false;
    NetworkError result = NET_ERR_FAILURE;
    // One Connect covers the tunnel and the handshake, so a refusal by the proxy and a bad
    // certificate both show up in its result.
    connection_->Connect(result, MakeAction([&] { done = true; }));
    ASSERT_TRUE(RunUntil(*plain_, [&] { return done; }));
    EXPECT_EQ(result, c.connect);
    if (result == NET_OK) {
      std::string response =
          Exchange(std::string("GET /hello.txt HTTP/1.1\r\nHost: ") + c.name + "\r\nConnection: close\r\n\r\n");
      EXPECT_EQ(response.rfind("HTTP/1.1 200", 0), 0u) << response;
      EXPECT_NE(response.find("\r\n\r\nhello over tls\n"), std::string::npos) << response;
    }
    connection_->Close();
  }
  // A plain network has no tunnels to offer.
  std::shared_ptr<NetworkConnection> plain;
  EXPECT_EQ(plain_->CreateTunnelConnection(plain, proxyAddress, "localhost", static_cast<uint32_t>(good->Port())),
            NET_ERR_NOT_IMPLEMENTED);
  EXPECT_EQ(proxy->Refused(), 1u);
  // The tunnel to the misnamed server counts as relayed: it was opened before the handshake inside
  // it failed, which makes two together with the good one.
  EXPECT_EQ(proxy->Relayed(), 2u);
}

// Each certificate has a different defect, yet all give the same error code, so the log line is
// checked as well to show that verification was the cause.
TEST_F(TLSConnectionTest, RefusedCertificatesFailTheConnect) {
  const auto& pki = TLSTestPKI::Get();
  struct Case {
    const char* what;
    const peers::TestAuthority::Leaf* leaf;
  } cases[] = {{"wrong name", &pki.wrongName}, {"unknown CA", &pki.unknownCA}, {"expired", &pki.expired}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto server = Serve(*c.leaf);
    ASSERT_TRUE(server);
    // Has to exist before the connect, because the failure is logged during the handshake.
    CapturingSink sink;
    EXPECT_EQ(Connect(server->Port(), "localhost"), NET_ERR_PROTOCOL);
    EXPECT_TRUE(qhl::testing::Logged(sink, "Network", "S2N TLS negotiation failed: certificate verify failed"));
    // The failed filter stays failed.
    char buffer[4];
    size_t size = sizeof buffer;
    NetworkError error = NET_OK;
    bool done = false;
    // This receive is accepted and queued; Process then finds the filter in STATE_FAILED and ends
    // it with the stored error.
    connection_->Recv(buffer, size, error, MakeAction([&] { done = true; }));
    ASSERT_TRUE(RunUntil(*plain_, [&] { return done; }));
    EXPECT_EQ(error, NET_ERR_PROTOCOL);
  }
}

TEST_F(TLSConnectionTest, ConnectRulesAndClose) {
  auto server = Serve(TLSTestPKI::Get().good);
  ASSERT_TRUE(server);
  ASSERT_EQ(tls_->CreateConnection(connection_, Loopback4(server->Port()), "localhost"), NET_OK);
  NetworkError first = NET_ERR_FAILURE, second = NET_OK;
  bool firstDone = false, secondDone = false;
  connection_->Connect(first, MakeAction([&] { firstDone = true; }));
  // Refused while the first is pending, and without disturbing it: the first still succeeds below.
  connection_->Connect(second, MakeAction([&] { secondDone = true; }));
  EXPECT_FALSE(secondDone) << "completions never run inside the call";
  ASSERT_TRUE(RunUntil(*plain_, [&] { return firstDone && secondDone; }));
  EXPECT_EQ(second, NET_ERR_IN_PROGRESS);
  EXPECT_EQ(first, NET_OK);

  NetworkError again = NET_OK;
  bool againDone = false;
  // A connection that is already established refuses too, because its filter exists.
  connection_->Connect(again, MakeAction([&] { againDone = true; }));
  ASSERT_TRUE(RunUntil(*plain_, [&] { return againDone; }));
  EXPECT_EQ(again, NET_ERR_IN_PROGRESS);

  char buffer[16];
  size_t size = sizeof buffer;
  NetworkError pending = NET_OK;
  bool pendingDone = false;
  connection_->Recv(buffer, size, pending, MakeAction([&] { pendingDone = true; }));
  // The receive is still queued when Close runs, so Close is what completes it, with NET_CANCELED.
  EXPECT_EQ(connection_->Close(), NET_OK);
  EXPECT_EQ(connection_->Close(), NET_ERR_NOT_CONNECTED);
  ASSERT_TRUE(RunUntil(*plain_, [&] { return pendingDone; }));
  EXPECT_EQ(pending, NET_CANCELED);

  NetworkError after = NET_OK;
  bool afterDone = false;
  // The cancelled receive has set size to 0, but that does not matter: a closed connection refuses
  // the send before it looks at the data.
  connection_->Send("x", size, after, MakeAction([&] { afterDone = true; }));
  ASSERT_TRUE(RunUntil(*plain_, [&] { return afterDone; }));
  EXPECT_EQ(after, NET_ERR_NOT_CONNECTED);

  std::shared_ptr<NetworkAcceptor> acceptor;
  EXPECT_EQ(tls_->CreateAcceptor(acceptor, Loopback4(0)), NET_ERR_NOT_IMPLEMENTED);
}

TEST_F(TLSConnectionTest, ShutdownReadCancelsAPendingConnect) {
  auto server = Serve(TLSTestPKI::Get().good);
  ASSERT_TRUE(server);
  ASSERT_EQ(tls_->CreateConnection(connection_, Loopback4(server->Port()), "localhost"), NET_OK);
  NetworkError error = NET_OK;
  bool done = false;
  connection_->Connect(error, MakeAction([&] { done = true; }));
  // Comes right after Connect, with no run of the loop in between, so the connect is still pending
  // and is the thing cancelled.
  EXPECT_EQ(connection_->ShutdownRead(), NET_OK);
  ASSERT_TRUE(RunUntil(*plain_, [&] { return done; }));
  EXPECT_EQ(error, NET_CANCELED);
}

}  // namespace
}  // namespace qhl
