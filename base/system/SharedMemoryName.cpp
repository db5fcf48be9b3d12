/*
 * Turns a path and a number into a fixed-length segment name, so that processes spelling the path
 * with other ASCII case or separators still meet.
 */
#include "base/system/SharedMemory.h"

#include "base/hash/Hex.h"
#include "base/hash/MD5.h"
#include "base/string/Path.h"
#include "base/string/Search.h"

#include <cstdio>
#include <cstring>

namespace Corvanta {

bool SharedMemory::MakeName(const char* path, int number, char name[kNameSize]) {
  constexpr size_t kPathMax = 1024;
  char lowered[kPathMax] = {};
  if (path) {
    size_t i = 0;
    // Stops at 1023 characters to leave room for the terminator.
    for (; path[i] && i < kPathMax - 1; ++i) lowered[i] = String::LowerAscii(path[i]);
    lowered[i] = '\0';
  }
  char normal[kPathMax];
  Path::NormalizeSeparators(lowered, normal, sizeof normal);
  for (char* p = normal; *p; ++p) {
    if (*p == '\\') *p = '/';
  }
  // Formatted with room to spare, then cut to the 1024-byte bound.
  char text[kPathMax + 16];
  std::snprintf(text, sizeof text, "%s%d", normal, number);
  text[kPathMax - 1] = '\0';
  uint8_t digest[16];
  Hash::MD5String(digest, text);
  for (int i = 0; i < 16; ++i) {
    // The high half comes first: byte 0x38 gives "38". The second call passes the whole byte and
    // relies on HexDigit using its low four bits.
    name[2 * i] = Hash::HexDigit(digest[i] >> 4);
    name[2 * i + 1] = Hash::HexDigit(digest[i]);
  }
  name[32] = '\0';
  return true;
}

}  // namespace Corvanta
