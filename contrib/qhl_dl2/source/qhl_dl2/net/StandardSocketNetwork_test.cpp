/*
 * Drives StandardSocketNetwork over real loopback sockets and checks the bytes moved as well as
 * the NetworkError values that system failures turn into. The calls follow the order sockets need:
 * create, bind, listen, connect, accept, transfer, shut down, close. Lengths travel through one
 * in-out argument, and a failed CreateSocket or Accept is expected to set its descriptor to -1.
 * The last test works through a forked child in its own network namespace, so that a firewall
 * refusal can be provoked without changing the host's rules.
 */
#include "qhl_dl2/net/StandardSocketNetwork.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "qhl_dl2/testsupport/LoopTesting.h"

namespace qhl {
namespace {

using testing::Loopback4;
using testing::RawListener;

// A loopback port with nothing listening on it.
uint32_t ClosedPort() {
  RawListener listener;
  return listener.port;  // closed again when the listener goes
}

TEST(StandardSocketNetworkTest, RefusedConnectMapsToConnectionRefused) {
  StandardSocketNetwork net;
  int fd;
  ASSERT_EQ(net.CreateSocket(&fd, NET_ADDR_INET4), NET_OK);
  EXPECT_EQ(net.Connect(fd, Loopback4(ClosedPort()), ""), NET_ERR_CONNECTION_REFUSED);
  EXPECT_EQ(net.Close(fd), NET_OK);
}

TEST(StandardSocketNetworkTest, NonBlockingConnectReportsItsOutcomeThroughGetError) {
  StandardSocketNetwork net;
  int fd;
  ASSERT_EQ(net.CreateSocket(&fd, NET_ADDR_INET4), NET_OK);
  ASSERT_EQ(net.SetBlocking(fd, false), NET_OK);
  NetworkError e = net.Connect(fd, Loopback4(ClosedPort()), "");
  // Loopback may refuse the connect at once or leave it in progress, so both routes lead to the
  // same final check.
  if (e == NET_ERR_IN_PROGRESS) {
    fd_set w;
    FD_ZERO(&w);
    FD_SET(fd, &w);
    // A connecting socket turns writable when the attempt ends, in success or in failure; only
    // GetError then tells which.
    ASSERT_EQ(::select(fd + 1, nullptr, &w, nullptr, nullptr), 1);
    e = net.GetError(fd);
  }
  EXPECT_EQ(e, NET_ERR_CONNECTION_REFUSED);
  net.Close(fd);
}

TEST(StandardSocketNetworkTest, BindListenAcceptAndTransfer) {
  StandardSocketNetwork net;
  int server, client, accepted;
  ASSERT_EQ(net.CreateSocket(&server, NET_ADDR_INET4), NET_OK);
  // Port 0 lets the system choose a free port, which is why GetLocalAddress has to supply the real
  // one before the client can connect.
  ASSERT_EQ(net.Bind(server, Loopback4(0)), NET_OK);
  ASSERT_EQ(net.Listen(server), NET_OK);
  NetworkAddress local;
  ASSERT_EQ(net.GetLocalAddress(server, &local), NET_OK);
  EXPECT_NE(local.port, 0u);
  ASSERT_EQ(net.SetBlocking(server, false), NET_OK);
  NetworkAddress peer;
  EXPECT_EQ(net.Accept(server, &accepted, &peer), NET_ERR_WOULD_BLOCK);
  EXPECT_EQ(accepted, -1);

  ASSERT_EQ(net.CreateSocket(&client, NET_ADDR_INET4), NET_OK);
  // This returns before any Accept because the kernel completes the handshake into the listen
  // queue; one thread can therefore play both ends.
  ASSERT_EQ(net.Connect(client, local, ""), NET_OK);
  ASSERT_EQ(net.SetBlocking(server, true), NET_OK);
  ASSERT_EQ(net.Accept(server, &accepted, &peer), NET_OK);
  EXPECT_EQ(peer.type, NET_ADDR_INET4);
  EXPECT_EQ(peer.address[0], 127);

  size_t n = 5;
  ASSERT_EQ(net.Send(client, "hello", &n), NET_OK);
  EXPECT_EQ(n, 5u);
  char buffer[16];
  n = sizeof buffer;
  ASSERT_EQ(net.Recv(accepted, buffer, &n), NET_OK);
  EXPECT_EQ(std::string(buffer, n), "hello");

  ASSERT_EQ(net.Shutdown(client, SOCKET_SHUTDOWN_WRITE), NET_OK);
  // Recv left the received count, 5, in n, so the capacity must be set again before the next call.
  n = sizeof buffer;
  ASSERT_EQ(net.Recv(accepted, buffer, &n), NET_OK);
  EXPECT_EQ(n, 0u);  // the peer's end of stream
  EXPECT_EQ(net.Shutdown(client, 3), NET_ERR_INVALID_ARGUMENT);

  for (int fd : {client, accepted, server}) EXPECT_EQ(net.Close(fd), NET_OK);
}

TEST(StandardSocketNetworkTest, SendAfterPeerResetFailsWithoutSignal) {
  StandardSocketNetwork net;
  RawListener listener;
  int client;
  ASSERT_EQ(net.CreateSocket(&client, NET_ADDR_INET4), NET_OK);
  ASSERT_EQ(net.Connect(client, Loopback4(listener.port), ""), NET_OK);
  testing::RawReset(listener.Accept());
  // SIGPIPE would end the test binary here; the error must come back instead.
  std::vector<char> data(65536, 'x');
  NetworkError e = NET_OK;
  // The first sends may still succeed if the reset has not been processed yet, so the loop goes on
  // until an error shows, for at most 100 rounds of 65536 bytes.
  for (int i = 0; i < 100 && e == NET_OK; ++i) {
    size_t n = data.size();
    e = net.Send(client, data.data(), &n);
  }
  // Which of the two comes back depends on whether the send meets the reset itself or a connection
  // already marked as gone.
  EXPECT_TRUE(e == NET_ERR_CONNECTION_RESET || e == NET_ERR_NOT_CONNECTED) << NetworkErrorToString(e);
  net.Close(client);
}

TEST(StandardSocketNetworkTest, RefusesWhatItCannotDo) {
  StandardSocketNetwork net;
  int fd;
  EXPECT_EQ(net.CreateSocket(&fd, NET_ADDR_NONE), NET_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(fd, -1);
  ASSERT_EQ(net.CreateSocket(&fd, NET_ADDR_INET4), NET_OK);
  EXPECT_EQ(net.Connect(fd, NetworkAddress{}, ""), NET_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(net.Bind(fd, NetworkAddress{}), NET_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(net.Close(fd), NET_OK);
  EXPECT_EQ(net.Close(fd), NET_ERR_INVALID_ARGUMENT);  // EBADF
  size_t n = 1;
  char c;
  EXPECT_EQ(net.Recv(fd, &c, &n), NET_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(net.SetBlocking(fd, false), NET_ERR_INVALID_ARGUMENT);
}

TEST(StandardSocketNetworkTest, Ipv6LoopbackWhenAvailable) {
  StandardSocketNetwork net;
  int server;
  if (net.CreateSocket(&server, NET_ADDR_INET6) != NET_OK) GTEST_SKIP() << "no IPv6";
  NetworkAddress any6 = NetworkAddress::Parse("[::1]:0");
  if (net.Bind(server, any6) != NET_OK) {
    // GTEST_SKIP leaves the test at once, so the descriptor has to be closed first.
    net.Close(server);
    GTEST_SKIP() << "no IPv6 loopback";
  }
  ASSERT_EQ(net.Listen(server), NET_OK);
  NetworkAddress local;
  ASSERT_EQ(net.GetLocalAddress(server, &local), NET_OK);
  EXPECT_EQ(local.type, NET_ADDR_INET6);
  int client;
  ASSERT_EQ(net.CreateSocket(&client, NET_ADDR_INET6), NET_OK);
  // An IPv4 socket address takes 16 bytes, so a length fixed to that size would fail here.
  EXPECT_EQ(net.Connect(client, local, ""), NET_OK);  // a 28-byte socket address
  net.Close(client);
  net.Close(server);
}

// The outcome of a connect to [::1]:9 in a network namespace of its own whose
// filter answers every connection attempt to that port with "administratively
// prohibited", the way a host firewall refuses: -1 when the namespace or the
// filter cannot be made here.
int FilteredConnect(bool blocking) {
  // The child alone changes namespace, and its exit status carries the result back: a NetworkError
  // value, 254 for a timeout, 255 for a setup that is not possible.
  const pid_t child = fork();
  if (child == 0) {
    // Unsharing comes before the commands below so that ip and nft inherit the new namespace; its
    // loopback interface starts down and must be brought up.
    if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0) _exit(255);
    if (std::system("ip link set lo up && nft add table ip6 refusing && "
                    "nft add chain ip6 refusing out '{ type filter hook output priority 0; }' && "
                    "nft add rule ip6 refusing out tcp dport 9 reject with icmpv6 type admin-prohibited") != 0)
      _exit(255);
    StandardSocketNetwork net;
    int fd;
    if (net.CreateSocket(&fd, NET_ADDR_INET6) != NET_OK || net.SetBlocking(fd, blocking) != NET_OK) _exit(255);
    NetworkError e = net.Connect(fd, NetworkAddress::Parse("[::1]:9"), "");
    if (e == NET_ERR_IN_PROGRESS) {
      fd_set w;
      FD_ZERO(&w);
      FD_SET(fd, &w);
      timeval limit{10, 0};
      if (::select(fd + 1, nullptr, &w, nullptr, &limit) != 1) _exit(254);
      e = net.GetError(fd);
    }
    // _exit skips the exit handlers and stream flushing that the child copied from the test
    // process. A status holds eight bits, so error values must stay below 254 to be told apart
    // from the two markers.
    _exit(static_cast<int>(e));
  }
  int status = 0;
  // A failed fork or a child ended by a signal gives -2, which fails the caller's comparison
  // instead of skipping the test.
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -2;
  return WEXITSTATUS(status) == 255 ? -1 : WEXITSTATUS(status);
}

// A refusal by the host's filter reads the same whether the connect waited
// for it or it arrived later through the socket's pending error.
TEST(StandardSocketNetworkTest, AConnectTheFilterRefusesIsAccessDeniedBlockingOrNot) {
  for (bool blocking : {true, false}) {
    SCOPED_TRACE(blocking ? "blocking" : "non-blocking");
    const int e = FilteredConnect(blocking);
    if (e == -1) GTEST_SKIP() << "needs root, a network namespace and nft";
    EXPECT_EQ(e, NET_ERR_ACCESS_DENIED) << (e >= 0 ? NetworkErrorToString(static_cast<NetworkError>(e)) : "?");
  }
}

}  // namespace
}  // namespace qhl
