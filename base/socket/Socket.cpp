/*
 * Wraps IPv4 TCP sockets held as plain int descriptors, where -1 means no socket. Connect resolves
 * a host, picks one address at random and builds on Create, as Listen does for the server side.
 * Failures are reported on two channels: a library code in g_lastError, set through Fail, and the
 * system's errno, which cleanup takes care to preserve. The waiting functions all go through
 * PollFor, and MapError turns errno into the codes a non-blocking caller acts on.
 */
#include "base/socket/Socket.h"

#include "base/time/Time.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace Corvanta::Socket {
namespace {

// Shared by all threads, unlike errno, and not reset by success, so it means something only right
// after a failure.
std::atomic<int> g_lastError{0};

constexpr int kResolveFirstMax = 64;

// Returns false so that a caller can record the code and leave in one statement; errno stays as it
// was.
bool Fail(int code) {
  g_lastError = code;
  return false;
}

// A size of -1 leaves the system's setting alone and 0 selects kDefaultBufferSize.
bool ApplyBufferSize(int fd, int option, int size) {
  if (size == -1) return true;
  int want = size == 0 ? kDefaultBufferSize : size;
  int have = 0;
  socklen_t len = sizeof have;
  // Linux reports twice the size it was given; compare with what a set of
  // the wanted size would report.
  if (getsockopt(fd, SOL_SOCKET, option, &have, &len) == 0 && have == want * 2) return true;
  return setsockopt(fd, SOL_SOCKET, option, &want, sizeof want) == 0;
}

// Appends to out, and a null host stands for this machine's own name. An empty result counts as
// failure, so success guarantees at least one address.
bool ResolveAddresses(const char* host, std::vector<in_addr>* out) {
  char self[256];
  if (!host) {
    if (gethostname(self, sizeof self) != 0) return false;
    // gethostname need not terminate a name it had to cut.
    self[sizeof self - 1] = '\0';
    host = self;
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  // Without a socket type, getaddrinfo may list the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &res) != 0) return false;
  for (addrinfo* p = res; p; p = p->ai_next) {
    if (p->ai_family == AF_INET) out->push_back(reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr);
  }
  freeaddrinfo(res);
  return !out->empty();
}

// Poll-based: no descriptor limit, unlike an fd_set.
int PollFor(std::vector<pollfd>* fds, int64_t timeoutUs) {
  // Rounds up, so a wait of 1 µs becomes 1 ms instead of a poll that returns at once; 0 stays 0,
  // and a negative timeout waits without limit.
  int ms = timeoutUs < 0 ? -1 : static_cast<int>(std::min<int64_t>((timeoutUs + 999) / 1000, INT32_MAX));
  int rc;
  do {
    rc = poll(fds->data(), fds->size(), ms);
  } while (rc < 0 && errno == EINTR);
  return rc;
}

}  // namespace

bool Initialize() { return true; }
bool Shutdown() { return true; }

// On entry count is the capacity of addresses, on return the number written, which is 0 after
// failure.
bool Resolve(const char* host, in_addr* addresses, int* count) {
  std::vector<in_addr> found;
  if (!count || *count <= 0 || !ResolveAddresses(host, &found)) {
    if (count) *count = 0;
    return Fail(kErrorResolve);
  }
  // The cut comes before the sort, so the resolver's order decides which addresses survive.
  if (static_cast<int>(found.size()) > *count) found.resize(static_cast<size_t>(*count));
  // Sorting gives the shuffle a starting order that doesn't depend on the resolver's.
  std::sort(found.begin(), found.end(), [](in_addr a, in_addr b) { return ntohl(a.s_addr) < ntohl(b.s_addr); });
  // This reseeds the process-wide generator that RandomInRange also draws from.
  srand(Corvanta::Time::GetTickMs());
  for (int i = 0; i < 5; ++i) rand();
  size_t n = found.size();
  for (size_t i = 0; i < found.size(); ++i, --n) {
    // n is the number of places not yet settled, so i + r stays in range. With three addresses, r
    // is drawn from 0..2, then 0..1, then is 0.
    size_t r = static_cast<size_t>(rand()) % n;
    if (r != 0) std::swap(found[i], found[i + r]);
  }
  std::copy(found.begin(), found.end(), addresses);
  *count = static_cast<int>(found.size());
  return true;
}

bool ResolveFirst(const char* host, in_addr* address) {
  in_addr all[kResolveFirstMax];
  int count = kResolveFirstMax;
  if (!Resolve(host, all, &count)) return false;
  *address = all[0];
  return true;
}

// Unlike Resolve, this keeps the resolver's order, has no upper limit and appends to what the list
// already holds.
bool ResolveAll(const char* host, std::vector<std::string>* addresses) {
  std::vector<in_addr> found;
  if (!ResolveAddresses(host, &found)) return Fail(kErrorResolve);
  for (in_addr a : found) {
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a, text, sizeof text);
    addresses->push_back(text);
  }
  return true;
}

bool Create(int* fd, int receiveSize, int sendSize) {
  *fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (*fd < 0) return Fail(kErrorCreate);
  // There is no per-socket switch for the broken-pipe signal here: senders
  // pass MSG_NOSIGNAL instead.
  if (!ApplyBufferSize(*fd, SO_RCVBUF, receiveSize) || !ApplyBufferSize(*fd, SO_SNDBUF, sendSize)) {
    // Close comes before Fail because its SetBlocking call can record a code of its own.
    Close(fd);
    return Fail(kErrorCreate);
  }
  return true;
}

// False with *fd still open means a non-blocking connect is under way; on real failures *fd is -1.
// MapError with kContextConnect reports the pending case as kInProgress.
bool Connect(const char* host, uint16_t port, int* fd, int receiveSize, int sendSize, bool blocking) {
  in_addr address;
  *fd = -1;
  if (!ResolveFirst(host, &address)) return false;
  if (!Create(fd, receiveSize, sendSize)) return false;
  if (!(blocking ? SetBlocking(*fd) : SetNonBlocking(*fd))) {
    Close(fd);
    return false;
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr = address;
  if (connect(*fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) return true;
  int e = errno;
  // Leaves g_lastError untouched, since nothing has failed yet; errno keeps EINPROGRESS for the
  // caller.
  if (!blocking && e == EINPROGRESS) return false;
  Close(fd);
  errno = e;
  return Fail(kErrorConnect);
}

bool Listen(uint16_t port, int* fd, bool reuseAddress, int backlog, int receiveSize, int sendSize, bool loopbackOnly,
            bool nonBlocking) {
  if (!Create(fd, receiveSize, sendSize)) return false;
  int one = 1;
  // Has to precede bind, which is where the option takes effect.
  if (reuseAddress && setsockopt(*fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    Close(fd);
    return Fail(kErrorReuse);
  }
  if (nonBlocking && !SetNonBlocking(*fd)) {
    Close(fd);
    return false;
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(loopbackOnly ? INADDR_LOOPBACK : INADDR_ANY);
  if (bind(*fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    int e = errno;
    Close(fd);
    errno = e;
    return Fail(kErrorBind);
  }
  if (listen(*fd, backlog) != 0) {
    int e = errno;
    Close(fd);
    errno = e;
    return Fail(kErrorListen);
  }
  return true;
}

// The new descriptor gets close-on-exec here because it isn't inherited from the listener; nor is
// non-blocking mode on Linux. The peer's address is written only on success.
bool Accept(int listenFd, int* fd, sockaddr_in* address) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  *fd = accept4(listenFd, reinterpret_cast<sockaddr*>(&sa), &len, SOCK_CLOEXEC);
  if (*fd < 0) return Fail(kErrorAccept);
  if (address) *address = sa;
  return true;
}

// Resets *fd to -1, so a repeated call does nothing, and restores errno so that the error that led
// to the cleanup survives.
void Close(int* fd) {
  if (!fd || *fd == -1) return;
  int saved = errno;
  SetBlocking(*fd);
  close(*fd);
  *fd = -1;
  errno = saved;
}

bool SetBlocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return Fail(kErrorBlocking);
  return true;
}

bool SetNonBlocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return Fail(kErrorNonBlocking);
  return true;
}

// Returns 0 if mode has neither of its low two bits, 1 if no error is pending, and -1 with errno
// set otherwise. Reading SO_ERROR clears it, so a second call can report 1.
int GetPendingError(int fd, int mode) {
  if (!(mode & 3)) return 0;
  int err = 0;
  socklen_t len = sizeof err;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return -1;
  if (err == 0) return 1;
  errno = err;
  return -1;
}

// states keeps one slot per input descriptor, while count changes from the number of inputs to the
// number ready. Scan states by the original count, not the returned one. On timeout or failure
// states is not written.
bool SelectMany(const int* fds, int* states, int* count, int64_t timeoutUs) {
  std::vector<pollfd> p(static_cast<size_t>(std::max(*count, 0)));
  for (size_t i = 0; i < p.size(); ++i) p[i] = {fds[i], POLLIN | POLLOUT, 0};
  int rc = PollFor(&p, timeoutUs);
  if (rc <= 0) {
    *count = 0;
    return false;
  }
  int ready = 0;
  for (size_t i = 0; i < p.size(); ++i) {
    // Bit 1 is readable, bit 2 writable, so both give 3. A hang-up or error counts as readable.
    int s = ((p[i].revents & (POLLIN | POLLHUP | POLLERR)) ? 1 : 0) | ((p[i].revents & POLLOUT) ? 2 : 0);
    states[i] = s;
    ready += s != 0;
  }
  *count = ready;
  return ready > 0;
}

// Both lists end with -1 and are compacted in place: {5, 7, 9, -1} with only 7 ready becomes {7,
// -1}. After a timeout or failure both are empty, so callers must refill them before each call.
bool Select(int* readList, int* writeList, int64_t timeoutUs) {
  std::vector<pollfd> p;
  size_t nRead = 0;
  for (int* l = readList; l && *l != -1; ++l, ++nRead) p.push_back({*l, POLLIN, 0});
  for (int* l = writeList; l && *l != -1; ++l) p.push_back({*l, POLLOUT, 0});
  // With nothing to watch this returns at once instead of sleeping for the timeout.
  int rc = p.empty() ? 0 : PollFor(&p, timeoutUs);
  auto keepReady = [&](int* list, size_t from, size_t to) {
    if (!list) return;
    int* out = list;
    for (size_t i = from; i < to; ++i) {
      if (rc > 0 && (p[i].revents & (p[i].events | POLLHUP | POLLERR))) *out++ = p[i].fd;
    }
    *out = -1;
  };
  // p holds the read entries first, then the write entries, so nRead splits the results.
  keepReady(readList, 0, nRead);
  keepReady(writeList, nRead, p.size());
  return rc > 0;
}

// Tells only that something happened, not on which descriptor. count must equal the number of int
// arguments that follow; those equal to -1 are skipped.
bool SelectAny(bool readSet, bool writeSet, int64_t timeoutUs, int count, ...) {
  std::vector<pollfd> p;
  va_list ap;
  va_start(ap, count);
  for (int i = 0; i < count; ++i) {
    int fd = va_arg(ap, int);
    if (fd != -1) p.push_back({fd, static_cast<short>((readSet ? POLLIN : 0) | (writeSet ? POLLOUT : 0)), 0});
  }
  va_end(ap);
  if (p.empty()) return false;
  return PollFor(&p, timeoutUs) > 0;
}

int GetLastError() { return g_lastError; }
void SetLastError(int code) { g_lastError = code; }
int GetErrno() { return errno; }
void SetErrno(int value) { errno = value; }
// high is excluded: 3 and 6 give 3 to 5. An empty or reversed range returns low, which also avoids
// a division by zero.
int RandomInRange(int low, int high) { return high > low ? low + rand() % (high - low) : low; }

// Reads errno now, so call it before anything else that may change errno.
int MapError(int context) { return MapError(context, errno); }

// Only the expected non-blocking outcomes are translated, each in its own context; EAGAIN outside
// send and receive passes through unchanged.
int MapError(int context, int error) {
  if (error == 0) return 0;
  if (context == kContextConnect && error == EINPROGRESS) return kInProgress;
  if ((context == kContextSend || context == kContextReceive) && (error == EAGAIN || error == EWOULDBLOCK))
    return kWouldBlock;
  return error;
}

}  // namespace Corvanta::Socket
