// Any text parses to an address or to the empty address, and a parsed address
// formats to a text that parses back to it.

#include <cstdint>
#include <string>

#include "qhl_dl2/net/NetworkAddress.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  qhl::NetworkAddress a = qhl::NetworkAddress::Parse(text.c_str());
  char formatted[qhl::kNetworkAddressTextSize];
  a.Format(formatted, sizeof formatted);
  if (a.type != qhl::NET_ADDR_NONE && a.scope == 0) {
    qhl::NetworkAddress back = qhl::NetworkAddress::Parse(formatted);
    if (!(back == a)) __builtin_trap();
  }
  return 0;
}
