/*
 * Converts network addresses between text, the byte form in NetworkAddress and the system's socket
 * structures. Parse counts dots and colons to choose the IPv4 or IPv6 reader; both fill a local
 * address and copy it out only when the whole text fits. The small parsers take the text position
 * by reference and advance it, so each continues where the last one stopped. Address bytes are
 * held in network order, while the port is a plain number converted at the socket boundary.
 */
#include "qhl_dl2/net/NetworkAddress.h"

#include <net/if.h>
#include <netinet/in.h>

#include <cstdio>
#include <string>

#include "base/log/crv/Record.h"
#include "qhl_dl2/shared/internal/Log.h"

namespace qhl {

namespace {

constexpr size_t kMaxInterfaceName = 16;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Gives -1 for anything but a hex digit, including the terminating null, so loops on it stop at
// the end of the text.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// A decimal number of at most `limit`, at least one digit.
bool ParseNumber(const char*& p, uint32_t limit, uint32_t* value) {
  // The limit is tested after each digit, so v stays far below 64 bits however long the number is.
  // On failure the position may already have moved.
  if (!IsDigit(*p)) return false;
  uint64_t v = 0;
  while (IsDigit(*p)) {
    v = v * 10 + static_cast<uint64_t>(*p - '0');
    if (v > limit) return false;
    ++p;
  }
  *value = static_cast<uint32_t>(v);
  return true;
}

// Four numbers of at most 255 with single dots between them; what follows the last one is left for
// the caller to judge.
bool ParseDottedQuad(const char*& p, uint8_t out[4]) {
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      if (*p != '.') return false;
      ++p;
    }
    uint32_t v;
    if (!ParseNumber(p, 255, &v)) return false;
    out[i] = static_cast<uint8_t>(v);
  }
  return true;
}

// Optional ":port", then nothing but white space.
bool ParseTail(const char* p, uint32_t* port) {
  if (*p == ':') {
    ++p;
    if (!ParseNumber(p, 65535, port)) return false;
  }
  while (IsSpace(*p)) ++p;
  return *p == '\0';
}

bool StartsDottedQuad(const char* p) {
  while (IsDigit(*p)) ++p;
  return *p == '.';
}

bool ParseIPv6(const char* p, NetworkAddress* out) {
  bool bracketed = *p == '[';
  if (bracketed) ++p;
  uint16_t head[8], tail[8];
  int nHead = 0, nTail = 0;
  bool compressed = false;
  bool dotted = false;
  uint8_t quad[4] = {};
  if (p[0] == ':' && p[1] == ':') {
    compressed = true;
    p += 2;
    if (*p == ':') return false;
  }
  for (;;) {
    if (compressed && HexValue(*p) < 0) break;  // "::" may end the groups
    // Keeps the writes to head and tail within their eight entries.
    if (nHead + nTail >= 8) return false;
    if (StartsDottedQuad(p)) {
      if (!ParseDottedQuad(p, quad)) return false;
      dotted = true;
      break;
    }
    uint32_t group = 0;
    int digits = 0;
    while (HexValue(*p) >= 0) {
      if (++digits > 4) return false;
      group = group * 16 + static_cast<uint32_t>(HexValue(*p));
      ++p;
    }
    if (digits == 0) return false;
    (compressed ? tail[nTail++] : head[nHead++]) = static_cast<uint16_t>(group);
    if (*p != ':') break;
    // Only one "::" may appear, because two gaps would leave their sizes open; a third colon is
    // refused as well.
    if (p[1] == ':') {
      if (compressed) return false;
      compressed = true;
      p += 2;
      if (*p == ':') return false;
      continue;
    }
    ++p;  // a single colon must be followed by a group
    if (HexValue(*p) < 0) return false;
  }
  int groups = nHead + nTail + (dotted ? 2 : 0);
  // A dotted quad counts as two groups. "::" stands for at least one zero group, so at most 7 may
  // be written out; without it there must be exactly 8.
  if (compressed ? groups > 7 : groups != 8) return false;

  NetworkAddress a;
  a.type = NET_ADDR_INET6;
  uint16_t all[8] = {};
  for (int i = 0; i < nHead; ++i) all[i] = head[i];
  int tailEnd = dotted ? 6 : 8;
  for (int i = 0; i < nTail; ++i) all[tailEnd - nTail + i] = tail[i];
  for (int i = 0; i < 8; ++i) {
    a.address[2 * i] = static_cast<uint8_t>(all[i] >> 8);
    a.address[2 * i + 1] = static_cast<uint8_t>(all[i] & 0xff);
  }
  if (dotted) std::memcpy(a.address + 12, quad, 4);

  // An interface name follows "@" and runs to "]" or the end of the text, so without brackets it
  // takes everything that is left.
  if (*p == '@') {
    ++p;
    const char* name = p;
    while (*p && *p != ']') ++p;
    size_t length = static_cast<size_t>(p - name);
    if (length == 0 || length > kMaxInterfaceName) return false;
    std::string interfaceName(name, length);
    // An unknown interface gives index 0; the address is still accepted, just without a scope.
    a.scope = if_nametoindex(interfaceName.c_str());
    if (a.scope == 0)
      QHL_LOG(LOG_WARNING, "NetworkAddress", "undefined interface name '%s' (ignored)", interfaceName.c_str());
  }
  if (bracketed) {
    if (*p != ']') return false;
    ++p;
  }
  if (!ParseTail(p, &a.port)) return false;
  *out = a;
  return true;
}

bool ParseIPv4(const char* p, NetworkAddress* out) {
  NetworkAddress a;
  a.type = NET_ADDR_INET4;
  if (!ParseDottedQuad(p, a.address)) return false;
  if (!ParseTail(p, &a.port)) return false;
  *out = a;
  return true;
}

// Writes the bracketed form that ParseIPv6 reads, with the scope inside the brackets and the port
// after them. A port or scope of 0 is left out.
void FormatIPv6(const NetworkAddress& a, std::string& text) {
  uint16_t groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = static_cast<uint16_t>(a.address[2 * i] << 8 | a.address[2 * i + 1]);
  // The longest run of two or more zero groups; of equal runs the first.
  int bestStart = -1, bestLength = 1;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    // bestLength starts at 1, so a lone zero group is written as "0"; the strict comparison keeps
    // the first of equal runs.
    if (j - i > bestLength) {
      bestStart = i;
      bestLength = j - i;
    }
    i = j;
  }
  text += '[';
  char hex[8];
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      text += "::";
      // The loop's own ++i completes the jump past the run.
      i += bestLength - 1;
      continue;
    }
    // The "::" already separates the group after it. For 2001:db8:0:0:0:0:0:1 the run starts at 2
    // with length 5, so index 7 gets no colon and the text is [2001:db8::1].
    if (i > 0 && i != bestStart + bestLength) text += ':';
    std::snprintf(hex, sizeof hex, "%x", groups[i]);
    text += hex;
  }
  if (a.scope != 0) {
    char name[IF_NAMESIZE] = {};
    text += '@';
    if (if_indextoname(a.scope, name)) {
      text += name;
    } else {
      QHL_LOG(LOG_WARNING, "NetworkAddress", "unrecognized scope index %d", static_cast<int>(a.scope));
      text += std::to_string(a.scope);
    }
  }
  text += ']';
  if (a.port != 0) text += ":" + std::to_string(a.port);
}

}  // namespace

const char* NetworkAddressTypeToString(NetworkAddressType type) {
  switch (type) {
    case NET_ADDR_NONE:
      return "NET_ADDR_NONE";
    case NET_ADDR_INET4:
      return "NET_ADDR_INET4";
    case NET_ADDR_INET6:
      return "NET_ADDR_INET6";
  }
  return "NET_ADD_<unknown>";
}

// Cuts the text to fit and ends it with a null whenever the buffer has room for one byte. A null
// buffer or zero size is returned untouched.
char* NetworkAddress::Format(char* buffer, size_t size) const {
  if (!buffer || size == 0) return buffer;
  std::string text;
  switch (type) {
    case NET_ADDR_INET4: {
      char quad[32];
      std::snprintf(quad, sizeof quad, "%d.%d.%d.%d", address[0], address[1], address[2], address[3]);
      text = quad;
      if (port != 0) text += ":" + std::to_string(port);
      break;
    }
    case NET_ADDR_INET6:
      FormatIPv6(*this, text);
      break;
    default:
      text = "NET_ADDR_NONE";
      break;
  }
  size_t n = text.size() < size - 1 ? text.size() : size - 1;
  std::memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
  return buffer;
}

void NetworkAddress::AddToLog(crv::log::Record& record, const NetworkAddress& address) {
  char text[kNetworkAddressTextSize];
  record.AddString(address.Format(text, sizeof text));
}

NetworkAddress NetworkAddress::Parse(const char* text) {
  NetworkAddress result;
  if (!text) return result;
  int colons = 0, dots = 0;
  for (const char* p = text; *p; ++p) {
    colons += *p == ':';
    dots += *p == '.';
  }
  if (dots == 3 && colons >= 2) {
    ParseIPv6(text, &result);
  } else if (dots >= 3 && colons <= 1) {
    ParseIPv4(text, &result);
  } else if (dots == 0 && colons >= 2) {
    ParseIPv6(text, &result);
  }
  return result;
}

bool NetworkAddress::ToSockAddr(sockaddr_storage* out, socklen_t* length) const {
  // Clears the whole storage, so padding and fields not set below are zero.
  std::memset(out, 0, sizeof *out);
  if (type == NET_ADDR_INET4) {
    auto* sin = reinterpret_cast<sockaddr_in*>(out);
    sin->sin_family = AF_INET;
    // The port needs conversion to network order; the address bytes are already in it.
    sin->sin_port = htons(static_cast<uint16_t>(port));
    std::memcpy(&sin->sin_addr, address, 4);
    *length = sizeof(sockaddr_in);
    return true;
  }
  if (type == NET_ADDR_INET6) {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(out);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(static_cast<uint16_t>(port));
    sin6->sin6_flowinfo = 0;
    std::memcpy(&sin6->sin6_addr, address, 16);
    sin6->sin6_scope_id = scope;
    *length = sizeof(sockaddr_in6);
    return true;
  }
  *length = 0;
  return false;
}

// The length must cover the structure its family calls for, or the read would run past the input.
// On failure the output is left as it was.
bool NetworkAddress::FromSockAddr(const sockaddr* in, socklen_t length, NetworkAddress* out) {
  if (!in) return false;
  NetworkAddress a;
  if (in->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    // Copying into a local of the right type avoids relying on the alignment of the caller's
    // pointer.
    sockaddr_in sin;
    std::memcpy(&sin, in, sizeof sin);
    a.type = NET_ADDR_INET4;
    std::memcpy(a.address, &sin.sin_addr, 4);
    a.port = ntohs(sin.sin_port);
  } else if (in->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    sockaddr_in6 sin6;
    std::memcpy(&sin6, in, sizeof sin6);
    a.type = NET_ADDR_INET6;
    std::memcpy(a.address, &sin6.sin6_addr, 16);
    a.port = ntohs(sin6.sin6_port);
    a.scope = sin6.sin6_scope_id;
  } else {
    return false;
  }
  *out = a;
  return true;
}

}  // namespace qhl
