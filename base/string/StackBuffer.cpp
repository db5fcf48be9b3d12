/*
 * Resizes a raw byte buffer by picking the storage for the new size, copying the bytes kept and
 * releasing the old block.
 */
#include "base/string/StackBuffer.h"

#include <cstdlib>
#include <cstring>

namespace Corvanta::Util {

StackBuffer::StackBuffer(size_t size) : data_(inline_) { Resize(size); }

StackBuffer::~StackBuffer() {
  if (data_ != inline_) std::free(data_);
}

bool StackBuffer::Resize(size_t size) {
  if (size == size_) return true;
  size_t keep = size < size_ ? size : size_;
  if (size > kInlineSize) {
    auto* block = static_cast<uint8_t*>(std::malloc(size));
    // Nothing has changed yet, so data_ and size_ still describe the old contents.
    if (!block) return false;
    std::memcpy(block, data_, keep);
    if (data_ != inline_) std::free(data_);
    data_ = block;
  } else if (data_ != inline_) {
    std::memcpy(inline_, data_, keep);
    std::free(data_);
    data_ = inline_;
  }
  size_ = size;
  return true;
}

}  // namespace Corvanta::Util
