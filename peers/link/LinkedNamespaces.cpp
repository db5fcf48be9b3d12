/*
 * Builds two network namespaces joined only by descriptors to their TUN devices. For each side, a
 * forked child unshares its network, opens the device's queues, configures it with `ip`, and
 * passes the descriptors back over a socket pair. The parent itself never changes namespace, and
 * it owns what it receives until the destructor closes it. Drop counts are read the same way, by a
 * short-lived child that enters the namespace and reports through a pipe.
 */
#include "peers/link/LinkedNamespaces.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sched.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

extern char** environ;

namespace peers {
namespace {

// Both sides use the same name without a clash, as device names are per namespace.
constexpr char kDevice[] = "qhlink0";

std::string Errno(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Runs `ip` with the arguments, never through a shell; "" or the failure.
std::string Ip(const std::vector<std::string>& arguments) {
  std::vector<std::string> all = {"ip"};
  all.insert(all.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  // Pointers are taken only once `all` is complete, since growing it could move the strings.
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  // posix_spawnp returns its error number instead of setting errno, hence strerror(rc) and not
  // Errno.
  if (int rc = ::posix_spawnp(&pid, "ip", nullptr, nullptr, argv.data(), environ); rc != 0)
    return std::string("cannot run ip: ") + std::strerror(rc);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  std::string line;
  for (const std::string& a : all) line += (line.empty() ? "" : " ") + a;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? "" : "'" + line + "' failed";
}

// In the forked child: a namespace of its own with the device set up.
std::string Configure(const std::vector<std::string>& own, const std::vector<std::string>& peers,
                      const LinkedNamespaces::Options& options, std::vector<int>* devices, int* ns) {
  // Must come first: the TUN device is created in the namespace current at its open, and the `ip`
  // processes inherit it.
  if (::unshare(CLONE_NEWNET) != 0) return Errno("unshare of the network namespace");
  // Each open with the device's name attaches one more queue.
  for (int q = 0; q < options.queues; ++q) {
    const int device = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (device < 0) return Errno("open /dev/net/tun");
    devices->push_back(device);
    ifreq request{};
    // IFF_NO_PI leaves bare IP packets, without a header in front. Attaching a second queue needs
    // IFF_MULTI_QUEUE on all of them.
    request.ifr_flags = IFF_TUN | IFF_NO_PI | (options.queues > 1 ? IFF_MULTI_QUEUE : 0);
    std::strncpy(request.ifr_name, kDevice, IFNAMSIZ - 1);
    if (::ioctl(device, TUNSETIFF, &request) != 0) return Errno("TUNSETIFF");
  }
  *ns = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  if (*ns < 0) return Errno("open /proc/self/ns/net");
  std::string why = Ip({"link", "set", "lo", "up"});
  // From here a step runs only while `why` is empty, so the first failure is the one returned. The
  // device comes up before the routes, which the kernel refuses on a link that is down.
  if (why.empty())
    why = Ip({"link", "set", "dev", kDevice, "mtu", std::to_string(options.mtu), "txqueuelen",
              std::to_string(options.deviceRing), "up"});
  for (const std::string& a : own)
    if (why.empty()) why = Ip({"addr", "add", a + "/32", "dev", kDevice});
  // A /32 address brings no subnet with it, so every peer needs a route of its own.
  for (const std::string& p : peers)
    if (why.empty()) why = Ip({"route", "add", p + "/32", "dev", kDevice});
  return why;
}

// The child's answer: a reason (empty on success) and, on success, the
// namespace and the device's queues.
void SendAnswer(int socket, const std::string& why, const std::vector<int>& devices, int ns) {
  msghdr message{};
  // The terminating zero is sent too: success is then a message of one byte, distinct from the
  // zero bytes of a closed socket.
  iovec part{const_cast<char*>(why.empty() ? "" : why.c_str()), why.size() + 1};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  // The namespace goes first, then the queues in order; ReceiveAnswer splits them by position.
  std::vector<int> fds{ns};
  fds.insert(fds.end(), devices.begin(), devices.end());
  alignas(cmsghdr) char control[CMSG_SPACE(LinkedNamespaces::kMaxQueues * sizeof(int) + sizeof(int))] = {};
  if (why.empty()) {
    message.msg_control = control;
    // CMSG_SPACE counts the padding after the data, while CMSG_LEN below does not.
    message.msg_controllen = CMSG_SPACE(fds.size() * sizeof(int));
    cmsghdr* c = CMSG_FIRSTHDR(&message);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(fds.size() * sizeof(int));
    std::memcpy(CMSG_DATA(c), fds.data(), fds.size() * sizeof(int));
  }
  (void)::sendmsg(socket, &message, 0);
}

bool ReceiveAnswer(int socket, size_t queues, std::vector<int>* devices, int* ns, std::string* error) {
  char text[512] = {};
  msghdr message{};
  // One byte is held back so that a reason cut at 511 bytes still ends in a zero.
  iovec part{text, sizeof text - 1};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(LinkedNamespaces::kMaxQueues * sizeof(int) + sizeof(int))] = {};
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  // Close-on-exec does not travel with a passed descriptor, so it is set again on receipt.
  const ssize_t n = ::recvmsg(socket, &message, MSG_CMSG_CLOEXEC);
  if (n <= 0) {
    *error = "the namespace's maker ended without an answer";
    return false;
  }
  if (text[0]) {
    *error = text;
    return false;
  }
  cmsghdr* c = CMSG_FIRSTHDR(&message);
  // The count must match exactly: 4 queues mean 5 descriptors, 20 bytes of data with 4-byte ints.
  if (!c || c->cmsg_type != SCM_RIGHTS || c->cmsg_len != CMSG_LEN((queues + 1) * sizeof(int))) {
    *error = "the namespace's maker sent no descriptors";
    return false;
  }
  std::vector<int> fds(queues + 1);
  std::memcpy(fds.data(), CMSG_DATA(c), fds.size() * sizeof(int));
  *ns = fds[0];
  devices->assign(fds.begin() + 1, fds.end());
  return true;
}

}  // namespace

bool LinkedNamespaces::MakeSide(const std::vector<std::string>& own, const std::vector<std::string>& peers,
                                const Options& options, Side* side, std::string* error) {
  int pair[2];
  // Sequenced packets: a child that dies without an answer ends the wait.
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
    *error = Errno("socketpair");
    return false;
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    *error = Errno("fork");
    ::close(pair[0]);
    ::close(pair[1]);
    return false;
  }
  // The child leaves by _exit, so it neither runs the parent's exit handlers nor flushes its
  // copied stdio buffers.
  if (pid == 0) {
    ::close(pair[0]);
    std::vector<int> devices;
    int ns = -1;
    const std::string why = Configure(own, peers, options, &devices, &ns);
    SendAnswer(pair[1], why, devices, ns);
    ::_exit(0);
  }
  ::close(pair[1]);
  // The parent's copy of the child's end is closed by now; otherwise a child's death would not end
  // this wait.
  const bool ok = ReceiveAnswer(pair[0], size_t(options.queues), &side->devices, &side->ns, error);
  ::close(pair[0]);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  return ok;
}

std::unique_ptr<LinkedNamespaces> LinkedNamespaces::Create(const Options& options, std::string* error) {
  // Checked before any fork, as the control buffers have room for kMaxQueues descriptors and the
  // namespace, no more.
  if (options.queues < 1 || options.queues > kMaxQueues) {
    *error = "a device has 1 to " + std::to_string(kMaxQueues) + " queues";
    return nullptr;
  }
  std::unique_ptr<LinkedNamespaces> made(new LinkedNamespaces);
  // The address lists swap roles between the calls: what one side owns, the other routes to. If
  // the second call fails, `made` closes the first side's descriptors.
  if (!MakeSide(options.serverAddresses, {options.clientAddress}, options, &made->server_, error) ||
      !MakeSide({options.clientAddress}, options.serverAddresses, options, &made->client_, error))
    return nullptr;
  return made;
}

// A TUN device that is not persistent goes with its last queue, and a namespace with its last
// descriptor once no process is in it.
LinkedNamespaces::~LinkedNamespaces() {
  for (Side* s : {&server_, &client_}) {
    for (int device : s->devices) ::close(device);
    if (s->ns >= 0) ::close(s->ns);
  }
}

// Forks once per side because setns would move the calling thread itself. A side whose pipe or
// fork fails adds nothing to the sum.
uint64_t LinkedNamespaces::DeviceDrops() const {
  uint64_t sum = 0;
  for (const Side* s : {&server_, &client_}) {
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0) continue;
    const pid_t pid = ::fork();
    if (pid == 0) {
      // /proc/self/net shows the namespace of the process reading it.
      uint64_t drops = 0;
      if (::setns(s->ns, CLONE_NEWNET) == 0) {
        std::ifstream in("/proc/self/net/dev");
        for (std::string line; std::getline(in, line);) {
          const size_t colon = line.find(':');
          // The name is searched for within the part before the colon, as the kernel pads it with
          // spaces.
          if (colon == std::string::npos || line.substr(0, colon).find(kDevice) == std::string::npos) continue;
          // Receive: bytes packets errs drop fifo frame compressed multicast; then send: bytes packets errs drop.
          std::istringstream fields(line.substr(colon + 1));
          uint64_t v = 0;
          // Each field overwrites the last, so after 12 (8 received, then 4 sent) `drops` holds
          // the send side's drop count: packets the kernel routed to the device that found its
          // queue full.
          for (int i = 0; i < 12 && fields >> v; ++i) drops = v;
        }
      }
      (void)!::write(pipe[1], &drops, sizeof drops);
      ::_exit(0);
    }
    ::close(pipe[1]);
    uint64_t drops = 0;
    if (pid > 0 && ::read(pipe[0], &drops, sizeof drops) == sizeof drops) sum += drops;
    ::close(pipe[0]);
    if (pid > 0)
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
  }
  return sum;
}

bool EnterNamespace(int ns, std::string* error) {
  // CLONE_NEWNET makes the call fail if `ns` refers to another kind of namespace.
  if (::setns(ns, CLONE_NEWNET) == 0) return true;
  *error = Errno("setns");
  return false;
}

}  // namespace peers
