// What the network layer tells the log: the lines operators and the telemetry
// parsers rely on, on their channels and levels.

#include <gtest/gtest.h>

#include "base/log/crv/Record.h"
#include "contrib/qhl_url/URL.h"
#include "qhl_dl2/net/NetworkAddress.h"
#include "qhl_dl2/net/StandardNetwork.h"
#include "qhl_dl2/testsupport/FaultySocketNetwork.h"
#include "qhl_dl2/testsupport/LogMatch.h"
#include "qhl_dl2/testsupport/LoopTesting.h"

namespace qhl {
namespace {

using crv::log::testing::CapturingSink;
using testing::Logged;
using testing::Loopback4;
using testing::RunUntil;

// Numeric levels that the expectations below pass to Logged along with the channel and text.
constexpr int kWarning = 3;
constexpr int kError = 4;
constexpr int kDebug = 1;

TEST(NetworkLogTest, AddressesWarnAboutUnknownScopes) {
  CapturingSink sink;
  NetworkAddress a = NetworkAddress::Parse("[fe80::1@nosuchif0]");
  EXPECT_EQ(a.type, NET_ADDR_INET6);
  EXPECT_TRUE(Logged(sink, "NetworkAddress", "undefined interface name 'nosuchif0' (ignored)", kWarning));
  // Parse left the scope 0 for the unknown name, so a scope without an interface has to be set by
  // hand to reach the warning in Format.
  a.scope = 99999;
  char text[kNetworkAddressTextSize];
  a.Format(text, sizeof text);
  EXPECT_TRUE(Logged(sink, "NetworkAddress", "unrecognized scope index 99999", kWarning));
}

TEST(NetworkLogTest, AddressesAndUrlsAddThemselvesToRecords) {
  CapturingSink sink;
  // The two AddToLog calls fill the two placeholders in order, so swapping them would swap the
  // addresses in the line. The line is looked for after Emit.
  crv::log::Record record(2, "Network", __FILE__, __LINE__, "to %s via %s");
  NetworkAddress::AddToLog(record, Loopback4(443));
  std::string longPath(200, 'p');
  URL::FromComponents("http", nullptr, "h", 0, longPath.c_str(), nullptr, nullptr).AddToLog(record);
  record.Emit();
  // The expected text carries just 100 of the path's 200 characters, so it makes no demand on the
  // rest of a long argument.
  EXPECT_TRUE(Logged(sink, "Network", "to 127.0.0.1:443 via http://h/" + longPath.substr(0, 100)));
}

TEST(NetworkLogTest, RefusalsAfterShutdownAreLogged) {
  CapturingSink sink;
  std::shared_ptr<Network> network;
  ASSERT_EQ(StandardNetwork::CreateDefault(network), NET_OK);
  std::shared_ptr<NetworkConnection> connection;
  // Created while the network still runs, so that Connect is the call that meets the shutdown.
  ASSERT_EQ(network->CreateConnection(connection, Loopback4(9), ""), NET_OK);
  network->Shutdown();
  network->GetDispatcher()->Post(MakeAction([] {}));
  network->GetTimerService()->Schedule(SteadyNow() + 1000000000, MakeAction([] {}));
  NetworkError error;
  connection->Connect(error, MakeAction([] {}));
  // Nothing runs the loop after Shutdown here, so the error must already be set when Connect
  // returns.
  EXPECT_EQ(error, NET_CANCELED);
  EXPECT_TRUE(Logged(sink, "Network", "network dispatcher: action posted after shutdown", kError));
  EXPECT_TRUE(Logged(sink, "Network", "network dispatched: timer action posted after shutdown", kError));
  EXPECT_TRUE(Logged(sink, "Network", "error creating connection socket: NET_CANCELED", kError));
}

TEST(NetworkLogTest, ACanceledConnectSaysSo) {
  CapturingSink sink;
  auto sockets = std::make_shared<testing::FaultySocketNetwork>();
  // An unfinished connect stays pending, which gives Close something to cancel; an immediate
  // result would settle it first.
  sockets->onConnect = [](int, const NetworkAddress&) { return NET_ERR_IN_PROGRESS; };
  StandardNetwork::Parameters parameters;
  // The network gets a bare pointer. The shared pointer is declared before the network and so is
  // destroyed after it, keeping the sockets alive throughout.
  parameters.socketNetwork = sockets.get();
  std::shared_ptr<Network> network;
  ASSERT_EQ(StandardNetwork::Create(network, parameters), NET_OK);
  std::shared_ptr<NetworkConnection> connection;
  ASSERT_EQ(network->CreateConnection(connection, Loopback4(9), ""), NET_OK);
  bool done = false;
  NetworkError error;
  connection->Connect(error, MakeAction([&] { done = true; }));
  connection->Close();
  // Close alone doesn't run the completion; the loop has to turn for the canceled connect to
  // report back.
  ASSERT_TRUE(RunUntil(*network, [&] { return done; }));
  EXPECT_TRUE(Logged(sink, "Network", "socket connection canceled", kDebug));
  network->Shutdown();
}

TEST(NetworkLogTest, FailedPollsAreLoggedByName) {
  CapturingSink sink;
  // Accepts registrations but fails each wait at once with no events, so the loop sees nothing but
  // poll errors.
  struct BrokenPollSet : SocketPollSet {
    NetworkError Add(int, uint32_t) override { return NET_OK; }
    NetworkError Remove(int, uint32_t) override { return NET_OK; }
    NetworkError Wait(const SocketPollEvent** e, uint32_t* n, Duration) override {
      *e = nullptr;
      *n = 0;
      return NET_ERR_FAILURE;
    }
    void Notify() override {}
  };
  auto sockets = std::make_shared<testing::FaultySocketNetwork>();
  // The hook replaces the poll set the network asks for, so it must be set before the network is
  // created.
  sockets->onCreatePollSet = [](std::shared_ptr<SocketPollSet>& out) {
    out = std::make_shared<BrokenPollSet>();
    return NET_OK;
  };
  StandardNetwork::Parameters parameters;
  parameters.socketNetwork = sockets.get();
  std::shared_ptr<Network> network;
  ASSERT_EQ(StandardNetwork::Create(network, parameters), NET_OK);
  // Ends because the network gives up after repeated poll failures and RunOnce then returns false.
  // If it retried forever, this test would hang.
  while (network->GetDispatcher()->RunOnce()) {
  }
  EXPECT_TRUE(Logged(sink, "Network", "poll error: NET_ERR_FAILURE", kError));
  EXPECT_TRUE(Logged(sink, "Network", "poll calls keep failing, terminating network thread", kError));
}

TEST(NetworkLogTest, SocketCallFailuresNameTheDescriptorAndTheSystemError) {
  CapturingSink sink;
  StandardSocketNetwork net;
  // Relies on descriptor 987 not being open, so the system answers EBADF, which is reported as an
  // invalid argument. The close failure is expected on the "Downloader" channel, the option
  // failure below on "Network".
  EXPECT_EQ(net.Close(987), NET_ERR_INVALID_ARGUMENT);
  EXPECT_TRUE(Logged(sink, "Downloader", "error closing socket decriptor 987: Bad file descriptor", kError));
  // The result here tells of the failed query itself, not of an error pending on a socket.
  EXPECT_EQ(net.GetError(987), NET_ERR_INVALID_ARGUMENT);
  EXPECT_TRUE(Logged(sink, "Network", "failed to get socket option SO_ERROR: Bad file descriptor", kError));
}

}  // namespace
}  // namespace qhl
