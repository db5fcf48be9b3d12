// qh_collector: the loopback analytics and telemetry collector of the tests.
//
//   qh_collector --dir DIR [--status N] [--hold-ms N] [--lifetime SECONDS] [--body-bytes N]
//
// Listens on a free port of 127.0.0.1, prints the port on standard output,
// and stores each request in DIR as "<sequence>.req" as soon as its body has
// arrived; then waits --hold-ms and answers with --status and a body of
// --body-bytes (none by default). Ends by itself after --lifetime seconds.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "peers/collector/CollectedRequest.h"
#include "peers/collector/program/BodyDecoder.h"

namespace {

// The head limit is tested before each read, so the buffer can pass it by at most one read of 8192
// bytes. A Content-Length above the body limit is refused before the loop that waits for the body.
constexpr size_t kMaxHead = 64 * 1024;
constexpr size_t kMaxBody = 16 * 1024 * 1024;

struct Options {
  std::string dir;
  int status = 200;
  int holdMs = 0;
  int lifetimeSeconds = 60;
  long bodyBytes = 0;
};

// Shared by the detached threads of all connections, so it must be atomic for each file to get a
// name of its own. Serve takes the number once the body is complete: the files are numbered by
// completed requests, not by accepted connections.
std::atomic<unsigned> g_sequence{0};

// send may take just part of the text, hence the loop from the first unsent byte. MSG_NOSIGNAL
// makes a peer that closed early show up as an error here; a SIGPIPE would end the whole collector
// with the other requests it holds.
bool SendAll(int fd, const std::string& text) {
  size_t sent = 0;
  while (sent < text.size()) {
    ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

std::string Trim(const std::string& s) {
  // " 12 " gives b = 1 and e = 2, so two characters from index 1 are kept. Text of blanks alone
  // has no first character to find and yields "".
  size_t b = s.find_first_not_of(" \t");
  size_t e = s.find_last_not_of(" \t");
  return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// Reads one request; false when the peer went away or sent something that is
// not a request with a Content-Length body (or none).
bool ReadRequest(int fd, peers::CollectedRequest& request) {
  std::string data;
  char buffer[8192];
  size_t headEnd;
  // The whole buffer is searched after each read, because the blank line may arrive split over two
  // reads.
  while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
    if (data.size() > kMaxHead) return false;
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.append(buffer, static_cast<size_t>(n));
  }
  const std::string head = data.substr(0, headEnd);
  // The last read may have gone past the blank line; those bytes are the start of the body and
  // must count towards its length.
  std::string rest = data.substr(headEnd + 4);

  size_t lineEnd = head.find("\r\n");
  const std::string requestLine = head.substr(0, lineEnd);
  request.requestLine = requestLine;
  size_t space1 = requestLine.find(' ');
  // The target lies between the first and the last space: "POST /a HTTP/1.1" has them at 4 and 7,
  // which leaves "/a". With a single space, or none, there is no target and the request is
  // refused.
  size_t space2 = requestLine.rfind(' ');
  if (space1 == std::string::npos || space2 == space1) return false;
  request.method = requestLine.substr(0, space1);
  request.target = requestLine.substr(space1 + 1, space2 - space1 - 1);

  // A head without a line break is a request line alone; starting at its end skips the header
  // loop.
  size_t start = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
  while (start < head.size()) {
    size_t end = head.find("\r\n", start);
    if (end == std::string::npos) end = head.size();
    std::string line = head.substr(start, end - start);
    start = end + 2;
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    request.headers.emplace_back(line.substr(0, colon), Trim(line.substr(colon + 1)));
  }

  size_t length = 0;
  if (auto value = request.Header("Content-Length")) {
    char* end = nullptr;
    unsigned long long parsed = std::strtoull(value->c_str(), &end, 10);
    // Refused are a value without digits, one with text after the number and one above the limit.
    // A number too big for the type comes back from strtoull as its maximum, so the last test
    // catches it too.
    if (end == value->c_str() || *end != '\0' || parsed > kMaxBody) return false;
    length = static_cast<size_t>(parsed);
  } else if (request.Header("Transfer-Encoding")) {
    // Without a length the body would count as empty, and a chunked request would be stored as if
    // it had none.
    return false;
  }
  // A client that sent this header may hold its body back until it is told to go on, so the answer
  // has to leave before the loop below waits for that body.
  if (auto expect = request.Header("Expect"); expect && strcasecmp(expect->c_str(), "100-continue") == 0) {
    if (!SendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n")) return false;
  }
  while (rest.size() < length) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    rest.append(buffer, static_cast<size_t>(n));
  }
  // Bytes beyond the announced length are dropped; the connection carries one request and is
  // closed after its answer.
  request.body = rest.substr(0, length);
  return true;
}

// Runs on a thread of its own and owns fd, which it closes on each path. The request is stored
// before the hold, so a test can read it while the client still waits for its answer. A request
// that cannot be read gets no answer, just the close.
void Serve(int fd, const Options& options) {
  peers::CollectedRequest request;
  if (ReadRequest(fd, request)) {
    peers::DecodeBody(request);
    char name[32];
    std::snprintf(name, sizeof name, "%08u.req", ++g_sequence);
    if (!peers::WriteCollectedRequest(options.dir + "/" + name, request))
      std::fprintf(stderr, "qh_collector: cannot store %s\n", name);
    if (options.holdMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(options.holdMs));
    if (SendAll(fd, "HTTP/1.1 " + std::to_string(options.status) + " Collected\r\nContent-Length: " +
                        std::to_string(options.bodyBytes) + "\r\nConnection: close\r\n\r\n")) {
      const std::string block(64 * 1024, 'x');
      // One block is sent again and again, the last time cut to size: 100000 bytes go out as 65536
      // and then 34464.
      for (long left = options.bodyBytes; left > 0; left -= long(block.size()))
        if (!SendAll(fd, left < long(block.size()) ? block.substr(0, size_t(left)) : block)) break;
    }
  }
  ::close(fd);
}

bool ParseOptions(int argc, char** argv, Options& options) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const char* value = argv[i + 1];
    if (name == "--dir")
      options.dir = value;
    else if (name == "--status")
      options.status = std::atoi(value);
    else if (name == "--hold-ms")
      options.holdMs = std::atoi(value);
    else if (name == "--lifetime")
      options.lifetimeSeconds = std::atoi(value);
    else if (name == "--body-bytes")
      options.bodyBytes = std::atol(value);
    else
      return false;
  }
  // A lifetime of 0 must not pass, since alarm(0) sets no alarm and the collector would not end by
  // itself. atoi gives 0 for text that is no number, so such a status or lifetime is refused here
  // as well.
  return !options.dir.empty() && options.status >= 100 && options.status <= 999 && options.lifetimeSeconds > 0 &&
         options.bodyBytes >= 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, options)) {
    std::fprintf(stderr, "usage: qh_collector --dir DIR [--status N] [--hold-ms N] [--lifetime SECONDS]\n");
    return 2;
  }
  // The default action of SIGALRM ends the process, also while requests are held.
  ::alarm(static_cast<unsigned>(options.lifetimeSeconds));

  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free one; getsockname below writes the chosen port back into the
  // same address.
  address.sin_port = 0;
  socklen_t size = sizeof address;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 64) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    std::perror("qh_collector: listen");
    return 1;
  }
  // Printed after listen has succeeded, so whoever reads the port can connect at once.
  std::printf("%d\n", ntohs(address.sin_port));
  std::fflush(stdout);
  // The test reads the port until end of file.
  std::fclose(stdout);

  for (;;) {
    int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      // An aborted connection concerns that one client; the listener still works.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      std::perror("qh_collector: accept");
      return 1;
    }
    // A thread per connection keeps a held request from delaying the next one. The thread gets its
    // own copy of the options.
    std::thread(Serve, client, options).detach();
  }
}
