#include "peers/proxy/LoopbackProxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace peers {
namespace {

constexpr size_t kMaxHead = 64 * 1024;
constexpr int kOriginTimeoutSeconds = 60;

struct Head {
  std::string first;  // request or status line
  // Kept in order with duplicates, so they are relayed as they came; Find gives the first match.
  std::vector<std::pair<std::string, std::string>> fields;

  const std::string* Find(const char* name) const {
    for (const auto& f : fields)
      if (strcasecmp(f.first.c_str(), name) == 0) return &f.second;
    return nullptr;
  }
};

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A substring search in the lowered value, so the token must be given in lower case: "close" is
// found in "Keep-Alive, Close".
bool HasToken(const std::string* value, const char* token) {
  return value && Lower(*value).find(token) != std::string::npos;
}

Head ParseHead(const std::string& text) {
  Head h;
  size_t start = 0;
  bool first = true;
  while (start < text.size()) {
    size_t end = text.find("\r\n", start);
    // The last line has no line end, since ReadHead cut it off; it runs to the end of the text.
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 2;
    if (first) {
      h.first = line;
      first = false;
      continue;
    }
    // Splits at the first colon only, so "Host: localhost:8080" keeps its port in the value.
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.erase(0, 1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
    h.fields.emplace_back(line.substr(0, colon), value);
  }
  return h;
}

bool SendAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error; SIGPIPE would by default end the
    // whole process. A short write moves on to the rest.
    ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool SendAll(int fd, const std::string& s) { return SendAll(fd, s.data(), s.size()); }

// Reads until `buffer` holds a whole head; the head (without its blank line)
// is taken out of the buffer. False on end of stream, error or an oversized head.
bool ReadHead(int fd, std::string& buffer, std::string& head) {
  for (;;) {
    size_t end = buffer.find("\r\n\r\n");
    if (end != std::string::npos) {
      head = buffer.substr(0, end);
      // Bytes after the blank line stay in the buffer: they are the next request, the start of a
      // body or early tunnel data.
      buffer.erase(0, end + 4);
      return true;
    }
    // Checked before each read, so the buffer can grow one 16 KB chunk past the limit before a
    // head without an end is given up.
    if (buffer.size() > kMaxHead) return false;
    char chunk[16384];
    ssize_t r = ::recv(fd, chunk, sizeof chunk, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    buffer.append(chunk, static_cast<size_t>(r));
  }
}

// The zero length marks the answer as complete, so the connection can carry another request after
// it.
void Answer(int fd, const char* status) {
  SendAll(fd, std::string("HTTP/1.1 ") + status + "\r\nContent-Length: 0\r\n\r\n");
}

struct Target {
  std::string host;
  int port = 80;
  std::string authority;
  std::string path;  // origin form: path and query
};

bool ParseTarget(const std::string& text, Target& out) {
  if (text.size() < 7 || strncasecmp(text.c_str(), "http://", 7) != 0) return false;
  size_t begin = 7;
  size_t end = text.find_first_of("/?", begin);
  out.authority = text.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
  out.path = end == std::string::npos ? "/" : text.substr(end);
  if (out.path.front() == '?') out.path.insert(0, "/");
  if (out.authority.empty() || out.authority.find('@') != std::string::npos || out.authority.front() == '[')
    return false;
  size_t colon = out.authority.rfind(':');
  out.host = out.authority.substr(0, colon);
  if (colon != std::string::npos) {
    std::string digits = out.authority.substr(colon + 1);
    char* stop = nullptr;
    long port = std::strtol(digits.c_str(), &stop, 10);
    if (digits.empty() || *stop != '\0' || port <= 0 || port > 65535) return false;
    out.port = static_cast<int>(port);
  }
  return !out.host.empty();
}

bool IsLoopback4(const std::string& address) {
  in_addr a{};
  return inet_pton(AF_INET, address.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}

// The address must already be a valid one, as OriginAddress returns it; the conversion is not
// checked here.
int ConnectLoopback(const std::string& address, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
  timeval tv{kOriginTimeoutSeconds, 0};
  // Set before connect, since on Linux the send timeout limits the connection attempt as well.
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool IsHopByHop(const std::string& name) {
  // These concern a single connection, and the proxy writes its own Connection field.
  // Transfer-Encoding is not among them because RelayBody passes the body on undecoded.
  for (const char* h : {"Connection", "Proxy-Connection", "Keep-Alive", "Proxy-Authorization", "TE", "Upgrade"})
    if (strcasecmp(name.c_str(), h) == 0) return true;
  return false;
}

// "METHOD target version"; false when the line has fewer than three parts.
bool SplitRequestLine(const std::string& line, std::string* method, std::string* target, std::string* version) {
  size_t a = line.find(' ');
  size_t b = a == std::string::npos ? a : line.find(' ', a + 1);
  if (b == std::string::npos) return false;
  *method = line.substr(0, a);
  *target = line.substr(a + 1, b - a - 1);
  *version = line.substr(b + 1);
  return true;
}

// The request as the origin gets it: origin-form target, the client's end-to-end fields, one request per connection.
std::string OriginRequest(const std::string& method, const Target& t, const Head& request) {
  std::string out = method + " " + t.path + " HTTP/1.1\r\n";
  // HTTP/1.1 requires Host, which an HTTP/1.0 client may have left out.
  if (!request.Find("Host")) out += "Host: " + t.authority + "\r\n";
  for (const auto& f : request.fields)
    if (!IsHopByHop(f.first)) out += f.first + ": " + f.second + "\r\n";
  // Makes the origin close after its answer, which is how a body without a length is seen to end.
  return out + "Connection: close\r\n\r\n";
}

std::string ClientResponseHead(const Head& response, bool closeAfter) {
  std::string head = response.first + "\r\n";
  for (const auto& f : response.fields)
    if (!IsHopByHop(f.first)) head += f.first + ": " + f.second + "\r\n";
  return head + (closeAfter ? "Connection: close\r\n\r\n" : "Connection: keep-alive\r\n\r\n");
}

// Passes the body on: what was read with the head first, then `remaining` bytes, or all until the origin closes.
bool RelayBody(int client, int origin, const std::string& originBuffer, bool untilClose, uint64_t remaining) {
  // With a length of 10 and 4 bytes already buffered, 4 are sent here and the loop asks for the
  // other 6, never for more than the body holds.
  size_t now =
      untilClose ? originBuffer.size() : static_cast<size_t>(std::min<uint64_t>(remaining, originBuffer.size()));
  bool ok = SendAll(client, originBuffer.data(), now);
  remaining -= untilClose ? 0 : now;
  char chunk[65536];
  while (ok && (untilClose || remaining > 0)) {
    ssize_t r = ::recv(origin, chunk,
                       untilClose ? sizeof chunk : static_cast<size_t>(std::min<uint64_t>(remaining, sizeof chunk)), 0);
    if (r < 0 && errno == EINTR) continue;
    // The origin's close is the proper end only when no length was given; with bytes still due it
    // falls through to failure.
    if (r == 0 && untilClose) break;
    if (r <= 0) return false;
    ok = SendAll(client, chunk, static_cast<size_t>(r));
    if (!untilClose) remaining -= static_cast<uint64_t>(r);
  }
  return ok;
}

}  // namespace

std::unique_ptr<LoopbackProxy> LoopbackProxy::Start(std::string* error) {
  std::unique_ptr<LoopbackProxy> p(new LoopbackProxy);
  p->listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  // The port in `sa` is zero, so the kernel picks a free one and getsockname reads it back.
  if (p->listener_ < 0 || ::bind(p->listener_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::listen(p->listener_, 64) != 0 || ::getsockname(p->listener_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    *error = std::string("cannot listen on 127.0.0.1 for the proxy: ") + std::strerror(errno);
    return nullptr;
  }
  p->port_ = ntohs(sa.sin_port);
  // Started last, once listener_ and port_ are set. The raw pointer stays valid when the
  // unique_ptr moves, and the destructor joins the thread.
  p->acceptor_ = std::thread([raw = p.get()] { raw->AcceptLoop(); });
  return p;
}

LoopbackProxy::~LoopbackProxy() {
  stopping_ = true;
  // Joined before the workers are collected, so that none can be added afterwards.
  if (acceptor_.joinable()) acceptor_.join();
  if (listener_ >= 0) ::close(listener_);
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Wakes every worker blocked in recv or send; each closes its own sockets.
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    workers.swap(workers_);
  }
  // Joined without the lock: workers take mutex_ in Untrack on their way out and would otherwise
  // wait forever.
  for (auto& t : workers) t.join();
}

std::string LoopbackProxy::Url() const { return "http://127.0.0.1:" + std::to_string(port_); }

bool LoopbackProxy::AddAlias(const std::string& host, const std::string& loopbackAddress) {
  if (!IsLoopback4(loopbackAddress)) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  aliases_[Lower(host)] = loopbackAddress;
  return true;
}

std::vector<std::string> LoopbackProxy::RelayedTargets() const {
  // Returns a copy, since workers may append meanwhile. Tunnels appear as "host:port", other
  // requests as the full URL.
  std::lock_guard<std::mutex> lock(mutex_);
  return targets_;
}

// Aliases come first, even for "localhost" or a literal address. Nothing is looked up in DNS; an
// empty result means the host is refused.
std::string LoopbackProxy::OriginAddress(const std::string& host) const {
  std::string name = Lower(host);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = aliases_.find(name);
    if (found != aliases_.end()) return found->second;
  }
  if (name == "localhost") return "127.0.0.1";
  return IsLoopback4(name) ? name : "";
}

void LoopbackProxy::Track(int fd) {
  std::lock_guard<std::mutex> lock(mutex_);
  open_.insert(fd);
  // The destructor sets stopping_ before it takes the lock to walk open_. A socket added after
  // that walk is therefore shut here, and its worker cannot stay blocked on it.
  if (stopping_) ::shutdown(fd, SHUT_RDWR);
}

// Call before closing the descriptor: once closed, its number may be reused, and the destructor
// would shut down an unrelated socket.
void LoopbackProxy::Untrack(int fd) {
  std::lock_guard<std::mutex> lock(mutex_);
  open_.erase(fd);
}

void LoopbackProxy::AcceptLoop() {
  while (!stopping_) {
    pollfd p{listener_, POLLIN, 0};
    // The 50 ms limit lets the loop notice stopping_ when no client comes.
    if (::poll(&p, 1, 50) <= 0) continue;
    int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    std::lock_guard<std::mutex> lock(mutex_);
    // Registered before its worker starts, so the destructor can wake that worker from its first
    // read on.
    open_.insert(client);
    workers_.emplace_back([this, client] { Serve(client); });
  }
}

// Owns only the origin's socket; Serve closes the client's. `pending` holds what the client sent
// right behind the CONNECT head and must reach the origin before anything read later.
void LoopbackProxy::Tunnel(int client, const std::string& target, std::string pending) {
  // Authority form only: "host:port", with a port.
  size_t colon = target.rfind(':');
  std::string host = colon == std::string::npos ? "" : target.substr(0, colon);
  std::string digits = colon == std::string::npos ? "" : target.substr(colon + 1);
  char* stop = nullptr;
  long port = std::strtol(digits.c_str(), &stop, 10);
  if (host.empty() || host.front() == '[' || host.find('/') != std::string::npos || digits.empty() || *stop != '\0' ||
      port <= 0 || port > 65535) {
    ++refused_;
    Answer(client, "400 Bad Request");
    return;
  }
  std::string address = OriginAddress(host);
  if (address.empty()) {
    ++refused_;
    Answer(client, "403 Forbidden");
    return;
  }
  int origin = ConnectLoopback(address, static_cast<int>(port));
  if (origin < 0) {
    Answer(client, "502 Bad Gateway");
    return;
  }
  Track(origin);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Recorded before the 200 goes out, so a client that has read it finds its target listed.
    targets_.push_back(target);
  }
  ++relayed_;
  bool ok = SendAll(client, std::string("HTTP/1.1 200 Connection established\r\n\r\n")) &&
            SendAll(origin, pending.data(), pending.size());
  // Bytes both ways until one side ends; then the other direction is ended too.
  char chunk[65536];
  while (ok && !stopping_) {
    pollfd fds[2] = {{client, POLLIN, 0}, {origin, POLLIN, 0}};
    int ready = ::poll(fds, 2, 100);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    for (int i = 0; i < 2 && ok; ++i) {
      // Hang-ups and errors also go to recv, which hands over remaining bytes before it reports
      // the end.
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t r = ::recv(fds[i].fd, chunk, sizeof chunk, 0);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) {
        ok = false;
        break;
      }
      // 1 - i is the other side: what the client (0) sent goes to the origin (1), and the reverse.
      ok = SendAll(fds[1 - i].fd, chunk, static_cast<size_t>(r));
    }
  }
  Untrack(origin);
  ::close(origin);
}

void LoopbackProxy::Serve(int client) {
  std::string pending;
  std::string text;
  // `pending` lives across rounds, so requests sent back to back are answered in order.
  while (!stopping_ && ReadHead(client, pending, text)) {
    Head request = ParseHead(text);
    std::string method, target, version;
    if (!SplitRequestLine(request.first, &method, &target, &version)) {
      ++refused_;
      Answer(client, "400 Bad Request");
      break;
    }
    bool closeAfter = version == "HTTP/1.0" || HasToken(request.Find("Connection"), "close") ||
                      HasToken(request.Find("Proxy-Connection"), "close");
    if (method == "CONNECT") {
      // The bytes are no longer HTTP requests from here on, so the loop ends with the tunnel.
      Tunnel(client, target, std::move(pending));
      break;
    }
    const std::string* length = request.Find("Content-Length");
    // "Content-Length: 0" counts as no body.
    bool hasBody = request.Find("Transfer-Encoding") || (length && std::strtoull(length->c_str(), nullptr, 10) != 0);
    if ((method != "GET" && method != "HEAD") || hasBody) {
      // Without parsing a body the stream cannot be resynchronised.
      ++refused_;
      Answer(client, "501 Not Implemented");
      break;
    }
    Target t;
    if (!ParseTarget(target, t)) {
      ++refused_;
      Answer(client, "400 Bad Request");
      break;
    }
    std::string address = OriginAddress(t.host);
    if (address.empty()) {
      ++refused_;
      Answer(client, "403 Forbidden");
      if (closeAfter) break;
      // Going on is possible because the request had no body: the next byte starts a new head.
      continue;
    }
    int origin = ConnectLoopback(address, t.port);
    if (origin < 0) {
      Answer(client, "502 Bad Gateway");
      if (closeAfter) break;
      continue;
    }
    Track(origin);

    bool ok = SendAll(origin, OriginRequest(method, t, request));
    std::string originBuffer, responseText;
    Head response;
    uint32_t status = 0;
    // Interim answers are passed on as they come, ahead of the final one.
    while (ok && (ok = ReadHead(origin, originBuffer, responseText))) {
      response = ParseHead(responseText);
      // "HTTP/1.1 " is 9 characters, so in "HTTP/1.1 200 OK" the number starts at index 9. The
      // minimum keeps a shorter line within its string and yields 0.
      status = static_cast<uint32_t>(
          std::strtoul(response.first.c_str() + std::min<size_t>(9, response.first.size()), nullptr, 10));
      if (status >= 200 || status < 100) break;
      // Puts back the blank line that ReadHead removed.
      ok = SendAll(client, responseText + "\r\n\r\n");
    }
    if (!ok) {
      Untrack(origin);
      ::close(origin);
      // Status 0 means no interim answer went out, so a 502 can still be the first one; otherwise
      // the connection is just closed.
      if (status == 0) Answer(client, "502 Bad Gateway");
      break;
    }
    // Counted before the client can have the answer, so a client that has
    // read it sees the count.
    {
      std::lock_guard<std::mutex> lock(mutex_);
      targets_.push_back(target);
    }
    ++relayed_;
    // These answers have no body even if they state a length, and waiting for one would stall.
    bool bodyless = method == "HEAD" || status == 204 || status == 304;
    const std::string* contentLength = response.Find("Content-Length");
    bool untilClose = !bodyless && !contentLength;
    // Without a length the client can tell the end of the body only by the close.
    if (untilClose) closeAfter = true;
    ok = SendAll(client, ClientResponseHead(response, closeAfter));

    // contentLength is not null where it is read: a missing one makes the answer bodyless or
    // untilClose.
    uint64_t remaining = bodyless || untilClose ? 0 : std::strtoull(contentLength->c_str(), nullptr, 10);
    if (ok && !bodyless) ok = RelayBody(client, origin, originBuffer, untilClose, remaining);
    Untrack(origin);
    ::close(origin);
    // After a failed relay the client may hold part of an answer, so no further one can follow on
    // this connection.
    if (!ok || closeAfter) break;
  }
  Untrack(client);
  ::close(client);
}

}  // namespace peers
