#include "base/string/Ellipsize.h"

#include <cstring>
#include <vector>

#include "base/string/Utf.h"

namespace Corvanta::String {
namespace {

// Byte length of the code point starting at s (1 for an invalid byte).
size_t CodePointBytes(const char* s) {
  const char* cursor = s;
  DecodeUtf8(&cursor);
  size_t n = size_t(cursor - s);
  return n ? n : 1;
}

// Appends whole code points of [from, to) while they fit below size.
void PutWhole(char* destination, size_t size, size_t* used, const char* from, const char* to) {
  while (from < to) {
    size_t n = CodePointBytes(from);
    if (*used + n > size - 1) return;
    std::memcpy(destination + *used, from, n);
    *used += n;
    from += n;
  }
}

}  // namespace

char* EllipsizeMiddle(const char* source, char* destination, size_t size, size_t max) {
  if (!source || !destination || size == 0 || size < max || max < 3) return nullptr;
  std::vector<const char*> starts;
  for (const char* p = source; *p; p += CodePointBytes(p)) starts.push_back(p);
  const char* end = source + std::strlen(source);
  size_t used = 0;
  if (starts.size() <= max) {
    PutWhole(destination, size, &used, source, end);
  } else {
    size_t kept = max - 3;
    size_t front = kept / 2, back = kept - front;
    PutWhole(destination, size, &used, source, starts[front]);
    static constexpr char kDots[] = "...";
    PutWhole(destination, size, &used, kDots, kDots + 3);
    PutWhole(destination, size, &used, starts[starts.size() - back], end);
  }
  destination[used] = '\0';
  return destination;
}

}  // namespace Corvanta::String
