#pragma once

#include <cstdint>
#include <string>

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

// Moves packets between two descriptors that carry whole packets per read and
// write (TUN devices, or datagram sockets in tests): what is read from `a`
// is written to `b` shaped by `aToB`, and the other way by `bToA`, a thread
// each way. Runs until `stop` becomes readable (or hung up); false with a
// reason when a descriptor fails. Loss is drawn from a generator seeded with
// `seed`, so a run repeats. `counts`, when given, receives the two directions' counts, a to b first.
bool RunLinkRelay(int a, int b, const LinkShape& aToB, const LinkShape& bToA, int stop, uint64_t seed,
                  LinkCounts counts[2], std::string* error);

}  // namespace peers
