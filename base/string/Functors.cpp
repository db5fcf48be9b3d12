/*
 * Compares and hashes text keys for ordered and hashed containers. The pointer overloads go
 * through two shared helpers, one for order and one for equality, which settle null before any
 * character is read; pointers to pointers are first reduced to the text they lead to. An equality
 * functor and the hash functor used with it must treat case the same way, or equal keys land in
 * different buckets.
 */
#include "base/string/Functors.h"

#include <cstring>

#include "base/hash/Fnv.h"
#include "base/string/Compare.h"

namespace Corvanta::String {
namespace {

// A null outer pointer and a pointer to a null text come out the same, as a null text.
const char* Deref(const char* const* p) { return p ? *p : nullptr; }

// The first test makes two nulls, or one text against itself, not less; after it at most one side
// is null, and that side sorts first. This keeps the strict order that sorted containers need.
bool Less(const char* a, const char* b, bool noCase) {
  if (a == b) return false;
  if (!a || !b) return !a;
  return (noCase ? CompareNoCase(a, b) : std::strcmp(a, b)) < 0;
}

// There is no shortcut for identical pointers, because null must not equal even itself.
bool Same(const char* a, const char* b, bool noCase) {
  if (!a || !b) return false;
  return (noCase ? CompareNoCase(a, b) : std::strcmp(a, b)) == 0;
}

}  // namespace

bool LessFunctor::operator()(const char* a, const char* b) const { return Less(a, b, false); }
bool LessFunctor::operator()(const char* const* a, const char* const* b) const {
  return Less(Deref(a), Deref(b), false);
}
bool LessFunctor::operator()(const std::string& a, const std::string& b) const { return a < b; }

bool LessNoCaseFunctor::operator()(const char* a, const char* b) const { return Less(a, b, true); }
bool LessNoCaseFunctor::operator()(const char* const* a, const char* const* b) const {
  return Less(Deref(a), Deref(b), true);
}
bool LessNoCaseFunctor::operator()(const std::string& a, const std::string& b) const {
  return Less(a.c_str(), b.c_str(), true);
}

bool EqualFunctor::operator()(const char* a, const char* b) const { return Same(a, b, false); }
bool EqualFunctor::operator()(const char* const* a, const char* const* b) const {
  return Same(Deref(a), Deref(b), false);
}
bool EqualFunctor::operator()(const std::string& a, const std::string& b) const { return a == b; }

bool EqualNoCaseFunctor::operator()(const char* a, const char* b) const { return Same(a, b, true); }
bool EqualNoCaseFunctor::operator()(const char* const* a, const char* const* b) const {
  return Same(Deref(a), Deref(b), true);
}
bool EqualNoCaseFunctor::operator()(const std::string& a, const std::string& b) const {
  return Same(a.c_str(), b.c_str(), true);
}

size_t HashFunctor::operator()(const char* text) const { return Hash::Fnv1a32(text); }
// Hashes the characters, not the address, so separate pointers to equal texts give one hash.
size_t HashFunctor::operator()(const char* const* text) const { return Hash::Fnv1a32(Deref(text)); }
size_t HashFunctor::operator()(const std::string& text) const { return Hash::Fnv1a32(text.data(), text.size()); }

size_t HashNoCaseFunctor::operator()(const char* text) const { return Hash::Fnv1a32Upper(text); }
size_t HashNoCaseFunctor::operator()(const char* const* text) const { return Hash::Fnv1a32Upper(Deref(text)); }
size_t HashNoCaseFunctor::operator()(const std::string& text) const {
  return Hash::Fnv1a32Upper(text.data(), text.size());
}

}  // namespace Corvanta::String
