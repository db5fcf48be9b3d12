#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "src/Bootstrapper/ErrorTable.h"

// Any bytes as a stored error table: every text it answers lies inside them.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<unsigned char> bytes(data, data + size);
  Bootstrapper::ErrorTable table(bytes.data(), bytes.size());
  for (const char* locale : {"enUS", "deDE", "xxXX"}) {
    table.SetLocale(locale);
    for (int32_t code : {0, 1, 12, 2501, -1})
      if (const char* text = table.GetMessage(code)) (void)std::strlen(text);
  }
  return 0;
}
