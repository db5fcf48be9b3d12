/*
 * Opens and maintains a partly downloaded file as a data file plus a metadata file that records
 * which chunks are present. OpenSplitPartialFile tries for the lock, brings both files to the
 * expected shape, and passes the handles and the lock to the SplitPartialFile it creates. The
 * constructor then loads the bits, reads are answered when their range is marked, and marking
 * chunks goes through Flush, which rewrites the metadata. Holding the lock decides whether
 * metadata is written at all; an object without it still reads and writes data.
 */
#include "base/streaming/storage/SplitPartialFile.h"

#include <cstring>
#include <vector>

#include "base/file/OpenMode.h"
#include "base/streaming/storage/PartialFile.h"
#include "base/streaming/storage/internal/StackIo.h"

namespace Corvanta::Storage {
namespace {

constexpr char kMetaMagic[8] = {'P', 'A', 'R', 'T', 'I', 'A', 'L', '1'};
constexpr int kOpenAttempts = 11;
constexpr int32_t kDataOpenMode = 0x620F;
// Read and write, others may too, create, at the end.
constexpr int32_t kMetaOpenMode = 0x020F;

// Writes the ".meta" file when the lock is held; success without writing otherwise.
bool WriteMeta(File::Layer* stack, File::Handle* meta, LockFile& lock, uint64_t size, int32_t tag, uint32_t chunkSize,
               const Bitfield* bitfield) {
  if (!lock.IsHeld() && lock.IsStale(LockFile::kStaleSeconds)) lock.Reacquire();
  if (!lock.IsHeld()) return true;
  uint8_t header[SplitPartialFile::kHeaderSize];
  std::memcpy(header, kMetaMagic, 8);
  // Low byte first whatever the machine's byte order: size 0x0102 puts 0x02 in header[8] and 0x01
  // in header[9].
  for (int i = 0; i < 8; ++i) header[8 + i] = static_cast<uint8_t>(size >> (8 * i));
  for (int i = 0; i < 4; ++i) header[16 + i] = static_cast<uint8_t>(static_cast<uint32_t>(tag) >> (8 * i));
  for (int i = 0; i < 4; ++i) header[20 + i] = static_cast<uint8_t>(chunkSize >> (8 * i));
  const uint64_t bytes = bitfield ? bitfield->byteCount : 0;
  bool ok = internal::WriteAtOn(stack, meta, header, 0, sizeof header);
  ok = ok && (bytes == 0 || internal::WriteAtOn(stack, meta, bitfield->bits, sizeof header, bytes));
  // Cuts off bits left by an earlier, longer bitfield, since the next open compares the file's
  // length with the expected one.
  ok = ok && internal::SetEndOn(stack, meta, MetaFileLength(bytes));
  lock.Touch();
  return ok;
}

// Widens before negating, so INT32_MIN does not overflow. Tags 5 and -5 have the same magnitude
// and therefore match.
int64_t Magnitude(int32_t v) { return v < 0 ? -static_cast<int64_t>(v) : v; }

// The ".meta" header, when it is one and records this size and version: the
// bits after it are then this file's; any other header's bits are not.
bool ReadOwnMeta(File::Layer* stack, File::Handle* meta, uint64_t size, int32_t tag, int32_t* storedTag,
                 uint32_t* storedChunk) {
  uint8_t header[SplitPartialFile::kHeaderSize];
  if (!internal::ReadAtOn(stack, meta, header, 0, sizeof header) || std::memcmp(header, kMetaMagic, 8) != 0)
    return false;
  uint64_t storedSize = 0;
  uint32_t tagBits = 0, chunk = 0;
  for (int i = 7; i >= 0; --i) storedSize = (storedSize << 8) | header[8 + i];
  for (int i = 3; i >= 0; --i) tagBits = (tagBits << 8) | header[16 + i];
  for (int i = 3; i >= 0; --i) chunk = (chunk << 8) | header[20 + i];
  if (chunk == 0 || storedSize != size || Magnitude(static_cast<int32_t>(tagBits)) != Magnitude(tag)) return false;
  if (storedTag) *storedTag = static_cast<int32_t>(tagBits);
  if (storedChunk) *storedChunk = chunk;
  return true;
}

}  // namespace

SplitPartialFile::SplitPartialFile(File::Layer* stack, File::Handle* data, File::Handle* meta, uint64_t size,
                                   int32_t tag, LockFile& lock)
    : PartialFileBase(stack, data, size, tag), m_meta(meta), m_metaPath(m_dataPath + ".meta") {
  lock.MoveTo(m_lock);
  // A header of another size or version (one this object could not
  // rewrite without the lock) lends no bits.
  int32_t storedTag = tag;
  uint32_t storedChunk = m_chunkSize;
  const bool stored = ReadOwnMeta(stack, meta, size, tag, &storedTag, &storedChunk);
  if (stored) {
    // Must happen before the bitfield is created, because the chunk count depends on the stored
    // chunk size. The stored tag is kept too, as it may differ in sign from the one passed in.
    m_tag = storedTag;
    m_chunkSize = storedChunk;
  }
  // The disk's bits seed the bitfield; one another process already shares wins.
  if (IBitfieldFactory* factory = GetBitfieldFactory()) {
    Bitfield* seed = factory->Create(ChunkCount());
    if (seed && stored && seed->byteCount) internal::ReadAtOn(stack, meta, seed->bits, kHeaderSize, seed->byteCount);
    m_bitfield = seed ? factory->CreateForPath(m_metaPath.c_str(), ChunkCount(), seed) : nullptr;
    if (!m_bitfield) m_bitfield = factory->Create(ChunkCount());
  }
  m_complete = IsRangeLocal(0, m_size);
}

SplitPartialFile::~SplitPartialFile() { Close(); }

bool SplitPartialFile::Read(void* buffer, uint64_t offset, uint64_t count) {
  // The second test catches a sum that wraps: offset 2^64 - 1 with count 2 gives 1, which the
  // first test would accept.
  if (offset + count > m_size || offset + count < offset) return false;
  if (!m_complete && !IsRangeLocal(offset, count)) return false;
  return internal::ReadAtOn(m_stack, m_data, buffer, offset, count);
}

void SplitPartialFile::MarkChunksWritten(uint64_t offset, uint64_t count) {
  if (!m_bitfield) return;
  // Both ends are included: with chunk size 100, offset 200 and count 150 mark chunks 2 and 3, as
  // (200 + 150 - 1) / 100 = 3.
  for (uint64_t chunk = offset / m_chunkSize; chunk <= (offset + count - 1) / m_chunkSize; ++chunk) SetChunk(chunk);
  Flush();
}

bool SplitPartialFile::Flush() {
  if (m_closed) return false;
  m_complete = IsRangeLocal(0, m_size);
  // Data is flushed before the bits that vouch for it. A stop between the two steps costs no more
  // than fetching a chunk again, whereas the reverse order could leave a bit set for data that was
  // not stored.
  if (!internal::FlushOn(m_stack, m_data)) return false;
  return WriteMeta(m_stack, m_meta, m_lock, m_size, m_tag, m_chunkSize, m_bitfield);
}

bool SplitPartialFile::Close() {
  if (m_closed) return true;
  // Flush needs the handles, the bitfield and the lock, so it runs before they are let go;
  // m_closed is set last because Flush refuses a closed object.
  const bool ok = Flush();
  internal::CloseOn(m_stack, m_meta);
  internal::CloseOn(m_stack, m_data);
  m_meta = m_data = nullptr;
  ReleaseBitfield();
  m_lock.Release();
  m_closed = true;
  return ok;
}

bool SplitPartialFile::Write(const void* buffer, uint64_t offset, uint64_t count) {
  if (m_closed || offset + count > m_size || offset + count < offset) return false;
  if (!internal::WriteAtOn(m_stack, m_data, buffer, offset, count)) return false;
  MarkWritten(offset, count);
  return true;
}

SplitPartialFile* OpenSplitPartialFile(File::Layer* stack, const char* path, uint64_t size, int32_t tag,
                                       PartialFileOptions* options) {
  if (!stack || !path) return nullptr;
  const std::string metaPath = std::string(path) + ".meta";
  LockFile lock;
  // The outcome is not checked: without the lock the file still opens, and WriteMeta then reports
  // success without writing.
  lock.Acquire(stack, std::string(path) + ".lock");
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    if (options && options->preallocate.result == File::PREALLOCATE_CANCELED) break;
    File::Handle* data = nullptr;
    if (!internal::OpenOn(stack, path, kDataOpenMode, &data)) {
      SleepBetweenOpenAttempts(attempt);
      continue;
    }
    const bool metaExists = internal::PathTypeOn(stack, metaPath.c_str()) == File::PATH_FILE;
    uint64_t length = 0;
    bool rewrite = !metaExists;
    bool ok = internal::LengthOn(stack, data, &length);
    if (ok && length != size) {
      File::PreallocateRequest request;
      if (options) {
        request.result = options->preallocate.result;
        request.progress = options->preallocate.progress;
        request.userData = options->preallocate.userData;
        request.blockSize = options->preallocate.blockSize;
      }
      request.targetSize = static_cast<int64_t>(size);
      // A short file is extended by preallocation, with the slow way used when the fast one
      // declines. SetEndOn then sets the exact length, which also cuts a file that is too long.
      if (length < size && !File::PreallocateFast(data, &request)) File::PreallocateSlow(data, &request);
      if (options) options->preallocate.result = request.result;
      ok = internal::SetEndOn(stack, data, size);
      rewrite = true;
    }
    File::Handle* meta = nullptr;
    if (ok && internal::OpenOn(stack, metaPath.c_str(), kMetaOpenMode, &meta)) {
      IBitfieldFactory* factory = GetBitfieldFactory();
      const uint64_t chunks = (size + PartialFileBase::kDefaultChunkSize - 1) / PartialFileBase::kDefaultChunkSize;
      Bitfield* empty = factory ? factory->Create(chunks) : nullptr;
      uint64_t metaLength = 0;
      internal::LengthOn(stack, meta, &metaLength);
      bool written = empty != nullptr;
      // New metadata is due when the data file changed length or the existing metadata does not
      // fit. The expected length assumes the default chunk size, so metadata stored with another
      // one passes this test only if its bitfield takes as many bytes.
      if (written && (rewrite || metaLength != MetaFileLength(empty->byteCount) ||
                      !ReadOwnMeta(stack, meta, size, tag, nullptr, nullptr)))
        written = WriteMeta(stack, meta, lock, size, tag, PartialFileBase::kDefaultChunkSize, empty);
      if (factory) factory->Destroy(empty);
      if (written) return new SplitPartialFile(stack, data, meta, size, tag, lock);
      internal::CloseOn(stack, meta);
    }
    internal::CloseOn(stack, data);
    SleepBetweenOpenAttempts(attempt);
  }
  lock.Release();
  return nullptr;
}

}  // namespace Corvanta::Storage
