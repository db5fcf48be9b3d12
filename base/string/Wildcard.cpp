/*
 * Matches a whole text by walking it and the pattern together; at a star it calls itself with the
 * rest of the pattern on successive text positions.
 */
#include "base/string/Wildcard.h"

#include <cstring>
#include <string_view>

#include "base/string/Compare.h"

namespace Corvanta::String {
namespace {

bool SameChar(char t, char p) { return t == p || EqualNoCase(std::string_view(&t, 1), std::string_view(&p, 1)); }

bool Match(const char* t, const char* p) {
  while (*p) {
    if (*p == '*') {
      while (*p == '*') ++p;
      // A star at the end takes whatever is left.
      if (!*p) return true;
      if (*p != '?' && *p != '\\') {
        t = std::strchr(t, *p);
        if (!t) return false;
      }
      for (;; ++t) {
        if (Match(t, p)) return true;
        if (!*t) return false;
      }
    }
    // Pattern remains here, so an ended text fails, and no step below passes its terminator.
    if (!*t) return false;
    if (*p == '?') {
      ++p;
      ++t;
      continue;
    }
    // A trailing backslash stands for itself.
    if (*p == '\\' && p[1]) ++p;
    if (!SameChar(*t, *p)) return false;
    ++p;
    ++t;
  }
  return *t == '\0';
}

}  // namespace

bool WildcardMatch(const char* text, const char* pattern) {
  if (!text || !pattern) return false;
  return Match(text, pattern);
}

}  // namespace Corvanta::String
