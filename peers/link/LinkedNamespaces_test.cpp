#include "peers/link/LinkedNamespaces.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace peers {
namespace {

constexpr char kServer[] = "10.78.0.1";
constexpr char kClient[] = "10.78.1.1";

// Sends `count` small datagrams from the server's namespace to the client,
// in a child so the test's own process stays where it is; how many the
// kernel took, or -1.
int SendBurst(const LinkedNamespaces& spaces, int count) {
  int answer[2];
  if (::pipe2(answer, O_CLOEXEC) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::string why;
    int sent = -1;
    const int s = EnterNamespace(spaces.ServerNamespace(), &why) ? ::socket(AF_INET, SOCK_DGRAM, 0) : -1;
    if (s >= 0) {
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(9);
      ::inet_pton(AF_INET, kClient, &to.sin_addr);
      const char payload[64] = {};
      sent = 0;
      for (int i = 0; i < count; ++i)
        if (::sendto(s, payload, sizeof payload, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) > 0) ++sent;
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

// What the server's device holds for the relay: the packets read until none is left.
int Drain(int device) {
  char packet[2048];
  int n = 0;
  while (::read(device, packet, sizeof packet) > 0) ++n;
  return n;
}

std::unique_ptr<LinkedNamespaces> Make(int ring) {
  LinkedNamespaces::Options o;
  o.serverAddresses = {kServer};
  o.clientAddress = kClient;
  if (ring) o.deviceRing = ring;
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
  Drain(spaces->ServerDevice());  // what the kernel sent on bringing the device up
  constexpr int kBurst = 10000;
  ASSERT_EQ(SendBurst(*spaces, kBurst), kBurst);
  EXPECT_GE(Drain(spaces->ServerDevice()), kBurst);
  EXPECT_EQ(spaces->DeviceDrops(), 0u);
}

// What does not fit the ring is counted, so a run can say its relay fell behind.
TEST(LinkedNamespaces, PacketsBeyondTheDevicesRingAreCountedAsDropped) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for namespaces and TUN devices";
  constexpr int kRing = 100, kBurst = 300;
  auto spaces = Make(kRing);
  ASSERT_TRUE(spaces);
  Drain(spaces->ServerDevice());
  const uint64_t before = spaces->DeviceDrops();
  ASSERT_EQ(SendBurst(*spaces, kBurst), kBurst);
  const int held = Drain(spaces->ServerDevice());
  EXPECT_LE(held, kRing);
  EXPECT_GE(spaces->DeviceDrops() - before + static_cast<uint64_t>(held), static_cast<uint64_t>(kBurst));
}

}  // namespace
}  // namespace peers
