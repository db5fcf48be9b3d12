#pragma once

#include <cstddef>
#include <string_view>

// Null-tolerant comparisons. "NoCase" folds ASCII A-Z as strcasecmp does in
// the C locale.
namespace Corvanta::String {

// Equality is false when either side is null.
bool Equal(const char* a, const char* b);
bool EqualNoCase(const char* a, const char* b);
// Whole texts, embedded zeros included; only ASCII A-Z fold, whatever the locale.
bool EqualNoCase(std::string_view a, std::string_view b);
bool EqualN(const char* a, const char* b, size_t n);
// Equality over at most n characters; the three-way form is CompareNoCase.
bool CompareNoCaseN(const char* a, const char* b, size_t n);

// Three-way: equal pointers (both null included) are 0, a null sorts first.
int Compare(const char* a, const char* b);
int CompareN(const char* a, const char* b, size_t n);
// The program's one case-insensitive order, strcasecmp's in the C locale
// whatever locale is set: A-Z fold to a-z, every other byte (0x80 and up
// included) counts by its unsigned value, and the result is the difference of
// the first differing folded bytes, a terminator counting as 0.
int CompareNoCase(const char* a, const char* b);
// Over at most n characters, as strncasecmp.
int CompareNoCase(const char* a, const char* b, size_t n);
// Over at most n characters by UpperAscii; texts equal so are ordered by the
// first exact difference, the higher character code first, so lower-case
// forms sort before upper-case ones.
int CollateNoCaseN(const char* a, const char* b, size_t n);

}  // namespace Corvanta::String
