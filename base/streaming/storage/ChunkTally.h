#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace Corvanta::Storage {

// Tracks the bytes written into chunks that were not written whole. What a
// closed file had waits in a process-wide map under the file's key, so a
// reopened file goes on from there.
//
// Positions are tracked, not byte counts: a chunk whose bytes were partly
// written twice must not pass for complete while a gap is left.
class ChunkTally {
 public:
  ChunkTally(const std::string& lockPath, uint64_t size, uint32_t chunkSize);
  ~ChunkTally();
  ChunkTally(const ChunkTally&) = delete;
  ChunkTally& operator=(const ChunkTally&) = delete;

  // Records [from, from + n) of chunk i (offsets inside the chunk); true
  // when every byte of the chunk has now been written.
  bool Add(uint32_t chunk, uint32_t from, uint32_t n);

 private:
  uint32_t ExpectedLength(uint32_t chunk) const;

  uint32_t m_lastChunkLength;
  uint32_t m_chunkSize;
  uint32_t m_chunkCount;
  // Per chunk: written intervals, start to end, disjoint and not touching.
  using Intervals = std::map<uint32_t, uint32_t>;
  std::map<uint32_t, Intervals> m_counts;
  std::string m_key;
};

// Forgets every saved count (storage shut-down).
void ClearChunkTallies();

}  // namespace Corvanta::Storage
