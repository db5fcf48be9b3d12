#include "peers/link/LinkRelay.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace peers {
namespace {

constexpr int64_t kNanosecondsPerSecond = 1000000000;
// Packets taken from one side per wake-up: enough to keep up with a busy
// link, few enough that the other side and the due packets get their turn.
constexpr int kReadBatch = 64;
constexpr size_t kMaxPacket = 65536;

int64_t Now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t{t.tv_sec} * kNanosecondsPerSecond + t.tv_nsec;
}

struct Packet {
  int64_t due = 0;
  std::vector<uint8_t> bytes;
};

// One direction's bottleneck, shared by its lanes: the link's rate and its
// router's queue are the link's, whichever lane a packet crossed.
struct Bottleneck {
  std::mutex lock;
  int64_t linkFree = 0;  // when the bottleneck has sent all it holds
};

// One lane of one direction: packets wait in arrival order, as a bottleneck
// and a constant delay never reorder them.
struct Direction {
  int in = -1, out = -1;
  LinkShape shape;
  Bottleneck* bottleneck = nullptr;
  uint64_t random = 0;
  std::deque<Packet> queue;
  std::vector<std::vector<uint8_t>> spare;
  LinkCounts counts;
  bool blocked = false;  // the last write would have blocked

  // xorshift64*: uniform in [0, 1).
  double NextUniform() {
    random ^= random >> 12;
    random ^= random << 25;
    random ^= random >> 27;
    return static_cast<double>((random * 2685821657736338717ull) >> 11) / 9007199254740992.0;
  }

  // Takes what `in` holds; false on a failed read.
  bool Read(std::vector<uint8_t>& scratch, std::string* error) {
    const int64_t now = Now();
    for (int i = 0; i < kReadBatch; ++i) {
      const ssize_t n = ::read(in, scratch.data(), scratch.size());
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) return true;
        *error = std::string("link relay: read failed: ") + std::strerror(errno);
        return false;
      }
      if (n == 0) return true;
      // A spare buffer keeps its capacity: no allocation, no clearing per packet.
      std::vector<uint8_t> b;
      if (!spare.empty()) {
        b = std::move(spare.back());
        spare.pop_back();
      }
      b.assign(scratch.data(), scratch.data() + n);
      Admit(std::move(b), now);
    }
    return true;
  }

  void Admit(std::vector<uint8_t> b, int64_t now) {
    if (shape.loss > 0 && NextUniform() < shape.loss) {
      ++counts.lost;
      spare.push_back(std::move(b));
      return;
    }
    int64_t sent = now;
    if (shape.bitsPerSecond) {
      const double perByte = 8.0 * kNanosecondsPerSecond / static_cast<double>(shape.bitsPerSecond);
      std::lock_guard<std::mutex> held(bottleneck->lock);
      const int64_t start = std::max(bottleneck->linkFree, now);
      const double backlog = static_cast<double>(start - now) / perByte;
      if (backlog + static_cast<double>(b.size()) > static_cast<double>(shape.queueBytes)) {
        ++counts.overflowed;
        spare.push_back(std::move(b));
        return;
      }
      bottleneck->linkFree = start + static_cast<int64_t>(perByte * static_cast<double>(b.size()));
      sent = bottleneck->linkFree;
    }
    queue.push_back(Packet{sent + shape.delay, std::move(b)});
  }

  // Writes the packets that are due; false on a failed write.
  bool Deliver(int64_t now, std::string* error) {
    blocked = false;
    while (!queue.empty() && queue.front().due <= now) {
      Packet& p = queue.front();
      const ssize_t n = ::write(out, p.bytes.data(), p.bytes.size());
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        blocked = true;
        return true;
      }
      // A full device queue drops the packet, as a router would.
      if (n < 0 && errno != ENOBUFS) {
        *error = std::string("link relay: write failed: ") + std::strerror(errno);
        return false;
      }
      if (n >= 0) {
        ++counts.packets;
        counts.bytes += static_cast<uint64_t>(n);
      }
      spare.push_back(std::move(p.bytes));
      queue.pop_front();
    }
    return true;
  }

  // Moves this direction's packets until `stop` or `quit` becomes readable;
  // false with a reason when a descriptor fails.
  bool Run(int stop, int quit, std::string* error) {
    std::vector<uint8_t> scratch(kMaxPacket);
    for (;;) {
      const int64_t now = Now();
      if (!Deliver(now, error)) return false;
      const int64_t next = !queue.empty() && !blocked ? queue.front().due : -1;
      // A side that would not take a packet is watched until it will.
      pollfd fds[4] = {{in, POLLIN, 0}, {stop, POLLIN, 0}, {quit, POLLIN, 0}, {out, POLLOUT, 0}};
      timespec limit{};
      if (next >= 0) {
        const int64_t wait = next > now ? next - now : 0;
        limit.tv_sec = wait / kNanosecondsPerSecond;
        limit.tv_nsec = wait % kNanosecondsPerSecond;
      }
      if (::ppoll(fds, blocked ? 4 : 3, next >= 0 ? &limit : nullptr, nullptr) < 0) {
        if (errno == EINTR) continue;
        *error = std::string("link relay: poll failed: ") + std::strerror(errno);
        return false;
      }
      if (fds[1].revents || fds[2].revents) return true;
      if (fds[0].revents & POLLIN) {
        if (!Read(scratch, error)) return false;
      } else if (fds[0].revents & (POLLERR | POLLNVAL | POLLHUP)) {
        *error = "link relay: a side failed or hung up";
        return false;
      }
    }
  }
};

}  // namespace

bool RunLinkRelay(const std::vector<int>& a, const std::vector<int>& b, const LinkShape& aToB, const LinkShape& bToA,
                  int stop, uint64_t seed, LinkCounts counts[2], std::string* error) {
  if (a.empty() || a.size() != b.size()) {
    *error = "link relay: the two sides need as many lanes each";
    return false;
  }
  const size_t lanes = a.size();
  Bottleneck bottleneck[2];
  // Lane i's two directions are d[2 * i] (a to b) and d[2 * i + 1].
  std::vector<Direction> d(2 * lanes);
  for (size_t i = 0; i < lanes; ++i) {
    Direction& ab = d[2 * i];
    Direction& ba = d[2 * i + 1];
    ab.in = a[i], ab.out = b[i], ab.shape = aToB, ab.bottleneck = &bottleneck[0];
    ba.in = b[i], ba.out = a[i], ba.shape = bToA, ba.bottleneck = &bottleneck[1];
    ab.random = seed * 2 * lanes + 2 * i + 1;
    ba.random = seed * 2 * lanes + 2 * i + 2;
  }
  // A thread for each direction of each lane, as they share nothing but a
  // bottleneck: the kernel work of a write (the receiving side's TCP) is done
  // by the writer, and one thread for all would make the relay's CPU the
  // link's rate. A direction that fails ends the others too.
  int quit[2];
  if (::pipe2(quit, O_CLOEXEC) != 0) {
    *error = std::string("link relay: pipe failed: ") + std::strerror(errno);
    return false;
  }
  std::vector<std::string> errors(d.size());
  std::unique_ptr<bool[]> ok(new bool[d.size()]());
  auto run = [&](size_t i) {
    // Wake-ups as close to a packet's due time as the timer allows.
    ::prctl(PR_SET_TIMERSLACK, 1000UL, 0, 0, 0);
    ok[i] = d[i].Run(stop, quit[0], &errors[i]);
    if (!ok[i]) (void)!::write(quit[1], "x", 1);
  };
  std::vector<std::thread> others;
  for (size_t i = 1; i < d.size(); ++i) others.emplace_back(run, i);
  run(0);
  for (std::thread& t : others) t.join();
  ::close(quit[0]);
  ::close(quit[1]);
  bool all = true;
  if (counts) counts[0] = counts[1] = LinkCounts{};
  for (size_t i = 0; i < d.size(); ++i) {
    if (counts) {
      LinkCounts& c = counts[i % 2];
      c.packets += d[i].counts.packets;
      c.bytes += d[i].counts.bytes;
      c.lost += d[i].counts.lost;
      c.overflowed += d[i].counts.overflowed;
    }
    if (!ok[i] && all) *error = errors[i];
    all = all && ok[i];
  }
  return all;
}

}  // namespace peers
