/*
 * Splits a specification text into a codec name and raw arguments, and reads one block argument
 * into size, count and inner specification. Parse does not look inside nested braces; inner text
 * stays whole until it is parsed in its own turn. Both parsers clear their output first and may
 * leave it partly filled on failure, so results count only on success.
 */
#include "kavo/encoding/EncodingSpec.h"

#include <cstdint>

namespace kavo {

namespace {

// Spelled out so that the result depends on neither the locale nor the sign of char.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string Trim(const std::string& s, size_t from, size_t to) {
  while (from < to && IsSpace(s[from])) ++from;
  while (to > from && IsSpace(s[to - 1])) --to;
  return s.substr(from, to - from);
}

// Reads decimal digits at s[*i]; false on no digit or overflow past `limit`.
bool ReadNumber(const std::string& s, size_t* i, uint64_t limit, uint64_t* value) {
  // On overflow *i stays on the offending digit, which lets ParseBlockArgument tell a number too
  // large from a missing one.
  size_t start = *i;
  uint64_t v = 0;
  while (*i < s.size() && s[*i] >= '0' && s[*i] <= '9') {
    v = v * 10 + uint64_t(s[*i] - '0');
    if (v > limit) return false;
    ++*i;
  }
  *value = v;
  return *i > start;
}

}  // namespace

bool EncodingSpec::Parse(const std::string& text, EncodingSpec* out) {
  out->codec.clear();
  out->args.clear();
  size_t i = 0, n = text.size();
  while (i < n && IsSpace(text[i])) ++i;
  size_t start = i;
  while (i < n && !IsSpace(text[i]) && text[i] != ':') ++i;
  if (i == start) return false;
  out->codec = text.substr(start, i - start);
  while (i < n && IsSpace(text[i])) ++i;
  if (i == n) return true;
  if (text[i] != ':') return false;
  ++i;
  while (i < n && IsSpace(text[i])) ++i;
  if (i == n) return true;
  if (text[i] != '{') {
    // Without braces the whole rest is one argument, commas included.
    std::string arg = Trim(text, i, n);
    if (!arg.empty()) out->args.push_back(arg);
    return true;
  }
  int depth = 0;
  size_t argStart = i + 1;
  for (; i < n; ++i) {
    char c = text[i];
    if (c == '{') {
      if (++depth > kMaxDepth) return false;
    } else if (c == '}') {
      if (--depth == 0) break;
    } else if (c == ',' && depth == 1) {
      out->args.push_back(Trim(text, argStart, i));
      argStart = i + 1;
    }
  }
  if (i == n) return false;  // unbalanced
  std::string last = Trim(text, argStart, i);
  // Keeps "{}" at no arguments, while "{a,}" gives "a" and an empty one.
  if (!last.empty() || !out->args.empty()) out->args.push_back(last);
  for (++i; i < n; ++i)
    if (!IsSpace(text[i])) return false;
  return true;
}

BlockArgumentError ParseBlockArgument(const std::string& text, BlockArgument* out) {
  *out = BlockArgument{};
  // The first '=' splits, so "4K=b:{512*=z}" keeps "b:{512*=z}" as its inner specification.
  size_t eq = text.find('=');
  if (eq == std::string::npos) return BlockArgumentError::kNoEquals;
  out->spec = Trim(text, eq + 1, text.size());
  std::string form = text.substr(0, eq);
  size_t i = 0;
  while (i < form.size() && IsSpace(form[i])) ++i;
  if (i < form.size() && form[i] == '*') {
    out->openSize = true;
    out->size = 0;
    ++i;
  } else {
    uint64_t v = 0;
    // Block sizes are stored in 32 bits.
    if (!ReadNumber(form, &i, UINT32_MAX, &v)) {
      if (i < form.size() && form[i] >= '0' && form[i] <= '9') return BlockArgumentError::kSize;
      return BlockArgumentError::kParse;
    }
    uint64_t mult = 1;
    if (i < form.size() && form[i] == 'K')
      mult = 1024, ++i;
    else if (i < form.size() && form[i] == 'M')
      mult = 1048576, ++i;
    // Cannot wrap: below 2^32 times at most 2^20.
    v *= mult;
    if (v == 0 || v > UINT32_MAX) return BlockArgumentError::kSize;
    out->size = v;
    if (i < form.size() && form[i] == '*') {
      ++i;
      uint64_t c = 0;
      size_t before = i;
      if (ReadNumber(form, &i, UINT32_MAX, &c)) {
        // The same 24-bit limit as the table's count field.
        if (c == 0 || c > 0xFFFFFF) return BlockArgumentError::kSize;
        out->count = c;
      } else if (i < form.size() && form[i] >= '0' && form[i] <= '9') {
        return BlockArgumentError::kSize;
      } else {
        i = before;
        out->openCount = true;
        out->count = 0;
      }
    }
  }
  while (i < form.size() && IsSpace(form[i])) ++i;
  // Catches leftovers such as the x in "5x=n".
  if (i != form.size()) return BlockArgumentError::kParse;
  return BlockArgumentError::kNone;
}

}  // namespace kavo
