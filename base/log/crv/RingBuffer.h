#pragma once

#include <cstddef>

namespace crv::log {

// Whole lines, each ended by a line feed, in a fixed circular buffer; the
// oldest lines are dropped to make room. Not synchronised: the core's mutex
// guards its rings.
class RingBuffer {
 public:
  static constexpr int kSize = 4096;

  constexpr RingBuffer(int key, int min_level) : key_(key), min_level_(min_level) {}

  int Key() const { return key_; }
  int MinLevel() const { return min_level_; }
  int Length() const { return length_; }

  // Trims white space at both ends, turns inner control white space into
  // blanks and stores the line; an empty line stores nothing.
  void AppendLine(const char* text);
  // The same for a text whose length (up to its terminator) is known.
  void AppendLine(const char* text, size_t length);
  void DropOldestLine();
  void Clear() {
    head_ = 0;
    length_ = 0;
  }

  int GetRecentLines(char* dest, size_t dest_size, int max_lines) const;
  int CountLines() const;

 private:
  char At(int offset) const { return text_[(head_ + offset) % kSize]; }

  int key_;
  int min_level_;
  char text_[kSize] = {};
  int head_ = 0;
  int length_ = 0;
};

}  // namespace crv::log
