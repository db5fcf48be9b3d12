#include "base/string/SmallBuffer.h"

#include <cstdlib>
#include <cstring>

#include "base/string/Utf.h"

namespace Corvanta::String {

SmallBuffer::SmallBuffer(const char* text) {
  if (!text) text = "";
  size_ = std::strlen(text) + 1;
  text_ = size_ <= kInlineSize ? inline_ : static_cast<char*>(std::malloc(size_));
  if (!text_) {
    // Out of memory: keep what fits inline rather than fail.
    text_ = inline_;
    size_ = kInlineSize;
  }
  std::memcpy(text_, text, size_ - 1);
  text_[size_ - 1] = '\0';
}

SmallBuffer::~SmallBuffer() {
  if (text_ != inline_) std::free(text_);
}

WideSmallBuffer::WideSmallBuffer(const char* utf8) {
  if (!utf8) utf8 = "";
  size_t bytes = std::strlen(utf8) + 1;
  capacity_ = bytes <= kInlineUnits ? kInlineUnits : bytes;
  text_ = capacity_ == kInlineUnits ? inline_ : static_cast<char16_t*>(std::malloc(capacity_ * sizeof(char16_t)));
  if (!text_) {
    // Out of memory: convert what fits inline (the result says it was cut).
    text_ = inline_;
    capacity_ = kInlineUnits;
  }
  result_ = Utf8ToUtf16(text_, capacity_, utf8, -1, nullptr, nullptr);
}

WideSmallBuffer::~WideSmallBuffer() {
  if (text_ != inline_) std::free(text_);
}

}  // namespace Corvanta::String
