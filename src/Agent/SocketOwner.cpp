#include "src/Agent/SocketOwner.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <string>

namespace Agent {
namespace {

constexpr unsigned kListen = 0x0A;
constexpr unsigned kLoopbackV4 = 0x0100007F;  // 127.0.0.1 as the table prints it
// 127.0.0.1 as an IPv4-mapped address in the IPv6 table.
constexpr const char kLoopbackMapped[] = "0000000000000000FFFF00000100007F";
constexpr const char kAnyV6[] = "00000000000000000000000000000000";

struct Row {
  std::string local;  // address in the table's hex
  unsigned localPort = 0;
  std::string remote;
  unsigned remotePort = 0;
  unsigned state = 0;
  unsigned uid = 0;
  unsigned long inode = 0;
};

// Calls visit for each row of /proc/net/tcp and /proc/net/tcp6 until it returns true.
bool FindRow(const std::function<bool(const Row&)>& visit) {
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // column titles
    while (std::getline(in, line)) {
      // "sl: local:port remote:port st tx:rx tr:when retrnsmt uid timeout inode"
      char local[40], remote[40];
      Row row;
      if (std::sscanf(line.c_str(), " %*d: %39[0-9A-F]:%4X %39[0-9A-F]:%4X %2X %*s %*s %*s %u %*u %lu", local,
                      &row.localPort, remote, &row.remotePort, &row.state, &row.uid, &row.inode) != 7)
        continue;
      row.local = local;
      row.remote = remote;
      if (visit(row)) return true;
    }
  }
  return false;
}

bool IsLoopback(const std::string& address) {
  return address == kLoopbackMapped || (address.size() == 8 && std::stoul(address, nullptr, 16) == kLoopbackV4);
}

bool IsLoopbackOrAny(const std::string& address) {
  return IsLoopback(address) || address == "00000000" || address == kAnyV6;
}

bool FindListener(int port, Row* found) {
  return FindRow([&](const Row& row) {
    if (row.state != kListen || static_cast<int>(row.localPort) != port || !IsLoopbackOrAny(row.local)) return false;
    *found = row;
    return true;
  });
}

}  // namespace

bool ListenerUid(int port, uid_t* uid) {
  Row row;
  if (port <= 0 || !FindListener(port, &row)) return false;
  *uid = static_cast<uid_t>(row.uid);
  return true;
}

unsigned long ListenerInode(int port) {
  Row row;
  return port > 0 && FindListener(port, &row) ? row.inode : 0;
}

bool ConnectedPeerUid(int localPort, int peerPort, uid_t* uid) {
  if (localPort <= 0 || peerPort <= 0) return false;
  // The far end's own row: its local side is the peer's port, its remote
  // side ours. It carries its owner's uid before it is even accepted.
  return FindRow([&](const Row& row) {
    if (row.state == kListen || static_cast<int>(row.localPort) != peerPort ||
        static_cast<int>(row.remotePort) != localPort || !IsLoopback(row.local) || !IsLoopback(row.remote))
      return false;
    *uid = static_cast<uid_t>(row.uid);
    return true;
  });
}

uid_t AgentUser() { return ::geteuid(); }

}  // namespace Agent
