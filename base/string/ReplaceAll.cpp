/*
 * Copies a text into a bounded buffer while swapping each match of a pattern for a replacement.
 * The loop alternates between the stretch before a match and the replacement, and stops at the
 * first piece that is cut. The returned pointer tells the caller what happened: the source itself
 * when nothing matched, though the buffer then still holds a copy.
 */
#include "base/string/ReplaceAll.h"

#include <cstring>

#include "base/string/Search.h"

namespace Corvanta::String {
namespace {

// Appends up to n characters within the capacity; false when cut.
bool Put(char* destination, size_t size, size_t* used, const char* text, size_t n) {
  // The used count never passes size - 1, so this cannot wrap below zero.
  size_t room = size - 1 - *used;
  size_t take = n < room ? n : room;
  std::memcpy(destination + *used, text, take);
  *used += take;
  destination[*used] = '\0';
  return take == n;
}

}  // namespace

const char* ReplaceAll(const char* source, char* destination, size_t size, const char* pattern, const char* replacement,
                       bool caseSensitive, bool wholeWords) {
  if (!source || !destination || size == 0) return source;
  if (!pattern) pattern = "";
  if (!replacement) replacement = "";
  size_t used = 0;
  destination[0] = '\0';
  const size_t patternLength = std::strlen(pattern);
  const size_t replacementLength = std::strlen(replacement);
  // An empty pattern would never move the search forward.
  if (patternLength == 0) {
    Put(destination, size, &used, source, std::strlen(source));
    return source;
  }

  bool replaced = false;
  const char* rest = source;
  for (;;) {
    const char* hit = wholeWords ? (caseSensitive ? FindWord(rest, pattern) : FindWordNoCase(rest, pattern))
                                 : (caseSensitive ? Find(rest, pattern) : FindNoCase(rest, pattern));
    if (!hit) break;
    replaced = true;
    if (!Put(destination, size, &used, rest, size_t(hit - rest)) ||
        !Put(destination, size, &used, replacement, replacementLength)) {
      return destination;
    }
    // Goes on behind the match in the source, so replacement text is not searched again.
    rest = hit + patternLength;
  }
  Put(destination, size, &used, rest, std::strlen(rest));
  return replaced ? destination : source;
}

}  // namespace Corvanta::String
