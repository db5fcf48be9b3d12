#pragma once

#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace Corvanta::File::internal {

// A copy of a caller's path with every '\\' turned into '/'. Short paths live
// inline; longer ones on the heap, so a path is never cut into a different one.
class PathBuffer {
 public:
  static constexpr size_t kInline = 1024;

  explicit PathBuffer(const char* path) { Assign(path, path ? std::strlen(path) : 0); }
  PathBuffer(const char* path, size_t length) { Assign(path, length); }
  PathBuffer(const PathBuffer&) = delete;
  PathBuffer& operator=(const PathBuffer&) = delete;
  ~PathBuffer() {
    if (data_ != inline_) std::free(data_);
  }

  const char* c_str() const { return data_; }
  char* data() { return data_; }
  size_t size() const { return length_; }

  // Appends text (separators converted too).
  void Append(const char* text) { Append(text, std::strlen(text)); }
  void Append(const char* text, size_t length) {
    Reserve(length_ + length);
    for (size_t i = 0; i < length; ++i) data_[length_ + i] = text[i] == '\\' ? '/' : text[i];
    length_ += length;
    data_[length_] = '\0';
  }
  void Truncate(size_t length) {
    if (length < length_) {
      length_ = length;
      data_[length_] = '\0';
    }
  }

 private:
  void Assign(const char* path, size_t length) {
    data_ = inline_;
    capacity_ = kInline;
    length_ = 0;
    data_[0] = '\0';
    if (path) Append(path, length);
  }
  void Reserve(size_t length) {
    if (length + 1 <= capacity_) return;
    size_t capacity = capacity_ * 2 > length + 1 ? capacity_ * 2 : length + 1;
    char* bigger = static_cast<char*>(std::malloc(capacity));
    std::memcpy(bigger, data_, length_ + 1);
    if (data_ != inline_) std::free(data_);
    data_ = bigger;
    capacity_ = capacity;
  }

  char* data_;
  size_t capacity_;
  size_t length_;
  char inline_[kInline];
};

}  // namespace Corvanta::File::internal
