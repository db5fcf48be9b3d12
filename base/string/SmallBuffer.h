#pragma once

#include <cstddef>

namespace Corvanta::String {

// A copy of a string kept inline when it fits, else in a heap block of
// exactly its length with terminator. A null text is copied as empty.
class SmallBuffer {
 public:
  static constexpr size_t kInlineSize = 300;

  explicit SmallBuffer(const char* text);
  ~SmallBuffer();
  SmallBuffer(const SmallBuffer&) = delete;
  SmallBuffer& operator=(const SmallBuffer&) = delete;

  const char* Text() const { return text_; }
  char* Data() { return text_; }
  // Length with the terminator.
  size_t Size() const { return size_; }
  bool IsInline() const { return text_ == inline_; }

 private:
  size_t size_;
  char* text_;
  char inline_[kInlineSize];
};

// The UTF-16 form of a UTF-8 string: inline when the source's byte length
// with terminator is at most 300, else a heap block of that many units,
// which always suffices. Text that cannot be converted is cut where it
// breaks (the buffer stays terminated).
class WideSmallBuffer {
 public:
  static constexpr size_t kInlineUnits = 300;

  explicit WideSmallBuffer(const char* utf8);
  ~WideSmallBuffer();
  WideSmallBuffer(const WideSmallBuffer&) = delete;
  WideSmallBuffer& operator=(const WideSmallBuffer&) = delete;

  const char16_t* Text() const { return text_; }
  size_t Capacity() const { return capacity_; }
  // The conversion's result code (0 when the whole text converted).
  int Result() const { return result_; }

 private:
  size_t capacity_;
  char16_t* text_;
  int result_ = 0;
  char16_t inline_[kInlineUnits];
};

}  // namespace Corvanta::String
