#include "base/log/crv/CaseCompare.h"

#include <cstring>

namespace crv {

namespace {

int Fold(unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }

}  // namespace

int StrNCaseCmp(const char* a, const char* b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    auto ca = static_cast<unsigned char>(a[i]);
    auto cb = static_cast<unsigned char>(b[i]);
    if (ca == 0) return -static_cast<int>(cb);
    int diff = Fold(ca) - Fold(cb);
    if (diff != 0) return diff;
  }
  return 0;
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
