#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace peers {

// What one direction of a link does to the packets that cross it: a bottleneck
// of `bitsPerSecond` (0: none) with a queue of `queueBytes` in front of it that
// drops what does not fit, then `delay` nanoseconds of propagation, and each
// packet lost with the probability `loss` on the way in.
struct LinkShape {
  int64_t delay = 0;
  double loss = 0;
  uint64_t bitsPerSecond = 0;
  uint64_t queueBytes = 4 << 20;
};

struct LinkCounts {
  uint64_t packets = 0;     // delivered
  uint64_t bytes = 0;       // delivered
  uint64_t lost = 0;        // dropped by `loss`
  uint64_t overflowed = 0;  // dropped at the full queue
};

// Moves packets between two sides, each a list of descriptors (lanes) that
// carry whole packets per read and write (the queues of multi-queue TUN
// devices, or datagram sockets in tests): what is read from a[i] is written
// to b[i] shaped by `aToB`, and the other way by `bToA`, a thread for each
// lane each way. A flow's packets keep to one lane (the devices choose it by
// the flow), so a lane keeps their order; the lanes of a direction share its
// bottleneck. Runs until `stop` becomes readable (or hung up); false with a
// reason when a descriptor fails. Loss is drawn from generators seeded with
// `seed`, so a run repeats. `counts`, when given, receives the two
// directions' counts, a to b first.
bool RunLinkRelay(const std::vector<int>& a, const std::vector<int>& b, const LinkShape& aToB, const LinkShape& bToA,
                  int stop, uint64_t seed, LinkCounts counts[2], std::string* error);

}  // namespace peers
