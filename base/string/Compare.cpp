#include "base/string/Compare.h"

#include <locale.h>
#include <strings.h>

#include <cstring>

#include "base/string/Search.h"

namespace Corvanta::String {
namespace {

// The null rules shared by the three-way forms; true when they decided.
bool NullOrder(const char* a, const char* b, int* result) {
  if (a == b) {
    *result = 0;
    return true;
  }
  if (!a || !b) {
    *result = a ? 1 : -1;
    return true;
  }
  return false;
}

int Upper(char c) { return static_cast<unsigned char>(UpperAscii(c)); }

// strcasecmp folds by the locale the process or thread has set (a GUI toolkit
// sets the user's), so names would order differently in the window than on
// disk; libc's fast compare is kept, bound to the C locale.
locale_t CLocale() {
  static const locale_t c = newlocale(LC_CTYPE_MASK, "C", locale_t{});
  return c;
}

}  // namespace

bool Equal(const char* a, const char* b) { return a && b && std::strcmp(a, b) == 0; }

bool EqualNoCase(const char* a, const char* b) { return a && b && CompareNoCase(a, b) == 0; }

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

bool EqualN(const char* a, const char* b, size_t n) { return a && b && std::strncmp(a, b, n) == 0; }

bool CompareNoCaseN(const char* a, const char* b, size_t n) { return a && b && CompareNoCase(a, b, n) == 0; }

int Compare(const char* a, const char* b) {
  int r;
  return NullOrder(a, b, &r) ? r : std::strcmp(a, b);
}

int CompareN(const char* a, const char* b, size_t n) {
  int r;
  return NullOrder(a, b, &r) ? r : std::strncmp(a, b, n);
}

int CompareNoCase(const char* a, const char* b) {
  int r;
  return NullOrder(a, b, &r) ? r : strcasecmp_l(a, b, CLocale());
}

int CompareNoCase(const char* a, const char* b, size_t n) {
  int r;
  return NullOrder(a, b, &r) ? r : strncasecmp_l(a, b, n, CLocale());
}

int CollateNoCaseN(const char* a, const char* b, size_t n) {
  int r;
  if (NullOrder(a, b, &r)) return r;
  size_t firstExact = n;
  for (size_t i = 0; i < n; ++i) {
    int ua = Upper(a[i]), ub = Upper(b[i]);
    if (ua != ub) return ua < ub ? -1 : 1;
    if (firstExact == n && a[i] != b[i]) firstExact = i;
    if (a[i] == '\0') break;
  }
  if (firstExact == n) return 0;
  return static_cast<unsigned char>(a[firstExact]) > static_cast<unsigned char>(b[firstExact]) ? -1 : 1;
}

}  // namespace Corvanta::String
