/*
 * Scans at most the first max characters of a text and answers with a pointer into it, or null.
 * The substring and word searches differ only in the flags they hand to FindIn, while the
 * character, separator and set searches run their own loops. Limit turns max into a length that
 * stops at the terminator, so the scans work on a counted range. Character case is folded through
 * UpperAscii and LowerAscii, independent of the locale.
 */
#include "base/string/Search.h"

#include <cctype>
#include <cstring>
#include <string_view>

#include "base/string/Compare.h"

namespace Corvanta::String {
namespace {

// A max of 0 or less is caught before the cast, which would turn -1 into a huge size.
size_t Limit(const char* text, ptrdiff_t max) { return max <= 0 ? 0 : strnlen(text, static_cast<size_t>(max)); }

int Upper(char c) { return static_cast<unsigned char>(UpperAscii(c)); }

bool SameAt(const char* at, const char* pattern, size_t n, bool noCase) {
  if (!noCase) return std::memcmp(at, pattern, n) == 0;
  return EqualNoCase(std::string_view(at, n), std::string_view(pattern, n));
}

bool IsWordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Occurrences lie wholly within text[0, length).
const char* FindIn(const char* text, size_t length, const char* pattern, bool noCase, bool last, bool word) {
  size_t n = std::strlen(pattern);
  // An empty pattern yields the start of the text even for the last-occurrence searches and for a
  // max of 0.
  if (n == 0) return text;
  if (n > length) return nullptr;
  const char* found = nullptr;
  for (size_t i = 0; i + n <= length; ++i) {
    if (!SameAt(text + i, pattern, n, noCase)) continue;
    // The i > 0 test keeps the look-behind inside the text. In "valid=1 id=2" the id at 3 is
    // dropped because 'l' precedes it, while the id at 8 counts, standing between a space and '='.
    if (word && ((i > 0 && IsWordChar(text[i - 1])) || IsWordChar(text[i + n]))) continue;
    found = text + i;
    // A search for the last occurrence runs on and overwrites found, so overlapping hits count
    // too: the last "aa" in "aaa" is at 1.
    if (!last) break;
  }
  return found;
}

// strchr also finds the set's own terminator, so the zero character has to be ruled out first.
bool InSet(char c, const char* set) { return c != '\0' && std::strchr(set, c) != nullptr; }

}  // namespace

const char* Find(const char* text, const char* pattern, ptrdiff_t max) {
  if (!text || !pattern) return nullptr;
  return FindIn(text, Limit(text, max), pattern, false, false, false);
}

const char* FindNoCase(const char* text, const char* pattern, ptrdiff_t max) {
  if (!text || !pattern) return nullptr;
  return FindIn(text, Limit(text, max), pattern, true, false, false);
}

const char* FindLast(const char* text, const char* pattern, ptrdiff_t max) {
  if (!text || !pattern) return nullptr;
  return FindIn(text, Limit(text, max), pattern, false, true, false);
}

const char* FindLastNoCase(const char* text, const char* pattern, ptrdiff_t max) {
  if (!text || !pattern) return nullptr;
  return FindIn(text, Limit(text, max), pattern, true, true, false);
}

const char* FindWord(const char* text, const char* word, ptrdiff_t max) {
  if (!text || !word) return nullptr;
  return FindIn(text, Limit(text, max), word, false, false, true);
}

const char* FindWordNoCase(const char* text, const char* word, ptrdiff_t max) {
  if (!text || !word) return nullptr;
  return FindIn(text, Limit(text, max), word, true, false, true);
}

const char* FindChar(const char* text, int c, ptrdiff_t max) {
  if (!text || c == 0) return nullptr;
  size_t n = Limit(text, max);
  const void* p = std::memchr(text, static_cast<unsigned char>(c), n);
  return static_cast<const char*>(p);
}

const char* FindLastChar(const char* text, int c, ptrdiff_t max) {
  if (!text || c == 0) return nullptr;
  // The test reads i before the decrement, so the body sees length - 1 down to 0, and an empty
  // range ends at once.
  for (size_t i = Limit(text, max); i-- > 0;) {
    if (text[i] == static_cast<char>(c)) return text + i;
  }
  return nullptr;
}

const char* FindCharNoCase(const char* text, int c, ptrdiff_t max) {
  if (!text || c == 0) return nullptr;
  int u = Upper(static_cast<char>(c));
  size_t n = Limit(text, max);
  for (size_t i = 0; i < n; ++i) {
    if (Upper(text[i]) == u) return text + i;
  }
  return nullptr;
}

const char* FindLastCharNoCase(const char* text, int c, ptrdiff_t max) {
  if (!text || c == 0) return nullptr;
  int u = Upper(static_cast<char>(c));
  for (size_t i = Limit(text, max); i-- > 0;) {
    if (Upper(text[i]) == u) return text + i;
  }
  return nullptr;
}

const char* FindSeparator(const char* text, ptrdiff_t max) {
  if (!text) return nullptr;
  size_t n = Limit(text, max);
  for (size_t i = 0; i < n; ++i) {
    if (text[i] == '/' || text[i] == '\\') return text + i;
  }
  return nullptr;
}

const char* FindLastSeparator(const char* text, ptrdiff_t max) {
  if (!text) return nullptr;
  for (size_t i = Limit(text, max); i-- > 0;) {
    if (text[i] == '/' || text[i] == '\\') return text + i;
  }
  return nullptr;
}

const char* FindAnyOf(const char* text, const char* set, ptrdiff_t max) {
  if (!text || !set || !*set || max <= 0) return nullptr;
  size_t n = Limit(text, max);
  for (size_t i = 0; i < n; ++i) {
    if (InSet(text[i], set)) return text + i;
  }
  return nullptr;
}

const char* SkipAnyOf(const char* text, const char* set, ptrdiff_t max) {
  if (!text) return nullptr;
  if (!set || !*set || max <= 0) return text;
  size_t n = Limit(text, max);
  for (size_t i = 0; i < n; ++i) {
    if (!InSet(text[i], set)) return text + i;
  }
  return text;
}

void ToUpper(char* text) {
  if (!text) return;
  for (; *text; ++text) *text = static_cast<char>(Upper(*text));
}

std::string ToLower(std::string text) {
  for (char& c : text) c = LowerAscii(c);
  return text;
}

void FillPattern(void* buffer, size_t length, const void* pattern, size_t patternLength) {
  if (!buffer || !pattern || patternLength == 0) return;
  auto* out = static_cast<unsigned char*>(buffer);
  auto* in = static_cast<const unsigned char*>(pattern);
  // The pattern index wraps, so 7 bytes from "abc" become "abcabca"; no terminator is added.
  for (size_t i = 0; i < length; ++i) out[i] = in[i % patternLength];
}

}  // namespace Corvanta::String
