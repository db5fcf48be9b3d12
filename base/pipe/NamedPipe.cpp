#include "base/pipe/NamedPipe.h"

#include "base/pipe/FrameReader.h"
#include "base/thread/Thread.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <list>
#include <vector>

namespace Corvanta::NamedPipe {
namespace {

constexpr const char kCreateClientSocket[] = "Error creating domain socket for pipe (%s). Errno: %d\n";
constexpr const char kConnect[] = "Error connecting pipe (%s). Errno: %d\n";
constexpr const char kWrite[] = "Error writing to pipe (%s). Errno: %d\n";
constexpr const char kDisconnected[] = "Pipe (%s) disconnected. Errno: %d\n";
constexpr const char kCreatePipe[] = "Error creating pipe (%s). Errno: %d\n";
constexpr const char kEvent1[] = "Error with pipe (%s) event (1). Errno: %d\n";
constexpr const char kEvent2[] = "Error with pipe (%s) event (2). Errno: %d\n";
constexpr const char kEvent3[] = "Error with pipe (%s) event (3). Errno: %d\n";
constexpr const char kTooLong[] = "Message on pipe (%s) is too long. Errno: %d\n";
constexpr const char kWrongPeer[] = "Pipe (%s) is served by another user. Errno: %d\n";
constexpr int kBacklog = 5;
constexpr int kWaitMs = 100;

void Report(Dispatcher* d, const char* format, int error) { d->OnError(format, d->GetPipeName(), error); }

// Fills a Unix-domain address; the length passed to the system is the path
// length plus 2, as peers of this channel expect. False for a name that does
// not fit: cut short it would name another socket.
bool MakeAddress(const char* name, sockaddr_un* addr, socklen_t* length) {
  std::memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  size_t len = std::strlen(name ? name : "");
  if (len == 0 || len > kMaxPathLength) return false;
  std::memcpy(addr->sun_path, name, len);
  addr->sun_path[len] = '\0';
  *length = static_cast<socklen_t>(len + 2);
  return true;
}

// Clears the way for binding at path: only a socket of ours that no server
// answers any more is removed. Anything else there (a live server, a file, a
// socket of another user) stays, and the bind fails on it.
void RemoveStaleSocket(const sockaddr_un& addr, socklen_t length) {
  struct stat st;
  if (lstat(addr.sun_path, &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_uid != geteuid()) return;
  int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return;
  const bool stale = connect(probe, reinterpret_cast<const sockaddr*>(&addr), length) != 0 && errno == ECONNREFUSED;
  close(probe);
  if (stale) unlink(addr.sun_path);
}

// The end of one exchange; without a limit it never comes. With a dispatcher,
// the wait also ends once the dispatcher cancels.
class Deadline {
 public:
  explicit Deadline(uint32_t ms, Dispatcher* d = nullptr)
      : limited_(ms != 0), end_(std::chrono::steady_clock::now() + std::chrono::milliseconds(ms)), d_(d) {}

  // Until fd is ready for events, the deadline passes (errno ETIMEDOUT) or
  // the dispatcher cancels (ECANCELED).
  bool Wait(int fd, short events) const {
    if (!limited_ && !d_) return true;
    for (;;) {
      int64_t slice = kWaitMs;
      if (limited_) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end_ - std::chrono::steady_clock::now()).count();
        if (left <= 0) break;
        slice = d_ ? std::min<int64_t>(left, kWaitMs) : std::min<int64_t>(left, INT32_MAX);
      }
      if (d_ && d_->IsCancelled()) {
        errno = ECANCELED;
        return false;
      }
      pollfd p{fd, events, 0};
      const int n = poll(&p, 1, static_cast<int>(slice));
      if (n > 0) return true;
      if (n < 0 && errno != EINTR) return false;
    }
    errno = ETIMEDOUT;
    return false;
  }

 private:
  bool limited_;
  std::chrono::steady_clock::time_point end_;
  Dispatcher* d_;
};

const Deadline kNoDeadline(0);

// The whole frame in one write (repeated only for what a signal or a full
// socket buffer cut short). MSG_NOSIGNAL: a vanished peer is an error, not SIGPIPE.
bool WriteFrame(int fd, const std::string& payload, const Deadline& deadline = kNoDeadline) {
  std::vector<char> frame(kLengthSize + payload.size());
  uint32_t len = static_cast<uint32_t>(payload.size());
  std::memcpy(frame.data(), &len, kLengthSize);
  std::memcpy(frame.data() + kLengthSize, payload.data(), payload.size());
  size_t done = 0;
  while (done < frame.size()) {
    if (!deadline.Wait(fd, POLLOUT)) return false;
    ssize_t n = send(fd, frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Reads exactly size bytes; 1 done, 0 end of stream before them, -1 error.
int ReadExactly(int fd, void* buffer, size_t size, const Deadline& deadline) {
  size_t done = 0;
  while (done < size) {
    if (!deadline.Wait(fd, POLLIN)) return -1;
    ssize_t n = read(fd, static_cast<char*>(buffer) + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) {
      errno = done ? EPIPE : 0;
      return 0;
    }
    done += static_cast<size_t>(n);
  }
  return 1;
}

bool ServerIsTrusted(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == geteuid();
}

// 0 when the name is the socket itself, else the error: a link could lead to
// any socket.
int CheckSocketName(const char* path) {
  struct stat st;
  if (lstat(path, &st) != 0) return errno;
  if (S_ISLNK(st.st_mode)) return ELOOP;
  return S_ISSOCK(st.st_mode) ? 0 : ENOTSOCK;
}

int ClientLoop(Dispatcher* d, int fd) {
  sockaddr_un addr;
  socklen_t addrLen = 0;
  if (!MakeAddress(d->GetPipeName(), &addr, &addrLen)) {
    Report(d, kConnect, ENAMETOOLONG);
    return -1;
  }
  if (int error = CheckSocketName(addr.sun_path)) {
    Report(d, kConnect, error);
    return -1;
  }
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), addrLen) != 0) {
    Report(d, kConnect, errno);
    return -1;
  }
  if (!ServerIsTrusted(fd)) {
    Report(d, kWrongPeer, EPERM);
    return -1;
  }
  std::vector<uint8_t> chunk(kChunkSize);
  while (d->KeepRunning()) {
    std::string request;
    d->GetNextRequest(&request);
    if (request.size() > kMaxMessageLength) {
      Report(d, kTooLong, EMSGSIZE);
      return -1;
    }
    const Deadline deadline(d->GetExchangeTimeoutMs(), d);
    if (!WriteFrame(fd, request, deadline)) {
      Report(d, kWrite, errno);
      return -1;
    }
    uint32_t remaining = 0;
    // A reply that never comes is a failure of this exchange, not a reply to
    // skip: the caller would otherwise take no answer for success.
    if (ReadExactly(fd, &remaining, kLengthSize, deadline) != 1) {
      Report(d, kDisconnected, errno);
      return -1;
    }
    if (remaining > kMaxMessageLength) {
      Report(d, kTooLong, EMSGSIZE);
      return -1;
    }
    while (remaining > 0) {
      size_t want = remaining < kChunkSize ? remaining : kChunkSize;
      if (!deadline.Wait(fd, POLLIN)) {
        Report(d, kDisconnected, errno);
        return -1;
      }
      ssize_t n = read(fd, chunk.data(), want);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        Report(d, kDisconnected, n == 0 ? EPIPE : errno);
        return -1;
      }
      remaining -= static_cast<uint32_t>(n);
      d->OnData(chunk.data(), static_cast<size_t>(n), remaining == 0);
    }
  }
  return 0;
}

struct Client {
  int fd = -1;
  uint32_t uid = static_cast<uint32_t>(-1);
  FrameReader reader;
};

class Server {
 public:
  explicit Server(Dispatcher* d) : d_(d) {}
  ~Server() {
    for (Client& c : clients_) close(c.fd);
    if (epoll_ >= 0) close(epoll_);
    if (listen_ >= 0) close(listen_);
    // Only the socket this server made goes; another may have taken the path since.
    struct stat st;
    if (bound_ && lstat(path_.c_str(), &st) == 0 && st.st_dev == boundDevice_ && st.st_ino == boundInode_)
      unlink(path_.c_str());
  }

  int Run() {
    sockaddr_un addr;
    socklen_t addrLen = 0;
    if (!MakeAddress(d_->GetPipeName(), &addr, &addrLen)) {
      errno = ENAMETOOLONG;
      return Fail(kCreatePipe);
    }
    path_ = addr.sun_path;
    listen_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_ < 0) return Fail(kCreatePipe);
    RemoveStaleSocket(addr, addrLen);
    if (bind(listen_, reinterpret_cast<sockaddr*>(&addr), addrLen) != 0) return Fail(kCreatePipe);
    struct stat st;
    if (lstat(path_.c_str(), &st) == 0) {
      bound_ = true;
      boundDevice_ = st.st_dev;
      boundInode_ = st.st_ino;
    }
    if (listen(listen_, kBacklog) != 0) return Fail(kCreatePipe);
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    if (epoll_ < 0 || !Watch(listen_)) return Fail(kEvent1);
    d_->OnListening();
    while (d_->KeepRunning()) {
      epoll_event ev;
      int n = epoll_wait(epoll_, &ev, 1, kWaitMs);
      if (n == 0 || (n < 0 && errno == EINTR)) continue;
      if (n < 0) return Fail(kEvent2);
      if (ev.data.fd == listen_) {
        if (!AcceptClient()) return Fail(kEvent3);
        continue;
      }
      for (auto it = clients_.begin(); it != clients_.end(); ++it) {
        if (it->fd == ev.data.fd) {
          if (!Serve(*it)) Drop(it);
          break;
        }
      }
    }
    return 0;
  }

 private:
  int Fail(const char* format) {
    Report(d_, format, errno);
    return -1;
  }

  bool Watch(int fd) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    return epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) == 0;
  }

  // False only when the client could not be registered; a failed accept
  // leaves the list and the event queue as they were.
  bool AcceptClient() {
    int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return true;
    if (!Watch(fd)) {
      int e = errno;
      close(fd);
      errno = e;
      return false;
    }
    clients_.emplace_back();
    clients_.back().fd = fd;
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) clients_.back().uid = cred.uid;
    return true;
  }

  void Drop(std::list<Client>::iterator it) {
    epoll_ctl(epoll_, EPOLL_CTL_DEL, it->fd, nullptr);
    close(it->fd);
    clients_.erase(it);
  }

  // One read for the readable client; false drops it. An empty request gets no reply.
  bool Serve(Client& c) {
    ssize_t n = read(c.fd, c.reader.Space(), c.reader.Want());
    if (n < 0) return errno == EINTR || errno == EAGAIN;
    if (n == 0) return false;
    switch (c.reader.Advance(static_cast<size_t>(n))) {
      case FrameReader::Event::kNone:
        return true;
      case FrameReader::Event::kTooLong:
        Report(d_, kTooLong, EMSGSIZE);
        return false;
      case FrameReader::Event::kPiece:
        break;
    }
    d_->OnClientUser(c.uid);
    d_->OnData(c.reader.Piece(), c.reader.PieceSize(), c.reader.Last());
    if (c.reader.Last() && !d_->HoldsReply()) {
      std::string reply;
      d_->GetNextRequest(&reply);
      if (!WriteFrame(c.fd, reply)) Report(d_, kWrite, errno);
    }
    return true;
  }

  Dispatcher* d_;
  std::string path_;
  bool bound_ = false;
  dev_t boundDevice_ = 0;
  ino_t boundInode_ = 0;
  int listen_ = -1;
  int epoll_ = -1;
  std::list<Client> clients_;
};

}  // namespace

int RunClient(Dispatcher* d) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    Report(d, kCreateClientSocket, errno);
    return -1;
  }
  int rc = ClientLoop(d, fd);
  int e = errno;
  close(fd);
  errno = e;
  return rc;
}

int RunServer(Dispatcher* d) {
  Server server(d);
  return server.Run();
}

namespace {

int32_t ClientEntry(void* d) { return RunClient(static_cast<Dispatcher*>(d)); }
int32_t ServerEntry(void* d) { return RunServer(static_cast<Dispatcher*>(d)); }

}  // namespace

bool StartClient(Dispatcher* d) { return Thread::CreateDetached(ClientEntry, d, "NamedPipe Client Thread"); }

bool StartServer(Dispatcher* d) { return Thread::CreateDetached(ServerEntry, d, "NamedPipe Server Thread"); }

bool StartServer(Dispatcher* d, Thread::Object** thread) {
  return Thread::Create(ServerEntry, d, thread, "NamedPipe Server Thread", false, 0);
}

}  // namespace Corvanta::NamedPipe
