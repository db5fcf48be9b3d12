/*
 * Collects bytes in an anonymous mapping that Append grows through Reserve, while Clear resets the
 * size but keeps the mapping and its capacity for the next body.
 */
#include "base/streaming/url/internal/BodyBuffer.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>

namespace Corvanta::URL::internal {
namespace {

constexpr size_t kHugePage = 2u << 20;
constexpr size_t kFirstCapacity = 64u << 10;

size_t RoundUp(size_t value, size_t unit) { return (value + unit - 1) / unit * unit; }

}  // namespace

BodyBuffer::~BodyBuffer() {
  if (data_) ::munmap(data_, capacity_);
}

bool BodyBuffer::Reserve(size_t capacity) {
  if (capacity <= capacity_) return true;
  // A first request for 100 bytes maps 64 KiB; one for 3 MiB maps 4 MiB, whole huge pages.
  size_t rounded = RoundUp(std::max(capacity, kFirstCapacity), capacity >= kHugePage ? kHugePage : 4096);
  void* grown;
  if (data_)
    grown = ::mremap(data_, capacity_, rounded, MREMAP_MAYMOVE);
  else
    grown = ::mmap(nullptr, rounded, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  // A failed remap leaves the old mapping in place, so the bytes collected so far stay valid.
  if (grown == MAP_FAILED) return false;
  if (rounded >= kHugePage) ::madvise(grown, rounded, MADV_HUGEPAGE);
  data_ = static_cast<uint8_t*>(grown);
  capacity_ = rounded;
  return true;
}

void BodyBuffer::Clear() {
  // Small bodies keep their pages: handing back a few is not worth a system call.
  if (size_ >= kHugePage) ::madvise(data_, RoundUp(size_, 4096), MADV_FREE);
  size_ = 0;
}

bool BodyBuffer::Append(const char* data, size_t length) {
  if (length == 0) return true;
  // Doubling keeps remaps few when a body comes in small chunks; growth may move the data, so
  // earlier Data pointers go stale.
  if (size_ + length > capacity_ && !Reserve(std::max(size_ + length, capacity_ * 2))) return false;
  std::memcpy(data_ + size_, data, length);
  size_ += length;
  return true;
}

}  // namespace Corvanta::URL::internal
