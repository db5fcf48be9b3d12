/*
 * Gives a block of memory a file interface with one position shared by Read, Write and Seek. A
 * file built over a caller's buffer keeps that buffer and its size, while a growing file moves its
 * content into a larger block that it owns. Sizes and offsets are passed by reference and come
 * back as what was done.
 */
#include "kavo/MemoryFile.h"

#include <cstring>

namespace kavo {

MemoryFile::MemoryFile(void* data, uint32_t size) : data_(static_cast<uint8_t*>(data)), size_(size), fixedSize_(true) {}

MemoryFile::MemoryFile(const void* data, uint32_t size, bool readOnly)
    : data_(static_cast<uint8_t*>(const_cast<void*>(data))), size_(size), readOnly_(readOnly), fixedSize_(true) {}

MemoryFile::~MemoryFile() {
  if (ownsData_) delete[] data_;
}

Error MemoryFile::Read(void* buffer, size_t& size) {
  // Seek may leave the position past the end, where the plain subtraction would wrap to a huge
  // count. Reading there succeeds with size 0.
  size_t available = position_ < size_ ? size_ - position_ : 0;
  size_t n = size < available ? size : available;
  if (n) std::memcpy(buffer, data_ + position_, n);
  position_ += static_cast<uint32_t>(n);
  size = n;
  return E_SUCCESS;
}

Error MemoryFile::Write(const void* data, size_t& length) {
  if (readOnly_) {
    length = 0;
    return E_INVALID_ARGUMENT;
  }
  if (length == 0) return E_SUCCESS;
  // Summed in 64 bits, since a 32-bit sum could wrap and pass the size check.
  uint64_t end = uint64_t{position_} + length;
  if (end > size_) {
    if (fixedSize_ || end > UINT32_MAX) {
      length = 0;
      return E_INSUFFICIENT_CAPACITY;
    }
    // Zero-filled, so bytes skipped by a seek past the end read as 0.
    uint8_t* grown = new uint8_t[end]();
    if (size_) std::memcpy(grown, data_, size_);
    if (ownsData_) delete[] data_;
    data_ = grown;
    ownsData_ = true;
    size_ = static_cast<uint32_t>(end);
  }
  std::memcpy(data_ + position_, data, length);
  position_ = static_cast<uint32_t>(end);
  return E_SUCCESS;
}

Error MemoryFile::Seek(int64_t& offset, int origin) {
  int64_t at;
  switch (origin) {
    case 0:
      at = offset;
      break;
    case 1:
      at = int64_t{position_} + offset;
      break;
    case 2:
      at = int64_t{size_} + offset;
      break;
    default:
      return E_INVALID_ARGUMENT;
  }
  // A negative absolute offset is refused, but relative seeks stop at the start: position 20 with
  // offset -50 gives 0.
  if (at < 0) {
    if (origin == 0) return E_INVALID_ARGUMENT;
    at = 0;
  }
  // Positions are 32-bit like the size.
  if (at > int64_t{UINT32_MAX}) return E_INVALID_ARGUMENT;
  position_ = static_cast<uint32_t>(at);
  offset = at;
  return E_SUCCESS;
}

Error MemoryFile::GetInfo(FileInfo& info) {
  info = FileInfo();
  info.flags = FI_SIZE_VALID;
  info.size = size_;
  return E_SUCCESS;
}

Error MemoryFileTree::OpenFileByName(Corvanta::Lock::RefPtr<IFile>&, const char*, uint32_t) {
  return E_INVALID_ARGUMENT;
}

}  // namespace kavo
