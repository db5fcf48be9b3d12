#include "base/log/crv/RingBuffer.h"

#include <cstdint>
#include <cstring>

namespace crv::log {

namespace {

bool IsControlSpace(char c) { return c == '\t' || c == '\v' || c == '\f' || c == '\r' || c == '\n'; }

bool IsSpace(char c) { return c == ' ' || IsControlSpace(c); }

constexpr uint64_t kOnes = ~uint64_t{0} / 255;

// True when a byte of the word lies strictly between low and high (both
// below 128); bytes of 128 and above never match.
bool HasByteBetween(uint64_t word, unsigned low, unsigned high) {
  return ((kOnes * (127 + high) - (word & kOnes * 127)) & ~word & ((word & kOnes * 127) + kOnes * (127 - low)) &
          kOnes * 128) != 0;
}

// Tab, vertical tab, form feed, carriage return and line feed (codes 9 to
// 13) become blanks. Lines rarely hold any, so words without one are
// skipped whole.
void BlankControlSpace(char* text, int count) {
  int i = 0;
  for (; i + 8 <= count; i += 8) {
    uint64_t word;
    memcpy(&word, text + i, 8);
    if (!HasByteBetween(word, 8, 14)) continue;
    for (int k = i; k < i + 8; ++k) {
      if (IsControlSpace(text[k])) text[k] = ' ';
    }
  }
  for (; i < count; ++i) {
    if (IsControlSpace(text[i])) text[i] = ' ';
  }
}

}  // namespace

void RingBuffer::AppendLine(const char* text) { AppendLine(text, strnlen(text, kSize - 1)); }

void RingBuffer::AppendLine(const char* text, size_t length) {
  if (length > kSize - 1) length = kSize - 1;
  const char* begin = text;
  const char* end = text + length;
  while (begin < end && IsSpace(*begin)) ++begin;
  while (end > begin && IsSpace(end[-1])) --end;
  int count = static_cast<int>(end - begin);
  if (count == 0) return;
  while (count + 1 > kSize - length_) DropOldestLine();
  // At most two stretches: up to the end of the array, then from its start.
  int tail = (head_ + length_) % kSize;
  int first = count < kSize - tail ? count : kSize - tail;
  memcpy(text_ + tail, begin, first);
  memcpy(text_, begin + first, count - first);
  BlankControlSpace(text_ + tail, first);
  BlankControlSpace(text_, count - first);
  text_[(tail + count) % kSize] = '\n';
  length_ += count + 1;
}

void RingBuffer::DropOldestLine() {
  // Content always ends with a line feed, so this empties the ring at worst.
  int first = length_ < kSize - head_ ? length_ : kSize - head_;
  int dropped = length_;
  if (const void* lf = memchr(text_ + head_, '\n', first)) {
    dropped = static_cast<int>(static_cast<const char*>(lf) - (text_ + head_)) + 1;
  } else if (const void* wrapped = memchr(text_, '\n', length_ - first)) {
    dropped = first + static_cast<int>(static_cast<const char*>(wrapped) - text_) + 1;
  }
  head_ = (head_ + dropped) % kSize;
  length_ -= dropped;
}

int RingBuffer::CountLines() const {
  int lines = 0;
  for (int i = 0; i < length_; ++i) {
    if (At(i) == '\n') ++lines;
  }
  return lines;
}

int RingBuffer::GetRecentLines(char* dest, size_t dest_size, int max_lines) const {
  if (dest == nullptr || dest_size == 0) return 0;
  dest[0] = '\0';
  if (length_ == 0) return 0;
  // Scan backwards from the character before the final line feed. Every
  // line feed met closes one more whole line; start marks where the copy
  // begins.
  int end = length_ - 1;
  int start = end;
  int lines = 0;
  size_t room = dest_size - 1;
  int i = end - 1;
  for (;; --i) {
    if (i < 0) {
      start = 0;
      ++lines;
      break;
    }
    if (At(i) == '\n') {
      start = i + 1;
      ++lines;
      if (max_lines != 0 && lines == max_lines) break;
    } else if (static_cast<size_t>(end - i) > room) {
      break;
    }
  }
  int count = end - start;
  for (int k = 0; k < count; ++k) dest[k] = At(start + k);
  dest[count] = '\0';
  return lines;
}

}  // namespace crv::log
