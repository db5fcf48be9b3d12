// Any text either parses or gives an empty URL; formatting never writes past
// its capacity and measures what it writes.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "contrib/qhl_url/URL.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  qhl::URL url = qhl::URL::FromCString(text.c_str());
  for (uint32_t mask : {127u, 63u, 48u, 268u, 13u, 15u, 4u}) {
    size_t length = url.Format(nullptr, 0, mask);
    std::vector<char> exact(length + 1);
    if (url.Format(exact.data(), exact.size(), mask) != length || std::strlen(exact.data()) > length) __builtin_trap();
    char small[7];
    url.Format(small, sizeof small, mask);
  }
  qhl::URL copy = url;
  if (!copy.Equals(url)) __builtin_trap();
  copy.Combine(qhl::URL::FromCString("http://h/p?q=1"));
  copy.AppendPath(text.c_str());
  int value;
  url.GetQueryInt(text.c_str(), &value, 0);
  return 0;
}
