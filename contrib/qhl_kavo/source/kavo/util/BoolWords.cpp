#include "kavo/BoolWords.h"

#include <cstring>

namespace kavo {
namespace {

constexpr const char* kTrueWords[] = {"true", "t", "1", "yes", "y", "enable", "enabled", "on"};
constexpr const char* kFalseWords[] = {"false", "f", "0", "no", "n", "disable", "disabled", "off"};

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

template <size_t N>
bool Matches(const char* const (&words)[N], const char* text, size_t length) {
  if (!text) return false;
  for (const char* word : words) {
    if (std::strlen(word) != length) continue;
    size_t i = 0;
    while (i < length && Lower(text[i]) == word[i]) ++i;
    if (i == length) return true;
  }
  return false;
}

}  // namespace

bool IsTrueWord(const char* text, size_t length) { return Matches(kTrueWords, text, length); }
bool IsFalseWord(const char* text, size_t length) { return Matches(kFalseWords, text, length); }
const char* BoolText(bool value) { return value ? "true" : "false"; }

}  // namespace kavo
