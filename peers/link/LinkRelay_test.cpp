#include "peers/link/LinkRelay.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace peers {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int64_t kMillisecond = 1000000;

// The relay between datagram socket pairs, as between the queues of two TUN
// devices: the test writes into as[i] and bs[i] and reads what crossed from
// the other side's socket of that lane; a and b are the first lane's.
class RelayRun {
 public:
  RelayRun(const LinkShape& aToB, const LinkShape& bToA, uint64_t seed = 1, size_t lanes = 1) {
    std::vector<int> left, right;
    for (size_t i = 0; i < lanes; ++i) {
      int l[2], r[2];
      EXPECT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, l), 0);
      EXPECT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, r), 0);
      // Room for every packet a test sends at once.
      for (int fd : {l[0], l[1], r[0], r[1]}) {
        int size = 8 << 20;
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
      }
      as.push_back(l[0]);
      bs.push_back(r[0]);
      left.push_back(l[1]);
      right.push_back(r[1]);
    }
    a = as[0];
    b = bs[0];
    EXPECT_EQ(::pipe2(stop_, O_CLOEXEC), 0);
    relay_ = std::thread([=, this] {
      ok_ = RunLinkRelay(left, right, aToB, bToA, stop_[0], seed, counts, &error_);
      for (int fd : left) ::close(fd);
      for (int fd : right) ::close(fd);
    });
  }
  ~RelayRun() { Stop(); }

  void Stop() {
    if (!relay_.joinable()) return;
    ::close(stop_[1]);
    relay_.join();
    ::close(stop_[0]);
    for (int fd : as) ::close(fd);
    for (int fd : bs) ::close(fd);
    EXPECT_TRUE(ok_) << error_;
  }

  static void Send(int fd, uint32_t number, size_t size) {
    std::vector<char> packet(size, 'x');
    std::memcpy(packet.data(), &number, sizeof number);
    ASSERT_EQ(::send(fd, packet.data(), packet.size(), 0), static_cast<ssize_t>(size));
  }

  // The numbers of the packets that arrive at `fd` until none has come for `quiet`.
  static std::vector<uint32_t> Receive(int fd, std::chrono::milliseconds quiet, std::vector<Clock::time_point>* at) {
    std::vector<std::vector<uint32_t>> numbers = ReceiveEach({fd}, quiet, at);
    return numbers[0];
  }

  // The same from each of `fds` at once, the arrival times of all together.
  static std::vector<std::vector<uint32_t>> ReceiveEach(const std::vector<int>& fds, std::chrono::milliseconds quiet,
                                                        std::vector<Clock::time_point>* at) {
    std::vector<std::vector<uint32_t>> numbers(fds.size());
    std::vector<pollfd> p;
    for (int fd : fds) p.push_back(pollfd{fd, POLLIN, 0});
    char buffer[65536];
    while (::poll(p.data(), p.size(), static_cast<int>(quiet.count())) > 0) {
      for (size_t i = 0; i < p.size(); ++i) {
        if (!(p[i].revents & POLLIN)) continue;
        const ssize_t n = ::recv(p[i].fd, buffer, sizeof buffer, 0);
        if (n < 4) continue;
        uint32_t number;
        std::memcpy(&number, buffer, sizeof number);
        numbers[i].push_back(number);
        if (at) at->push_back(Clock::now());
      }
    }
    return numbers;
  }

  std::vector<int> as, bs;
  int a = -1, b = -1;
  LinkCounts counts[2];

 private:
  int stop_[2] = {-1, -1};
  bool ok_ = false;
  std::string error_;
  std::thread relay_;
};

TEST(LinkRelayTest, EachDirectionHoldsItsPacketsForItsOwnDelayAndKeepsTheirOrder) {
  LinkShape slow, fast;
  slow.delay = 80 * kMillisecond;
  fast.delay = 20 * kMillisecond;
  RelayRun run(slow, fast);
  const auto sent = Clock::now();
  for (uint32_t i = 0; i < 50; ++i) {
    RelayRun::Send(run.a, i, 1200);
    RelayRun::Send(run.b, 1000 + i, 100);
  }
  std::vector<Clock::time_point> atB, atA;
  const std::vector<uint32_t> toB = RelayRun::Receive(run.b, std::chrono::milliseconds(500), &atB);
  const std::vector<uint32_t> toA = RelayRun::Receive(run.a, std::chrono::milliseconds(100), &atA);
  ASSERT_EQ(toB.size(), 50u);
  ASSERT_EQ(toA.size(), 50u);
  for (uint32_t i = 0; i < 50; ++i) {
    EXPECT_EQ(toB[i], i);
    EXPECT_EQ(toA[i], 1000 + i);
  }
  EXPECT_GE(atB.front() - sent, std::chrono::milliseconds(80));
  EXPECT_GE(atA.front() - sent, std::chrono::milliseconds(20));
  run.Stop();
  EXPECT_EQ(run.counts[0].packets, 50u);
  EXPECT_EQ(run.counts[0].bytes, 50u * 1200);
  EXPECT_EQ(run.counts[1].packets, 50u);
}

TEST(LinkRelayTest, LossDropsAboutItsShareAndTheSameSeedDropsTheSamePackets) {
  LinkShape lossy;
  lossy.loss = 0.25;
  std::vector<uint32_t> first;
  for (int repeat = 0; repeat < 2; ++repeat) {
    RelayRun run(lossy, LinkShape{}, 7);
    for (uint32_t i = 0; i < 2000; ++i) RelayRun::Send(run.a, i, 200);
    std::vector<uint32_t> arrived = RelayRun::Receive(run.b, std::chrono::milliseconds(300), nullptr);
    run.Stop();
    EXPECT_EQ(run.counts[0].packets + run.counts[0].lost, 2000u);
    EXPECT_EQ(run.counts[0].packets, arrived.size());
    // 1500 expected; the binomial's spread is about 19.
    EXPECT_GT(arrived.size(), 1400u);
    EXPECT_LT(arrived.size(), 1600u);
    if (repeat == 0)
      first = arrived;
    else
      EXPECT_EQ(arrived, first);
  }
}

TEST(LinkRelayTest, ABottleneckSpacesPacketsByTheirSizeAndDropsWhatItsQueueCannotHold) {
  LinkShape narrow;
  narrow.bitsPerSecond = 8000000;  // a byte per microsecond
  narrow.queueBytes = 1 << 20;
  {
    RelayRun run(narrow, LinkShape{});
    const auto sent = Clock::now();
    for (uint32_t i = 0; i < 100; ++i) RelayRun::Send(run.a, i, 1000);
    std::vector<Clock::time_point> at;
    ASSERT_EQ(RelayRun::Receive(run.b, std::chrono::milliseconds(300), &at).size(), 100u);
    // 100 kB through one byte per microsecond take 100 ms. Timed from the send,
    // not the first arrival: a receiver scheduled late sees the first packet
    // late, never the last one early.
    EXPECT_GE(at.back() - sent, std::chrono::milliseconds(99));
  }
  narrow.queueBytes = 10000;
  RelayRun run(narrow, LinkShape{});
  for (uint32_t i = 0; i < 100; ++i) RelayRun::Send(run.a, i, 1000);
  const std::vector<uint32_t> arrived = RelayRun::Receive(run.b, std::chrono::milliseconds(300), nullptr);
  run.Stop();
  // What the queue held when the burst came, and what the link sent meanwhile.
  EXPECT_GE(arrived.size(), 10u);
  EXPECT_LT(arrived.size(), 60u);
  EXPECT_EQ(run.counts[0].overflowed + arrived.size(), 100u);
  for (size_t i = 1; i < arrived.size(); ++i) EXPECT_LT(arrived[i - 1], arrived[i]);
}

// Lanes are one link: each keeps its own packets' order, and together they
// cross one bottleneck at its rate, not a bottleneck each.
TEST(LinkRelayTest, TheLanesOfADirectionShareItsBottleneckAndEachKeepsItsOrder) {
  LinkShape narrow;
  narrow.bitsPerSecond = 8000000;  // a byte per microsecond
  narrow.queueBytes = 1 << 20;
  RelayRun run(narrow, LinkShape{}, 1, 3);
  const auto sent = Clock::now();
  for (uint32_t i = 0; i < 40; ++i)
    for (size_t lane = 0; lane < 3; ++lane) RelayRun::Send(run.as[lane], uint32_t(lane * 1000 + i), 1000);
  std::vector<Clock::time_point> at;
  const std::vector<std::vector<uint32_t>> arrived = RelayRun::ReceiveEach(run.bs, std::chrono::milliseconds(300), &at);
  ASSERT_EQ(at.size(), 120u);
  for (size_t lane = 0; lane < 3; ++lane) {
    ASSERT_EQ(arrived[lane].size(), 40u) << lane;
    for (uint32_t i = 0; i < 40; ++i) EXPECT_EQ(arrived[lane][i], lane * 1000 + i) << lane;
  }
  // 120 kB through one byte per microsecond: 120 ms, where a bottleneck per
  // lane would have let them through in 40.
  EXPECT_GE(*std::max_element(at.begin(), at.end()) - sent, std::chrono::milliseconds(119));
  run.Stop();
  EXPECT_EQ(run.counts[0].packets, 120u);
  EXPECT_EQ(run.counts[0].bytes, 120u * 1000);
}

}  // namespace
}  // namespace peers
