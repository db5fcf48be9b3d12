/*
 * Converts text between UTF-8 and UTF-16 and measures it, one code point at a time. ReadUtf16 and
 * ReadUtf8 decode, and the conversion loops check the room before they store a whole character and
 * move their two counters. After a failure the counters therefore stand at the end of the last
 * character converted. Reaching the zero terminator is what makes a conversion succeed; running
 * out of count first is a failure.
 */
#include "base/string/Utf.h"

namespace Corvanta::String {
namespace {

constexpr uint32_t kReplacement = 0xFFFD;
constexpr uint32_t kMaxUnicode = 0x10FFFF;

bool IsHigh(uint32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsLow(uint32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// Lengths 1 to 6 hold 7, 11, 16, 21, 26 and 31 bits, which gives these bounds; 0x20AC lies under
// 0x10000 and takes 3.
int Utf8BytesFor(uint32_t cp) {
  if (cp < 0x80) return 1;
  if (cp < 0x800) return 2;
  if (cp < 0x10000) return 3;
  if (cp < 0x200000) return 4;
  if (cp < 0x4000000) return 5;
  return 6;
}

// Lead byte -> sequence length, 0 for a byte that cannot lead.
int LeadLength(unsigned char c) {
  if (c < 0x80) return 1;
  if (c < 0xC0) return 0;
  if (c < 0xE0) return 2;
  if (c < 0xF0) return 3;
  if (c < 0xF8) return 4;
  if (c < 0xFC) return 5;
  if (c < 0xFE) return 6;
  return 0;
}

constexpr unsigned char kLeadMarks[7] = {0, 0, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC};

void PutUtf8(char* out, uint32_t cp, int n) {
  // Fills from the end, six bits a byte, and leaves the rest for the lead byte: 0x20AC with n = 3
  // gives 0xAC, then 0x82, then 0xE0 | 0x2 = 0xE2.
  for (int i = n - 1; i > 0; --i) {
    out[i] = static_cast<char>(0x80 | (cp & 0x3F));
    cp >>= 6;
  }
  out[0] = static_cast<char>(kLeadMarks[n] | cp);
}

// Reads one UTF-16 code point at units[i]; returns units consumed, 0 when the
// count ends inside a pair.
int ReadUtf16(const char16_t* s, size_t i, size_t limit, uint32_t* cp) {
  uint32_t u = s[i];
  if (IsHigh(u)) {
    if (i + 1 >= limit) return 0;
    uint32_t v = s[i + 1];
    // A high unit with no low unit behind it falls through and is returned as its own value,
    // leaving the next unit for the following read.
    if (IsLow(v)) {
      *cp = 0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00);
      return 2;
    }
  }
  *cp = u;
  return 1;
}

// kCut means the sequence met the limit or a zero byte, kBroken that another byte stood where a
// continuation byte belongs.
enum class Utf8Read { kOk, kCut, kBroken, kBadLead };

// Reads one UTF-8 sequence at s[i], never past `limit` nor past a byte that
// is not a continuation byte (which covers the terminator).
Utf8Read ReadUtf8(const char* s, size_t i, size_t limit, uint32_t* cp, int* length) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  int n = LeadLength(c);
  *length = n ? n : 1;
  if (n == 0) return Utf8Read::kBadLead;
  uint32_t v = n == 1 ? c : (c & (0x7F >> n));
  for (int k = 1; k < n; ++k) {
    if (i + k >= limit) return Utf8Read::kCut;
    unsigned char d = static_cast<unsigned char>(s[i + k]);
    if ((d & 0xC0) != 0x80) return d == 0 ? Utf8Read::kCut : Utf8Read::kBroken;
    v = (v << 6) | (d & 0x3F);
  }
  *cp = v;
  return Utf8Read::kOk;
}

// A negative count means no limit, so the text must then be terminated.
size_t LimitOf(ptrdiff_t count) { return count < 0 ? SIZE_MAX : static_cast<size_t>(count); }

}  // namespace

// Returns 0 once the terminator is stored, -1 for a null pointer or a count that ends first, and
// otherwise the number of bytes the next character needed but did not find room for.
int Utf16ToUtf8(char* destination, size_t size, const char16_t* source, ptrdiff_t count, size_t* bytesWritten,
                size_t* unitsRead) {
  size_t written = 0, read = 0;
  int result = -1;
  const size_t limit = LimitOf(count);
  if (source && destination) {
    for (;;) {
      if (read >= limit) {
        result = -1;
        break;
      }
      uint32_t cp;
      int units = ReadUtf16(source, read, limit, &cp);
      if (units == 0) {
        result = -1;
        break;
      }
      if (cp == 0) {
        if (written < size) {
          destination[written++] = '\0';
          ++read;
          result = 0;
        } else {
          result = 1;
        }
        break;
      }
      int n = Utf8BytesFor(cp);
      if (written + n > size) {
        result = n;
        break;
      }
      PutUtf8(destination + written, cp, n);
      written += n;
      read += units;
    }
    // A failed conversion still leaves a terminated text when there is room.
    if (result != 0 && size > 0) destination[written < size ? written : size - 1] = '\0';
  }
  if (bytesWritten) *bytesWritten = written;
  if (unitsRead) *unitsRead = read;
  return result;
}

int Utf16ToUtf8(char* destination, size_t size, const char16_t* source) {
  return Utf16ToUtf8(destination, size, source, -1, nullptr, nullptr);
}

int Utf8ToUtf16(char16_t* destination, size_t capacity, const char* source, ptrdiff_t count, size_t* unitsWritten,
                size_t* bytesRead) {
  size_t written = 0, read = 0;
  int result = -1;
  const size_t limit = LimitOf(count);
  if (source && destination) {
    for (;;) {
      if (read >= limit) {
        result = -1;
        break;
      }
      uint32_t cp = 0;
      int n;
      Utf8Read r = ReadUtf8(source, read, limit, &cp, &n);
      if (r == Utf8Read::kBadLead) {
        result = -1;
        break;
      }
      if (r != Utf8Read::kOk) {
        // A bad lead byte gives -1, while an unfinished sequence gives minus its announced length,
        // -2 to -6, so the two can be told apart.
        result = -n;
        break;
      }
      // The replacement comes before units is worked out, since 0xFFFD takes one unit.
      if (cp > kMaxUnicode) cp = kReplacement;
      size_t units = cp > 0xFFFF ? 2 : 1;
      if (written + units > capacity) {
        result = 1;
        break;
      }
      if (cp == 0) {
        destination[written++] = 0;
        ++read;
        result = 0;
        break;
      }
      if (units == 2) {
        // For 0x1F600 the remainder 0xF600 splits into 0x3D and 0x200, giving 0xD83D and 0xDE00.
        cp -= 0x10000;
        destination[written++] = static_cast<char16_t>(0xD800 + (cp >> 10));
        destination[written++] = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
      } else {
        destination[written++] = static_cast<char16_t>(cp);
      }
      read += n;
    }
    // A full buffer gives up its last unit for the terminator: abc with capacity 3 becomes ab,
    // with result 1 and unitsWritten still 3.
    if (result != 0 && capacity > 0) destination[written < capacity ? written : capacity - 1] = 0;
  }
  if (unitsWritten) *unitsWritten = written;
  if (bytesRead) *bytesRead = read;
  return result;
}

ptrdiff_t Utf16ToUtf8Length(const char16_t* source, ptrdiff_t count, size_t* unitsRead) {
  size_t read = 0;
  ptrdiff_t bytes = -1;
  const size_t limit = LimitOf(count);
  if (source && limit > 0) {
    ptrdiff_t total = 0;
    while (read < limit) {
      uint32_t cp;
      int units = ReadUtf16(source, read, limit, &cp);
      if (units == 0) break;
      read += units;
      if (cp == 0) {
        // The length counts the terminator; without one inside count the result stays -1.
        bytes = total + 1;
        break;
      }
      total += Utf8BytesFor(cp);
    }
  }
  if (unitsRead) *unitsRead = read;
  return bytes;
}

ptrdiff_t Utf8ToUtf16Length(const char* source, ptrdiff_t count, size_t* bytesRead) {
  size_t read = 0;
  ptrdiff_t units = -1;
  const size_t limit = LimitOf(count);
  if (source) {
    ptrdiff_t total = 0;
    while (read < limit) {
      uint32_t cp = 0;
      int n;
      Utf8Read r = ReadUtf8(source, read, limit, &cp, &n);
      if (r == Utf8Read::kBadLead) break;
      if (r != Utf8Read::kOk) {
        units = -n;
        break;
      }
      read += n;
      if (cp == 0) {
        units = total + 1;
        break;
      }
      // Values above kMaxUnicode count as one unit because Utf8ToUtf16 writes kReplacement for
      // them.
      total += (cp > 0xFFFF && cp <= kMaxUnicode) ? 2 : 1;
    }
  }
  if (bytesRead) *bytesRead = read;
  return units;
}

bool Utf8CharCount(const char* text, size_t byteLength, size_t* count) {
  size_t n = 0, i = 0;
  bool ok = text != nullptr || byteLength == 0;
  while (ok && i < byteLength) {
    uint32_t cp;
    int length;
    if (ReadUtf8(text, i, byteLength, &cp, &length) != Utf8Read::kOk) {
      ok = false;
      break;
    }
    i += length;
    ++n;
  }
  if (count) *count = n;
  return ok;
}

int Utf8SequenceLength(const char* text) {
  if (!text || *text == '\0') return 0;
  int n = LeadLength(static_cast<unsigned char>(*text));
  return n <= 4 ? n : 0;
}

// A call that is not at the terminator moves the cursor by at least one byte, so a loop until the
// terminator ends even on malformed text. For 0xE2 0x41 it returns kReplacement and stops at 0x41.
uint32_t DecodeUtf8(const char** cursor) {
  if (!cursor || !*cursor) return 0;
  const char* s = *cursor;
  if (*s == '\0') return 0;
  uint32_t cp = 0;
  int n;
  switch (ReadUtf8(s, 0, SIZE_MAX, &cp, &n)) {
    case Utf8Read::kOk:
      *cursor = s + n;
      return cp;
    case Utf8Read::kBadLead:
      *cursor = s + 1;
      return kReplacement;
    default: {
      // Stop at the first byte that is not a continuation byte.
      int k = 1;
      while (k < n && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) ++k;
      *cursor = s + k;
      return kReplacement;
    }
  }
}

size_t EncodeUtf8(char* buffer, uint32_t codePoint) {
  if (!buffer) return 0;
  // Six bytes carry 31 bits at most; values above kMaxUnicode but within that are encoded as they
  // are. The buffer needs up to 7 bytes, terminator included.
  if (codePoint > 0x7FFFFFFF) codePoint = kReplacement;
  int n = Utf8BytesFor(codePoint);
  PutUtf8(buffer, codePoint, n);
  buffer[n] = '\0';
  return size_t(n);
}

size_t WideLength(const char16_t* text) {
  size_t n = 0;
  if (text) {
    while (text[n]) ++n;
  }
  return n;
}

}  // namespace Corvanta::String
