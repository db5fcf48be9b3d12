#include <cstddef>
#include <cstdint>
#include <string>

#include "src/ui/LocalizedStrings.h"

// Any bytes as the string table: either refused or readable, never a read
// outside them.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Bootstrapper::LocalizedStrings table(std::string(reinterpret_cast<const char*>(data), size), {"de-DE"},
                                       [](const std::string&) { return false; });
  for (const std::string& code : table.LocaleCodes()) {
    table.Select(code);
    (void)table.Text("Bytes");
    (void)table.ByteSize(123456, false);
    (void)table.FontFamily(code);
  }
  return 0;
}
