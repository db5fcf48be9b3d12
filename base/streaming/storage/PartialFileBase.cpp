/*
 * Tracks which chunks of a file of m_size bytes are on disk and answers range questions from that
 * record. Whole chunks arrive through WriteChunks, which writes the bytes and then has the derived
 * class mark them; MarkWritten takes ranges with ragged ends and collects the partial chunks in a
 * tally until they are whole. The marks must follow the bytes, because a set bit promises readers
 * that the chunk can be read. Range queries go through ChunkPresent, where m_complete outranks the
 * bitfield. MarkWritten and InvalidateRange report changed bits to MarkDirty, which does nothing
 * unless a derived class overrides it.
 */
#include "base/streaming/storage/PartialFileBase.h"

#include <algorithm>
#include <cstring>

#include "base/streaming/storage/internal/StackIo.h"
#include "base/string/Compare.h"

namespace Corvanta::Storage {
namespace {

constexpr uint64_t kWritePiece = 256 * 1024;

// Gives both separator styles one form for Matches. Null becomes an empty string, and only the
// first 1023 bytes take part in the comparison.
std::string Normalised(const char* path) {
  std::string text(path ? path : "");
  if (text.size() > 1023) text.resize(1023);
  for (char& c : text)
    if (c == '\\') c = '/';
  return text;
}

}  // namespace

PartialFileBase::PartialFileBase(File::Layer* stack, File::Handle* data, uint64_t size, int32_t tag)
    : BackingStore(KIND_PARTIAL_FILE), m_size(size), m_tag(tag), m_data(data) {
  File::Layer::Assign(m_stack, stack);
  if (data && data->path) m_dataPath = data->path;
}

// The data handle is not closed here, so closing it is left to whoever owns it.
PartialFileBase::~PartialFileBase() {
  ReleaseBitfield();
  m_tally.reset();
  File::Layer::Release(m_stack);
}

// If a later piece fails, earlier ones may already be on disk, but no chunk is marked and the
// whole range still counts as missing.
bool PartialFileBase::WriteChunks(const void* buffer, uint64_t offset, uint64_t count) {
  if (!WriteChunkBytes(buffer, offset, count)) return false;
  MarkChunksWritten(offset, count);
  return true;
}

bool PartialFileBase::WriteChunkBytes(const void* buffer, uint64_t offset, uint64_t count) {
  if (m_chunkSize == 0 || offset % m_chunkSize != 0 || count == 0) return false;
  const uint64_t end = offset + count;
  // With 16384-byte chunks and a size of 49162, offset 49152 takes 10 bytes, the short last chunk,
  // but neither 9 nor 16384.
  if (count % m_chunkSize == 0 ? end > m_size : end != m_size) return false;
  // In pieces: the page cache takes folios as large as the write, and on a
  // fragmented memory the kernel compacts for a 1 MiB one while the writer
  // waits; 256 KiB writes stay as fast and do not stall.
  const auto* bytes = static_cast<const uint8_t*>(buffer);
  for (uint64_t done = 0; done < count; done += kWritePiece)
    if (!internal::WriteAtOn(m_stack, m_data, bytes + done, offset + done, std::min(kWritePiece, count - done)))
      return false;
  return true;
}

uint32_t PartialFileBase::ChunkCount() const {
  if (m_chunkSize == 0) return 0;
  // Rounds up so that a short last chunk gets its own bit: 100000 bytes in 16384-byte chunks make
  // 7. Size 0 makes none.
  return static_cast<uint32_t>((m_size + m_chunkSize - 1) / m_chunkSize);
}

bool PartialFileBase::ChunkPresent(uint64_t chunk) const {
  // Checked first, so a complete file needs no bitfield.
  if (m_complete) return true;
  if (!m_bitfield || chunk >= m_bitfield->bitCount) return false;
  return m_bitfield->Test(static_cast<uint32_t>(chunk));
}

void PartialFileBase::SetChunk(uint64_t chunk) {
  if (m_bitfield && chunk < m_bitfield->bitCount) m_bitfield->Set(static_cast<uint32_t>(chunk));
}

Bitfield* PartialFileBase::NewBitfield(const std::string& key, bool present) {
  IBitfieldFactory* factory = GetBitfieldFactory();
  if (!factory) return nullptr;
  Bitfield* seed = factory->Create(ChunkCount());
  if (!seed) return nullptr;
  // This also sets the spare bits after the last chunk in the final byte; ChunkPresent never tests
  // them because it stops at bitCount.
  if (present) std::memset(seed->bits, 0xFF, seed->byteCount);
  return factory->CreateForPath(key.c_str(), ChunkCount(), seed);
}

// Without a factory the release callback and the delete are done by hand. Clearing the pointer
// makes a second call harmless.
void PartialFileBase::ReleaseBitfield() {
  if (!m_bitfield) return;
  if (IBitfieldFactory* factory = GetBitfieldFactory()) {
    factory->Destroy(m_bitfield);
  } else {
    if (m_bitfield->release) m_bitfield->release(m_bitfield->owner);
    delete m_bitfield;
  }
  m_bitfield = nullptr;
}

// Moves the start to the first missing chunk and keeps the end. With chunks 2 and 3 present,
// offset 32775 and count 81920 become 65536 and 49159. A start inside a missing chunk stays
// unaligned, and on false the range is unchanged.
bool PartialFileBase::SkipPresentChunks(StorageRange& range) {
  if (range.count == 0 || m_chunkSize == 0) return false;
  const uint64_t end = range.offset + range.count;
  uint64_t position = range.offset;
  while (position < end && ChunkPresent(position / m_chunkSize)) position = (position / m_chunkSize + 1) * m_chunkSize;
  if (position >= end) return false;
  range.offset = position;
  range.count = end - position;
  return true;
}

// Expects the range to start in a missing chunk, as SkipPresentChunks leaves it; otherwise the
// count becomes 0 and the result is false. The run ends on a chunk boundary, so it can exceed the
// count asked for: 10 bytes at offset 0 grow to 16384.
bool PartialFileBase::MeasureMissingRun(StorageRange& range) {
  if (m_chunkSize == 0) return false;
  const uint64_t end = range.offset + range.count;
  uint64_t position = range.offset;
  while (position < end && position < m_size && !ChunkPresent(position / m_chunkSize))
    position = (position / m_chunkSize + 1) * m_chunkSize;
  range.count = position - range.offset;
  return range.count != 0;
}

void PartialFileBase::AlignToChunks(StorageRange& range) {
  if (range.count == 0 || m_chunkSize == 0) {
    range.chunks = 0;
    return;
  }
  uint64_t start = range.offset / m_chunkSize * m_chunkSize;
  uint64_t end = (range.offset + range.count + m_chunkSize - 1) / m_chunkSize * m_chunkSize;
  end = std::min(end, m_size);
  // A range that starts past the size becomes empty instead of wrapping to a huge count.
  if (end < start) end = start;
  range.offset = start;
  range.count = end - start;
  range.chunks = static_cast<int32_t>((range.count + m_chunkSize - 1) / m_chunkSize);
}

uint64_t PartialFileBase::GetLocalByteCount() {
  if (m_complete) return m_size;
  uint64_t present = 0;
  for (uint32_t i = 0; i < ChunkCount(); ++i)
    if (ChunkPresent(i)) ++present;
  // A short last chunk counts as a full one here, so the sum can exceed the bytes really held;
  // only a complete file reports its exact size.
  return present * m_chunkSize;
}

bool PartialFileBase::IsRangeLocal(uint64_t offset, uint64_t count) {
  if (m_complete || count == 0) return true;
  if (m_chunkSize == 0) return false;
  const uint64_t last = (offset + count - 1) / m_chunkSize;
  for (uint64_t chunk = offset / m_chunkSize; chunk <= last; ++chunk)
    if (!ChunkPresent(chunk)) return false;
  return true;
}

// Clips each present chunk to the range. With chunks 2 and 3 present, 32768 bytes from offset
// 16394 give 16384 from chunk 2 and 10 from chunk 3.
uint64_t PartialFileBase::GetLocalBytesInRange(uint64_t offset, uint64_t count) {
  if (m_complete) return count;
  if (count == 0 || m_chunkSize == 0) return 0;
  const uint64_t end = offset + count;
  uint64_t local = 0;
  for (uint64_t chunk = offset / m_chunkSize; chunk * m_chunkSize < end; ++chunk) {
    if (!ChunkPresent(chunk)) continue;
    const uint64_t from = std::max(offset, chunk * m_chunkSize);
    const uint64_t to = std::min(end, (chunk + 1) * m_chunkSize);
    local += to - from;
  }
  return local;
}

bool PartialFileBase::InvalidateRange(uint64_t offset, uint64_t count) {
  // The flag must go first: while it is set, ChunkPresent ignores the bits cleared below. With no
  // bitfield, this alone makes every chunk missing.
  m_complete = false;
  if (count == 0 || m_chunkSize == 0 || !m_bitfield) return true;
  const uint64_t first = offset / m_chunkSize;
  const uint64_t last = std::min<uint64_t>((offset + count - 1) / m_chunkSize, ChunkCount() ? ChunkCount() - 1 : 0);
  if (first >= ChunkCount()) return true;
  // One byte in the range is enough to drop its whole chunk. Bits run from the lowest up, so chunk
  // 10 is mask 0x04 of byte 1.
  for (uint64_t chunk = first; chunk <= last; ++chunk)
    m_bitfield->bits[chunk / 8] = static_cast<uint8_t>(m_bitfield->bits[chunk / 8] & ~(1u << (chunk % 8)));
  MarkDirty(static_cast<int64_t>(first), static_cast<int64_t>(last));
  return true;
}

// The result tells whether the scan reached the end of the range, not whether something is
// missing. With only chunks 2 and 3 present, asking for chunks 0 to 3 yields a run of two chunks
// and false, as the scan stopped at chunk 2. A zero count with true means nothing is missing.
bool PartialFileBase::FindMissingRun(uint64_t offset, uint64_t count, StorageRange* run) {
  *run = StorageRange{};
  if (count == 0 || m_chunkSize == 0) return true;
  const uint64_t first = offset / m_chunkSize;
  const uint64_t last = (offset + count - 1) / m_chunkSize;
  uint64_t chunk = first;
  while (chunk <= last && ChunkPresent(chunk)) ++chunk;
  if (chunk > last) return true;
  run->offset = chunk * m_chunkSize;
  run->chunks = 1;
  run->count = m_chunkSize;
  for (++chunk; chunk <= last; ++chunk) {
    if (ChunkPresent(chunk)) break;
    run->count += m_chunkSize;
    ++run->chunks;
  }
  const bool reachedPastLast = chunk > last;
  // The run was summed in full chunks, so a short last chunk is cut back to the file's end.
  if (run->offset < m_size) run->count = std::min(run->count, m_size - run->offset);
  return reachedPastLast;
}

bool PartialFileBase::Matches(const char* path, uint64_t size, int32_t tag) {
  // The tag must be equal, sign included; the path is compared without regard to case.
  if (tag != m_tag || size != m_size) return false;
  return String::CompareNoCase(Normalised(path).c_str(), Normalised(m_dataPath.c_str()).c_str()) == 0;
}

bool PartialFileBase::TallyChunk(uint32_t chunk, uint32_t from, uint32_t n) {
  if (!m_tally) {
    // The tally is made on first use, keyed by the lock file's path, or by one built from the data
    // path when the lock has none.
    std::string key = m_lock.GetPath().empty() ? m_dataPath + ".lock" : m_lock.GetPath();
    m_tally = std::make_unique<ChunkTally>(key, m_size, m_chunkSize);
  }
  if (!m_tally->Add(chunk, from, n)) return false;
  SetChunk(chunk);
  MarkDirty(chunk, chunk);
  return true;
}

void PartialFileBase::MarkWritten(uint64_t offset, uint64_t count) {
  if (count == 0 || m_chunkSize == 0) return;
  const uint64_t end = offset + count;
  const uint32_t first = static_cast<uint32_t>(offset / m_chunkSize);
  const uint32_t last = static_cast<uint32_t>((end - 1) / m_chunkSize);
  // A range within one chunk goes to the tally even if it fills the chunk; TallyChunk then marks
  // it dirty itself.
  if (first == last) {
    TallyChunk(first, static_cast<uint32_t>(offset % m_chunkSize), static_cast<uint32_t>(count));
    return;
  }
  int64_t dirtyFirst = first;
  uint32_t chunk = first;
  if (offset % m_chunkSize != 0) {
    const uint32_t head = static_cast<uint32_t>(m_chunkSize - offset % m_chunkSize);
    // An unfinished head chunk has no changed bit, so the dirty range starts after it. Writing
    // 32668 bytes at offset 100 tallies 16284 for chunk 0, sets chunk 1 and reports only chunk 1.
    dirtyFirst = TallyChunk(first, static_cast<uint32_t>(offset % m_chunkSize), head) ? first : first + 1;
    ++chunk;
  }
  // Starts one below the next chunk, so the range stays empty if nothing completes. It is signed
  // because that can be -1.
  int64_t dirtyLast = static_cast<int64_t>(chunk) - 1;
  // A chunk is whole when the range covers it to its end (the file's end for the last one).
  for (; chunk <= last; ++chunk) {
    const uint64_t chunkEnd = std::min<uint64_t>((static_cast<uint64_t>(chunk) + 1) * m_chunkSize, m_size);
    if (chunkEnd > end) break;
    SetChunk(chunk);
    dirtyLast = chunk;
  }
  // The loop stopped at a chunk the range only begins: a write of 40000 bytes from 0 sets chunks 0
  // and 1 and tallies 7232 bytes of chunk 2.
  if (chunk <= last) {
    const uint32_t tail = static_cast<uint32_t>(end - static_cast<uint64_t>(chunk) * m_chunkSize);
    dirtyLast = TallyChunk(chunk, 0, tail) ? chunk : static_cast<int64_t>(chunk) - 1;
  }
  if (dirtyFirst <= dirtyLast) MarkDirty(dirtyFirst, dirtyLast);
}

}  // namespace Corvanta::Storage
