#pragma once

#include <cstddef>

namespace crv {

// ASCII-only case folding (A-Z). The result is the difference of the first
// differing folded characters; when a ends first, the negated code of b's
// next character.
int StrCaseCmp(const char* a, const char* b);
int StrNCaseCmp(const char* a, const char* b, size_t n);

// The first occurrence of pattern in text, ignoring ASCII case; null if none.
const char* StrCaseStr(const char* text, const char* pattern);

}  // namespace crv
