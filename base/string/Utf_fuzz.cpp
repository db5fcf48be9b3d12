#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/string/Ellipsize.h"
#include "base/string/Utf.h"
#include "base/string/Wildcard.h"

using namespace Corvanta::String;

// Arbitrary bytes as UTF-8 and as UTF-16, with and without a count; every
// conversion must stay within its source and its destination.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<char> bytes(data, data + size);
  char16_t wide[64];
  Utf8ToUtf16(wide, 64, bytes.data(), ptrdiff_t(size), nullptr, nullptr);
  Utf8ToUtf16Length(bytes.data(), ptrdiff_t(size), nullptr);
  size_t count;
  Utf8CharCount(bytes.data(), size, &count);

  std::vector<char16_t> units(size / 2);
  if (!units.empty()) std::memcpy(units.data(), data, units.size() * 2);
  char narrow[96];
  Utf16ToUtf8(narrow, sizeof narrow, units.data(), ptrdiff_t(units.size()), nullptr, nullptr);
  Utf16ToUtf8Length(units.data(), ptrdiff_t(units.size()), nullptr);

  bytes.push_back('\0');
  Utf8ToUtf16(wide, 64, bytes.data(), -1, nullptr, nullptr);
  for (const char* cursor = bytes.data(); *cursor;) DecodeUtf8(&cursor);
  char shortened[32];
  EllipsizeMiddle(bytes.data(), shortened, sizeof shortened, 9);

  // The first half as a wildcard pattern against the second (kept short:
  // matching is exponential in the number of stars by design).
  if (size <= 64) {
    std::vector<char> pattern(bytes.begin(), bytes.begin() + size / 2);
    pattern.push_back('\0');
    WildcardMatch(bytes.data() + size / 2, pattern.data());
  }
  return 0;
}
