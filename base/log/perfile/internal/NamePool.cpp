/*
 * Strings are appended to one buffer and known by their offsets. When space runs out, only the
 * strings named in the live list are carried over, so an offset missing from it no longer points
 * to its string.
 */
#include "base/log/perfile/internal/NamePool.h"

#include <cstring>

namespace Corvanta::Log::internal {

size_t NamePool::Store(const char* text, std::vector<size_t*> live) {
  size_t need = strlen(text) + 1;
  if (m_used + need > m_buffer.size()) {
    // Counting the new string too leaves room for it after compaction.
    size_t liveBytes = need;
    for (size_t* offset : live) {
      if (*offset != kNone) {
        liveBytes += strlen(m_buffer.data() + *offset) + 1;
      }
    }
    size_t size = m_buffer.size();
    while (size < liveBytes) {
      size *= 2;
    }
    std::vector<char> compacted(size);
    size_t used = 0;
    for (size_t* offset : live) {
      if (*offset == kNone) {
        continue;
      }
      size_t n = strlen(m_buffer.data() + *offset) + 1;
      memcpy(compacted.data() + used, m_buffer.data() + *offset, n);
      *offset = used;
      used += n;
    }
    m_buffer.swap(compacted);
    m_used = used;
  }
  size_t at = m_used;
  memcpy(m_buffer.data() + at, text, need);
  m_used += need;
  return at;
}

}  // namespace Corvanta::Log::internal
