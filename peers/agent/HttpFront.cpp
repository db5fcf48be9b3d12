/*
 * Turns bytes on loopback TCP connections into PeerRequest objects and writes each PeerReply from
 * AgentPeer back as JSON over HTTP/1.1. An accept thread hands every client to its own detached
 * thread, which parses requests in turn from one buffer, so bytes left over from one request start
 * the next. The http option swaps in failure modes at fixed points: no listener, no answer, or a
 * reset after the handshake. The threads share the AgentPeer pointer, which must stay valid as
 * long as they run.
 */
#include "peers/agent/HttpFront.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>

#include "base/socket/Socket.h"
#include "base/string/Search.h"
#include "src/Agent/SocketOwner.h"

namespace peers::agent {
namespace {

// Compared before each read, so the buffered data can pass this limit by up to one read of 65536
// bytes.
constexpr size_t kMaxHead = 64 * 1024;
constexpr size_t kMaxBody = 4u << 20;

const char* Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 401:
      return "Unauthorized";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

bool SendAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL makes a closed client an
    // error here instead of a SIGPIPE that would end the process.
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// The user of the client's socket, from the kernel's table of connections.
uid_t ClientUser(int fd) {
  sockaddr_in own{}, client{};
  socklen_t ownLength = sizeof own, clientLength = sizeof client;
  // The value -1 stands for an unknown user, which UserMayWrite refuses.
  uid_t user = static_cast<uid_t>(-1);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &ownLength) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&client), &clientLength) != 0 ||
      !Agent::ConnectedPeerUid(ntohs(own.sin_port), ntohs(client.sin_port), &user))
    return static_cast<uid_t>(-1);
  return user;
}

// Serves one connection until the client closes it.
void Serve(AgentPeer* peer, int fd) {
  const uid_t user = ClientUser(fd);
  std::string data;
  char buffer[65536];
  const bool silent = peer->Options().http == "silent";
  for (;;) {
    size_t headEnd;
    while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
      if (data.size() > kMaxHead) break;
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) {
        ::close(fd);
        return;
      }
      data.append(buffer, static_cast<size_t>(n));
    }
    if (headEnd == std::string::npos || silent) {
      // A silent Agent takes the request and never answers.
      while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
      }
      ::close(fd);
      return;
    }
    PeerRequest request;
    request.user = user;
    std::string head = data.substr(0, headEnd);
    // What follows the blank line stays in the buffer: the start of the body, or the next request.
    data.erase(0, headEnd + 4);
    size_t lineEnd = head.find("\r\n");
    std::string requestLine = head.substr(0, lineEnd);
    // In "GET /a HTTP/1.1" the spaces are at 3 and 6, so the path is the 2 characters from 4. With
    // a single space both searches meet and the connection closes unanswered.
    size_t space1 = requestLine.find(' '), space2 = requestLine.rfind(' ');
    if (space1 == std::string::npos || space2 == space1) break;
    request.method = requestLine.substr(0, space1);
    request.path = requestLine.substr(space1 + 1, space2 - space1 - 1);
    size_t at = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
    while (at < head.size()) {
      size_t end = head.find("\r\n", at);
      if (end == std::string::npos) end = head.size();
      std::string line = head.substr(at, end - at);
      size_t colon = line.find(':');
      if (colon != std::string::npos) {
        size_t start = line.find_first_not_of(' ', colon + 1);
        // Names are lowercased so that the content-length lookup below matches any spelling; a
        // repeated header keeps its last value.
        request.headers[Corvanta::String::ToLower(line.substr(0, colon))] =
            start == std::string::npos ? "" : line.substr(start);
      }
      at = end + 2;
    }
    size_t length = 0;
    if (auto it = request.headers.find("content-length"); it != request.headers.end())
      length = static_cast<size_t>(std::strtoull(it->second.c_str(), nullptr, 10));
    if (length > kMaxBody) break;
    while (data.size() < length) {
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) {
        ::close(fd);
        return;
      }
      data.append(buffer, static_cast<size_t>(n));
    }
    request.body = data.substr(0, length);
    data.erase(0, length);

    if (peer->Options().http == "stall" && request.path != "/agent") {
      // Takes the request and never answers it.
      while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
      }
      break;
    }
    // With a zero linger time, the close after the loop sends a reset and drops unsent data.
    if (peer->Options().http == "handshake-only" && request.path != "/agent") {
      // Reset instead of an answer: HTTP works for the handshake only.
      linger reset{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      break;
    }
    PeerReply reply = peer->Answer(request, "http");
    if (reply.nothing) break;
    std::string location;
    if (reply.status == 302) location = "Location: " + request.path + "\r\n";
    std::string response = "HTTP/1.1 " + std::to_string(reply.status) + " " + Reason(reply.status) + "\r\n" + location +
                           "Content-Type: application/json\r\nContent-Length: " + std::to_string(reply.body.size()) +
                           "\r\n\r\n" + reply.body;
    if (!SendAll(fd, response)) break;
    // Reached only once the whole response has been handed to the socket; a failed send skips it.
    peer->AfterReply();
  }
  ::close(fd);
}

int PortOf(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  return ntohs(address.sin_port);
}

}  // namespace

int StartHttpFront(AgentPeer* peer) {
  int fd = -1;
  const int wanted = peer->Options().port;
  if (peer->Options().http == "refuse") {
    // A port that was free a moment ago, and that nothing here listens on.
    if (wanted) return wanted;
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int port = 0;
    // Port 0 in the zeroed address lets the kernel pick a free port, which PortOf must read before
    // the socket is closed.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) port = PortOf(fd);
    ::close(fd);
    return port;
  }
  if (!Corvanta::Socket::Listen(static_cast<uint16_t>(wanted), &fd, true, 16, -1, -1, true, false)) return 0;
  int port = PortOf(fd);
  std::thread([peer, fd] {
    for (;;) {
      int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      std::thread(Serve, peer, client).detach();
    }
  }).detach();
  return port;
}

}  // namespace peers::agent
