#pragma once

#include <cstddef>
#include <vector>

namespace Corvanta::Log::internal {

// One buffer for the slots' name and path copies instead of an allocation
// each. Strings are referred to by offset so that the buffer may move; when
// it runs out it is compacted to the live strings, and doubled if that is
// not enough.
class NamePool {
 public:
  static constexpr size_t kInitialSize = 4096;
  static constexpr size_t kNone = static_cast<size_t>(-1);

  NamePool() : m_buffer(kInitialSize) {}

  // live: the offsets still in use (kNone entries ignored); they are
  // rewritten when the pool is compacted.
  size_t Store(const char* text, std::vector<size_t*> live);
  const char* Get(size_t offset) const { return offset == kNone ? "" : m_buffer.data() + offset; }
  size_t Capacity() const { return m_buffer.size(); }

 private:
  std::vector<char> m_buffer;
  size_t m_used = 0;
};

}  // namespace Corvanta::Log::internal
