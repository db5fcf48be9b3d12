/*
 * Exercises the socket functions against the real network stack, over loopback only. The
 * connection tests share one pattern: listen on port 0, ask the system which port it chose,
 * connect to it, and close what was opened. Failures are checked through the returned bool
 * together with the process-wide last error, and errno handling has cases of its own.
 */
#include "base/socket/Socket.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>

namespace Corvanta::Socket {
namespace {

// Finds the port the system picked for a socket bound to port 0, converted from network byte
// order.
uint16_t PortOf(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  return ntohs(sa.sin_port);
}

// Reads an integer option at socket level; the result stays 0 if the query fails.
int Option(int fd, int option) {
  int v = 0;
  socklen_t len = sizeof v;
  getsockopt(fd, SOL_SOCKET, option, &v, &len);
  return v;
}

// The same errno maps differently by context: EINPROGRESS is translated for connect alone, EAGAIN
// for send and receive alone, and other values come back unchanged.
TEST(SocketTest, MapErrorByContext) {
  const struct {
    int context, error, expected;
  } cases[] = {
      {kContextConnect, 0, 0},
      {kContextConnect, EINPROGRESS, kInProgress},
      {kContextConnect, EAGAIN, EAGAIN},
      {kContextSend, EAGAIN, kWouldBlock},
      {kContextReceive, EWOULDBLOCK, kWouldBlock},
      {kContextReceive, EINPROGRESS, EINPROGRESS},
      {kContextSend, ECONNRESET, ECONNRESET},
  };
  for (const auto& c : cases) EXPECT_EQ(MapError(c.context, c.error), c.expected) << c.context << " " << c.error;
  errno = EINPROGRESS;
  EXPECT_EQ(MapError(kContextConnect), kInProgress);
}

TEST(SocketTest, CreateSetsTheDefaultReceiveSizeAndLeavesTheSendSize) {
  // A socket made with both sizes at -1 shows the system's own send size, the baseline for the
  // second socket.
  int plain = -1;
  ASSERT_TRUE(Create(&plain, -1, -1));
  int fd = -1;
  ASSERT_TRUE(Create(&fd, 0, -1));
  // The kernel reports twice what it was given.
  EXPECT_EQ(Option(fd, SO_RCVBUF), 2 * kDefaultBufferSize);
  EXPECT_EQ(Option(fd, SO_SNDBUF), Option(plain, SO_SNDBUF));
  Close(&fd);
  Close(&plain);
  EXPECT_EQ(fd, -1);
}

TEST(SocketTest, ListenConnectAcceptOnLoopback) {
  int server = -1;
  ASSERT_TRUE(Listen(0, &server, true, 4, -1, -1, true, false));
  uint16_t port = PortOf(server);
  int client = -1;
  // One thread is enough: the kernel completes the handshake from the listen backlog before Accept
  // is called.
  ASSERT_TRUE(Connect("127.0.0.1", port, &client, -1, -1, true));
  int accepted = -1;
  sockaddr_in peer{};
  ASSERT_TRUE(Accept(server, &accepted, &peer));
  EXPECT_EQ(ntohl(peer.sin_addr.s_addr), INADDR_LOOPBACK);
  EXPECT_EQ(GetPendingError(client, 0), 0);
  EXPECT_EQ(GetPendingError(client, 2), 1);

  int readList[] = {accepted, -1};
  int writeList[] = {client, -1};
  // A timeout of 0 polls. The call still succeeds because the client is writable, while the read
  // list shrinks to its terminator.
  EXPECT_TRUE(Select(readList, writeList, 0));
  EXPECT_EQ(readList[0], -1) << "nothing to read yet";
  EXPECT_EQ(writeList[0], client);
  ASSERT_EQ(send(client, "x", 1, MSG_NOSIGNAL), 1);
  int fds[] = {accepted};
  int states[1] = {0};
  int count = 1;
  EXPECT_TRUE(SelectMany(fds, states, &count, 1000000));
  EXPECT_EQ(count, 1);
  // 3 is readable (1) plus writable (2): the byte has arrived and the send buffer has room.
  EXPECT_EQ(states[0], 3);
  EXPECT_TRUE(SelectAny(true, false, 0, 3, -1, accepted, -1));
  EXPECT_FALSE(SelectAny(true, false, 0, 2, -1, -1));
  EXPECT_FALSE(SelectAny(true, false, 0, 0));
  Close(&accepted);
  Close(&client);
  Close(&server);
}

TEST(SocketTest, DescriptorsBeyondTheSelectLimitWork) {
  int server = -1;
  ASSERT_TRUE(Listen(0, &server, true, 4, -1, -1, true, false));
  int client = -1;
  ASSERT_TRUE(Connect("127.0.0.1", PortOf(server), &client, -1, -1, true));
  // Descriptor 2000 lies above the 1024 that an fd_set holds on Linux.
  int high = dup2(client, 2000);
  ASSERT_EQ(high, 2000);
  int writeList[] = {high, -1};
  EXPECT_TRUE(Select(nullptr, writeList, 0));
  EXPECT_EQ(writeList[0], high);
  close(high);
  Close(&client);
  Close(&server);
}

TEST(SocketTest, ConnectFailuresAndResolveFailuresSetTheLastError) {
  int server = -1;
  ASSERT_TRUE(Listen(0, &server, true, 4, -1, -1, true, false));
  uint16_t port = PortOf(server);
  // Closing the listener leaves a port on which nobody listens, so the connect is refused.
  Close(&server);
  int fd = -1;
  EXPECT_FALSE(Connect("127.0.0.1", port, &fd, -1, -1, true));
  EXPECT_EQ(GetLastError(), kErrorConnect);
  EXPECT_EQ(fd, -1);
  in_addr a;
  EXPECT_FALSE(ResolveFirst("no-such-host.invalid", &a));
  EXPECT_EQ(GetLastError(), kErrorResolve);
}

TEST(SocketTest, CloseKeepsTheCallersErrno) {
  int fd = -1;
  ASSERT_TRUE(Create(&fd, -1, -1));
  errno = EDOM;
  Close(&fd);
  EXPECT_EQ(errno, EDOM);
  Close(&fd);  // -1: nothing to do
}

TEST(SocketTest, ResolveGivesLoopbackAddresses) {
  in_addr a[8];
  int count = 8;
  ASSERT_TRUE(Resolve("localhost", a, &count));
  ASSERT_GE(count, 1);
  EXPECT_EQ(ntohl(a[0].s_addr) >> 24, 127u);
  std::vector<std::string> all;
  ASSERT_TRUE(ResolveAll("127.0.0.1", &all));
  EXPECT_EQ(all, (std::vector<std::string>{"127.0.0.1"}));
  // With room for no addresses, even a name that resolves counts as a failure.
  count = 0;
  EXPECT_FALSE(Resolve("localhost", a, &count));
}

// The upper bound is excluded, so (10, 13) yields 10 to 12; an empty range yields its low end.
TEST(SocketTest, RandomInRangeStaysInRange) {
  for (int i = 0; i < 1000; ++i) {
    int v = RandomInRange(10, 13);
    EXPECT_GE(v, 10);
    EXPECT_LT(v, 13);
  }
  EXPECT_EQ(RandomInRange(5, 5), 5);
}

}  // namespace
}  // namespace Corvanta::Socket
