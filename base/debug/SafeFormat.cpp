/*
 * Turns printf-style formats into bounded text without allocating, and collects such text in a
 * caller's buffer. SafeVFormat parses each conversion into a Spec and passes the value to
 * PutString or PutUnsigned, which ends in PutDigits; characters reach the buffer through Out,
 * which drops what does not fit. TextSink builds on this: its appends share data_ and length_, and
 * with a drain set a full buffer goes out through Flush before more text is stored.
 */
#include "base/debug/SafeFormat.h"

#include <cstdint>
#include <cstring>

namespace Corvanta::Debug {
namespace {

struct Out {
  char* buffer;
  size_t size;
  size_t length = 0;
  // Stops one short of size, so that SafeVFormat has room for the terminator; with size 0 nothing
  // is written at all.
  void Put(char c) {
    if (size && length + 1 < size) buffer[length++] = c;
  }
  void Repeat(char c, int count) {
    for (int i = 0; i < count; ++i) Put(c);
  }
};

struct Spec {
  bool left = false;
  bool zero = false;
  int width = 0;
  int precision = -1;
};

// A precision sets the least number of digits and switches zero padding off, and the sign goes
// before zeros but after spaces. %05d of -42 has body 3 and pad 2 and gives "-0042"; %5.3d of -7
// has zeros 2, body 4 and pad 1 and gives " -007".
void PutDigits(Out& out, const Spec& spec, bool negative, const char* digits, int count) {
  int zeros = spec.precision > count ? spec.precision - count : 0;
  int body = count + zeros + (negative ? 1 : 0);
  int pad = spec.width > body ? spec.width - body : 0;
  bool zeroPad = spec.zero && !spec.left && spec.precision < 0;
  if (!spec.left && !zeroPad) out.Repeat(' ', pad);
  if (negative) out.Put('-');
  if (zeroPad) out.Repeat('0', pad);
  out.Repeat('0', zeros);
  for (int i = 0; i < count; ++i) out.Put(digits[i]);
  if (spec.left) out.Repeat(' ', pad);
}

void PutUnsigned(Out& out, const Spec& spec, bool negative, unsigned long long value, unsigned base, bool upper) {
  const char* alphabet = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  char reversed[32];
  int n = 0;
  do {
    reversed[n++] = alphabet[value % base];
    value /= base;
  } while (value);
  // As in printf, a zero value with precision 0 prints no digits.
  if (spec.precision == 0 && n == 1 && reversed[0] == '0') n = 0;
  char digits[32];
  for (int i = 0; i < n; ++i) digits[i] = reversed[n - 1 - i];
  PutDigits(out, spec, negative, digits, n);
}

void PutString(Out& out, const Spec& spec, const char* text) {
  if (!text) text = "(null)";
  size_t n = 0;
  while (text[n] && (spec.precision < 0 || n < size_t(spec.precision))) ++n;
  int pad = spec.width > int(n) ? spec.width - int(n) : 0;
  if (!spec.left) out.Repeat(' ', pad);
  for (size_t i = 0; i < n; ++i) out.Put(text[i]);
  if (spec.left) out.Repeat(' ', pad);
}

}  // namespace

size_t SafeVFormat(char* buffer, size_t size, const char* format, va_list args) {
  Out out{buffer, size};
  if (!format) format = "";
  for (const char* p = format; *p; ++p) {
    if (*p != '%') {
      out.Put(*p);
      continue;
    }
    ++p;
    Spec spec;
    for (;; ++p) {
      if (*p == '-')
        spec.left = true;
      else if (*p == '0')
        spec.zero = true;
      else if (*p == ' ' || *p == '+' || *p == '#')
        continue;
      else
        break;
    }
    while (*p >= '0' && *p <= '9') spec.width = spec.width * 10 + (*p++ - '0');
    if (*p == '.') {
      ++p;
      spec.precision = 0;
      while (*p >= '0' && *p <= '9') spec.precision = spec.precision * 10 + (*p++ - '0');
    }
    int longs = 0;
    bool sizeT = false;
    for (;; ++p) {
      if (*p == 'l')
        ++longs;
      else if (*p == 'h')
        continue;
      else if (*p == 'z')
        sizeT = true;
      else
        break;
    }
    switch (*p) {
      case 'd':
      case 'i': {
        // The type read must match what the caller passed, or later arguments are misread. An h
        // needs no case, since a short arrives promoted to int.
        long long v = sizeT        ? (long long)va_arg(args, ptrdiff_t)
                      : longs >= 2 ? va_arg(args, long long)
                      : longs == 1 ? va_arg(args, long)
                                   : va_arg(args, int);
        // Negated as unsigned, because the lowest long long has no positive counterpart: -2^63
        // becomes 2^63 without signed overflow.
        unsigned long long magnitude = v < 0 ? 0ULL - (unsigned long long)v : (unsigned long long)v;
        PutUnsigned(out, spec, v < 0, magnitude, 10, false);
        break;
      }
      case 'u':
      case 'x':
      case 'X': {
        unsigned long long v = sizeT        ? va_arg(args, size_t)
                               : longs >= 2 ? va_arg(args, unsigned long long)
                               : longs == 1 ? va_arg(args, unsigned long)
                                            : va_arg(args, unsigned);
        PutUnsigned(out, spec, false, v, *p == 'u' ? 10 : 16, *p == 'X');
        break;
      }
      case 'p': {
        auto v = reinterpret_cast<uintptr_t>(va_arg(args, void*));
        out.Put('0');
        out.Put('x');
        PutUnsigned(out, spec, false, v, 16, false);
        break;
      }
      case 's':
        PutString(out, spec, va_arg(args, const char*));
        break;
      case 'c':
        out.Put(char(va_arg(args, int)));
        break;
      case '%':
        out.Put('%');
        break;
      case '\0':
        // A format that ends inside a conversion: stepping back lets the loop's ++p land on the
        // terminator again instead of passing it.
        --p;
        break;
      default:
        // An unknown conversion is echoed without its flags and width and takes no argument: %5q
        // gives "%q".
        out.Put('%');
        out.Put(*p);
        break;
    }
  }
  if (size) buffer[out.length] = '\0';
  return out.length;
}

size_t SafeFormat(char* buffer, size_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  size_t n = SafeVFormat(buffer, size, format, args);
  va_end(args);
  return n;
}

size_t SafeCopy(char* buffer, size_t size, const char* text) {
  if (!size) return 0;
  size_t n = 0;
  if (text)
    while (text[n] && n + 1 < size) {
      buffer[n] = text[n];
      ++n;
    }
  buffer[n] = '\0';
  return n;
}

void TextSink::Append(const char* text) {
  if (text) Append(text, strlen(text));
}

void TextSink::Append(const char* text, size_t length) {
  if (!capacity_) return;
  // length_ stays at most capacity_ - 1, so the subtraction cannot wrap. With capacity 8 and 5
  // held, 4 more exceed the 2 left: the 5 go out and the 4 start the emptied buffer.
  if (drain_ && length > capacity_ - 1 - length_) {
    Flush();
    if (length > capacity_ - 1) {
      if (!drain_(drainContext_, text, length)) drainFailed_ = true;
      return;
    }
  }
  size_t room = capacity_ - 1 - length_;
  if (length > room) {
    length = room;
    truncated_ = true;
  }
  memcpy(data_ + length_, text, length);
  length_ += length;
  data_[length_] = '\0';
}

void TextSink::AppendFormat(const char* format, ...) {
  if (!capacity_) return;
  va_list args;
  va_start(args, format);
  // The first SafeVFormat uses up args, so a second pass needs its own copy.
  va_list again;
  va_copy(again, args);
  size_t room = capacity_ - length_;
  size_t n = SafeVFormat(data_ + length_, room, format, args);
  if (n + 1 >= room && drain_ && length_) {
    // It did not fit: what came before goes out, and the text is made again.
    data_[length_] = '\0';
    Flush();
    room = capacity_;
    n = SafeVFormat(data_, room, format, again);
  }
  va_end(again);
  va_end(args);
  if (n + 1 >= room) truncated_ = true;
  length_ += n;
}

void TextSink::SetDrain(Drain drain, void* context) {
  drain_ = drain;
  drainContext_ = context;
  drainFailed_ = false;
}

// The text is dropped even when the drain fails, and the failure is remembered until SetDrain;
// without a drain the text stays.
bool TextSink::Flush() {
  if (!drain_) return true;
  if (length_ && !drain_(drainContext_, data_, length_)) drainFailed_ = true;
  Clear();
  return !drainFailed_;
}

void TextSink::Clear() {
  length_ = 0;
  truncated_ = false;
  if (capacity_) data_[0] = '\0';
}

}  // namespace Corvanta::Debug
