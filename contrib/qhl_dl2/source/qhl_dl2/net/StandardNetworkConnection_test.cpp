/*
 * Exercises connections and acceptors over real loopback sockets, on a loop that turns only while
 * RunUntil drives it on the test's own thread. Each operation gets references to local result
 * variables and a completion that sets a flag; the test runs the loop until the flag is set and
 * then looks at the results. ConnectPair must come first where a test uses server_, and SendAll,
 * RecvOnce and RecvExactly build whole transfers out of single sends and receives.
 */
#include "qhl_dl2/net/StandardNetworkConnection.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "qhl_dl2/net/StandardNetwork.h"
#include "qhl_dl2/testsupport/FaultyLoopFixture.h"
#include "qhl_dl2/testsupport/FaultySocketNetwork.h"
#include "qhl_dl2/testsupport/LoopTesting.h"

namespace qhl {
namespace {

using testing::FaultySocketNetwork;
using testing::Loopback4;
using testing::RawListener;
using testing::RunUntil;

// One network with an acceptor on an ephemeral loopback port and a connected pair.
class ConnectionTest : public testing::FaultyLoopFixture {
 protected:
  // The fixture's own teardown has to come first: on a loop that is still running and idle,
  // RunOnce would wait without limit instead of returning false.
  void TearDown() override {
    FaultyLoopFixture::TearDown();
    EXPECT_FALSE(network_->GetDispatcher()->RunOnce());
  }

  void ConnectPair() {
    ASSERT_EQ(network_->CreateAcceptor(acceptor_, Loopback4(0)), NET_OK);
    bool accepted = false;
    NetworkError acceptError = NET_ERR_FAILURE;
    // The accept is started before the client exists and stays pending. The loop writes server_
    // and acceptError later, so both must outlive the RunUntil below.
    acceptor_->Accept(server_, acceptError, MakeAction([&] { accepted = true; }));
    uint32_t port = acceptor_->LocalAddress().port;
    ASSERT_NE(port, 0u);  // learnt at the first Accept

    ASSERT_EQ(network_->CreateConnection(client_, Loopback4(port), "localhost"), NET_OK);
    bool connected = false;
    NetworkError connectError = NET_ERR_FAILURE;
    client_->Connect(connectError, MakeAction([&] { connected = true; }));
    ASSERT_TRUE(RunUntil(*network_, [&] { return accepted && connected; }));
    ASSERT_EQ(acceptError, NET_OK);
    ASSERT_EQ(connectError, NET_OK);
    ASSERT_TRUE(server_);
    // An accepted connection is built with an empty host name, while the connecting side keeps the
    // one given to CreateConnection.
    EXPECT_TRUE(server_->HostName().empty());
    EXPECT_EQ(client_->HostName(), "localhost");
  }

  // Sends all of `text` and returns the error of the last send.
  NetworkError SendAll(NetworkConnection& c, const std::string& text) {
    // A send may take only part of the data: `length` goes in as the bytes left and comes back as
    // the bytes taken, and the next pass starts behind them. An empty text returns NET_OK without
    // any send.
    size_t offset = 0;
    NetworkError error = NET_OK;
    while (offset < text.size() && error == NET_OK) {
      size_t length = text.size() - offset;
      bool done = false;
      c.Send(text.data() + offset, length, error, MakeAction([&] { done = true; }));
      if (!RunUntil(*network_, [&] { return done; })) return NET_ERR_CONNECTION_TIMED_OUT;
      offset += length;
    }
    return error;
  }

  // One receive of at most `capacity` bytes.
  NetworkError RecvOnce(NetworkConnection& c, std::string& out, size_t capacity = 4096) {
    // The error starts as a failure, so a completion that never wrote it cannot pass for a
    // success.
    std::string buffer(capacity, '\0');
    size_t length = capacity;
    NetworkError error = NET_ERR_FAILURE;
    bool done = false;
    c.Recv(buffer.data(), length, error, MakeAction([&] { done = true; }));
    if (!RunUntil(*network_, [&] { return done; })) return NET_ERR_CONNECTION_TIMED_OUT;
    // NET_OK with an empty `out` means the end of the peer's stream; after an error `out` is empty
    // as well, so callers need the returned error to tell them apart.
    out.assign(buffer.data(), error == NET_OK ? length : 0);
    return error;
  }

  std::string RecvExactly(NetworkConnection& c, size_t n) {
    // Each pass asks only for what is still missing, so later data stays in the socket: with 4
    // wanted and 3 received, the next capacity is 1. An error or the end of the stream gives a
    // short string, which then fails the caller's comparison.
    std::string all, part;
    while (all.size() < n && RecvOnce(c, part, n - all.size()) == NET_OK && !part.empty()) all += part;
    return all;
  }
};

TEST_F(ConnectionTest, LoopbackCarriesDataBothWays) {
  ConnectPair();
  std::string big(300000, '\0');
  // The values run 3, 10, 17 and so on, and repeat only after 256 bytes, so lost or swapped pieces
  // show up in the comparison.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + 3);
  ASSERT_EQ(SendAll(*client_, "ping"), NET_OK);
  EXPECT_EQ(RecvExactly(*server_, 4), "ping");
  ASSERT_EQ(SendAll(*server_, big), NET_OK);
  EXPECT_EQ(RecvExactly(*client_, big.size()), big);
}

TEST_F(ConnectionTest, HalfCloseIsSeenAndTheOtherDirectionStaysOpen) {
  ConnectPair();
  ASSERT_EQ(client_->ShutdownWrite(), NET_OK);
  std::string data;
  ASSERT_EQ(RecvOnce(*server_, data), NET_OK);
  EXPECT_TRUE(data.empty());  // end of the peer's stream
  // Once the end of the stream has been delivered the receive direction counts as closed, so a
  // second receive reports an error rather than another empty success.
  EXPECT_EQ(RecvOnce(*server_, data), NET_ERR_NOT_CONNECTED);

  size_t length = 1;
  NetworkError error = NET_OK;
  bool done = false;
  // Even a send on a closed direction must run its completion; the error starts as NET_OK to prove
  // that it gets written.
  client_->Send("x", length, error, MakeAction([&] { done = true; }));
  ASSERT_TRUE(RunUntil(*network_, [&] { return done; }));
  EXPECT_EQ(error, NET_ERR_NOT_CONNECTED);

  ASSERT_EQ(SendAll(*server_, "still open"), NET_OK);
  EXPECT_EQ(RecvExactly(*client_, 10), "still open");
}

TEST_F(ConnectionTest, APeerResetIsReported) {
  RawListener listener;
  ASSERT_EQ(network_->CreateConnection(client_, Loopback4(listener.port), ""), NET_OK);
  bool done = false;
  NetworkError error = NET_ERR_FAILURE;
  client_->Connect(error, MakeAction([&] { done = true; }));
  ASSERT_TRUE(RunUntil(*network_, [&] { return done; }));
  ASSERT_EQ(error, NET_OK);
  // The reset is sent only after the client's connect has completed, so it is the receive that
  // meets it and not the connect.
  testing::RawReset(listener.Accept());
  std::string data;
  EXPECT_EQ(RecvOnce(*client_, data), NET_ERR_CONNECTION_RESET);
}

TEST_F(ConnectionTest, ARefusedConnectClosesTheSocketAndMayBeRetried) {
  uint32_t closedPort;
  {
    // The listener lives only for this block. It supplies a port number that was free a moment ago
    // and that nobody should be listening on afterwards.
    RawListener gone;
    closedPort = gone.port;
  }
  ASSERT_EQ(network_->CreateConnection(client_, Loopback4(closedPort), ""), NET_OK);
  for (int attempt = 0; attempt < 2; ++attempt) {
    bool done = false;
    NetworkError error = NET_OK;
    client_->Connect(error, MakeAction([&] { done = true; }));
    ASSERT_TRUE(RunUntil(*network_, [&] { return done; }));
    EXPECT_EQ(error, NET_ERR_CONNECTION_REFUSED);
    // The failed attempt leaves no descriptor behind, so the second pass can reach the refusal
    // again only if Connect makes a new socket.
    EXPECT_EQ(static_cast<StandardNetworkConnection&>(*client_).Descriptor(), -1);
  }
  std::string data;
  EXPECT_EQ(RecvOnce(*client_, data), NET_ERR_NOT_CONNECTED);
}

TEST_F(ConnectionTest, ZeroLengthReceiveCompletesAtOnceLeavingTheError) {
  ConnectPair();
  char c;
  size_t length = 0;
  // An unusual starting value shows whether the receive touches the error at all.
  NetworkError error = NET_ERR_PROTOCOL;
  bool done = false;
  client_->Recv(&c, length, error, MakeAction([&] { done = true; }));
  // The completion is posted and not called from inside Recv, so it cannot have run before the
  // loop turns.
  EXPECT_FALSE(done);
  ASSERT_TRUE(RunUntil(*network_, [&] { return done; }));
  EXPECT_EQ(error, NET_ERR_PROTOCOL);
}

TEST_F(ConnectionTest, CloseDuringAReceiveCompletesItCanceled) {
  ConnectPair();
  char buffer[16];
  size_t length = sizeof buffer;
  NetworkError error = NET_OK;
  bool done = false;
  client_->Recv(buffer, length, error, MakeAction([&] { done = true; }));
  // Nothing was sent, so the receive is still pending here. Close writes its result and posts its
  // completion, which runs only when the loop turns.
  EXPECT_EQ(client_->Close(), NET_OK);
  ASSERT_TRUE(RunUntil(*network_, [&] { return done; }));
  EXPECT_EQ(error, NET_CANCELED);
  EXPECT_EQ(client_->Close(), NET_OK);  // nothing left to close
}

TEST_F(ConnectionTest, CloseDuringAConnectCancelsIt) {
  // A connect that stays in progress: nothing answers, and nothing completes it.
  sockets_->onConnect = [](int, const NetworkAddress&) { return NET_ERR_IN_PROGRESS; };
  ASSERT_EQ(network_->CreateConnection(client_, Loopback4(9), ""), NET_OK);
  bool done = false;
  NetworkError error = NET_OK;
  client_->Connect(error, MakeAction([&] { done = true; }));
  // The loop has not turned since Connect, so the operation is still in its pending list when
  // Close cancels it.
  EXPECT_EQ(client_->Close(), NET_OK);
  ASSERT_TRUE(RunUntil(*network_, [&] { return done; }));
  EXPECT_EQ(error, NET_CANCELED);
}

TEST_F(ConnectionTest, ShutdownDirectionsOnlyOnce) {
  ConnectPair();
  EXPECT_EQ(client_->ShutdownRead(), NET_OK);
  EXPECT_EQ(client_->ShutdownRead(), NET_ERR_NOT_CONNECTED);
  EXPECT_EQ(client_->ShutdownWrite(), NET_OK);
  // Both directions were closed one by one above, which leaves nothing for Shutdown to do; on the
  // server a single Shutdown closes both.
  EXPECT_EQ(client_->Shutdown(), NET_ERR_NOT_CONNECTED);
  EXPECT_EQ(server_->Shutdown(), NET_OK);
  EXPECT_EQ(server_->ShutdownWrite(), NET_ERR_NOT_CONNECTED);
}

TEST_F(ConnectionTest, AConnectionDroppedWithAPendingReceiveIsNotKeptAlive) {
  ConnectPair();
  std::weak_ptr<NetworkConnection> weak = client_;
  char buffer[16];
  size_t length = sizeof buffer;
  NetworkError error = NET_OK;
  bool done = false;
  client_->Recv(buffer, length, error, MakeAction([&] { done = true; }));
  client_.reset();  // closes the socket, which cancels the receive
  // The pending receive must not own the connection. Its completion runs after the connection is
  // gone, writing only to variables that belong to the test.
  EXPECT_TRUE(weak.expired());
  ASSERT_TRUE(RunUntil(*network_, [&] { return done; }));
  EXPECT_EQ(error, NET_CANCELED);
}

TEST_F(ConnectionTest, AnAcceptorThatCannotListenReportsItAndTriesAgain) {
  ConnectPair();  // holds a port
  std::shared_ptr<NetworkAcceptor> second;
  // Creating an acceptor only makes its socket. The address is bound at the first Accept, so the
  // clash shows up there and not here.
  ASSERT_EQ(network_->CreateAcceptor(second, acceptor_->LocalAddress()), NET_OK);
  std::shared_ptr<NetworkConnection> none;
  for (int attempt = 0; attempt < 2; ++attempt) {
    NetworkError error = NET_OK;
    bool done = false;
    second->Accept(none, error, MakeAction([&] { done = true; }));
    ASSERT_TRUE(RunUntil(*network_, [&] { return done; }));
    EXPECT_EQ(error, NET_ERR_INSUFFICIENT_CAPACITY);  // address in use
  }
}

}  // namespace
}  // namespace qhl
