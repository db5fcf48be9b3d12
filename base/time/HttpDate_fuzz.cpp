#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/time/Time.h"

// Any text, in a block of exactly its size: parsing must stay inside it.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<char> text(data, data + size);
  text.push_back('\0');
  Corvanta::Time t = Corvanta::Time::ParseHttpDate(text.data());
  char formatted[40];
  Corvanta::Time::FormatHttpDate(t, formatted, sizeof formatted);
  return 0;
}
