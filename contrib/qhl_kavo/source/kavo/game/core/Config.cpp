/*
 * Reads "key = value" text given by pointer and length, with no terminating NUL needed. Scan walks
 * the lines and finds the first one with the wanted key; the public functions build on it and
 * split the value into words. The list readers first count the words with CountValues, then read
 * exactly that many. Results of the single lookups are 1 for found, 0 for absent and -1 for an
 * error.
 */
#include "kavo/Config.h"

#include <cstring>
#include <memory>

#include "base/log/crv/NumberText.h"
#include "base/log/crv/Record.h"

namespace kavo::Config {
namespace {

constexpr const char* kChannel = "Config";

// Counting '\r' as a space lets CRLF lines parse like LF ones.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

bool IsKeyChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' || c == '.' || c == '_';
}

struct Match {
  const char* value;
  size_t valueLength;
  const char* lineEnd;  // first byte after the line's "\n", or the text's end
};

// 1 with the match, 0 absent, -1 syntax error before the match.
int Scan(const char* text, size_t length, const char* key, Match* match) {
  if (!text || length == 0) return 0;
  size_t keyLength = key ? std::strlen(key) : 0;
  const char* end = text + length;
  for (const char* line = text; line < end;) {
    const char* nl = static_cast<const char*>(std::memchr(line, '\n', static_cast<size_t>(end - line)));
    const char* lineEnd = nl ? nl : end;
    const char* next = nl ? nl + 1 : end;
    const char* b = line;
    const char* e = lineEnd;
    while (b < e && IsSpace(*b)) ++b;
    while (e > b && IsSpace(e[-1])) --e;
    line = next;
    if (b == e || *b == '#') continue;
    const char* k = b;
    while (k < e && IsKeyChar(*k)) ++k;
    // No key character at the start, as in "[section]" or "=v".
    if (k == b) return -1;
    const char* p = k;
    while (p < e && IsSpace(*p)) ++p;
    // Only spaces may stand between key and '='. In "k$y = v" the key ends after "k", and the '$'
    // is an error.
    if (p == e || *p != '=') return -1;
    ++p;
    while (p < e && IsSpace(*p)) ++p;
    // Lengths are compared first, so "root" does not match a line for "root-x".
    if (key && static_cast<size_t>(k - b) == keyLength && std::memcmp(b, key, keyLength) == 0) {
      if (match) *match = {p, static_cast<size_t>(e - p), next};
      return 1;
    }
  }
  return 0;
}

// Calls f(word, length) for each word of a value; stops when f returns false.
template <class F>
void ForEachWord(const char* value, size_t length, F f) {
  const char* end = value + length;
  for (const char* p = value; p < end;) {
    while (p < end && IsSpace(*p)) ++p;
    if (p == end) break;
    const char* w = p;
    while (p < end && !IsSpace(*p)) ++p;
    if (!f(w, static_cast<size_t>(p - w))) break;
  }
}

void LogKeyName(const char* format, const char* key, crv::log::SourcePlace where = crv::log::SourcePlace::current()) {
  crv::log::Record(crv::log::LEVEL_ERROR, kChannel, format, where).AddString(key).Emit();
}

}  // namespace

// The value points into the caller's text and is not terminated. Both outputs stay untouched
// unless the result is 1.
int FindKey(const char* text, size_t length, const char* key, const char** valueStart, int* valueLength) {
  Match m;
  int r = Scan(text, length, key, &m);
  if (r == 1) {
    if (valueStart) *valueStart = m.value;
    if (valueLength) *valueLength = static_cast<int>(m.valueLength);
  }
  return r;
}

bool Validate(const char* text, size_t length) { return Scan(text, length, nullptr, nullptr) != -1; }

// Gives 0 for an absent key, an empty value and a syntax error alike; call Validate to tell the
// last one apart.
uint32_t CountValues(const char* text, size_t length, const char* key) {
  Match m;
  if (Scan(text, length, key, &m) != 1) return 0;
  uint32_t n = 0;
  ForEachWord(m.value, m.valueLength, [&](const char*, size_t) {
    ++n;
    return true;
  });
  return n;
}

// Needs n good words and ignores words after them. On -1 the first entries of `keys` may already
// be overwritten.
int GetKeys(const char* text, size_t length, const char* key, Key* keys, uint32_t n) {
  Match m;
  int r = Scan(text, length, key, &m);
  if (r != 1) return r;
  uint32_t got = 0;
  bool ok = true;
  ForEachWord(m.value, m.valueLength, [&](const char* w, size_t len) {
    if (got == n) return false;
    Key k;
    // A word of odd length fails outright; otherwise the leading hex run counts, so "abcdxy" gives
    // the key abcd.
    int run = len % 2 ? 0 : Key::ParseHexPrefix(k, w, len);
    if (run < 2 || run > 46) {
      ok = false;
      return false;
    }
    keys[got++] = k;
    return true;
  });
  return ok && got == n ? 1 : -1;
}

int GetKey(const char* text, size_t length, const char* key, Key& out) { return GetKeys(text, length, key, &out, 1); }

// Copies the words one after another into `buffer`, each with a NUL. The pointers in `words` lead
// into it, so it must outlive them.
int GetStrings(const char* text, size_t length, const char* key, const char** words, uint32_t n, char* buffer,
               size_t bufferLength) {
  Match m;
  int r = Scan(text, length, key, &m);
  if (r != 1) return r;
  uint32_t got = 0;
  size_t used = 0;
  bool fits = true;
  ForEachWord(m.value, m.valueLength, [&](const char* w, size_t len) {
    if (got == n) return false;
    if (used + len + 1 > bufferLength) {
      fits = false;
      return false;
    }
    std::memcpy(buffer + used, w, len);
    buffer[used + len] = '\0';
    words[got++] = buffer + used;
    used += len + 1;
    return true;
  });
  return fits && got == n ? 1 : -1;
}

// Null means absent or a syntax error, and `remaining` is then not written.
const char* SkipKeyLine(const char* text, size_t length, const char* key, size_t* remaining) {
  Match m;
  if (Scan(text, length, key, &m) != 1) return nullptr;
  if (remaining) *remaining = static_cast<size_t>(text + length - m.lineEnd);
  return m.lineEnd;
}

bool GetKeyList(const char* text, size_t length, const char* key, std::vector<Key>& keys) {
  keys.clear();
  uint32_t n = CountValues(text, length, key);
  if (n == 0) return true;
  keys.resize(n);
  if (GetKeys(text, length, key, keys.data(), n) != 1) {
    keys.clear();
    LogKeyName("bad '%s' keys in build configuration", key);
    return false;
  }
  return true;
}

bool GetDecimalList(const char* text, size_t length, const char* key, std::vector<uint64_t>& values) {
  values.clear();
  uint32_t n = CountValues(text, length, key);
  if (n == 0) return true;
  // All words share this room, NULs included. "1", "18446744073709551617" and "5x" take 2 + 21 + 3
  // = 26 of 60 bytes, while a lone word may have at most 19 characters.
  size_t bufferLength = size_t{20} * n;
  std::unique_ptr<char[]> buffer(new char[bufferLength]);
  std::unique_ptr<const char*[]> words(new const char*[n]);
  if (GetStrings(text, length, key, words.get(), n, buffer.get(), bufferLength) != 1) {
    LogKeyName("bad '%s' in build configuration", key);
    return false;
  }
  for (uint32_t i = 0; i < n; ++i) {
    uint64_t v = 0;
    // Fails on a word such as "x1" that has no leading digit; "5x" reads as 5, and larger numbers
    // wrap modulo 2^64.
    if (crv::ParseDecimal(&v, words[i]) == 0) {
      values.clear();
      LogKeyName("invalid field '%s' in build configuration", key);
      return false;
    }
    values.push_back(v);
  }
  return true;
}

}  // namespace kavo::Config
