// Folding arbitrary paths must stay within the caller's buffer and leave
// only forward separators.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/file/File.h"

// The first byte picks the capacity, from 1 to 96 (200 gives 1 + 200 % 96 = 9); the rest, up to
// its first zero byte, becomes a path under the root.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const int32_t capacity = 1 + data[0] % 96;
  std::string path(reinterpret_cast<const char*>(data + 1), size - 1);
  path = "/" + path.substr(0, path.find('\0'));

  char out[96 + 8];
  // Bytes from capacity on must still be 'G' afterwards, even when the call fails.
  std::memset(out, 'G', sizeof out);
  const bool ok = Corvanta::File::GetAbsolutePath(path.c_str(), out, capacity, false);
  for (size_t i = static_cast<size_t>(capacity); i < sizeof out; ++i)
    if (out[i] != 'G') std::abort();
  if (ok) {
    if (std::strlen(out) >= static_cast<size_t>(capacity) || std::strchr(out, '\\')) std::abort();
  }
  return 0;
}
