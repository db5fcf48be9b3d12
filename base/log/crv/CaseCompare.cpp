#include "base/log/crv/CaseCompare.h"

#include <cstring>

#include "base/string/Compare.h"

namespace crv {

// Where a ends first the result is minus b's byte as it stands, not folded.
int StrNCaseCmp(const char* a, const char* b, size_t n) {
  const size_t length = strnlen(a, n);
  if (const int order = Corvanta::String::CompareNoCase(a, b, length); order != 0) return order;
  return length == n ? 0 : -static_cast<unsigned char>(b[length]);
}

int StrCaseCmp(const char* a, const char* b) { return StrNCaseCmp(a, b, static_cast<size_t>(-1)); }

const char* StrCaseStr(const char* text, const char* pattern) {
  size_t n = strlen(pattern);
  for (const char* p = text; *p != '\0'; ++p) {
    if (StrNCaseCmp(p, pattern, n) == 0) return p;
  }
  return n == 0 ? text : nullptr;
}

}  // namespace crv
