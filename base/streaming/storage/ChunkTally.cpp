/*
 * Merges the byte ranges written into each chunk until they cover it, and keeps unfinished ranges
 * when a tally is destroyed. The destructor moves them into a mutex-guarded map under the tally's
 * key, and the next constructor with that key takes them out again.
 */
#include "base/streaming/storage/ChunkTally.h"

#include <algorithm>
#include <iterator>
#include <mutex>

namespace Corvanta::Storage {
namespace {

struct SavedTallies {
  std::mutex mutex;
  std::map<std::string, std::map<uint32_t, std::map<uint32_t, uint32_t>>> byKey;
};

SavedTallies& Saved() {
  static SavedTallies* saved = new SavedTallies;  // used by destructors that may run at exit
  return *saved;
}

}  // namespace

ChunkTally::ChunkTally(const std::string& lockPath, uint64_t size, uint32_t chunkSize)
    : m_lastChunkLength(chunkSize ? static_cast<uint32_t>(size % chunkSize) : 0),
      m_chunkSize(chunkSize),
      m_chunkCount(chunkSize ? static_cast<uint32_t>((size + chunkSize - 1) / chunkSize) : 0),
      m_key(lockPath.substr(0, 1023)) {
  // Both slash styles must give the same key, or a reopened file would miss its saved ranges.
  for (char& c : m_key)
    if (c == '\\') c = '/';
  SavedTallies& saved = Saved();
  std::lock_guard<std::mutex> guard(saved.mutex);
  auto found = saved.byKey.find(m_key);
  if (found != saved.byKey.end()) {
    m_counts = std::move(found->second);
    saved.byKey.erase(found);
  }
}

ChunkTally::~ChunkTally() {
  if (m_counts.empty()) return;
  SavedTallies& saved = Saved();
  std::lock_guard<std::mutex> guard(saved.mutex);
  saved.byKey[m_key] = std::move(m_counts);
}

uint32_t ChunkTally::ExpectedLength(uint32_t chunk) const {
  // Only the last chunk can be short: size 100 with chunks of 40 leaves 20 bytes for chunk 2.
  if (chunk + 1 == m_chunkCount && m_lastChunkLength != 0) return m_lastChunkLength;
  return m_chunkSize;
}

bool ChunkTally::Add(uint32_t chunk, uint32_t from, uint32_t n) {
  const uint32_t expected = ExpectedLength(chunk);
  // A chunk written whole in one go needs no map entry.
  if (from == 0 && n >= expected && m_counts.find(chunk) == m_counts.end()) return true;
  Intervals& written = m_counts[chunk];
  uint32_t start = from, end = std::min(from + n, expected);
  // Merge with every interval that overlaps or touches [start, end).
  auto it = written.upper_bound(start);
  // With [0, 100) and [200, 300) stored, adding [100, 200) steps back to the first, since its end
  // touches 100, and the loop joins all three into [0, 300).
  if (it != written.begin() && std::prev(it)->second >= start) --it;
  while (it != written.end() && it->first <= end) {
    start = std::min(start, it->first);
    end = std::max(end, it->second);
    it = written.erase(it);
  }
  written.emplace(start, end);
  if (start == 0 && end >= expected) {
    m_counts.erase(chunk);
    return true;
  }
  return false;
}

void ClearChunkTallies() {
  SavedTallies& saved = Saved();
  std::lock_guard<std::mutex> guard(saved.mutex);
  saved.byKey.clear();
}

}  // namespace Corvanta::Storage
