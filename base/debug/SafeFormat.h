#pragma once

#include <cstdarg>
#include <cstddef>

namespace Corvanta::Debug {

// Bounded printf-style formatting that is safe inside a signal handler: no
// allocation, no locale, no locks. Understands the flags '-' and '0', a width,
// a precision for integers and strings, the length modifiers h, l, ll, z, and
// the conversions d i u x X p s c %. Always terminates a non-empty buffer and
// returns the length written (cut to size - 1).
size_t SafeFormat(char* buffer, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
size_t SafeVFormat(char* buffer, size_t size, const char* format, va_list args);

// Bounded copy that always terminates; returns the length copied.
size_t SafeCopy(char* buffer, size_t size, const char* text);

// Appends to a fixed buffer; what does not fit is dropped, and the text stays
// terminated. With a drain, a full buffer is handed to it and emptied instead,
// for text that goes out in pieces (one formatted piece is still cut at the
// size of the whole buffer).
class TextSink {
 public:
  using Drain = bool (*)(void* context, const char* text, size_t length);

  TextSink(char* buffer, size_t capacity) : data_(buffer), capacity_(capacity) {
    if (capacity_) data_[0] = '\0';
  }
  void Append(const char* text);
  void Append(const char* text, size_t length);
  void AppendFormat(const char* format, ...) __attribute__((format(printf, 2, 3)));
  const char* Text() const { return data_; }
  size_t Length() const { return length_; }
  bool Truncated() const { return truncated_; }
  void Clear();

  void SetDrain(Drain drain, void* context);
  // Hands what is held to the drain; false when this or an earlier drain failed.
  bool Flush();

 private:
  char* data_;
  size_t capacity_;
  size_t length_ = 0;
  bool truncated_ = false;
  Drain drain_ = nullptr;
  void* drainContext_ = nullptr;
  bool drainFailed_ = false;
};

}  // namespace Corvanta::Debug
