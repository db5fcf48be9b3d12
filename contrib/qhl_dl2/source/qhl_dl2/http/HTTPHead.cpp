/*
 * Parses a response head in steps that build on each other. HTTPHeadLength finds the end of the
 * head and checks its status line, UnfoldHTTPHeaders turns the text into NUL-terminated lines, and
 * FindHTTPHeader looks up values in that form. The two value parsers at the end take such strings
 * and answer false for null, so a failed lookup can be passed straight to them.
 */
#include "qhl_dl2/http/HTTPHead.h"

#include <cstring>

#include "base/string/Compare.h"
#include "qhl_dl2/http/internal/HTTPText.h"

namespace qhl {

using internal::IsDigit;
using internal::IsHTTPSpace;

size_t FindHTTPHeadEnd(const void* bytes, size_t count) {
  const char* p = static_cast<const char*>(bytes);
  for (size_t i = 0; i < count; ++i) {
    if (p[i] != '\n') continue;
    if (i + 1 < count && p[i + 1] == '\n') return i + 2;
    if (i + 2 < count && p[i + 1] == '\r' && p[i + 2] == '\n') return i + 3;
  }
  return 0;
}

ptrdiff_t HTTPHeadLength(const void* bytes, size_t count) {
  // The search stops at the limit, so a head of exactly 65536 bytes passes, while that many bytes
  // without an empty line give -1.
  size_t end = FindHTTPHeadEnd(bytes, count < kHTTPMaxHeadSize ? count : kHTTPMaxHeadSize);
  if (end == 0) return count >= kHTTPMaxHeadSize ? -1 : 0;
  uint32_t major, minor, status;
  if (ParseHTTPStatusLine(bytes, end, &major, &minor, &status) == 0) return -1;
  return static_cast<ptrdiff_t>(end);
}

namespace {

// Reads decimal digits at p; false when there are none, the value overflows
// 32 bits or the input ends right after them.
bool ReadNumber(const char* p, size_t count, size_t* i, uint32_t* value) {
  size_t start = *i;
  uint64_t v = 0;
  while (*i < count && IsDigit(p[*i])) {
    v = v * 10 + static_cast<uint64_t>(p[*i] - '0');
    // Checking after each digit keeps v within 32 bits before the next step, so the 64-bit product
    // cannot wrap.
    if (v > 0xffffffffu) return false;
    ++*i;
  }
  // Refusing a number that touches the end lets callers read p[i] without a bounds check.
  if (*i == start || *i == count) return false;
  *value = static_cast<uint32_t>(v);
  return true;
}

}  // namespace

size_t ParseHTTPStatusLine(const void* bytes, size_t count, uint32_t* major, uint32_t* minor, uint32_t* status) {
  const char* p = static_cast<const char*>(bytes);
  // HTTP/1.1 200 with CR LF right behind it has 14 bytes.
  if (count < 14 || std::memcmp(p, "HTTP/", 5) != 0) return 0;
  size_t i = 5;
  uint32_t ma, mi, code;
  if (!ReadNumber(p, count, &i, &ma) || p[i] != '.') return 0;
  ++i;
  if (!ReadNumber(p, count, &i, &mi) || !IsHTTPSpace(p[i])) return 0;
  while (i < count && IsHTTPSpace(p[i])) ++i;
  if (i == count) return 0;
  if (!ReadNumber(p, count, &i, &code) || code < 100 || code > 599 || !IsHTTPSpace(p[i])) return 0;
  while (i < count && p[i] != '\r' && p[i] != '\n') ++i;
  if (i == count) return 0;
  if (p[i] == '\r') ++i;
  if (i < count && p[i] == '\n') ++i;
  *major = ma;
  *minor = mi;
  *status = code;
  return i;
}

// Writing never overtakes reading, as each line end yields a single NUL or space. Without an LF at
// the end, as in "A: b", two NULs follow all 4 input bytes, hence the count + 2.
size_t UnfoldHTTPHeaders(char* head, size_t count) {
  size_t out = 0;
  size_t lineStart = 0;
  size_t i = 0;
  auto endLine = [&] {
    while (out > lineStart && IsHTTPSpace(head[out - 1])) --out;
    head[out++] = '\0';
    lineStart = out;
  };
  while (i < count) {
    char c = head[i];
    if (c == '\r' && i + 1 < count && head[i + 1] == '\n') {
      ++i;
      continue;
    }
    if (c == '\n') {
      ++i;
      // A line that starts with white space continues the one before: "A: b", a line end, two
      // spaces and "c" become "A: b c". An empty line is not continued, so it still ends the head.
      if (i < count && out > lineStart && (head[i] == ' ' || head[i] == '\t' || head[i] == '\v' || head[i] == '\f')) {
        while (i < count && (head[i] == ' ' || head[i] == '\t' || head[i] == '\v' || head[i] == '\f')) ++i;
        head[out++] = ' ';
        continue;
      }
      if (out == lineStart) {
        // The empty line ends the head; whatever follows is not part of it.
        head[out++] = '\0';
        return out;
      }
      endLine();
      continue;
    }
    head[out++] = c;
    ++i;
  }
  // A block cut short still ends with its last line and an empty one.
  if (out > lineStart) endLine();
  head[out++] = '\0';
  return out;
}

const char* FindHTTPHeader(const char* block, size_t length, const char* name, uint32_t index) {
  size_t nameLength = std::strlen(name);
  size_t i = 0;
  uint32_t seen = 0;
  while (i < length && block[i] != '\0') {
    const char* line = block + i;
    size_t lineLength = strnlen(line, length - i);
    if (lineLength >= nameLength && Corvanta::String::CompareNoCase(line, name, nameLength) == 0) {
      size_t j = nameLength;
      while (j < lineLength && IsHTTPSpace(line[j])) ++j;
      // The colon must follow the name, so a search for Content does not stop at Content-Length.
      if (j < lineLength && line[j] == ':') {
        if (seen++ == index) {
          ++j;
          while (j < lineLength && IsHTTPSpace(line[j])) ++j;
          // The pointer leads into the block and shares its lifetime; an empty value gives an
          // empty string, not null.
          return line + j;
        }
      }
    }
    i += lineLength + 1;
  }
  return nullptr;
}

namespace {

bool ReadU64(const char** p, uint64_t* value) {
  const char* s = *p;
  uint64_t v = 0;
  while (IsDigit(*s)) {
    uint64_t digit = static_cast<uint64_t>(*s - '0');
    // Tests before multiplying: at v = 1844674407370955161 a digit 5 gives exactly UINT64_MAX, and
    // a digit 6 is refused.
    if (v > (UINT64_MAX - digit) / 10) return false;
    v = v * 10 + digit;
    ++s;
  }
  if (s == *p) return false;
  *p = s;
  *value = v;
  return true;
}

void SkipSpace(const char** p) {
  while (IsHTTPSpace(**p)) ++*p;
}

}  // namespace

bool ParseHTTPContentRange(const char* value, uint64_t* first, uint64_t* last, uint64_t* total) {
  if (value == nullptr) return false;
  const char* p = value;
  SkipSpace(&p);
  if (Corvanta::String::CompareNoCase(p, "bytes", 5) != 0 || !IsHTTPSpace(p[5])) return false;
  p += 5;
  SkipSpace(&p);
  uint64_t f, l, t;
  if (!ReadU64(&p, &f)) return false;
  SkipSpace(&p);
  if (*p++ != '-') return false;
  SkipSpace(&p);
  if (!ReadU64(&p, &l)) return false;
  SkipSpace(&p);
  if (*p++ != '/') return false;
  SkipSpace(&p);
  if (*p == '*') {
    t = UINT64_MAX;
    ++p;
  } else if (!ReadU64(&p, &t)) {
    return false;
  }
  SkipSpace(&p);
  // Text after the total spoils the value; the outputs stay untouched on this and the earlier
  // failures.
  if (*p != '\0') return false;
  *first = f;
  *last = l;
  *total = t;
  return true;
}

bool HTTPConnectionHasToken(const char* value, const char* token) {
  if (value == nullptr) return false;
  size_t tokenLength = std::strlen(token);
  const char* p = value;
  for (;;) {
    while (IsHTTPSpace(*p) || *p == ',') ++p;
    if (*p == '\0') return false;
    const char* start = p;
    while (*p != '\0' && *p != ',' && !IsHTTPSpace(*p)) ++p;
    // Comparing lengths first keeps close from matching closed; in "keep-alive, Close" the second
    // entry matches it.
    if (static_cast<size_t>(p - start) == tokenLength &&
        Corvanta::String::CompareNoCase(start, token, tokenLength) == 0)
      return true;
    while (*p != '\0' && *p != ',') ++p;
  }
}

}  // namespace qhl
