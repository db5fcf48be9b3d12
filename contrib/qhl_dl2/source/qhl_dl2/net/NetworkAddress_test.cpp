/*
 * Checks the text and socket-address conversions of NetworkAddress against literal values, along
 * with the names of address types and errors. V4 and V6 build expected addresses byte by byte
 * without going through Parse, so an error in parsing can't hide in the expectation. Tables of
 * cases drive formatting and parsing, and Text turns an address into a string both for comparison
 * and for failure messages. Cases that need a real interface look up "lo" first and are skipped
 * where the system has none.
 */
#include "qhl_dl2/net/NetworkAddress.h"

#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>

#include <string>

#include "qhl_dl2/net/NetworkError.h"

namespace qhl {
namespace {

// Stores each group high byte first, the network order the address field uses: 0x2001 becomes the
// bytes 0x20, 0x01. Groups left out at the end stay zero, and the list must not exceed eight
// groups, which fill the 16 bytes.
NetworkAddress V6(std::initializer_list<uint16_t> groups, uint32_t port = 0, uint32_t scope = 0) {
  NetworkAddress a;
  a.type = NET_ADDR_INET6;
  int i = 0;
  for (uint16_t g : groups) {
    a.address[2 * i] = static_cast<uint8_t>(g >> 8);
    a.address[2 * i + 1] = static_cast<uint8_t>(g);
    ++i;
  }
  a.port = port;
  a.scope = scope;
  return a;
}

// Sets the first four bytes; the other twelve stay zero from the default initializer, and equality
// ignores them for IPv4.
NetworkAddress V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint32_t port = 0) {
  NetworkAddress x;
  x.type = NET_ADDR_INET4;
  x.address[0] = a, x.address[1] = b, x.address[2] = c, x.address[3] = d;
  x.port = port;
  return x;
}

// The returned string copies the characters before the local buffer goes out of scope.
std::string Text(const NetworkAddress& a) {
  char buffer[kNetworkAddressTextSize];
  return a.Format(buffer, sizeof buffer);
}

TEST(NetworkAddressTest, FormatsBothFamilies) {
  struct Case {
    NetworkAddress address;
    const char* text;
  } cases[] = {
      {V4(10, 0, 0, 1, 443), "10.0.0.1:443"},
      {V4(10, 0, 0, 1), "10.0.0.1"},
      {V6({0, 0, 0, 0, 0, 0, 0, 1}, 80), "[::1]:80"},
      {V6({0, 0, 0, 0, 0, 0, 0, 0}), "[::]"},
      {V6({0x2001, 0xdb8, 0, 0, 1, 0, 0, 1}), "[2001:db8::1:0:0:1]"},     // first of equal runs
      {V6({0x2001, 0xdb8, 0, 1, 0, 1, 0, 1}), "[2001:db8:0:1:0:1:0:1]"},  // single zeros stay
      {V6({0xfe80, 0, 0, 0, 0, 0, 0, 0}), "[fe80::]"},
      {V6({0, 0, 0, 0, 0, 0xffff, 0x0102, 0x0304}), "[::ffff:102:304]"},
      {V6({0xABCD, 0x0DEF, 1, 2, 3, 4, 5, 6}), "[abcd:def:1:2:3:4:5:6]"},
      {NetworkAddress{}, "NET_ADDR_NONE"},
  };
  for (const Case& c : cases) EXPECT_EQ(Text(c.address), c.text);
}

TEST(NetworkAddressTest, FormatTruncatesAndTerminates) {
  char small[6];
  EXPECT_STREQ(V4(10, 0, 0, 1, 443).Format(small, sizeof small), "10.0.");
}

TEST(NetworkAddressTest, ScopeNamesTheInterfaceOrItsIndex) {
  unsigned loopback = if_nametoindex("lo");
  if (loopback != 0) {
    EXPECT_EQ(Text(V6({0xfe80, 0, 0, 0, 0, 0, 0, 1}, 0, loopback)), "[fe80::1@lo]");
  }
  // Relies on no interface having index 99999; the number then stands in place of the name, and
  // the port still follows the bracket.
  EXPECT_EQ(Text(V6({0xfe80, 0, 0, 0, 0, 0, 0, 1}, 8, 99999)), "[fe80::1@99999]:8");
}

struct ParseCase {
  const char* text;
  NetworkAddress expected;  // type NONE: the parse fails
};

TEST(NetworkAddressTest, ParsesAllOrNothing) {
  const ParseCase cases[] = {
      {"127.0.0.1", V4(127, 0, 0, 1)},
      {"127.0.0.1:8080", V4(127, 0, 0, 1, 8080)},
      {"255.255.255.255:65535 \t\r\n", V4(255, 255, 255, 255, 65535)},
      {"::1", V6({0, 0, 0, 0, 0, 0, 0, 1})},
      {"[::1]:80", V6({0, 0, 0, 0, 0, 0, 0, 1}, 80)},
      {"::", V6({0, 0, 0, 0, 0, 0, 0, 0})},
      {"1::", V6({1, 0, 0, 0, 0, 0, 0, 0})},
      {"FE80:0:0:0:0:0:0:1", V6({0xfe80, 0, 0, 0, 0, 0, 0, 1})},
      {"1:2:3:4:5:6:7::", V6({1, 2, 3, 4, 5, 6, 7, 0})},
      {"::ffff:1.2.3.4", V6({0, 0, 0, 0, 0, 0xffff, 0x0102, 0x0304})},
      {"1:2:3:4:5:6:1.2.3.4", V6({1, 2, 3, 4, 5, 6, 0x0102, 0x0304})},
      {"[2001:db8::1]:443", V6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 1}, 443)},
      // failures
      {"1.2.3.4.5", {}},
      {"1.2.3", {}},
      {"256.0.0.1", {}},
      {"1.2.3.4:65536", {}},
      {"1.2.3.4:", {}},
      {"1.2.3.4 x", {}},
      {"example.com", {}},
      {"a.b.c.d", {}},
      {"1:::2", {}},
      {"1::2::3", {}},
      {"1:2:3:4:5:6:7", {}},
      {"1:2:3:4:5:6:7:8:9", {}},
      {"12345::1", {}},
      {"[::1", {}},
      {"::1]", {}},
      {"1:2:3:4:5:6:7:8::", {}},
      {"", {}},
  };
  for (const ParseCase& c : cases) {
    NetworkAddress parsed = NetworkAddress::Parse(c.text);
    EXPECT_TRUE(parsed == c.expected) << "'" << c.text << "' gave " << Text(parsed);
  }
}

TEST(NetworkAddressTest, ParsesAnInterfaceSuffixIntoTheScope) {
  unsigned loopback = if_nametoindex("lo");
  if (loopback != 0) {
    NetworkAddress a = NetworkAddress::Parse("[fe80::1@lo]:8080");
    EXPECT_TRUE(a == V6({0xfe80, 0, 0, 0, 0, 0, 0, 1}, 8080, loopback)) << Text(a);
  }
  // An unknown interface leaves the scope 0 (with a warning); the address stands.
  NetworkAddress unknown = NetworkAddress::Parse("[fe80::1@nosuchif0]:80");
  EXPECT_TRUE(unknown == V6({0xfe80, 0, 0, 0, 0, 0, 0, 1}, 80)) << Text(unknown);
  // The name has 19 characters, more than the 15 a Linux interface name can hold. That fails the
  // whole parse, unlike the unknown but short enough name above.
  EXPECT_EQ(NetworkAddress::Parse("[fe80::1@waytoolonginterface]").type, NET_ADDR_NONE);
}

TEST(NetworkAddressTest, SocketAddressRoundTrip) {
  // Both ports differ when their bytes are swapped, and the IPv6 case has a nonzero scope, so a
  // lost field or wrong byte order shows up in the comparison.
  for (const NetworkAddress& a : {V4(192, 0, 2, 7, 443), V6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 9}, 8443, 3)}) {
    sockaddr_storage sa;
    socklen_t length;
    ASSERT_TRUE(a.ToSockAddr(&sa, &length));
    EXPECT_EQ(length, a.type == NET_ADDR_INET4 ? 16u : 28u);
    NetworkAddress back;
    ASSERT_TRUE(NetworkAddress::FromSockAddr(reinterpret_cast<sockaddr*>(&sa), length, &back));
    EXPECT_TRUE(back == a) << Text(back);
    // One byte less than the family's structure must be refused, even though the storage behind
    // the pointer is large enough.
    EXPECT_FALSE(NetworkAddress::FromSockAddr(reinterpret_cast<sockaddr*>(&sa), length - 1, &back));
  }
  sockaddr_storage sa;
  socklen_t length;
  // An empty address has no socket family to convert to.
  EXPECT_FALSE(NetworkAddress{}.ToSockAddr(&sa, &length));
}

TEST(NetworkAddressTest, NamesOfTypesAndErrors) {
  EXPECT_STREQ(NetworkAddressTypeToString(NET_ADDR_INET6), "NET_ADDR_INET6");
  // 3 is the first value past NET_ADDR_INET6, just as 18 below is the first past
  // NET_ERR_NOT_FOUND.
  EXPECT_STREQ(NetworkAddressTypeToString(static_cast<NetworkAddressType>(3)), "NET_ADD_<unknown>");
  EXPECT_STREQ(NetworkErrorToString(NET_OK), "NET_OK");
  EXPECT_STREQ(NetworkErrorToString(static_cast<NetworkError>(17)), "NET_ERR_NOT_FOUND");
  EXPECT_STREQ(NetworkErrorToString(static_cast<NetworkError>(18)), "NET_ERR_<unknown>");
}

}  // namespace
}  // namespace qhl
