#include "peers/netns/PrivateNetwork.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace peers {
namespace {

bool Fail(std::string* error, const std::string& what) {
  if (error) *error = what + ": " + std::strerror(errno);
  return false;
}

bool IsHostName(const std::string& name) {
  if (name.empty() || name.size() > 253) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

bool LoopbackUp(std::string* error) {
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return Fail(error, "socket");
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ::ioctl(s, SIOCGIFFLAGS, &request) == 0;
  if (ok) {
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
    ok = ::ioctl(s, SIOCSIFFLAGS, &request) == 0;
  }
  const int saved = errno;
  ::close(s);
  errno = saved;
  return ok || Fail(error, "bringing up lo");
}

}  // namespace

bool EnterPrivateNetwork(const std::vector<std::string>& loopbackNames, const std::string& hostsFile,
                         std::string* error) {
  std::string hosts = "127.0.0.1 localhost\n::1 localhost\n";
  for (const std::string& name : loopbackNames) {
    // The names come from settings and options: one that could add a line
    // or a second name is refused rather than written.
    if (!IsHostName(name)) {
      if (error) *error = "not a host name: '" + name + "'";
      return false;
    }
    hosts += "127.0.0.1 " + name + "\n";
  }
  {
    std::ofstream out(hostsFile, std::ios::binary | std::ios::trunc);
    out << hosts;
    if (!out.flush()) return Fail(error, "writing " + hostsFile);
  }
  if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return Fail(error, "unshare");
  // As slaves, the mounts made here (the hosts file below) never reach the host's namespace, while an
  // unmount there under a shared mount still reaches the copy here, which would otherwise keep that
  // file system and its device alive until this namespace ends.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0) return Fail(error, "slave mounts");
  if (::mount(hostsFile.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
    return Fail(error, "bind-mounting " + hostsFile + " over /etc/hosts");
  }
  return LoopbackUp(error);
}

bool InPrivateNetwork() {
  const char* flag = std::getenv("QH_PRIVATE_NETWORK");
  return flag && std::strcmp(flag, "1") == 0;
}

}  // namespace peers
