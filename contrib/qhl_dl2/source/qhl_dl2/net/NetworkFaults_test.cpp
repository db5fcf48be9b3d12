// Faults injected under the network loop through its socket network: refused
// connects, resets mid-transfer, interrupted calls and storms of EAGAIN.

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "qhl_dl2/net/StandardNetwork.h"
#include "qhl_dl2/testsupport/FaultyLoopFixture.h"
#include "qhl_dl2/testsupport/FaultySocketNetwork.h"
#include "qhl_dl2/testsupport/LoopTesting.h"

namespace qhl {
namespace {

using testing::FaultySocketNetwork;
using testing::Loopback4;
using testing::RunUntil;

// Adds a connected client and server pair and a two-way pump to the fixture. Tests install hooks
// on sockets_ to inject faults, then judge the bytes and the error that Transfer returns.
class NetworkFaultsTest : public testing::FaultyLoopFixture {
 protected:
  // Port 0 lets the system pick a free port, which LocalAddress then supplies to the client. Hooks
  // are set after this call in the tests that use it, so the connection itself is made without
  // faults.
  void ConnectPair() {
    ASSERT_EQ(network_->CreateAcceptor(acceptor_, Loopback4(0)), NET_OK);
    bool accepted = false, connected = false;
    NetworkError ea = NET_ERR_FAILURE, ec = NET_ERR_FAILURE;
    acceptor_->Accept(server_, ea, MakeAction([&] { accepted = true; }));
    ASSERT_EQ(network_->CreateConnection(client_, acceptor_->LocalAddress(), ""), NET_OK);
    client_->Connect(ec, MakeAction([&] { connected = true; }));
    // The errors are read once both completions have run; their initial NET_ERR_FAILURE can't pass
    // for success.
    ASSERT_TRUE(RunUntil(*network_, [&] { return accepted && connected; }));
    ASSERT_EQ(ea, NET_OK);
    ASSERT_EQ(ec, NET_OK);
  }

  // Streams `data` from client to server through the loop, both sides at once.
  // Returns the bytes received and the first error either side met.
  std::pair<std::string, NetworkError> Transfer(const std::string& data) {
    // The data must not be empty: the write side is shut down in a send completion, and without a
    // send the receiver would never see the end.
    std::string received;
    NetworkError failure = NET_OK;
    size_t sentOffset = 0;
    // These flags allow one send and one receive at a time, because each direction reuses a single
    // length and error variable that belong to the operation in flight.
    bool sending = false, receiving = false, finished = false;
    size_t sendLength = 0, recvLength = 0;
    NetworkError sendError = NET_OK, recvError = NET_OK;
    std::string buffer(65536, '\0');
    // A std::function captured by reference lets the completions call the pump again. Each call
    // starts whichever direction is idle, and none starts once a failure is recorded.
    std::function<void()> pump = [&] {
      if (!sending && sentOffset < data.size() && failure == NET_OK) {
        sending = true;
        sendLength = std::min<size_t>(data.size() - sentOffset, 100000);
        client_->Send(data.data() + sentOffset, sendLength, sendError, MakeAction([&] {
                        sending = false;
                        if (sendError != NET_OK) failure = sendError;
                        // The length now holds the bytes really sent, possibly fewer than asked,
                        // so the next send resumes exactly there.
                        sentOffset += sendLength;
                        // Ending the sending direction makes the server's receive complete with 0
                        // bytes, which is what sets finished.
                        if (sentOffset == data.size()) client_->ShutdownWrite();
                        pump();
                      }));
      }
      if (!receiving && !finished && failure == NET_OK) {
        receiving = true;
        recvLength = buffer.size();
        server_->Recv(buffer.data(), recvLength, recvError, MakeAction([&] {
                        receiving = false;
                        if (recvError != NET_OK) {
                          failure = recvError;
                        } else if (recvLength == 0) {
                          finished = true;
                        } else {
                          received.append(buffer.data(), recvLength);
                        }
                        pump();
                      }));
      }
    };
    pump();
    // After a failure the wait goes on until both operations have completed, since they still
    // refer to the buffer and variables of this function.
    bool ended = RunUntil(
        *network_, [&] { return finished || (failure != NET_OK && !sending && !receiving); },
        60 * kNanosecondsPerSecond);
    if (!ended) failure = NET_ERR_CONNECTION_TIMED_OUT;
    return {received, failure};
  }

  // The first term alone repeats every 256 bytes; the second changes every 512, so lost or
  // repeated blocks are noticed. Byte 0 is 0, while byte 512 is 0 ^ 1 = 1.
  static std::string Pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131) ^ (i >> 9));
    return s;
  }
};

TEST_F(NetworkFaultsTest, RefusedConnectsReachTheCallerAndCloseTheirSockets) {
  struct Case {
    NetworkError immediate;  // what the first connect attempt says
  } cases[] = {{NET_ERR_CONNECTION_REFUSED}, {NET_ERR_UNREACHABLE}, {NET_ERR_CONNECTION_TIMED_OUT}};
  for (const Case& c : cases) {
    // The hook answers in place of a real connect, so the outcome doesn't depend on the machine's
    // network.
    sockets_->onConnect = [&](int, const NetworkAddress&) { return c.immediate; };
    ASSERT_EQ(network_->CreateConnection(client_, Loopback4(9), ""), NET_OK);
    // Counted after creation, so the difference includes the close of the socket that creation
    // made.
    int closesBefore = sockets_->TotalCloses();
    bool done = false;
    NetworkError error = NET_OK;
    client_->Connect(error, MakeAction([&] { done = true; }));
    ASSERT_TRUE(RunUntil(*network_, [&] { return done; }));
    EXPECT_EQ(error, c.immediate);
    // The socket made at creation and the one that failed to connect.
    EXPECT_EQ(sockets_->TotalCloses() - closesBefore, 2);
    client_.reset();
    // Releasing the connection must not close either descriptor again, as the number could by then
    // belong to another socket.
    EXPECT_EQ(sockets_->TotalCloses() - closesBefore, 2);
  }
}

TEST_F(NetworkFaultsTest, AResetMidTransferDeliversTheBytesBeforeIt) {
  ConnectPair();
  std::atomic<size_t> passed{0};
  const size_t kResetAfter = 150000;
  sockets_->onRecv = [&](int fd, void* buffer, size_t* length) {
    // The cap below makes the reset fall exactly on the limit. With full 65536-byte reads the
    // third is cut to 150000 - 131072 = 18928 bytes, and the call after it fails.
    if (passed >= kResetAfter) return NET_ERR_CONNECTION_RESET;
    *length = std::min(*length, kResetAfter - passed);
    NetworkError e = sockets_->RealRecv(fd, buffer, length);
    // Counts successful reads alone; a read that would block moves no bytes and must not bring the
    // reset nearer.
    if (e == NET_OK) passed += *length;
    return e;
  };
  std::string data = Pattern(400000);
  auto [received, error] = Transfer(data);
  EXPECT_EQ(error, NET_ERR_CONNECTION_RESET);
  // Bytes received before the reset must arrive complete and in order, with nothing after them.
  EXPECT_EQ(received, data.substr(0, kResetAfter));
}

TEST_F(NetworkFaultsTest, EagainStormsLoseNothing) {
  ConnectPair();
  std::atomic<unsigned> recvCalls{0}, sendCalls{0};
  // Two of every three calls in each direction claim they would block,
  // whatever select said.
  sockets_->onRecv = [&](int fd, void* buffer, size_t* length) {
    // Calls 1 and 2 would block, call 3 goes through, and so on. The loop must keep the operation
    // pending and wait again instead of reporting the error.
    if (++recvCalls % 3 != 0) return NET_ERR_WOULD_BLOCK;
    return sockets_->RealRecv(fd, buffer, length);
  };
  sockets_->onSend = [&](int fd, const void* data, size_t* length) {
    if (++sendCalls % 3 != 0) return NET_ERR_WOULD_BLOCK;
    *length = std::min<size_t>(*length, 7000);  // short writes too
    // With at most 7000 bytes a call, the 1048576 bytes need at least 150 real sends, and so at
    // least 450 calls.
    return sockets_->RealSend(fd, data, length);
  };
  std::string data = Pattern(1 << 20);
  auto [received, error] = Transfer(data);
  EXPECT_EQ(error, NET_OK);
  EXPECT_TRUE(received == data) << "received " << received.size() << " of " << data.size() << " bytes";
}

// An empty handler is needed: ignoring the signal would not interrupt a call, and the default
// action would end the process.
void IgnoreSignal(int) {}

TEST_F(NetworkFaultsTest, InterruptedWaitsAndCallsAreRetried) {
  // No SA_RESTART: select, recv and send really fail with EINTR.
  struct sigaction action {};
  struct sigaction previous {};
  action.sa_handler = IgnoreSignal;
  sigemptyset(&action.sa_mask);
  // The handler must be in place before the thread below sends its first signal.
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);
  ConnectPair();
  // Signals go to the thread that calls Transfer, so they hit its waits and socket calls and not
  // some other thread.
  pthread_t loopThread = ::pthread_self();
  std::atomic<bool> stop{false};
  std::atomic<int> signals{0};
  std::thread interrupter([&] {
    while (!stop) {
      ::pthread_kill(loopThread, SIGUSR1);
      ++signals;
      // A pace, not a wait: signals keep coming all through the transfer.
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  // 4 MiB takes at least 42 sends of up to 100000 bytes, which gives the signals many calls to
  // interrupt.
  std::string data = Pattern(4 << 20);
  auto [received, error] = Transfer(data);
  stop = true;
  // Joining first ensures that no signal is sent once the previous action is restored.
  interrupter.join();
  ::sigaction(SIGUSR1, &previous, nullptr);
  EXPECT_GT(signals.load(), 0);
  EXPECT_EQ(error, NET_OK);
  EXPECT_TRUE(received == data) << "received " << received.size() << " of " << data.size() << " bytes";
}

}  // namespace
}  // namespace qhl
