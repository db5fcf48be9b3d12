#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace peers {

// Two network namespaces of their own, a server side and a client side, each
// holding only loopback (brought up) and a TUN device through which it
// reaches the other side's addresses: the server side has every address of
// `serverAddresses`, the client side `clientAddress`. Nothing crosses between
// them unless something moves the packets from one device to the other
// (RunLinkRelay). Nothing outside sees either namespace; both go when this
// object does. Needs root and `ip` (iproute2); made before the calling
// process starts threads, as it forks.
class LinkedNamespaces {
 public:
  struct Options {
    std::vector<std::string> serverAddresses;
    std::string clientAddress;
    int mtu = 1500;
    // Packets each device holds for the relay to read; it drops what does not
    // fit. A relay held off the CPU for a few milliseconds would lose a burst
    // of 16 flows there, where no link loses anything: deep enough that only
    // the relay's own shaping drops.
    int deviceRing = 20000;
    // Queues of each device (1 to kMaxQueues), each read and written by a
    // relay thread of its own: a flow keeps to one queue, and one thread's
    // packets a second bound what all flows together may carry.
    int queues = 1;
  };
  static constexpr int kMaxQueues = 16;

  static std::unique_ptr<LinkedNamespaces> Create(const Options& options, std::string* error);
  ~LinkedNamespaces();
  LinkedNamespaces(const LinkedNamespaces&) = delete;
  LinkedNamespaces& operator=(const LinkedNamespaces&) = delete;

  // The queues of the TUN devices, non-blocking: what one side sends to the
  // other is read from one of its own device's queues and must be written to
  // the other's (the same index keeps a flow on one queue both ways).
  const std::vector<int>& ServerDevices() const { return server_.devices; }
  const std::vector<int>& ClientDevices() const { return client_.devices; }
  // The packets both devices dropped before the relay read them, so far: not
  // 0, the relay fell behind and a run measured it, not the link's shape.
  uint64_t DeviceDrops() const;
  // Descriptors of the namespaces, for EnterNamespace.
  int ServerNamespace() const { return server_.ns; }
  int ClientNamespace() const { return client_.ns; }

 private:
  struct Side {
    std::vector<int> devices;
    int ns = -1;
  };
  LinkedNamespaces() = default;
  static bool MakeSide(const std::vector<std::string>& own, const std::vector<std::string>& peers,
                       const Options& options, Side* side, std::string* error);

  Side server_, client_;
};

// Moves the calling process (a single-threaded child, as after fork) into the
// network namespace `ns`: every socket it makes afterwards belongs there.
bool EnterNamespace(int ns, std::string* error);

}  // namespace peers
