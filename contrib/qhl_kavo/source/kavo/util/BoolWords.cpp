/*
 * Classifies counted text as a true or false word, ignoring case, and turns a bool back into text.
 * Text on neither list fails both tests, so a caller must ask both to tell "false" from unknown.
 */
#include "kavo/BoolWords.h"

#include <string_view>

#include "base/string/Compare.h"

namespace kavo {
namespace {

constexpr const char* kTrueWords[] = {"true", "t", "1", "yes", "y", "enable", "enabled", "on"};
constexpr const char* kFalseWords[] = {"false", "f", "0", "no", "n", "disable", "disabled", "off"};

template <size_t N>
bool Matches(const char* const (&words)[N], const char* text, size_t length) {
  // A string_view must not be built from null with a nonzero length.
  if (!text) return false;
  for (const char* word : words) {
    if (Corvanta::String::EqualNoCase(std::string_view(text, length), word)) return true;
  }
  return false;
}

}  // namespace

bool IsTrueWord(const char* text, size_t length) { return Matches(kTrueWords, text, length); }
bool IsFalseWord(const char* text, size_t length) { return Matches(kFalseWords, text, length); }
const char* BoolText(bool value) { return value ? "true" : "false"; }

}  // namespace kavo
