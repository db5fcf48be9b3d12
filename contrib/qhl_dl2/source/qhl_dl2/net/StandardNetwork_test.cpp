/*
 * Drives the network's event loop over real loopback sockets and checks the order, timing and
 * cancellation of the work it runs. The fixture builds a network on a replaceable socket layer,
 * connects to a raw listener, and then acts as the peer by plain reads and writes. Completions run
 * only while a test turns the dispatcher, so the buffers, lengths and errors handed to an
 * operation must outlive those turns or the shutdown. The remaining tests build their own network,
 * to make polling fail, to make creation fail, or to stop a loop that another thread runs.
 */
#include "qhl_dl2/net/StandardNetwork.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "base/thread/testsupport/WaitUntilBlocked.h"
#include "qhl_dl2/net/PollSocketPollSet.h"
#include "qhl_dl2/net/ResultAdaptors.h"
#include "qhl_dl2/net/StandardNetworkConnection.h"
#include "qhl_dl2/testsupport/FaultySocketNetwork.h"
#include "qhl_dl2/testsupport/HeldDescriptors.h"
#include "qhl_dl2/testsupport/LoopTesting.h"

namespace qhl {
namespace {

using testing::FaultySocketNetwork;
using testing::Loopback4;
using testing::RawListener;
using testing::RunUntil;

constexpr Duration kMs = kNanosecondsPerMillisecond;

// A network over a FaultySocketNetwork, and a connection to a raw loopback peer.
class NetworkLoopTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(MakeNetwork(), NET_OK); }
  // Runs even when SetUp failed, hence the test of network_. The connection goes first, so that it
  // is released while its network is still running.
  void TearDown() override {
    connection_.reset();
    if (peer_ >= 0) ::close(peer_);
    if (network_) network_->Shutdown();
  }

  // The parameters take a plain pointer, yet Create accepts only a socket network that a
  // shared_ptr owns, which is why sockets_ is one.
  NetworkError MakeNetwork() {
    StandardNetwork::Parameters parameters;
    parameters.socketNetwork = sockets_.get();
    return StandardNetwork::Create(network_, parameters);
  }

  Dispatcher& D() { return *network_->GetDispatcher(); }

  // The system completes the handshake from the listener's backlog, so the connect can finish
  // before the peer side is accepted. One thread can therefore play both sides in this order.
  void Connect() {
    ASSERT_EQ(network_->CreateConnection(connection_, Loopback4(listener_.port), "localhost"), NET_OK);
    bool done = false;
    NetworkError error = NET_ERR_FAILURE;
    connection_->Connect(error, MakeAction([&] { done = true; }));
    ASSERT_TRUE(RunUntil(*network_, [&] { return done; }));
    ASSERT_EQ(error, NET_OK);
    peer_ = listener_.Accept();
    ASSERT_GE(peer_, 0);
  }

  // The cast relies on the network under test being a StandardNetwork, whose connections are
  // StandardNetworkConnection objects.
  int Descriptor() { return static_cast<StandardNetworkConnection&>(*connection_).Descriptor(); }

  // Until the connection's side has acknowledged every byte the peer sent, so
  // that they wait in its receive queue; false past the limit.
  bool AwaitDelivered() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Starts at -1 so that an ioctl that fails at once leaves a value other than 0, and the result
    // is false.
    int unacknowledged = -1;
    while (::ioctl(peer_, SIOCOUTQ, &unacknowledged) == 0 && unacknowledged > 0) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::yield();
    }
    return unacknowledged == 0;
  }

  // Declared before the network and the connection, so it is destroyed after both of them.
  std::shared_ptr<FaultySocketNetwork> sockets_ = std::make_shared<FaultySocketNetwork>();
  std::shared_ptr<Network> network_;
  RawListener listener_;
  std::shared_ptr<NetworkConnection> connection_;
  // Stays at -1 until Connect has accepted; TearDown then has nothing to close.
  int peer_ = -1;
};

// The three pieces of work become ready in the reverse of the expected order: socket, timer, post.
// "PTR" therefore cannot come from the order in which they were submitted.
TEST_F(NetworkLoopTest, PostedActionsRunBeforeDueTimersBeforeReadySockets) {
  Connect();
  std::string order;
  char buffer[8];
  size_t length = sizeof buffer;
  NetworkError error;
  connection_->Recv(buffer, length, error, MakeAction([&] { order += 'R'; }));  // nothing to read yet
  ASSERT_EQ(::write(peer_, "x", 1), 1);
  const TimePoint due = SteadyNow() + kMs;
  network_->GetTimerService()->Schedule(due, MakeAction([&] { order += 'T'; }));
  while (SteadyNow() < due) std::this_thread::yield();
  // The byte must be readable before the first turn, or the socket would not be competing with the
  // other two.
  ASSERT_TRUE(AwaitDelivered());
  D().Post(MakeAction([&] { order += 'P'; }));
  // Up to ten turns, so the test does not depend on how many completions a single RunOnce handles.
  for (int i = 0; i < 10 && order.size() < 3; ++i) D().RunOnce();
  EXPECT_EQ(order, "PTR");
  EXPECT_EQ(error, NET_OK);
  EXPECT_EQ(length, 1u);
}

TEST_F(NetworkLoopTest, WorkThatKeepsPostingLeavesTimersAndSocketsTheirTurn) {
  // A completion chain that posts its successor each time, as the receives
  // of a peer whose data is always ready do.
  Connect();
  // The function holds a shared_ptr to itself, so it stays alive until the last statement of the
  // test replaces it with an empty one. That replacement also stops a link still queued from
  // touching the test's locals.
  auto chain = std::make_shared<std::function<void()>>();
  uint64_t links = 0;
  *chain = [&, chain] {
    ++links;
    D().Post(MakeAction([chain] { (*chain)(); }));
  };
  D().Post(MakeAction([chain] { (*chain)(); }));
  bool fired = false, received = false;
  char buffer[8];
  size_t length = sizeof buffer;
  NetworkError error = NET_ERR_FAILURE;
  connection_->Recv(buffer, length, error, MakeAction([&] { received = true; }));
  ASSERT_EQ(::write(peer_, "x", 1), 1);
  network_->GetTimerService()->Schedule(SteadyNow() + kMs, MakeAction([&] { fired = true; }));
  // The timer is due after 1 ms and the byte is already written, so running out the 2 s limit
  // means that the chain has starved one of them.
  EXPECT_TRUE(RunUntil(
      *network_, [&] { return fired && received; }, 2 * kNanosecondsPerSecond));
  EXPECT_TRUE(fired);
  EXPECT_TRUE(received);
  EXPECT_EQ(error, NET_OK);
  // Poll, which never waits, shares the turns.
  fired = received = false;
  length = sizeof buffer;
  connection_->Recv(buffer, length, error, MakeAction([&] { received = true; }));
  ASSERT_EQ(::write(peer_, "y", 1), 1);
  // Due at once, so the polls below need no waiting for it.
  network_->GetTimerService()->Schedule(SteadyNow(), MakeAction([&] { fired = true; }));
  for (int i = 0; i < 100000 && !(fired && received); ++i) D().Poll();
  EXPECT_TRUE(fired);
  EXPECT_TRUE(received);
  EXPECT_GT(links, 0u);
  *chain = [] {};  // the last posted link ends the chain
}

TEST_F(NetworkLoopTest, ACompletionNeverRunsInsideTheCallThatStartsIt) {
  Connect();
  ASSERT_EQ(::write(peer_, "abc", 3), 3);
  ASSERT_TRUE(AwaitDelivered());
  bool done = false;
  Action completion;
  // The returned pointer leads to the bytes and error fields stored with the action. They serve as
  // the outputs of Recv and live as long as the completion does.
  auto* r = detail::MakeRecvFn(completion, [&](NetworkError e, size_t n) {
    done = true;
    EXPECT_EQ(e, NET_OK);
    EXPECT_EQ(n, 3u);
  });
  char buffer[8];
  // Goes in as the capacity, 8, and comes out as the count received, 3.
  r->bytes = sizeof buffer;
  connection_->Recv(buffer, r->bytes, r->error, std::move(completion));  // data is there already
  EXPECT_FALSE(done);
  // Exactly one turn must be enough to deliver a receive whose data had already arrived.
  EXPECT_TRUE(D().RunOnce());
  EXPECT_TRUE(done);
}

TEST_F(NetworkLoopTest, RunOnceWaitsForWorkFromAnotherThread) {
  std::atomic<bool> ran{false};
  // Taken on the test's own thread, which is the one that calls RunOnce; the poster watches it.
  const pid_t runner = Corvanta::Threads::testing::CurrentThreadId();
  std::thread poster([&] {
    EXPECT_TRUE(Corvanta::Threads::testing::WaitUntilBlocked(runner));  // RunOnce is waiting
    D().Post(MakeAction([&] { ran = true; }));
  });
  while (!ran) ASSERT_TRUE(D().RunOnce());
  poster.join();
}

TEST_F(NetworkLoopTest, AnEarlierTimerFromAnotherThreadShortensTheWait) {
  // Passing needs less than half of this, 15 s. The early timer is due about 10 ms after the loop
  // blocks, while sleeping on to the long timer would take the full 30 s, so a slow machine cannot
  // blur the two outcomes.
  constexpr Duration kLong = 30 * kNanosecondsPerSecond;
  TimePoint start = SteadyNow();
  network_->GetTimerService()->Schedule(start + kLong, MakeAction([] {}));
  std::atomic<bool> fired{false};
  const pid_t runner = Corvanta::Threads::testing::CurrentThreadId();
  std::thread scheduler([&] {
    EXPECT_TRUE(Corvanta::Threads::testing::WaitUntilBlocked(runner));  // waiting for the long timer
    network_->GetTimerService()->Schedule(SteadyNow() + 10 * kMs, MakeAction([&] { fired = true; }));
  });
  while (!fired) ASSERT_TRUE(D().RunOnce());
  scheduler.join();
  // Without the wake-up the loop would have slept until the long timer.
  EXPECT_LT(SteadyNow() - start, kLong / 2);
}

// The digits give the expected order, not the order of scheduling, which is 3, 1, 2, 0.
TEST_F(NetworkLoopTest, TimersFireInTimeOrderAndPastOnesRunLikePosts) {
  std::string order;
  TimePoint now = SteadyNow();
  TimerService& timers = *network_->GetTimerService();
  timers.Schedule(now + 30 * kMs, MakeAction([&] { order += '3'; }));
  timers.Schedule(now + 10 * kMs, MakeAction([&] { order += '1'; }));
  // Same due time as the timer before it: equal times must fire in the order they were scheduled.
  timers.Schedule(now + 10 * kMs, MakeAction([&] { order += '2'; }));
  // Already 1 ms overdue when scheduled, so it runs first although it was added last.
  timers.Schedule(now - kMs, MakeAction([&] { order += '0'; }));
  ASSERT_TRUE(RunUntil(*network_, [&] { return order.size() == 4; }));
  EXPECT_EQ(order, "0123");
}

// Each buffer holds one byte and the peer sends one byte at a time, so a single write can satisfy
// only one receive. The second must stay pending until the second byte arrives.
TEST_F(NetworkLoopTest, TwoReceivesOnOneSocketCompleteInRegistrationOrder) {
  Connect();
  std::string order;
  char a[1], b[1];
  size_t la = 1, lb = 1;
  NetworkError ea, eb;
  connection_->Recv(a, la, ea, MakeAction([&] { order += 'a'; }));
  connection_->Recv(b, lb, eb, MakeAction([&] { order += 'b'; }));
  ASSERT_EQ(::write(peer_, "1", 1), 1);
  ASSERT_TRUE(RunUntil(*network_, [&] { return !order.empty(); }));
  EXPECT_EQ(order, "a");
  EXPECT_EQ(a[0], '1');
  ASSERT_EQ(::write(peer_, "2", 1), 1);
  ASSERT_TRUE(RunUntil(*network_, [&] { return order.size() == 2; }));
  EXPECT_EQ(order, "ab");
  EXPECT_EQ(b[0], '2');
}

// Cancelling by Close still runs the completions, unlike Shutdown, which drops them. The errors
// start as NET_OK and la as 4, so the checks see values that the cancellation wrote.
TEST_F(NetworkLoopTest, ClosingASocketCancelsItsPendingOperations) {
  Connect();
  int completed = 0;
  char a[4], b[4];
  size_t la = sizeof a, lb = sizeof b;
  NetworkError ea = NET_OK, eb = NET_OK;
  connection_->Recv(a, la, ea, MakeAction([&] { ++completed; }));
  connection_->Recv(b, lb, eb, MakeAction([&] { ++completed; }));
  EXPECT_EQ(connection_->Close(), NET_OK);
  ASSERT_TRUE(RunUntil(*network_, [&] { return completed == 2; }));
  EXPECT_EQ(ea, NET_CANCELED);
  EXPECT_EQ(eb, NET_CANCELED);
  EXPECT_EQ(la, 0u);
}

TEST_F(NetworkLoopTest, AfterShutdownEverythingIsRefusedAndNothingPendingRuns) {
  Connect();
  // Each of the three actions below captures a copy. A count back at 1 shows that all of them were
  // destroyed, not merely left unrun.
  auto token = std::make_shared<int>(0);
  bool ran = false;
  char buffer[4];
  size_t length = sizeof buffer;
  NetworkError pendingError = NET_OK;
  connection_->Recv(buffer, length, pendingError, MakeAction([token, &ran] { ran = true; }));
  D().Post(MakeAction([token, &ran] { ran = true; }));
  network_->GetTimerService()->Schedule(SteadyNow() + 1000 * kMs, MakeAction([token, &ran] { ran = true; }));
  network_->Shutdown();
  EXPECT_EQ(token.use_count(), 1);  // every queued and pending completion dropped unrun
  // The error output is written although the completion never runs.
  EXPECT_EQ(pendingError, NET_CANCELED);

  // One action is offered to each entry point in turn. Post and Schedule leave a refused action
  // with the caller, so it can be offered again; Recv consumes it and has to come last.
  Action refused = MakeAction([&ran] { ran = true; });
  EXPECT_FALSE(D().Post(std::move(refused)));
  EXPECT_TRUE(refused);
  network_->GetTimerService()->Schedule(SteadyNow() + kMs, std::move(refused));
  EXPECT_TRUE(refused);
  NetworkError error = NET_OK;
  length = sizeof buffer;
  connection_->Recv(buffer, length, error, std::move(refused));  // released unrun
  EXPECT_EQ(error, NET_CANCELED);
  std::shared_ptr<NetworkConnection> another;
  EXPECT_EQ(network_->CreateConnection(another, Loopback4(1), ""), NET_CANCELED);
  std::shared_ptr<NetworkAcceptor> acceptor;
  EXPECT_EQ(network_->CreateAcceptor(acceptor, Loopback4(0)), NET_CANCELED);
  // False is what ends a runner's loop once the network has stopped.
  EXPECT_FALSE(D().RunOnce());
  EXPECT_FALSE(D().Poll());
  EXPECT_FALSE(ran);
  network_->ShutdownAndWait();  // stopped already: returns at once
}

// Shutdown closes the descriptors of pending operations; their connections
// must not close the same numbers again, since another file may own them by then.
TEST_F(NetworkLoopTest, ShutdownAndTheOwnerCloseEachDescriptorOnce) {
  Connect();
  // Read while the connection is open, since the number is needed for the counts after the
  // shutdown.
  int fd = Descriptor();
  int before = sockets_->ClosesOf(fd);  // the number may have served an earlier socket
  char buffer[4];
  size_t length = sizeof buffer;
  NetworkError error;
  connection_->Recv(buffer, length, error, MakeAction([] {}));
  network_->Shutdown();
  EXPECT_EQ(sockets_->ClosesOf(fd), before + 1);

  // Another thread's file takes the freed number; closing the connection must not touch it.
  int unrelated = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  // The system hands out the lowest free number, so this file can receive the very number that
  // Shutdown released.
  ASSERT_GE(unrelated, 0);
  // Closing again succeeds without reaching the socket layer. The reset after it covers the
  // destructor, which must not close the number either.
  EXPECT_EQ(connection_->Close(), NET_OK);
  connection_.reset();
  EXPECT_EQ(sockets_->ClosesOf(fd), before + 1);
  EXPECT_NE(::fcntl(unrelated, F_GETFD), -1) << "an unrelated descriptor was closed";
  ::close(unrelated);
}

TEST_F(NetworkLoopTest, ShutdownClosesADescriptorWithOperationsOnBothSidesOnce) {
  Connect();
  int fd = Descriptor();
  int before = sockets_->ClosesOf(fd);
  // The peer reads nothing, so the socket buffers fill and a send stays pending.
  std::vector<char> data(1 << 20, 'x');
  bool pending = false;
  // At most 256 sends of 1 MiB each. Polling runs until no work is left, so a send still not done
  // by then is waiting for the socket to become writable.
  for (int i = 0; i < 256 && !pending; ++i) {
    bool done = false;
    Action completion;
    // The outputs live inside the action: a pending send keeps writing them.
    auto* r = detail::MakeSendFn(completion, [&done](NetworkError, size_t) { done = true; });
    r->bytes = data.size();
    connection_->Send(data.data(), r->bytes, r->error, std::move(completion));
    while (D().Poll()) {
    }
    pending = !done;
  }
  ASSERT_TRUE(pending);
  char buffer[4];
  size_t length = sizeof buffer;
  NetworkError error;
  // Gives the same descriptor a pending read beside the pending write, so the shutdown meets it in
  // both directions but may close it only once.
  connection_->Recv(buffer, length, error, MakeAction([] {}));
  network_->Shutdown();
  EXPECT_EQ(sockets_->ClosesOf(fd), before + 1);
  connection_.reset();
  EXPECT_EQ(sockets_->ClosesOf(fd), before + 1);
}

TEST_F(NetworkLoopTest, SocketsNumberedAboveAThousandConnectAndCarryBytes) {
  // Above the 1024 descriptors that a select fd_set can hold on Linux, so a poll set limited in
  // that way would fail here.
  const int high = 1500;
  testing::HeldDescriptors room(high + 1);
  // Skipped, not failed, where the process cannot have numbers this high.
  if (!room.Ok()) GTEST_SKIP() << "cannot open descriptors above " << high;
  // Creates a real socket, copies it to the lowest free number from 1500 up and closes the
  // original. It has to be installed before Connect, which creates the socket.
  sockets_->onCreateSocket = [&](int* descriptor, NetworkAddressType type) {
    NetworkError e = sockets_->RealCreateSocket(descriptor, type);
    if (e != NET_OK) return e;
    // A duplicate does not inherit close-on-exec, so the flag is asked for again.
    int moved = ::fcntl(*descriptor, F_DUPFD_CLOEXEC, high);
    ::close(*descriptor);
    *descriptor = moved;
    return moved >= 0 ? NET_OK : NET_ERR_INSUFFICIENT_CAPACITY;
  };
  Connect();
  ASSERT_GE(Descriptor(), high);
  // A receive that must wait, and a send, both through the poll set.
  char buffer[4];
  size_t length = sizeof buffer;
  NetworkError received = NET_ERR_FAILURE, sent = NET_ERR_FAILURE;
  bool gotIt = false, sentIt = false;
  // The peer writes only after the send has completed, so this receive is certain to have waited.
  connection_->Recv(buffer, length, received, MakeAction([&] { gotIt = true; }));
  size_t sendLength = 3;
  connection_->Send("abc", sendLength, sent, MakeAction([&] { sentIt = true; }));
  ASSERT_TRUE(RunUntil(*network_, [&] { return sentIt; }));
  ASSERT_EQ(::write(peer_, "xy", 2), 2);
  ASSERT_TRUE(RunUntil(*network_, [&] { return gotIt; }));
  EXPECT_EQ(sent, NET_OK);
  EXPECT_EQ(received, NET_OK);
  EXPECT_EQ(std::string(buffer, length), "xy");
  char echo[3];
  EXPECT_EQ(::read(peer_, echo, sizeof echo), 3);
}

// A poll set whose waits fail on demand.
class FailingPollSet : public SocketPollSet {
 public:
  // How many further waits fail before they succeed again.
  std::atomic<int> failuresLeft{0};
  NetworkError Add(int, uint32_t) override { return NET_OK; }
  NetworkError Remove(int, uint32_t) override { return NET_OK; }
  // Returns at once whatever the duration and reports no events, so every turn of the loop ends
  // quickly.
  NetworkError Wait(const SocketPollEvent** events, uint32_t* count, Duration) override {
    *events = nullptr;
    *count = 0;
    if (failuresLeft > 0) {
      --failuresLeft;
      return NET_ERR_FAILURE;
    }
    return NET_OK;
  }
  // Nothing to wake, as Wait never blocks.
  void Notify() override {}
};

// The limit applies to failures in a row. After 600 failures and one success, 1000 more are
// tolerated and the 1001st ends the loop. Had the success not restarted the count, the loop would
// have ended at the 401st failure of the second series.
TEST(NetworkLoopFailureTest, MoreThanAThousandFailedPollsInARowEndTheLoop) {
  auto sockets = std::make_shared<FaultySocketNetwork>();
  auto pollSet = std::make_shared<FailingPollSet>();
  sockets->onCreatePollSet = [&](std::shared_ptr<SocketPollSet>& out) {
    // The test keeps its own reference, through which it sets the failures later.
    out = pollSet;
    return NET_OK;
  };
  StandardNetwork::Parameters parameters;
  parameters.socketNetwork = sockets.get();
  std::shared_ptr<Network> network;
  ASSERT_EQ(StandardNetwork::Create(network, parameters), NET_OK);
  Dispatcher& d = *network->GetDispatcher();

  pollSet->failuresLeft = 600;
  for (int i = 0; i < 600; ++i) ASSERT_TRUE(d.RunOnce());
  ASSERT_TRUE(d.RunOnce());  // a successful wait starts the count again
  pollSet->failuresLeft = 1001;
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(d.RunOnce()) << i;
  EXPECT_FALSE(d.RunOnce());
  network->ShutdownAndWait();  // must return although the runner gave up
}

// The poll set's error reaches the caller of Create unchanged, and the output pointer stays null.
TEST(NetworkLoopFailureTest, APollSetThatCannotBeMadeFailsCreation) {
  auto sockets = std::make_shared<FaultySocketNetwork>();
  sockets->onCreatePollSet = [](std::shared_ptr<SocketPollSet>&) { return NET_ERR_INSUFFICIENT_CAPACITY; };
  StandardNetwork::Parameters parameters;
  parameters.socketNetwork = sockets.get();
  std::shared_ptr<Network> network;
  EXPECT_EQ(StandardNetwork::Create(network, parameters), NET_ERR_INSUFFICIENT_CAPACITY);
  EXPECT_EQ(network, nullptr);
}

TEST(NetworkLoopFailureTest, ASocketNetworkWithoutASharedOwnerIsRefused) {
  // Lives on the stack, so no shared_ptr owns it and the network could not keep it alive.
  StandardSocketNetwork unowned;
  StandardNetwork::Parameters parameters;
  parameters.socketNetwork = &unowned;
  std::shared_ptr<Network> network;
  EXPECT_EQ(StandardNetwork::Create(network, parameters), NET_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(network, nullptr);
}

// The runner may handle none, some or all of the 100 posts before the stop, so only the upper
// bound is certain. The real check is that both ShutdownAndWait and join return.
TEST(NetworkLoopLifetimeTest, ShutdownAndWaitStopsARunnerThread) {
  std::shared_ptr<Network> network;
  ASSERT_EQ(StandardNetwork::CreateDefault(network), NET_OK);
  std::atomic<int> ran{0};
  std::thread runner([&] {
    while (network->GetDispatcher()->RunOnce()) {
    }
  });
  for (int i = 0; i < 100; ++i) network->GetDispatcher()->Post(MakeAction([&] { ++ran; }));
  network->ShutdownAndWait();
  runner.join();
  EXPECT_LE(ran.load(), 100);
}

TEST(NetworkLoopLifetimeTest, ForwardersDoNothingOnceTheNetworkIsGone) {
  std::shared_ptr<Network> network;
  ASSERT_EQ(StandardNetwork::CreateDefault(network), NET_OK);
  std::shared_ptr<NetworkConnection> connection;
  // Only created, never connected, so nothing needs to listen on the port.
  ASSERT_EQ(network->CreateConnection(connection, Loopback4(9), ""), NET_OK);
  Dispatcher* dispatcher = network->GetDispatcher();  // kept alive by the connection's loop
  // Releasing the last reference stops the loop, while the connection still keeps the dispatcher's
  // memory valid. The connection must be released after the last use of the raw pointer.
  network.reset();
  Action action = MakeAction([] {});
  EXPECT_FALSE(dispatcher->Post(std::move(action)));
  EXPECT_TRUE(action);
  EXPECT_FALSE(dispatcher->RunOnce());
  connection.reset();
}

}  // namespace
}  // namespace qhl
