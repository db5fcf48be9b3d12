#pragma once
// qhl::NetworkAddress: an IPv4 or IPv6 endpoint, a plain value copied freely.

#include <sys/socket.h>

#include <cstdint>
#include <cstring>

namespace crv::log {
class Record;
}

namespace qhl {

enum NetworkAddressType : uint32_t {
  NET_ADDR_NONE = 0,
  NET_ADDR_INET4 = 1,
  NET_ADDR_INET6 = 2,
};

// The type's name, "NET_ADD_<unknown>" for any other value.
const char* NetworkAddressTypeToString(NetworkAddressType type);

struct NetworkAddress {
  NetworkAddressType type = NET_ADDR_NONE;
  // Network order. IPv4 uses the first four bytes (a.b.c.d as a, b, c, d).
  uint8_t address[16] = {};
  uint32_t port = 0;   // host order, 0 = none
  uint32_t scope = 0;  // IPv6 interface index, 0 = none

  // The text form ("10.0.0.1:443", "[::1]:80", "[fe80::1@eth0]"), truncated to
  // `size` and always terminated. Returns `buffer`.
  char* Format(char* buffer, size_t size) const;
  // The address a text denotes, or the empty address; all or nothing.
  static NetworkAddress Parse(const char* text);

  // Adds the text form to a log record as its next string argument.
  static void AddToLog(crv::log::Record& record, const NetworkAddress& address);

  // Socket-address conversion for the two address types (16 or 28 bytes).
  bool ToSockAddr(sockaddr_storage* out, socklen_t* length) const;
  // Fails for other families and for lengths below the family's structure.
  static bool FromSockAddr(const sockaddr* in, socklen_t length, NetworkAddress* out);

  bool operator==(const NetworkAddress& other) const {
    if (type != other.type || port != other.port || scope != other.scope) return false;
    size_t n = type == NET_ADDR_INET4 ? 4 : 16;
    return std::memcmp(address, other.address, n) == 0;
  }
};

// Buffer size the stack uses for a formatted address.
constexpr size_t kNetworkAddressTextSize = 256;

}  // namespace qhl
