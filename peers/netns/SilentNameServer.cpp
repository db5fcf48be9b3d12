/*
 * Runs a callback in a forked child whose name lookups go to a bound but unread UDP socket on
 * loopback, and brings its string back through a pipe. The child prepares its namespaces before it
 * calls the callback; the parent meanwhile reads the pipe until end of file or the deadline, then
 * kills and reaps the child and removes the folder.
 */
#include "peers/netns/SilentNameServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "peers/netns/PrivateNetwork.h"

namespace peers {
namespace {

// In the child: the name server, whose socket stays open (and unread) until the child ends.
std::string SilenceNameLookups(const std::string& folder) {
  std::string error;
  // Must come first: it makes the mounts slaves, so the one below stays inside, and brings up the
  // loopback the server binds to.
  if (!EnterPrivateNetwork({}, folder + "/hosts", &error)) return error;
  const std::string resolv = folder + "/resolv.conf";
  std::ofstream(resolv) << "nameserver 127.0.0.1\n";
  if (::mount(resolv.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0)
    return std::string("bind-mounting resolv.conf: ") + std::strerror(errno);
  // Left open on success: with a bound socket the kernel queues each question, whereas a closed
  // port would be reported and end the lookup early.
  const int server = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(53);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (server < 0 || ::bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    return std::string("the name server's socket: ") + std::strerror(errno);
  return "";
}

double Now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

}  // namespace

std::string RunWhereNoNameIsAnswered(const std::function<std::string()>& body, double limitSeconds,
                                     std::string* error) {
  char pattern[] = "/tmp/qh-silent-dns-XXXXXX";
  if (!::mkdtemp(pattern)) return *error = std::string("mkdtemp: ") + std::strerror(errno), "";
  const std::string folder = pattern;
  int fds[2];
  if (::pipe(fds) != 0) return *error = std::string("pipe: ") + std::strerror(errno), "";
  // The child starts with one thread whatever the caller has, as EnterPrivateNetwork requires.
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    const std::string failure = SilenceNameLookups(folder);
    // The first byte tells a result from a failure to set up.
    const std::string reply = failure.empty() ? "+" + body() : "-" + failure;
    ssize_t ignored = ::write(fds[1], reply.data(), reply.size());
    (void)ignored;
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string reply;
  const double end = Now() + limitSeconds;
  for (double left; child > 0 && (left = end - Now()) > 0;) {
    pollfd p{fds[0], POLLIN, 0};
    // The added millisecond rounds up: with 0.0004 s left the wait is 1 ms, not a busy loop of
    // zero waits.
    if (::poll(&p, 1, static_cast<int>(left * 1000) + 1) <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    // Zero is end of file, seen once the child exits, because the parent closed its own write end.
    if (n <= 0) break;
    reply.append(buffer, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  if (child > 0) {
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  }
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  if (child < 0) return *error = std::string("fork: ") + std::strerror(errno), "";
  // Even an empty result arrives as "+", so no bytes at all means no answer.
  if (reply.empty()) return *error = "the child gave no answer in time", "";
  if (reply[0] == '-') return *error = reply.substr(1), "";
  return reply.substr(1);
}

}  // namespace peers
