#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Searches within the first `max` characters of a text (never past its
// terminator). A null text or pattern gives null; "NoCase" folds ASCII.
namespace Corvanta::String {

inline constexpr ptrdiff_t kNoLimit = PTRDIFF_MAX;

// First occurrence lying wholly within max characters; an empty pattern gives the text.
const char* Find(const char* text, const char* pattern, ptrdiff_t max = kNoLimit);
const char* FindNoCase(const char* text, const char* pattern, ptrdiff_t max = kNoLimit);
// Last occurrence within the first min(length, max) characters.
const char* FindLast(const char* text, const char* pattern, ptrdiff_t max = kNoLimit);
const char* FindLastNoCase(const char* text, const char* pattern, ptrdiff_t max = kNoLimit);
// Null for the character 0; the NoCase forms compare ASCII upper-case forms.
const char* FindChar(const char* text, int c, ptrdiff_t max = kNoLimit);
const char* FindLastChar(const char* text, int c, ptrdiff_t max = kNoLimit);
const char* FindCharNoCase(const char* text, int c, ptrdiff_t max = kNoLimit);
const char* FindLastCharNoCase(const char* text, int c, ptrdiff_t max = kNoLimit);
// '/' or '\\'.
const char* FindSeparator(const char* text, ptrdiff_t max = kNoLimit);
const char* FindLastSeparator(const char* text, ptrdiff_t max = kNoLimit);
// Null for an empty set or max of 0 or less.
const char* FindAnyOf(const char* text, const char* set, ptrdiff_t max = kNoLimit);
// First character not in the set; the text itself when there is none, the
// set is empty or max is 0 or less.
const char* SkipAnyOf(const char* text, const char* set, ptrdiff_t max = kNoLimit);
// Like Find, counting only occurrences not next to a letter, digit or '_'.
const char* FindWord(const char* text, const char* word, ptrdiff_t max = kNoLimit);
const char* FindWordNoCase(const char* text, const char* word, ptrdiff_t max = kNoLimit);

// Only A-Z and a-z change, whatever the locale: a locale's table could change
// bytes of UTF-8, and the Turkish one takes 'I' and 'i' out of ASCII.
inline char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
inline char UpperAscii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
// Upper-cases in place by UpperAscii.
void ToUpper(char* text);
// Lower-cases by LowerAscii.
std::string ToLower(std::string text);
// Fills length bytes by repeating the pattern.
void FillPattern(void* buffer, size_t length, const void* pattern, size_t patternLength);

}  // namespace Corvanta::String
