#include "peers/link/LinkedNamespaces.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <set>
#include <string>

namespace peers {
namespace {

constexpr char kServer[] = "10.78.0.1";
constexpr char kClient[] = "10.78.1.1";

// Sends `count` small datagrams from the server's namespace to the client
// from each of `flows` sockets of their own (the first 4 bytes of each: its
// flow's number), in a child so the test's own process stays where it is;
// how many the kernel took, or -1.
int SendBurst(const LinkedNamespaces& spaces, int count, int flows = 1) {
  int answer[2];
  if (::pipe2(answer, O_CLOEXEC) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::string why;
    int sent = EnterNamespace(spaces.ServerNamespace(), &why) ? 0 : -1;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    ::inet_pton(AF_INET, kClient, &to.sin_addr);
    for (int f = 0; f < flows && sent >= 0; ++f) {
      const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
      if (s < 0) {
        sent = -1;
        break;
      }
      char payload[64] = {};
      std::memcpy(payload, &f, sizeof f);
      for (int i = 0; i < count; ++i)
        if (::sendto(s, payload, sizeof payload, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) > 0) ++sent;
      ::close(s);
    }
    (void)!::write(answer[1], &sent, sizeof sent);
    ::_exit(0);
  }
  ::close(answer[1]);
  int sent = -1;
  if (pid < 0 || ::read(answer[0], &sent, sizeof sent) != sizeof sent) sent = -1;
  ::close(answer[0]);
  if (pid > 0) ::waitpid(pid, nullptr, 0);
  return sent;
}

// What a device's queues hold for the relay: the packets read until none is
// left; with `flows`, the queues each flow's datagrams were read from.
int Drain(const std::vector<int>& queues, std::map<int, std::set<size_t>>* flows = nullptr) {
  char packet[2048];
  int n = 0;
  for (size_t q = 0; q < queues.size(); ++q)
    for (ssize_t got; (got = ::read(queues[q], packet, sizeof packet)) > 0; ++n) {
      // IPv4 (20 bytes, no options) and UDP (8) before the payload.
      if (!flows || got < 32 || packet[9] != IPPROTO_UDP) continue;
      int flow;
      std::memcpy(&flow, packet + 28, sizeof flow);
      (*flows)[flow].insert(q);
    }
  return n;
}

std::unique_ptr<LinkedNamespaces> Make(int ring, int queues = 1) {
  LinkedNamespaces::Options o;
  o.serverAddresses = {kServer};
  o.clientAddress = kClient;
  if (ring) o.deviceRing = ring;
  o.queues = queues;
  std::string error;
  auto spaces = LinkedNamespaces::Create(o, &error);
  EXPECT_TRUE(spaces) << error;
  return spaces;
}

// A relay that falls behind for a moment finds the burst waiting, as a link
// would carry it, not dropped where no link drops.
TEST(LinkedNamespaces, ABurstTheRelayHasNotReadYetWaitsForIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for namespaces and TUN devices";
  auto spaces = Make(0);
  ASSERT_TRUE(spaces);
  Drain(spaces->ServerDevices());  // what the kernel sent on bringing the device up
  constexpr int kBurst = 10000;
  ASSERT_EQ(SendBurst(*spaces, kBurst), kBurst);
  EXPECT_GE(Drain(spaces->ServerDevices()), kBurst);
  EXPECT_EQ(spaces->DeviceDrops(), 0u);
}

// What does not fit the ring is counted, so a run can say its relay fell behind.
TEST(LinkedNamespaces, PacketsBeyondTheDevicesRingAreCountedAsDropped) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for namespaces and TUN devices";
  constexpr int kRing = 100, kBurst = 300;
  auto spaces = Make(kRing);
  ASSERT_TRUE(spaces);
  Drain(spaces->ServerDevices());
  const uint64_t before = spaces->DeviceDrops();
  ASSERT_EQ(SendBurst(*spaces, kBurst), kBurst);
  const int held = Drain(spaces->ServerDevices());
  EXPECT_LE(held, kRing);
  EXPECT_GE(spaces->DeviceDrops() - before + static_cast<uint64_t>(held), static_cast<uint64_t>(kBurst));
}

// A device of many queues hands each flow's packets to one queue, so one relay
// thread keeps their order, and spreads the flows over the queues.
TEST(LinkedNamespaces, EachFlowKeepsToOneQueueAndTheFlowsSpreadOverThem) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for namespaces and TUN devices";
  auto spaces = Make(0, 4);
  ASSERT_TRUE(spaces);
  ASSERT_EQ(spaces->ServerDevices().size(), 4u);
  ASSERT_EQ(spaces->ClientDevices().size(), 4u);
  Drain(spaces->ServerDevices());
  constexpr int kFlows = 32, kEach = 20;
  ASSERT_EQ(SendBurst(*spaces, kEach, kFlows), kFlows * kEach);
  std::map<int, std::set<size_t>> flows;
  EXPECT_GE(Drain(spaces->ServerDevices(), &flows), kFlows * kEach);
  ASSERT_EQ(flows.size(), size_t(kFlows));
  std::set<size_t> used;
  for (const auto& [flow, queues] : flows) {
    EXPECT_EQ(queues.size(), 1u) << "flow " << flow;
    used.insert(queues.begin(), queues.end());
  }
  EXPECT_GE(used.size(), 2u);
}

TEST(LinkedNamespaces, ADeviceHasOneToSixteenQueues) {
  for (int queues : {0, LinkedNamespaces::kMaxQueues + 1}) {
    LinkedNamespaces::Options o;
    o.serverAddresses = {kServer};
    o.clientAddress = kClient;
    o.queues = queues;
    std::string error;
    EXPECT_FALSE(LinkedNamespaces::Create(o, &error)) << queues;
    EXPECT_FALSE(error.empty());
  }
}

}  // namespace
}  // namespace peers
